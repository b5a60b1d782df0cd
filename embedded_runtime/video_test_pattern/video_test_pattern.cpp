#include "embedded_runtime/video_test_pattern.h"

#include <cstring>
#include <limits>

#include "runtime/dshow_guids.h"

namespace {

// The FOURCC subtypes: Data1 is the four characters read little-endian.
constexpr uint32_t kFourCcYuy2 = 0x32595559;
constexpr uint32_t kFourCcI420 = 0x30323449;

// The frame number sits in the first bytes, little-endian.
constexpr size_t kStampBytes = 4;

struct Plane {
  int64_t rowBytes;
  int64_t rows;
};

// The planes of a frame in memory order: one for the packed formats, Y then
// U then V for I420. Returns the number of planes.
int PlanesOf(const VideoFormat& format, Plane (&planes)[3]) {
  const int64_t w = format.width;
  const int64_t h = format.height;
  switch (format.subtype) {
    case VideoSubtype::Rgb32:
      planes[0] = {w * 4, h};
      return 1;
    case VideoSubtype::Yuy2:
      planes[0] = {w * 2, h};
      return 1;
    case VideoSubtype::I420:
      planes[0] = {w, h};
      planes[1] = {w / 2, h / 2};
      planes[2] = {w / 2, h / 2};
      return 3;
  }
  return 0;
}

int64_t FrameSize64(const VideoFormat& format) {
  Plane planes[3] = {};
  const int count = PlanesOf(format, planes);
  int64_t size = 0;
  for (int p = 0; p < count; ++p) size += planes[p].rowBytes * planes[p].rows;
  return size;
}

// A 32-bit mix of the frame number, so that frames whose numbers differ in
// any bit (not only in the low byte) differ in their bytes, and a changed
// stamp does not pass as another frame.
uint32_t FrameKey(uint32_t frameNumber) {
  uint32_t x = frameNumber * 0x9E3779B9u + 0x7F4A7C15u;
  x ^= x >> 16;
  x *= 0x85EBCA6Bu;
  x ^= x >> 13;
  x *= 0xC2B2AE35u;
  x ^= x >> 16;
  return x;
}

// Diagonal bands that move by five bytes per frame, each plane offset so
// that the planes differ, and mixed with the frame's key.
uint8_t PatternByte(uint32_t frameNumber, uint32_t key, int plane, int64_t row, int64_t column) {
  const auto band = static_cast<uint8_t>(column + 2 * row + 5 * static_cast<int64_t>(frameNumber) + 64 * plane);
  const auto mix = static_cast<uint8_t>(key >> (8 * ((column + row) & 3)));
  return static_cast<uint8_t>(band ^ mix);
}

void Stamp(uint32_t frameNumber, uint8_t* buffer) {
  for (size_t i = 0; i < kStampBytes; ++i) buffer[i] = static_cast<uint8_t>(frameNumber >> (8 * i));
}

uint32_t ReadStamp(const uint8_t* buffer) {
  uint32_t value = 0;
  for (size_t i = 0; i < kStampBytes; ++i) value |= static_cast<uint32_t>(buffer[i]) << (8 * i);
  return value;
}

}  // namespace

bool VideoSubtypeFromGuid(const GUID& subtype, VideoSubtype* out) {
  const VideoSubtype all[] = {VideoSubtype::Rgb32, VideoSubtype::Yuy2, VideoSubtype::I420};
  for (VideoSubtype candidate : all) {
    if (std::memcmp(&VideoSubtypeGuid(candidate), &subtype, sizeof(GUID)) == 0) {
      if (out) *out = candidate;
      return true;
    }
  }
  return false;
}

const GUID& VideoSubtypeGuid(VideoSubtype subtype) {
  switch (subtype) {
    case VideoSubtype::Yuy2:
      return MEDIASUBTYPE_YUY2;
    case VideoSubtype::I420:
      return MEDIASUBTYPE_I420;
    case VideoSubtype::Rgb32:
      break;
  }
  return MEDIASUBTYPE_RGB32;
}

uint32_t VideoSubtypeCompression(VideoSubtype subtype) {
  switch (subtype) {
    case VideoSubtype::Yuy2:
      return kFourCcYuy2;
    case VideoSubtype::I420:
      return kFourCcI420;
    case VideoSubtype::Rgb32:
      break;
  }
  return 0;
}

uint16_t VideoSubtypeBitCount(VideoSubtype subtype) {
  switch (subtype) {
    case VideoSubtype::Yuy2:
      return 16;
    case VideoSubtype::I420:
      return 12;
    case VideoSubtype::Rgb32:
      break;
  }
  return 32;
}

bool IsValidVideoFormat(const VideoFormat& format) {
  if (format.width <= 0 || format.height <= 0) return false;
  switch (format.subtype) {
    case VideoSubtype::Rgb32:
      break;
    case VideoSubtype::Yuy2:
      if (format.width % 2 != 0) return false;
      break;
    case VideoSubtype::I420:
      if (format.width % 2 != 0 || format.height % 2 != 0) return false;
      break;
    default:
      return false;
  }
  return FrameSize64(format) <= std::numeric_limits<int32_t>::max();
}

int32_t VideoFrameSize(const VideoFormat& format) {
  return IsValidVideoFormat(format) ? static_cast<int32_t>(FrameSize64(format)) : 0;
}

bool FillTestPattern(const VideoFormat& format, uint32_t frameNumber, uint8_t* buffer, size_t size) {
  if (!buffer || !IsValidVideoFormat(format) || size < static_cast<size_t>(FrameSize64(format))) return false;
  const uint32_t key = FrameKey(frameNumber);
  Plane planes[3] = {};
  const int count = PlanesOf(format, planes);
  uint8_t* at = buffer;
  for (int p = 0; p < count; ++p) {
    for (int64_t row = 0; row < planes[p].rows; ++row) {
      for (int64_t column = 0; column < planes[p].rowBytes; ++column)
        *at++ = PatternByte(frameNumber, key, p, row, column);
    }
  }
  Stamp(frameNumber, buffer);
  return true;
}

int64_t RecognizeTestPattern(const VideoFormat& format, const uint8_t* buffer, size_t size) {
  if (!buffer || !IsValidVideoFormat(format) || size < static_cast<size_t>(FrameSize64(format))) return -1;
  const uint32_t frameNumber = ReadStamp(buffer);
  const uint32_t key = FrameKey(frameNumber);
  Plane planes[3] = {};
  const int count = PlanesOf(format, planes);
  const uint8_t* at = buffer;
  size_t offset = 0;
  for (int p = 0; p < count; ++p) {
    for (int64_t row = 0; row < planes[p].rows; ++row) {
      for (int64_t column = 0; column < planes[p].rowBytes; ++column, ++at, ++offset) {
        if (offset >= kStampBytes && *at != PatternByte(frameNumber, key, p, row, column)) return -1;
      }
    }
  }
  return frameNumber;
}
