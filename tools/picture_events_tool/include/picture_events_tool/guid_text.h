// GUIDs and CLSIDs as people read and type them, in the registry's braced form.
#pragma once

#include <string>

#include "platform/win_types.h"

namespace picture_events_tool {

// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}".
std::string GuidText(const GUID& guid);

}  // namespace picture_events_tool
