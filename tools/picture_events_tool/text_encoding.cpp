/*
 * Converts wide text to the process's ANSI code page, with null giving an empty string and a
 * failed conversion "?".
 */
#include "picture_events_tool/text_encoding.h"

#include "platform/com_api.h"
#include "platform/kernel_api.h"

namespace picture_events_tool {

std::string Narrow(const WCHAR* text) {
  if (text == nullptr) return std::string();
  // The length includes the terminating null, which the resize below drops.
  const int length = WideCharToMultiByte(CP_ACP, 0, text, -1, nullptr, 0, nullptr, nullptr);
  if (length <= 0) return std::string("?");
  std::string result(static_cast<size_t>(length), '\0');
  WideCharToMultiByte(CP_ACP, 0, text, -1, result.data(), length, nullptr, nullptr);
  result.resize(static_cast<size_t>(length - 1));
  return result;
}

}  // namespace picture_events_tool
