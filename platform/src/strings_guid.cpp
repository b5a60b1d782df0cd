// The registry form of a GUID: "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}".
#include "platform/com_api.h"

namespace {

constexpr int kGuidTextUnits = 39;  // 38 characters and the terminator

WCHAR* PutHex(WCHAR* out, uint32_t value, int digits) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) *out++ = static_cast<WCHAR>(kHex[(value >> shift) & 0xF]);
  return out;
}

}  // namespace

// Writes nothing when the buffer cannot take the whole text.
PLATFORM_API int WINAPI StringFromGUID2(REFGUID guid, LPOLESTR buffer, int capacity) {
  if (buffer == nullptr || capacity < kGuidTextUnits) return 0;
  WCHAR* out = buffer;
  *out++ = u'{';
  out = PutHex(out, guid.Data1, 8);
  *out++ = u'-';
  out = PutHex(out, guid.Data2, 4);
  *out++ = u'-';
  out = PutHex(out, guid.Data3, 4);
  *out++ = u'-';
  for (int i = 0; i < 8; ++i) {
    if (i == 2) *out++ = u'-';
    out = PutHex(out, guid.Data4[i], 2);
  }
  *out++ = u'}';
  *out = u'\0';
  return kGuidTextUnits;
}
