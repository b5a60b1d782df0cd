/*
 * Tests the sizes and plane layouts of RGB32, YUY2 and I420 frames, the numbered test pattern
 * filled into them, and the CRC-32C by which a frame is judged. VideoFrameSize gives the buffer
 * size, FillTestPattern writes a frame number and its pattern, and RecognizeTestPattern reads the
 * number back from the bytes, while TestPatternCheck sees only a number, a checksum and a length.
 * Reset binds a TestPatternCheck to a format before it is asked about a frame. As that check rests
 * on the checksum, the CRC functions are held against known values, a bitwise reference and each
 * other.
 */
#include "embedded_runtime/video_test_pattern.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "embedded_runtime/crc32c.h"
#include "embedded_runtime/video_format.h"
#include "runtime/dshow_guids.h"

namespace {

struct SizeCase {
  const char* why;
  VideoFormat format;
  int32_t size;  // 0: invalid
};

// Two refusals sit at the limit of a signed 32-bit size, 2147483647. RGB32 at 65536 x 8192 comes
// to 2147483648, one too many. For I420 at 65535 x 32768 the luma plane alone, 2147450880 bytes,
// still fits; only the two chroma planes of 32768 x 16384 bring the sum to 3221192704, so the
// limit has to apply to the whole frame.
const SizeCase kSizes[] = {
    {"RGB32 is four bytes a pixel", {VideoSubtype::kRgb32, 320, 240}, 320 * 240 * 4},
    {"RGB32 takes odd sizes", {VideoSubtype::kRgb32, 3, 5}, 3 * 5 * 4},
    {"YUY2 is two bytes a pixel", {VideoSubtype::kYuy2, 320, 240}, 320 * 240 * 2},
    {"YUY2 takes an odd height", {VideoSubtype::kYuy2, 4, 3}, 4 * 3 * 2},
    {"YUY2 needs an even width", {VideoSubtype::kYuy2, 3, 4}, 0},
    {"I420 is twelve bits a pixel", {VideoSubtype::kI420, 320, 240}, 320 * 240 * 3 / 2},
    // Odd 4:2:0 sizes: chroma planes of ceil(w/2) x ceil(h/2).
    {"I420 of an odd width", {VideoSubtype::kI420, 3, 4}, 3 * 4 + 2 * 2 * 2},
    {"I420 of an odd height", {VideoSubtype::kI420, 4, 3}, 4 * 3 + 2 * 2 * 2},
    {"I420 of one pixel", {VideoSubtype::kI420, 1, 1}, 1 + 2 * 1},
    {"I420 3x5", {VideoSubtype::kI420, 3, 5}, 15 + 2 * 2 * 3},
    {"I420 321x241", {VideoSubtype::kI420, 321, 241}, 321 * 241 + 2 * 161 * 121},
    {"an I420 frame beyond 2 GiB is refused", {VideoSubtype::kI420, 65535, 32768}, 0},
    {"a width beyond a LONG is refused", {VideoSubtype::kRgb32, 0x7FFFFFFF, 1}, 0},
    {"a zero width is refused", {VideoSubtype::kRgb32, 0, 4}, 0},
    {"a negative height is refused", {VideoSubtype::kRgb32, 4, -4}, 0},
    {"a frame beyond 2 GiB is refused", {VideoSubtype::kRgb32, 65536, 8192}, 0},
    {"an unknown subtype is refused", {static_cast<VideoSubtype>(7), 4, 4}, 0},
};

TEST(VideoTestPattern, FrameSizesAndValidity) {
  for (const auto& c : kSizes) {
    EXPECT_EQ(VideoFrameSize(c.format), c.size) << c.why;
    EXPECT_EQ(IsValidVideoFormat(c.format), c.size != 0) << c.why;
  }
}

// Chosen around the four-byte number stamp: I420 1x1 has 3 bytes, less than the stamp, and I420
// 2x1 has 2 + 1 + 1 = 4, the stamp and nothing else. The changed-byte test copies a frame three
// times for each of its bytes, so large formats do not belong here.
const VideoFormat kFormats[] = {
    {VideoSubtype::kRgb32, 16, 8}, {VideoSubtype::kYuy2, 16, 8}, {VideoSubtype::kI420, 16, 8},
    {VideoSubtype::kI420, 3, 5},   {VideoSubtype::kI420, 1, 1},  {VideoSubtype::kI420, 2, 1},
    {VideoSubtype::kRgb32, 3, 3},
};

// The layout the frame sizes come from: the planes in order, without gaps.
TEST(VideoFrameLayout, PlanesFollowEachOtherAndFillTheFrame) {
  struct Case {
    VideoSubtype subtype;
    int64_t width, height;
    int planes;
    int64_t chromaWidth, chromaHeight;
  };
  const Case cases[] = {
      {VideoSubtype::kI420, 320, 240, 3, 160, 120}, {VideoSubtype::kI420, 321, 241, 3, 161, 121},
      {VideoSubtype::kI420, 1, 1, 3, 1, 1},         {VideoSubtype::kI420, 4, 3, 3, 2, 2},
      {VideoSubtype::kRgb32, 3, 5, 1, 0, 0},        {VideoSubtype::kYuy2, 4, 3, 1, 0, 0},
  };
  for (const auto& c : cases) {
    VideoFrameLayout layout{};
    ASSERT_EQ(DescribeVideoFrame(c.subtype, c.width, c.height, &layout), VideoLayoutProblem::kNone);
    ASSERT_EQ(layout.planes, c.planes);
    // Each plane has to start where the one before it ended. For I420 4x3 the offsets are 0, 12
    // and 16, and the last 2 x 2 chroma plane ends at 20, the frame's size.
    int64_t next = 0;
    for (int p = 0; p < layout.planes; ++p) {
      EXPECT_EQ(layout.plane[p].offset, next) << "plane " << p;
      next += layout.plane[p].rowBytes * layout.plane[p].rows;
    }
    EXPECT_EQ(layout.frameBytes, next);
    if (c.planes == 3) {
      EXPECT_EQ(layout.plane[0].rowBytes, c.width);
      for (int p = 1; p < 3; ++p) {
        EXPECT_EQ(layout.plane[p].rowBytes, c.chromaWidth) << c.width << "x" << c.height;
        EXPECT_EQ(layout.plane[p].rows, c.chromaHeight) << c.width << "x" << c.height;
      }
    }
  }
  EXPECT_EQ(DescribeVideoFrame(VideoSubtype::kYuy2, 3, 4, nullptr), VideoLayoutProblem::kOddYuy2Width);
  EXPECT_EQ(DescribeVideoFrame(VideoSubtype::kI420, 0, 4, nullptr), VideoLayoutProblem::kNotPositive);
  EXPECT_EQ(DescribeVideoFrame(VideoSubtype::kRgb32, 65536, 8192, nullptr), VideoLayoutProblem::kTooLarge);
  // Evaluated by the compiler, so VideoFrameBytes has to stay usable in constant expressions.
  static_assert(VideoFrameBytes(VideoSubtype::kI420, 1920, 1080) == 1920 * 1080 * 3 / 2,
                "the even size is the familiar formula");
}

TEST(VideoTestPattern, EveryFrameIsRecognisedByItsNumber) {
  // The result is an int64_t, so 0xFFFFFFFE stays positive and apart from -1, the answer for a
  // refused buffer. In the 3-byte frame only three bytes of the number fit, so 0x7FFFFFFF is
  // expected back as 0xFFFFFF.
  const uint32_t numbers[] = {0, 1, 2, 255, 256, 65537, 0x7FFFFFFF, 0xFFFFFFFE};
  for (const auto& format : kFormats) {
    std::vector<uint8_t> frame(static_cast<size_t>(VideoFrameSize(format)));
    for (uint32_t n : numbers) {
      ASSERT_TRUE(FillTestPattern(format, n, frame.data(), frame.size()));
      // A frame of fewer than four bytes carries the number's low bytes.
      EXPECT_EQ(RecognizeTestPattern(format, frame.data(), frame.size()),
                static_cast<int64_t>(n & TestPatternStampMask(frame.size())))
          << "subtype " << static_cast<int>(format.subtype) << " frame " << n;
    }
  }
}

// Compares the pattern without the first four bytes, so that a difference in the number cannot
// hide a pattern that stands still.
TEST(VideoTestPattern, FramesDifferAndThePatternMoves) {
  for (const auto& format : kFormats) {
    const size_t size = static_cast<size_t>(VideoFrameSize(format));
    // For the 3-byte frame size - 4 would wrap round to a huge size_t, and the 4-byte one has no
    // pattern to compare.
    if (size <= 4) continue;  // all stamp
    std::vector<uint8_t> a(size), b(size);
    // Within one period every frame differs from every other past its stamp.
    for (uint32_t first = 0; first < kTestPatternPeriod; ++first) {
      for (uint32_t second = first + 1; second < kTestPatternPeriod; ++second) {
        ASSERT_TRUE(FillTestPattern(format, first, a.data(), size));
        ASSERT_TRUE(FillTestPattern(format, second, b.data(), size));
        EXPECT_NE(std::memcmp(a.data() + 4, b.data() + 4, size - 4), 0) << first << " vs " << second;
      }
    }
    // A period apart only the number differs, in any of its bytes.
    const uint32_t pairs[][2] = {{1, 1 + kTestPatternPeriod}, {3, 3 + 65536}, {9, 9 + (1u << 24)}};
    // 3 and 65539 agree past the stamp because 65536 is a whole number of periods, and the last
    // pair needs the same of 1 << 24. A period that does not divide them breaks this loop.
    for (const auto& pair : pairs) {
      ASSERT_TRUE(FillTestPattern(format, pair[0], a.data(), size));
      ASSERT_TRUE(FillTestPattern(format, pair[1], b.data(), size));
      EXPECT_EQ(std::memcmp(a.data() + 4, b.data() + 4, size - 4), 0) << pair[0] << " vs " << pair[1];
      EXPECT_NE(std::memcmp(a.data(), b.data(), 4), 0) << pair[0] << " vs " << pair[1];
    }
  }
}

// The renderer's guarantee: one changed byte, anywhere, and the frame is not
// taken for the frame it was; the byte-by-byte recognition agrees.
TEST(VideoTestPattern, AnyChangedByteFailsTheCheck) {
  for (const auto& format : kFormats) {
    const size_t size = static_cast<size_t>(VideoFrameSize(format));
    const uint32_t number = 1000 & TestPatternStampMask(size);
    std::vector<uint8_t> frame(size);
    ASSERT_TRUE(FillTestPattern(format, number, frame.data(), size));
    TestPatternCheck check;
    // The unchanged frame must match first, or the refusals below would prove nothing.
    ASSERT_TRUE(check.Reset(format));
    ASSERT_TRUE(check.Matches(number, Crc32c(frame.data(), size), size));
    for (size_t at = 0; at < size; ++at) {
      // The lowest bit, the highest bit and the whole byte. A 32-bit CRC detects every error
      // confined to 32 neighbouring bits, so for one changed byte the refusal is certain, not
      // merely likely.
      for (uint8_t flip : {uint8_t{0x01}, uint8_t{0x80}, uint8_t{0xFF}}) {
        std::vector<uint8_t> changed = frame;
        changed[at] ^= flip;
        EXPECT_FALSE(check.Matches(number, Crc32c(changed.data(), size), size))
            << "subtype " << static_cast<int>(format.subtype) << " byte " << at << " flip " << int{flip};
        // A change within the stamp may spell another valid number, so the result need only differ
        // from the old number; it need not be -1.
        EXPECT_NE(RecognizeTestPattern(format, changed.data(), size), static_cast<int64_t>(number))
            << "subtype " << static_cast<int>(format.subtype) << " byte " << at << " flip " << int{flip};
      }
    }
  }
}

// The same at full size, where the CRC runs in its three interleaved
// streams: the first and last byte, each plane's first and last, and bytes
// on the streams' seams.
TEST(VideoTestPattern, AnyChangedByteFailsTheCheckOfALargeFrame) {
  for (const VideoFormat format :
       {VideoFormat{VideoSubtype::kI420, 1920, 1080}, VideoFormat{VideoSubtype::kI420, 321, 241},
        VideoFormat{VideoSubtype::kRgb32, 640, 480}}) {
    const size_t size = static_cast<size_t>(VideoFrameSize(format));
    VideoFrameLayout layout{};
    ASSERT_EQ(DescribeVideoFrame(format.subtype, format.width, format.height, &layout), VideoLayoutProblem::kNone);
    std::vector<size_t> positions = {0, 1, 3, 4, 5, 8, size / 2, size - 2, size - 1};
    for (int p = 0; p < layout.planes; ++p) {
      const auto begin = static_cast<size_t>(layout.plane[p].offset);
      const auto end = static_cast<size_t>(layout.plane[p].offset + layout.plane[p].rowBytes * layout.plane[p].rows);
      positions.insert(positions.end(), {begin, begin + 1, end - 1});
    }
    // Adds the bytes on both sides of each multiple of 32768. The 321x241 frame has 77361 + 2 *
    // 19481 = 116323 bytes, so its seams are at 32768, 65536 and 98304.
    for (size_t seam = 32768; seam + 1 < size; seam += 32768) positions.insert(positions.end(), {seam - 1, seam});
    const uint32_t number = 77777;
    std::vector<uint8_t> frame(size);
    ASSERT_TRUE(FillTestPattern(format, number, frame.data(), size));
    TestPatternCheck check;
    ASSERT_TRUE(check.Reset(format));
    ASSERT_TRUE(check.Matches(number, Crc32c(frame.data(), size), size));
    for (size_t at : positions) {
      ASSERT_LT(at, size);
      // Changed in place rather than in a copy of up to 3110400 bytes. The same XOR below puts the
      // byte back, and has to do so before the next position; this also makes repeated positions
      // harmless.
      frame[at] ^= 0x10;
      EXPECT_FALSE(check.Matches(number, Crc32c(frame.data(), size), size))
          << format.width << "x" << format.height << " byte " << at;
      frame[at] ^= 0x10;
    }
    // The frame matches again, so each refusal above came from its one byte. The two calls after
    // this show that a checksum correct for its bytes is not enough: the number and the length
    // have to fit as well.
    EXPECT_TRUE(check.Matches(number, Crc32c(frame.data(), size), size)) << "restored";
    EXPECT_FALSE(check.Matches(number + 1, Crc32c(frame.data(), size), size)) << "another frame's number";
    EXPECT_FALSE(check.Matches(number, Crc32c(frame.data(), size - 1), size - 1)) << "a short frame";
  }
}

TEST(VideoTestPattern, ExpectedChecksumIsTheFramesCrc) {
  for (const auto& format : kFormats) {
    const size_t size = static_cast<size_t>(VideoFrameSize(format));
    std::vector<uint8_t> frame(size);
    TestPatternCheck check;
    // One Reset serves the whole series of numbers. ExpectedChecksum gets only the number, not the
    // buffer, yet must equal the CRC of what FillTestPattern writes, including a stamp cut to
    // three bytes.
    ASSERT_TRUE(check.Reset(format));
    for (uint32_t n : {0u, 1u, 7u, 8u, 9u, 255u, 256u, 65537u, 0x7FFFFFFFu}) {
      ASSERT_TRUE(FillTestPattern(format, n, frame.data(), size));
      EXPECT_EQ(check.ExpectedChecksum(n), Crc32c(frame.data(), size)) << "frame " << n << " of " << size << " bytes";
    }
  }
  TestPatternCheck invalid;
  // After a failed Reset the check must not match. Zeros are the telling input: the CRC of no
  // bytes is 0, so an unset check could take an empty frame for a match.
  EXPECT_FALSE(invalid.Reset({VideoSubtype::kYuy2, 3, 3}));
  EXPECT_FALSE(invalid.Matches(0, 0, 0));
}

// The bit-at-a-time definition, against which both paths are checked.
uint32_t ReferenceCrc32c(const uint8_t* data, size_t size) {
  // Starting from all ones and inverting at the end makes the CRC of no bytes 0. Bits are taken
  // lowest first: a 1 shifted out on the right folds the constant into the rest.
  uint32_t crc = 0xFFFFFFFFu;
  for (size_t i = 0; i < size; ++i) {
    crc ^= data[i];
    for (int bit = 0; bit < 8; ++bit) crc = (crc & 1) != 0 ? (crc >> 1) ^ 0x82F63B78u : crc >> 1;
  }
  return ~crc;
}

TEST(Crc32c, KnownValues) {
  const char digits[] = "123456789";
  // The length 9 leaves out the array's terminating zero. The table version below starts from 0,
  // the CRC of no bytes, and so must give the same value.
  EXPECT_EQ(Crc32c(digits, 9), 0xE3069283u);
  EXPECT_EQ(Crc32cExtendByTable(0, digits, 9), 0xE3069283u);
  EXPECT_EQ(Crc32c(nullptr, 0), 0u);
  std::vector<uint8_t> zeros(32, 0), ones(32, 0xFF), ascending(32);
  for (size_t i = 0; i < ascending.size(); ++i) ascending[i] = static_cast<uint8_t>(i);
  EXPECT_EQ(Crc32c(zeros.data(), 32), 0x8A9136AAu);
  EXPECT_EQ(Crc32c(ones.data(), 32), 0x62A8AB43u);
  EXPECT_EQ(Crc32c(ascending.data(), 32), 0x46DD794Eu);
}

TEST(Crc32c, BothPathsAgreeWithTheDefinitionAtEveryLengthAndAlignment) {
  // Large buffers go through blocks of 458752 bytes (a fold part and four
  // streams of the crc32 instruction), then the folding, then the
  // instruction alone: lengths at and about each edge.
  constexpr size_t kBlock = 458752;
  // Holds the longest length at the largest offset: 921855 + 3 = 921858 of 921900 bytes.
  std::vector<uint8_t> data(2 * kBlock + 4096 + 300);
  uint32_t state = 12345;
  for (auto& byte : data) {
    // The fixed start gives the same bytes on each run, so a failure can be repeated. The byte is
    // taken from bits 16 to 23, as the low bits of such a generator repeat after few steps.
    state = state * 1103515245u + 12345u;
    byte = static_cast<uint8_t>(state >> 16);
  }
  const size_t lengths[] = {0,
                            1,
                            3,
                            7,
                            8,
                            9,
                            15,
                            16,
                            17,
                            63,
                            64,
                            65,
                            255,
                            256,
                            257,
                            4095,
                            4096,
                            4097,
                            4096 + 255,
                            4096 + 256,
                            5000,
                            256 * 37 + 13,
                            3 * 32768 - 1,
                            3 * 32768,
                            3 * 32768 + 1,
                            3 * 32768 + 9,
                            2 * 3 * 32768,
                            2 * 3 * 32768 + 100,
                            kBlock - 1,
                            kBlock,
                            kBlock + 1,
                            kBlock + 4095,
                            kBlock + 4096,
                            2 * kBlock,
                            2 * kBlock + 4096 + 255};
  for (size_t length : lengths) {
    for (size_t offset : {size_t{0}, size_t{1}, size_t{3}}) {
      ASSERT_LE(offset + length, data.size());
      const uint32_t expected = ReferenceCrc32c(data.data() + offset, length);
      EXPECT_EQ(Crc32c(data.data() + offset, length), expected) << length << " at " << offset;
      EXPECT_EQ(Crc32cExtendByTable(0, data.data() + offset, length), expected) << length << " at " << offset;
    }
  }
}

TEST(Crc32c, PiecesExtendAndCombineToTheWhole) {
  std::vector<uint8_t> data(200000);
  // As a byte, i * 131 alone repeats every 256 positions; i >> 9 shifts the values every 512, so
  // that a piece taken from the wrong place is more likely to show.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 131 + (i >> 9));
  const uint32_t whole = Crc32c(data.data(), data.size());
  // Splits at 0 and at the full size leave one piece empty, with a CRC of 0, which must not
  // disturb the result.
  for (size_t split : {size_t{0}, size_t{1}, size_t{4}, size_t{4096}, size_t{99999}, data.size() - 1, data.size()}) {
    const size_t rest = data.size() - split;
    const uint32_t first = Crc32c(data.data(), split);
    const uint32_t second = Crc32c(data.data() + split, rest);
    EXPECT_EQ(Crc32cExtend(first, data.data() + split, rest), whole) << split;
    // Combining needs the two checksums and the second piece's length, not the data. Crc32cShift
    // turns that length into a value CombineShifted takes in its place, so pieces of equal length
    // can share it.
    EXPECT_EQ(Crc32cCombine(first, second, rest), whole) << split;
    EXPECT_EQ(Crc32cCombineShifted(first, second, Crc32cShift(rest)), whole) << split;
  }
}

TEST(VideoTestPattern, RefusesShortBuffersAndNull) {
  const VideoFormat format = {VideoSubtype::kRgb32, 4, 4};
  std::vector<uint8_t> frame(64, 0xAB);
  EXPECT_FALSE(FillTestPattern(format, 1, frame.data(), 63));
  EXPECT_EQ(frame[0], 0xAB) << "a refused fill writes nothing";
  EXPECT_FALSE(FillTestPattern(format, 1, nullptr, 64));
  // Filled properly first, so that the two -1 results below come from the short length and the
  // null pointer, not from a missing pattern.
  ASSERT_TRUE(FillTestPattern(format, 1, frame.data(), 64));
  EXPECT_EQ(RecognizeTestPattern(format, frame.data(), 63), -1);
  EXPECT_EQ(RecognizeTestPattern(format, nullptr, 64), -1);
  // 3 x 3 at two bytes a pixel would fit in 64 bytes, so the refusal is due to the odd width, not
  // the buffer.
  EXPECT_FALSE(FillTestPattern({VideoSubtype::kYuy2, 3, 3}, 1, frame.data(), 64));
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
      {VideoSubtype::kRgb32, &MEDIASUBTYPE_RGB32, 0, 32},
      {VideoSubtype::kYuy2, &MEDIASUBTYPE_YUY2, 0x32595559, 16},
      {VideoSubtype::kI420, &i420, 0x30323449, 12},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(std::memcmp(&VideoSubtypeGuid(c.subtype), c.guid, sizeof(GUID)), 0);
    VideoSubtype back = VideoSubtype::kRgb32;
    EXPECT_TRUE(VideoSubtypeFromGuid(*c.guid, &back));
    EXPECT_EQ(back, c.subtype);
    EXPECT_EQ(VideoSubtypeCompression(c.subtype), c.compression);
    EXPECT_EQ(VideoSubtypeBitCount(c.subtype), c.bits);
  }
  VideoSubtype untouched = VideoSubtype::kYuy2;
  EXPECT_FALSE(VideoSubtypeFromGuid(MEDIATYPE_Video, &untouched));
  EXPECT_EQ(untouched, VideoSubtype::kYuy2);
}

}  // namespace
