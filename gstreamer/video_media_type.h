// The three raw video layouts that the GStreamer element carries, as
// AM_MEDIA_TYPE with a VIDEOINFOHEADER and back, and their packed plane
// layout. Free of GLib, so the element's tests can check it alone.
#pragma once

#include <cstdint>

#include "filter_core/media_type_record.h"
#include "runtime/dshow.h"

namespace gst_host {

enum class PackedFormat { kBgrx, kYuy2, kI420 };

struct VideoDescription {
  PackedFormat format = PackedFormat::kBgrx;
  int32_t width = 0;
  int32_t height = 0;
  // Frames per second as a fraction; 0/1 (or any zero) is "variable".
  int32_t rateNumerator = 0;
  int32_t rateDenominator = 1;
};

// Where each plane of a packed frame lies: BGRx and YUY2 have one plane,
// I420 three (Y, U, V; the chroma planes ceil(w/2) x ceil(h/2)) with no
// padding between rows or planes.
struct PackedLayout {
  int planes = 0;
  int64_t offset[3] = {0, 0, 0};
  int64_t stride[3] = {0, 0, 0};
  int64_t rowBytes[3] = {0, 0, 0};
  int64_t rows[3] = {0, 0, 0};
  int64_t frameBytes = 0;
};

// False (with `why` naming the reason) for sizes a VIDEOINFOHEADER cannot
// describe: non-positive, YUY2 with an odd width, or a frame that does not
// fit in a LONG.
bool DescribePackedLayout(const VideoDescription& video, PackedLayout* layout, const char** why);

// The media type of `video`: MEDIATYPE_Video, MEDIASUBTYPE_RGB32 (top-down,
// biHeight negative), YUY2 or I420, FORMAT_VideoInfo. E_INVALIDARG for a
// size DescribePackedLayout refuses; E_OUTOFMEMORY.
HRESULT MediaTypeFromVideo(const VideoDescription& video, MediaTypeRecord* type);

// The inverse, for the three subtypes with a whole VIDEOINFOHEADER. RGB32
// must be top-down (negative biHeight): GStreamer has no bottom-up BGRx.
bool VideoFromMediaType(const AM_MEDIA_TYPE& type, VideoDescription* video);

}  // namespace gst_host
