// Text between the platform's UTF-16 strings and the program's UTF-8.
#pragma once

#include <string>

#include "platform/win_types.h"

namespace picture_events_tool {

// UTF-16 to UTF-8 (the platform's ANSI code page).
std::string Narrow(const WCHAR* text);

}  // namespace picture_events_tool
