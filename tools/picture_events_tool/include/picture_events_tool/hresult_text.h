// HRESULTs as people read them: "REGDB_E_CLASSNOTREG (0x80040154)".
#pragma once

#include <string>

#include "platform/win_types.h"

namespace picture_events_tool {

// The system name when known, else "HRESULT".
const char* HresultName(HRESULT hr);
// "NAME (0xXXXXXXXX)".
std::string HresultText(HRESULT hr);

}  // namespace picture_events_tool
