#include "embedded_runtime/video_test_pattern.h"

#include <algorithm>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "embedded_runtime/crc32c.h"
#include "embedded_runtime/video_format.h"

namespace {

// The frame number sits in the first bytes, little-endian.
constexpr size_t kStampBytes = 4;

// Each eight bytes of a frame (from its start, across rows and planes) hold
// one word: the previous word plus kWordStep, starting from a value of the
// phase (the frame number modulo the period). Additions of a constant, so
// the source writes a frame as fast as memory takes it, and every word of a
// phase differs from the word at the same place in every other phase.
constexpr uint64_t kWordStep = 0x9E3779B97F4A7C15ull;
constexpr uint64_t kPhaseStep = 0xD1B54A32D192ED03ull;

uint64_t FirstWord(uint32_t phase) {
  return 0x0123456789ABCDEFull + kPhaseStep * phase;
}

void StoreLittle64(uint64_t value, uint8_t* at) {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
  value = __builtin_bswap64(value);
#endif
  std::memcpy(at, &value, sizeof value);
}

#if defined(__x86_64__)
// The words in 256-bit registers, eight a step: as fast as stores go, near
// memset's speed. Returns the word after the last one written.
__attribute__((target("avx2"))) uint64_t WriteWordsWide(uint64_t word, uint8_t* out, size_t words) {
  // Unsigned sums, reinterpreted: the lanes wrap as the words do.
  const auto lane = [word](uint64_t k) { return static_cast<int64_t>(word + k * kWordStep); };
  __m256i first = _mm256_set_epi64x(lane(3), lane(2), lane(1), lane(0));
  __m256i second = _mm256_set_epi64x(lane(7), lane(6), lane(5), lane(4));
  const __m256i eight = _mm256_set1_epi64x(static_cast<int64_t>(8 * kWordStep));
  for (size_t i = 0; i + 8 <= words; i += 8, out += 64) {
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), first);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 32), second);
    first = _mm256_add_epi64(first, eight);
    second = _mm256_add_epi64(second, eight);
  }
  return word + kWordStep * (words / 8 * 8);
}

// The same in 512-bit registers, sixteen words a step, where the processor
// has them.
__attribute__((target("avx512f"))) uint64_t WriteWordsWider(uint64_t word, uint8_t* out, size_t words) {
  const auto lane = [word](uint64_t k) { return static_cast<int64_t>(word + k * kWordStep); };
  __m512i first = _mm512_set_epi64(lane(7), lane(6), lane(5), lane(4), lane(3), lane(2), lane(1), lane(0));
  __m512i second = _mm512_set_epi64(lane(15), lane(14), lane(13), lane(12), lane(11), lane(10), lane(9), lane(8));
  const __m512i sixteen = _mm512_set1_epi64(static_cast<int64_t>(16 * kWordStep));
  for (size_t i = 0; i + 16 <= words; i += 16, out += 128) {
    _mm512_storeu_si512(out, first);
    _mm512_storeu_si512(out + 64, second);
    first = _mm512_add_epi64(first, sixteen);
    second = _mm512_add_epi64(second, sixteen);
  }
  return word + kWordStep * (words / 16 * 16);
}

bool HaveWiderStores() {
  static const bool kHave = __builtin_cpu_supports("avx512f") != 0;
  return kHave;
}

bool HaveWideStores() {
  static const bool kHave = __builtin_cpu_supports("avx2") != 0;
  return kHave;
}
#endif

// Writes bytes [offset, offset + size) of the phase's frame (before its
// stamp) to `out`.
void WritePattern(uint32_t phase, uint64_t offset, uint8_t* out, size_t size) {
  uint64_t word = FirstWord(phase) + kWordStep * (offset / 8);
  uint8_t bytes[8];
  if (const size_t skip = static_cast<size_t>(offset % 8); skip != 0 && size != 0) {
    StoreLittle64(word, bytes);
    const size_t part = std::min(size, 8 - skip);
    std::memcpy(out, bytes + skip, part);
    out += part;
    size -= part;
    word += kWordStep;
  }
#if defined(__x86_64__)
  if (size >= 128 && HaveWiderStores()) {
    const size_t words = size / 128 * 16;
    word = WriteWordsWider(word, out, words);
    out += words * 8;
    size -= words * 8;
  }
  if (size >= 64 && HaveWideStores()) {
    const size_t words = size / 64 * 8;
    word = WriteWordsWide(word, out, words);
    out += words * 8;
    size -= words * 8;
  }
#endif
  // One chain of additions (GCC 12 at -O3 got four interleaved chains
  // wrong).
  for (; size >= 8; size -= 8, out += 8, word += kWordStep) StoreLittle64(word, out);
  if (size != 0) {
    StoreLittle64(word, bytes);
    std::memcpy(out, bytes, size);
  }
}

size_t StampBytesOf(size_t frameBytes) {
  return std::min(frameBytes, kStampBytes);
}

void Stamp(uint32_t frameNumber, uint8_t* buffer, size_t stampBytes) {
  for (size_t i = 0; i < stampBytes; ++i) buffer[i] = static_cast<uint8_t>(frameNumber >> (8 * i));
}

// Pieces in which the pattern is made where it is only compared or summed.
constexpr size_t kPieceBytes = 4096;

}  // namespace

bool FillTestPattern(const VideoFormat& format, uint32_t frameNumber, uint8_t* buffer, size_t size) {
  const auto frameBytes = static_cast<size_t>(VideoFrameSize(format));
  if (!buffer || frameBytes == 0 || size < frameBytes) return false;
  WritePattern(frameNumber % kTestPatternPeriod, 0, buffer, frameBytes);
  Stamp(frameNumber, buffer, StampBytesOf(frameBytes));
  return true;
}

uint32_t TestPatternStamp(const uint8_t* buffer, size_t size) {
  uint32_t value = 0;
  if (buffer == nullptr) return 0;
  for (size_t i = 0; i < StampBytesOf(size); ++i) value |= static_cast<uint32_t>(buffer[i]) << (8 * i);
  return value;
}

uint32_t TestPatternStampMask(size_t frameBytes) {
  const size_t bytes = StampBytesOf(frameBytes);
  return bytes >= 4 ? 0xFFFFFFFFu : (1u << (8 * bytes)) - 1;
}

int64_t RecognizeTestPattern(const VideoFormat& format, const uint8_t* buffer, size_t size) {
  const auto frameBytes = static_cast<size_t>(VideoFrameSize(format));
  if (!buffer || frameBytes == 0 || size < frameBytes) return -1;
  const uint32_t frameNumber = TestPatternStamp(buffer, frameBytes);
  const size_t stampBytes = StampBytesOf(frameBytes);
  uint8_t expected[kPieceBytes];
  for (size_t at = stampBytes; at < frameBytes; at += kPieceBytes) {
    const size_t piece = std::min(kPieceBytes, frameBytes - at);
    WritePattern(frameNumber % kTestPatternPeriod, at, expected, piece);
    if (std::memcmp(expected, buffer + at, piece) != 0) return -1;
  }
  return frameNumber;
}

bool TestPatternCheck::Reset(const VideoFormat& format) {
  frameBytes = static_cast<size_t>(VideoFrameSize(format));
  valid = frameBytes != 0;
  stampBytes = StampBytesOf(frameBytes);
  restShift = Crc32cShift(frameBytes - stampBytes);
  for (bool& known : restKnown) known = false;
  return valid;
}

uint32_t TestPatternCheck::ExpectedChecksum(uint32_t frameNumber) {
  if (!valid) return 0;
  const uint32_t phase = frameNumber % kTestPatternPeriod;
  if (!restKnown[phase]) {
    uint8_t piece[kPieceBytes];
    uint32_t crc = 0;
    for (size_t at = stampBytes; at < frameBytes; at += kPieceBytes) {
      const size_t bytes = std::min(kPieceBytes, frameBytes - at);
      WritePattern(phase, at, piece, bytes);
      crc = Crc32cExtend(crc, piece, bytes);
    }
    restChecksum[phase] = crc;
    restKnown[phase] = true;
  }
  uint8_t stamp[kStampBytes];
  Stamp(frameNumber, stamp, stampBytes);
  return Crc32cCombineShifted(Crc32c(stamp, stampBytes), restChecksum[phase], restShift);
}

bool TestPatternCheck::Matches(uint32_t frameNumber, uint32_t checksum, size_t size) {
  return valid && size == frameBytes && checksum == ExpectedChecksum(frameNumber);
}
