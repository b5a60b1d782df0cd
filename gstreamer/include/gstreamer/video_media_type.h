// The three raw video layouts that the GStreamer element carries (the
// runtime's VideoSubtype: BGRx is RGB32), as AM_MEDIA_TYPE with a
// VIDEOINFOHEADER and back, and their packed plane layout (the runtime's
// VideoFrameLayout: rows unpadded, so a row's stride is its bytes). Free of
// GLib, so the element's tests can check it alone.
#pragma once

#include <cstdint>

#include "embedded_runtime/video_frame_layout.h"
#include "filter_core/media_type_record.h"
#include "runtime/dshow.h"

namespace gst_host {

struct VideoDescription {
  VideoSubtype format = VideoSubtype::kRgb32;
  int32_t width = 0;
  int32_t height = 0;
  // Frames per second as a fraction; 0/1 (or any zero) is "variable".
  int32_t rateNumerator = 0;
  int32_t rateDenominator = 1;
};

// False (with `why` naming the reason) for sizes a VIDEOINFOHEADER cannot
// describe: non-positive, YUY2 with an odd width, or a frame that does not
// fit in a LONG.
bool DescribePackedLayout(const VideoDescription& video, VideoFrameLayout* layout, const char** why);

// The media type of `video`: MEDIATYPE_Video, MEDIASUBTYPE_RGB32 (top-down,
// biHeight negative), YUY2 or I420, FORMAT_VideoInfo. E_INVALIDARG for a
// size DescribePackedLayout refuses; E_OUTOFMEMORY.
HRESULT MediaTypeFromVideo(const VideoDescription& video, MediaTypeRecord* type);

// The inverse, for the three subtypes with a whole VIDEOINFOHEADER. RGB32
// must be top-down (negative biHeight): GStreamer has no bottom-up BGRx.
bool VideoFromMediaType(const AM_MEDIA_TYPE& type, VideoDescription* video);

}  // namespace gst_host
