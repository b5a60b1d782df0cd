// HRESULTs as people read them: "REGDB_E_CLASSNOTREG (0x80040154)".
#pragma once

#include <string>

#include "platform/win_types.h"

namespace picture_events_tool {

// The system name when known, else "HRESULT".
const char* HresultName(HRESULT hr);
// "NAME (0xXXXXXXXX)".
std::string HresultText(HRESULT hr);
// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}".
std::string GuidText(const GUID& guid);
// UTF-16 to UTF-8 (the platform's ANSI code page).
std::string Narrow(const WCHAR* text);

}  // namespace picture_events_tool
