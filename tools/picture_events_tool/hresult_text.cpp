#include "picture_events_tool/hresult_text.h"

#include <fmt/core.h>

#include <cstdio>
#include <iterator>

#include "hresult_names/hresult_names.h"
#include "platform/com_api.h"
#include "platform/kernel_api.h"

namespace picture_events_tool {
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
