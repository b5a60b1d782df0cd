#include "picture_events_tool/hresult_text.h"

#include <fmt/core.h>

#include <cstdio>
#include <iterator>

#include "hresult_names/hresult_names.h"
#include "platform/com_api.h"
#include "platform/kernel_api.h"

namespace picture_events_tool {
namespace {

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

const char* HresultName(HRESULT hr) {
  return hresult_names::Name(hr);
}

std::string HresultText(HRESULT hr) {
  return fmt::format("{} (0x{:08X})", HresultName(hr), static_cast<uint32_t>(hr));
}

std::string GuidText(const GUID& guid) {
  return fmt::format("{{{:08X}-{:04X}-{:04X}-{:02X}{:02X}-{:02X}{:02X}{:02X}{:02X}{:02X}{:02X}}}", guid.Data1,
                     guid.Data2, guid.Data3, guid.Data4[0], guid.Data4[1], guid.Data4[2], guid.Data4[3], guid.Data4[4],
                     guid.Data4[5], guid.Data4[6], guid.Data4[7]);
}

bool ParseGuid(const std::string& text, GUID& guid) {
  std::string body = text;
  if (body.size() == 38 && body.front() == '{' && body.back() == '}') body = body.substr(1, 36);
  if (body.size() != 36) return false;
  uint8_t bytes[16];
  size_t digit = 0;
  for (size_t i = 0; i < body.size(); ++i) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (body[i] != '-') return false;
      continue;
    }
    const int value = HexDigit(body[i]);
    if (value < 0) return false;
    if (digit % 2 == 0) {
      bytes[digit / 2] = static_cast<uint8_t>(value << 4);
    } else {
      bytes[digit / 2] = static_cast<uint8_t>(bytes[digit / 2] | value);
    }
    ++digit;
  }
  guid.Data1 = (uint32_t{bytes[0]} << 24) | (uint32_t{bytes[1]} << 16) | (uint32_t{bytes[2]} << 8) | bytes[3];
  guid.Data2 = static_cast<uint16_t>((bytes[4] << 8) | bytes[5]);
  guid.Data3 = static_cast<uint16_t>((bytes[6] << 8) | bytes[7]);
  for (int i = 0; i < 8; ++i) guid.Data4[i] = bytes[8 + i];
  return true;
}

std::string Narrow(const WCHAR* text) {
  if (text == nullptr) return std::string();
  const int length = WideCharToMultiByte(CP_ACP, 0, text, -1, nullptr, 0, nullptr, nullptr);
  if (length <= 0) return std::string("?");
  std::string result(static_cast<size_t>(length), '\0');
  WideCharToMultiByte(CP_ACP, 0, text, -1, result.data(), length, nullptr, nullptr);
  result.resize(static_cast<size_t>(length - 1));
  return result;
}

}  // namespace picture_events_tool
