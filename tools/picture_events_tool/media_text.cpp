/*
 * Makes readable text of GUIDs, media types and filter merits. MediaTypeText builds on GuidName,
 * which looks a GUID up in a small table and falls back to its plain text form, so an unknown type
 * is still shown.
 */
#include "picture_events_tool/media_text.h"

#include <fmt/core.h>

#include <cstring>

#include "platform/guid_text.h"
#include "runtime/dshow_guids.h"

namespace picture_events_tool {
namespace {

struct NamedGuid {
  const GUID* guid;
  const char* name;
};

// The subtype GUID of a FourCC is the code followed by a fixed tail. The code's first character is
// its lowest byte: 0x30323449 is 49 34 32 30 in memory, "I420".
constexpr GUID FourCcSubtype(uint32_t code) {
  return {code, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}};
}

constexpr GUID kI420 = FourCcSubtype(0x30323449);
constexpr GUID kIyuv = FourCcSubtype(0x56555949);
constexpr GUID kYv12 = FourCcSubtype(0x32315659);
constexpr GUID kNv12 = FourCcSubtype(0x3231564E);
constexpr GUID kUyvy = FourCcSubtype(0x59565955);
constexpr GUID kRgb24 = {0xE436EB7D, 0x524F, 0x11CE, {0x9F, 0x53, 0x00, 0x20, 0xAF, 0x0B, 0xA7, 0x70}};

const NamedGuid kGuidNames[] = {
    {&MEDIATYPE_Video, "Video"},
    {&MEDIATYPE_Audio, "Audio"},
    {&MEDIASUBTYPE_RGB32, "RGB32"},
    {&kRgb24, "RGB24"},
    {&MEDIASUBTYPE_YUY2, "YUY2"},
    {&kI420, "I420"},
    {&kIyuv, "IYUV"},
    {&kYv12, "YV12"},
    {&kNv12, "NV12"},
    {&kUyvy, "UYVY"},
    {&FORMAT_VideoInfo, "VideoInfo"},
    {&GUID_NULL, "any"},
};

// VIDEOINFOHEADER: bmiHeader at offset 48, biWidth at +4, biHeight at +8.
constexpr size_t kBitmapHeaderOffset = 48;
// 48 bytes up to bmiHeader plus the 40 of a BITMAPINFOHEADER. A shorter block is not read.
constexpr size_t kVideoInfoSize = 88;

}  // namespace

std::string GuidName(const GUID& guid) {
  for (const NamedGuid& named : kGuidNames) {
    if (*named.guid == guid) return named.name;
  }
  return platform::GuidText(guid);
}

std::string MediaTypeText(const AM_MEDIA_TYPE& type) {
  std::string text = fmt::format("{}/{}", GuidName(type.majortype), GuidName(type.subtype));
  if (type.formattype == FORMAT_VideoInfo && type.pbFormat != nullptr && type.cbFormat >= kVideoInfoSize) {
    int32_t width = 0, height = 0;
    // Copied bytewise, as pbFormat need not be aligned for an int32_t.
    std::memcpy(&width, type.pbFormat + kBitmapHeaderOffset + 4, sizeof width);
    std::memcpy(&height, type.pbFormat + kBitmapHeaderOffset + 8, sizeof height);
    // A negative height only marks top-down rows, so -240 is shown as 240.
    text += fmt::format(" VideoInfo {}x{}", width, height < 0 ? -height : height);
  } else if (type.formattype != GUID_NULL) {
    text += " " + GuidName(type.formattype);
  }
  return text;
}

std::string MeritText(DWORD merit) {
  const char* name = nullptr;
  // Only exact values get a name: 0x00600001 is printed as the bare number.
  switch (merit) {
    case 0x00800000:
      name = "MERIT_PREFERRED";
      break;
    case 0x00600000:
      name = "MERIT_NORMAL";
      break;
    case 0x00400000:
      name = "MERIT_UNLIKELY";
      break;
    case 0x00200000:
      name = "MERIT_DO_NOT_USE";
      break;
    default:
      break;
  }
  return name != nullptr ? fmt::format("0x{:08X} ({})", merit, name) : fmt::format("0x{:08X}", merit);
}

}  // namespace picture_events_tool
