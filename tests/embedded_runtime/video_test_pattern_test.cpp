/*
 * Checks the numbered video test frames and the format helpers around them. The size table settles
 * which formats are valid; the pattern tests then size their buffers with VideoFrameSize, fill
 * them with FillTestPattern and ask RecognizeTestPattern for the number back, which gives -1 for a
 * frame that fails its check. Filling and recognising must therefore change together. A separate
 * round trip ties each subtype to its GUID, compression value and bit count.
 */
#include "embedded_runtime/video_test_pattern.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "runtime/dshow_guids.h"

namespace {

struct SizeCase {
  const char* why;
  VideoFormat format;
  int32_t size;  // 0: invalid
};

// The 2 GiB row sits just past the limit: 65536 * 8192 * 4 is 2147483648, one more than an int32_t
// can hold, so an overflowing product must end as 0 and not as a negative size.
const SizeCase kSizes[] = {
    {"RGB32 is four bytes a pixel", {VideoSubtype::Rgb32, 320, 240}, 320 * 240 * 4},
    {"RGB32 takes odd sizes", {VideoSubtype::Rgb32, 3, 5}, 3 * 5 * 4},
    {"YUY2 is two bytes a pixel", {VideoSubtype::Yuy2, 320, 240}, 320 * 240 * 2},
    {"YUY2 takes an odd height", {VideoSubtype::Yuy2, 4, 3}, 4 * 3 * 2},
    {"YUY2 needs an even width", {VideoSubtype::Yuy2, 3, 4}, 0},
    {"I420 is twelve bits a pixel", {VideoSubtype::I420, 320, 240}, 320 * 240 * 3 / 2},
    {"I420 needs an even width", {VideoSubtype::I420, 3, 4}, 0},
    {"I420 needs an even height", {VideoSubtype::I420, 4, 3}, 0},
    {"a zero width is refused", {VideoSubtype::Rgb32, 0, 4}, 0},
    {"a negative height is refused", {VideoSubtype::Rgb32, 4, -4}, 0},
    {"a frame beyond 2 GiB is refused", {VideoSubtype::Rgb32, 65536, 8192}, 0},
    {"an unknown subtype is refused", {static_cast<VideoSubtype>(7), 4, 4}, 0},
};

TEST(VideoTestPattern, FrameSizesAndValidity) {
  for (const auto& c : kSizes) {
    EXPECT_EQ(VideoFrameSize(c.format), c.size) << c.why;
    EXPECT_EQ(IsValidVideoFormat(c.format), c.size != 0) << c.why;
  }
}

// Both sides are even, so every subtype accepts them. The frames take 512, 256 and 192 bytes,
// small enough to damage byte by byte.
const VideoFormat kFormats[] = {
    {VideoSubtype::Rgb32, 16, 8},
    {VideoSubtype::Yuy2, 16, 8},
    {VideoSubtype::I420, 16, 8},
};

TEST(VideoTestPattern, EveryFrameIsRecognisedByItsNumber) {
  const uint32_t numbers[] = {0, 1, 2, 255, 256, 65537, 0x7FFFFFFF, 0xFFFFFFFE};
  for (const auto& format : kFormats) {
    std::vector<uint8_t> frame(static_cast<size_t>(VideoFrameSize(format)));
    for (uint32_t n : numbers) {
      ASSERT_TRUE(FillTestPattern(format, n, frame.data(), frame.size()));
      // The signed 64-bit result keeps high frame numbers apart from the failure value: 0xFFFFFFFE
      // comes back as 4294967294, not as a negative number.
      EXPECT_EQ(RecognizeTestPattern(format, frame.data(), frame.size()), static_cast<int64_t>(n))
          << "subtype " << static_cast<int>(format.subtype) << " frame " << n;
    }
  }
}

TEST(VideoTestPattern, FramesDifferAndThePatternMoves) {
  for (const auto& format : kFormats) {
    const size_t size = static_cast<size_t>(VideoFrameSize(format));
    std::vector<uint8_t> a(size), b(size);
    // Numbers that differ only above the low byte must still differ past the stamp.
    const uint32_t pairs[][2] = {{0, 1}, {1, 257}, {3, 3 + 65536}, {9, 9 + (1u << 24)}};
    for (const auto& pair : pairs) {
      ASSERT_TRUE(FillTestPattern(format, pair[0], a.data(), size));
      ASSERT_TRUE(FillTestPattern(format, pair[1], b.data(), size));
      // Skipping the first four bytes means that a difference in the stamp alone does not count: 1
      // and 257 share their low byte, yet the rest of the frame must differ.
      EXPECT_NE(std::memcmp(a.data() + 4, b.data() + 4, size - 4), 0) << pair[0] << " vs " << pair[1];
    }
  }
}

TEST(VideoTestPattern, AnyChangedByteFailsTheCheck) {
  for (const auto& format : kFormats) {
    const size_t size = static_cast<size_t>(VideoFrameSize(format));
    std::vector<uint8_t> frame(size);
    ASSERT_TRUE(FillTestPattern(format, 1000, frame.data(), size));
    for (size_t at = 0; at < size; ++at) {
      for (uint8_t flip : {uint8_t{0x01}, uint8_t{0x80}}) {
        // A fresh copy keeps the damage to one bit of one byte; otherwise earlier flips would add
        // up.
        std::vector<uint8_t> changed = frame;
        changed[at] ^= flip;
        EXPECT_EQ(RecognizeTestPattern(format, changed.data(), size), -1)
            << "subtype " << static_cast<int>(format.subtype) << " byte " << at << " flip " << int{flip};
      }
    }
  }
}

TEST(VideoTestPattern, RefusesShortBuffersAndNull) {
  const VideoFormat format = {VideoSubtype::Rgb32, 4, 4};
  // A 4 by 4 RGB32 frame needs exactly 64 bytes, so 63 is one short.
  std::vector<uint8_t> frame(64, 0xAB);
  EXPECT_FALSE(FillTestPattern(format, 1, frame.data(), 63));
  EXPECT_EQ(frame[0], 0xAB) << "a refused fill writes nothing";
  EXPECT_FALSE(FillTestPattern(format, 1, nullptr, 64));
  ASSERT_TRUE(FillTestPattern(format, 1, frame.data(), 64));
  EXPECT_EQ(RecognizeTestPattern(format, frame.data(), 63), -1);
  EXPECT_EQ(RecognizeTestPattern(format, nullptr, 64), -1);
  // 64 bytes are ample for 3 by 3 pixels at twelve bits each, so the refusal comes from the odd
  // sides.
  EXPECT_FALSE(FillTestPattern({VideoSubtype::I420, 3, 3}, 1, frame.data(), 64));
}

TEST(VideoTestPattern, SubtypesMapToTheirGuidsAndBack) {
  struct Case {
    VideoSubtype subtype;
    const GUID* guid;
    uint32_t compression;
    uint16_t bits;
  };
  const GUID i420 = {0x30323449, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}};
  const Case cases[] = {
      {VideoSubtype::Rgb32, &MEDIASUBTYPE_RGB32, 0, 32},
      {VideoSubtype::Yuy2, &MEDIASUBTYPE_YUY2, 0x32595559, 16},
      {VideoSubtype::I420, &i420, 0x30323449, 12},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(std::memcmp(&VideoSubtypeGuid(c.subtype), c.guid, sizeof(GUID)), 0);
    VideoSubtype back = VideoSubtype::Rgb32;
    EXPECT_TRUE(VideoSubtypeFromGuid(*c.guid, &back));
    EXPECT_EQ(back, c.subtype);
    EXPECT_EQ(VideoSubtypeCompression(c.subtype), c.compression);
    EXPECT_EQ(VideoSubtypeBitCount(c.subtype), c.bits);
  }
  // A major type is no subtype, and a failed lookup must leave the caller's value as it was.
  VideoSubtype untouched = VideoSubtype::Yuy2;
  EXPECT_FALSE(VideoSubtypeFromGuid(MEDIATYPE_Video, &untouched));
  EXPECT_EQ(untouched, VideoSubtype::Yuy2);
}

}  // namespace
