/*
 * Translates the three pixel formats to and from their media subtype GUIDs, gives their
 * compression codes and bit depths, and leaves frame validity and size to the shared layout
 * functions.
 */
#include "embedded_runtime/video_format.h"

#include <cstring>

#include "runtime/dshow_guids.h"

namespace {

// The FOURCC subtypes: Data1 is the four characters read little-endian.
constexpr uint32_t kFourCcYuy2 = 0x32595559;
constexpr uint32_t kFourCcI420 = 0x30323449;

}  // namespace

bool VideoSubtypeFromGuid(const GUID& subtype, VideoSubtype* out) {
  // A subtype missing from this list is not recognised, even if the switches below handle it.
  const VideoSubtype all[] = {VideoSubtype::kRgb32, VideoSubtype::kYuy2, VideoSubtype::kI420};
  for (VideoSubtype candidate : all) {
    if (std::memcmp(&VideoSubtypeGuid(candidate), &subtype, sizeof(GUID)) == 0) {
      // Written only on a match; a null `out` just asks whether the subtype is known.
      if (out) *out = candidate;
      return true;
    }
  }
  return false;
}

const GUID& VideoSubtypeGuid(VideoSubtype subtype) {
  switch (subtype) {
    case VideoSubtype::kYuy2:
      return MEDIASUBTYPE_YUY2;
    case VideoSubtype::kI420:
      return MEDIASUBTYPE_I420;
    case VideoSubtype::kRgb32:
      break;
  }
  return MEDIASUBTYPE_RGB32;
}

uint32_t VideoSubtypeCompression(VideoSubtype subtype) {
  switch (subtype) {
    case VideoSubtype::kYuy2:
      return kFourCcYuy2;
    case VideoSubtype::kI420:
      return kFourCcI420;
    case VideoSubtype::kRgb32:
      break;
  }
  // BI_RGB, uncompressed.
  return 0;
}

uint16_t VideoSubtypeBitCount(VideoSubtype subtype) {
  switch (subtype) {
    case VideoSubtype::kYuy2:
      return 16;
    case VideoSubtype::kI420:
      // An average over planes: 8 bits of luma plus two quarter-size chroma planes, 8 + 2 + 2.
      return 12;
    case VideoSubtype::kRgb32:
      break;
  }
  return 32;
}

bool IsValidVideoFormat(const VideoFormat& format) {
  return DescribeVideoFrame(format.subtype, format.width, format.height, nullptr) == VideoLayoutProblem::kNone;
}

// The test pattern functions treat a size of 0 as failure.
int32_t VideoFrameSize(const VideoFormat& format) {
  return static_cast<int32_t>(VideoFrameBytes(format.subtype, format.width, format.height));
}
