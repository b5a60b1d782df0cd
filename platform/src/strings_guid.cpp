// The registry form of a GUID: "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}".
#include "platform/com_api.h"

namespace {

constexpr int kGuidTextUnits = 39;  // 38 characters and the terminator

WCHAR* PutHex(WCHAR* out, uint32_t value, int digits) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) *out++ = static_cast<WCHAR>(kHex[(value >> shift) & 0xF]);
  return out;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The 36 characters between the braces, exactly: dashes after the 8th, 12th,
// 16th and 20th digit and hex digits everywhere else.
bool ParseBody(const char* body, GUID* guid) {
  uint8_t bytes[16] = {};
  int digit = 0;
  for (int at = 0; at < 36; ++at) {
    const char c = body[at];
    if (at == 8 || at == 13 || at == 18 || at == 23) {
      if (c != '-') return false;
      continue;
    }
    const int value = HexValue(c);  // the terminator is no digit: a short text stops here
    if (value < 0) return false;
    bytes[digit / 2] = static_cast<uint8_t>((bytes[digit / 2] << 4) | value);
    ++digit;
  }
  GUID made{};
  made.Data1 = (uint32_t{bytes[0]} << 24) | (uint32_t{bytes[1]} << 16) | (uint32_t{bytes[2]} << 8) | bytes[3];
  made.Data2 = static_cast<uint16_t>((bytes[4] << 8) | bytes[5]);
  made.Data3 = static_cast<uint16_t>((bytes[6] << 8) | bytes[7]);
  for (int i = 0; i < 8; ++i) made.Data4[i] = bytes[8 + i];
  *guid = made;
  return true;
}

BOOL ParseGuidText(LPCSTR text, GUID* guid, bool bracesOptional) {
  if (text == nullptr || guid == nullptr) return FALSE;
  size_t length = 0;
  while (length < 40 && text[length] != '\0') ++length;  // no GUID text is longer
  if (length == kGuidTextUnits - 1 && text[0] == '{' && text[length - 1] == '}') return ParseBody(text + 1, guid);
  if (bracesOptional && length == kGuidTextUnits - 3) return ParseBody(text, guid);
  return FALSE;
}

}  // namespace

PE_PLATFORM_API BOOL WINAPI PlatformGuidFromString(LPCSTR text, GUID* guid) {
  return ParseGuidText(text, guid, false);
}

PE_PLATFORM_API BOOL WINAPI PlatformGuidFromTypedString(LPCSTR text, GUID* guid) {
  return ParseGuidText(text, guid, true);
}

// Writes nothing when the buffer cannot take the whole text.
PE_PLATFORM_API int WINAPI StringFromGUID2(REFGUID guid, LPOLESTR buffer, int capacity) {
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
