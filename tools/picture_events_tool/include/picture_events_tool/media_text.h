// Media types and filter facts as text and JSON for the program's output.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "runtime/dshow_types.h"

namespace picture_events_tool {

// "Video", "RGB32", "VideoInfo"... or the GUID's text form.
std::string GuidName(const GUID& guid);
// "Video/RGB32 VideoInfo 320x240" for a media type.
std::string MediaTypeText(const AM_MEDIA_TYPE& type);
// "0x00200000 (MERIT_DO_NOT_USE)".
std::string MeritText(DWORD merit);

}  // namespace picture_events_tool
