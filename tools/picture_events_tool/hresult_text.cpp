/*
 * Turns HRESULTs into text, with names taken from hresult_names.
 */
#include "picture_events_tool/hresult_text.h"

#include <fmt/core.h>

#include "hresult_names/hresult_names.h"

namespace picture_events_tool {
const char* HresultName(HRESULT hr) {
  return hresult_names::Name(hr);
}

std::string HresultText(HRESULT hr) {
  // Unsigned, so a negative failure code prints without a minus sign.
  return fmt::format("{} (0x{:08X})", HresultName(hr), static_cast<uint32_t>(hr));
}

}  // namespace picture_events_tool
