// How an uncompressed video frame lies in memory: the one definition of the
// plane layout and the frame size that the test source, the test renderer,
// the program's YUV4MPEG2 reader and writer and the GStreamer element share.
// Header-only, so that a layer that does not link the runtime can use it.
#pragma once

#include <cstdint>

enum class VideoSubtype : int32_t { kRgb32, kYuy2, kI420 };

struct VideoFormat {
  VideoSubtype subtype;
  int32_t width;
  int32_t height;
};

struct VideoPlaneLayout {
  int64_t offset;    // from the start of the frame
  int64_t rowBytes;  // bytes of one row; rows follow each other unpadded
  int64_t rows;
};

// The planes of a frame in memory order, packed: no padding between rows or
// planes. RGB32 and YUY2 have one plane; I420 three, Y of width x height and
// then U and V of ceil(width/2) x ceil(height/2) each, as common encoders
// write 4:2:0 of an odd width or height. For even sizes that is the familiar
// width * height * 3 / 2.
struct VideoFrameLayout {
  int planes;
  VideoPlaneLayout plane[3];
  int64_t frameBytes;
};

// Why a size has no layout, for messages.
enum class VideoLayoutProblem : int32_t {
  kNone,
  kNotPositive,   // a width or height of 0 or less
  kOddYuy2Width,  // YUY2 packs two pixels in four bytes
  kTooLarge,      // 2^31 bytes or more: more than a sample's LONG length can hold
  kUnknownSubtype,
};

// The largest frame a sample can hold: its lengths are LONGs.
constexpr int64_t kMaxVideoFrameBytes = 0x7FFFFFFF;

// The layout of a `subtype` frame of `width` x `height`. Returns the
// problem, kNone when `layout` (may be null) was filled.
constexpr VideoLayoutProblem DescribeVideoFrame(VideoSubtype subtype, int64_t width, int64_t height,
                                                VideoFrameLayout* layout) {
  if (width <= 0 || height <= 0) return VideoLayoutProblem::kNotPositive;
  // Bounded first, so that no product below can overflow.
  if (width > kMaxVideoFrameBytes || height > kMaxVideoFrameBytes) return VideoLayoutProblem::kTooLarge;
  VideoFrameLayout made{};
  switch (subtype) {
    case VideoSubtype::kRgb32:
    case VideoSubtype::kYuy2: {
      if (subtype == VideoSubtype::kYuy2 && width % 2 != 0) return VideoLayoutProblem::kOddYuy2Width;
      const int64_t bytesPerPixel = subtype == VideoSubtype::kRgb32 ? 4 : 2;
      if (width * bytesPerPixel > kMaxVideoFrameBytes) return VideoLayoutProblem::kTooLarge;
      made.planes = 1;
      made.plane[0] = {0, width * bytesPerPixel, height};
      made.frameBytes = width * bytesPerPixel * height;
      break;
    }
    case VideoSubtype::kI420: {
      const int64_t chromaWidth = (width + 1) / 2;
      const int64_t chromaHeight = (height + 1) / 2;
      const int64_t luma = width * height;
      const int64_t chroma = chromaWidth * chromaHeight;
      made.planes = 3;
      made.plane[0] = {0, width, height};
      made.plane[1] = {luma, chromaWidth, chromaHeight};
      made.plane[2] = {luma + chroma, chromaWidth, chromaHeight};
      made.frameBytes = luma + 2 * chroma;
      break;
    }
    default:
      return VideoLayoutProblem::kUnknownSubtype;
  }
  if (made.frameBytes > kMaxVideoFrameBytes) return VideoLayoutProblem::kTooLarge;
  if (layout != nullptr) *layout = made;
  return VideoLayoutProblem::kNone;
}

// The bytes of one frame, 0 where DescribeVideoFrame finds a problem.
constexpr int64_t VideoFrameBytes(VideoSubtype subtype, int64_t width, int64_t height) {
  VideoFrameLayout layout{};
  return DescribeVideoFrame(subtype, width, height, &layout) == VideoLayoutProblem::kNone ? layout.frameBytes : 0;
}
