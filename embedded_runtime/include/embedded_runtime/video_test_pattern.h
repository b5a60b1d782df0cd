// The moving test pattern that the source sends and the renderer, programs
// and tests recognise. A frame's bytes are a function of its position and of
// the frame number modulo kTestPatternPeriod, and the frame's first four
// bytes (fewer in a frame smaller than that) carry the number itself: so the
// pattern is written at the speed of memory, and a frame is recognised by its
// number. Whether a frame arrived unchanged is decided by its CRC-32C against
// the one frame n of the pattern has (TestPatternCheck), at the speed of
// memory too; a CRC shows any one changed byte.
#pragma once

#include <cstddef>
#include <cstdint>

#include "embedded_runtime/video_frame_layout.h"

// Frames n and n + kTestPatternPeriod differ only in their number.
constexpr uint32_t kTestPatternPeriod = 8;

// Writes frame `frameNumber` of the pattern into `buffer` of `size` bytes;
// false (and nothing written) when the format is invalid or `size` is
// smaller than a frame.
bool FillTestPattern(const VideoFormat& format, uint32_t frameNumber, uint8_t* buffer, size_t size);
// The frame number of an intact pattern frame (every byte as
// FillTestPattern writes it, compared byte by byte), or -1. In a frame of
// fewer than four bytes the number is the low bytes of the frame's.
int64_t RecognizeTestPattern(const VideoFormat& format, const uint8_t* buffer, size_t size);

// The number a frame carries: its first four bytes (fewer in a smaller
// frame) little-endian, and the mask of the bits they hold.
uint32_t TestPatternStamp(const uint8_t* buffer, size_t size);
uint32_t TestPatternStampMask(size_t frameBytes);

// Checks frames of one format against the pattern by their CRC-32C: the
// expected CRC of frame n is joined from the CRC of its number and the CRC
// of the rest of the frame, which depends only on n modulo the period and is
// computed once per phase (in pieces, so no frame-sized memory is taken).
// Not thread-safe: one user at a time.
class TestPatternCheck {
 public:
  // Forgets the expected CRCs and takes `format`; false (and checks that
  // fail) for an invalid format.
  bool Reset(const VideoFormat& format);
  // The CRC-32C of frame `frameNumber` of the pattern (0 for an invalid
  // format).
  uint32_t ExpectedChecksum(uint32_t frameNumber);
  // `size` is the frame size and `checksum` (the CRC-32C of the bytes) is
  // frame `frameNumber`'s.
  bool Matches(uint32_t frameNumber, uint32_t checksum, size_t size);

 private:
  bool valid = false;
  size_t frameBytes = 0;
  size_t stampBytes = 0;
  // The shift of the bytes after the stamp, for joining the CRCs.
  uint32_t restShift = 0;
  uint32_t restChecksum[kTestPatternPeriod] = {};
  bool restKnown[kTestPatternPeriod] = {};
};
