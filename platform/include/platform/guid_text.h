// A GUID as narrow text in the registry's braced form, for key names and
// messages: what StringFromGUID2 writes, what PlatformGuidFromString reads.
#pragma once

#include <string>

#include "platform/com_api.h"

namespace platform {

// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}", hex digits in upper case.
inline std::string GuidText(REFGUID guid) {
  constexpr int kUnits = 39;  // 38 characters and the terminator
  WCHAR wide[kUnits] = {};
  static_cast<void>(StringFromGUID2(guid, wide, kUnits));  // the buffer takes the whole form
  std::string text(kUnits - 1, '\0');
  // Every unit of the form is ASCII.
  for (int i = 0; i < kUnits - 1; ++i) text[static_cast<size_t>(i)] = static_cast<char>(wide[i]);
  return text;
}

}  // namespace platform
