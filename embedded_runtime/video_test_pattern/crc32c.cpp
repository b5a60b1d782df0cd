#include "embedded_runtime/crc32c.h"

#include <array>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define PE_CRC32C_X86 1
#endif
// The 512-bit folding path needs 64-bit x86.
#if defined(__x86_64__)
#define PE_CRC32C_FOLDING 1
#endif

namespace {

// Reflected: bit 31 is the coefficient of x^0.
constexpr uint32_t kPolynomial = 0x82F63B78u;

// --- Arithmetic modulo the polynomial, for combining ------------------------

// a * b modulo the polynomial.
uint32_t MultiplyModP(uint32_t a, uint32_t b) {
  uint32_t product = 0;
  for (uint32_t bit = 1u << 31; bit != 0 && a != 0; bit >>= 1) {
    if ((a & bit) != 0) {
      product ^= b;
      a ^= bit;
    }
    b = (b & 1) != 0 ? (b >> 1) ^ kPolynomial : b >> 1;
  }
  return product;
}

// x^(2^k) modulo the polynomial for k up to 3 + 64: enough for a shift of any
// 64-bit count of bytes (8 * n bits).
struct PowerTable {
  std::array<uint32_t, 68> power{};
  PowerTable() {
    power[0] = 1u << 30;  // x^1
    for (size_t k = 1; k < power.size(); ++k) power[k] = MultiplyModP(power[k - 1], power[k - 1]);
  }
};

const PowerTable& Powers() {
  static const PowerTable kTable;
  return kTable;
}

// x^n modulo the polynomial.
uint32_t PowerOfX(uint64_t n) {
  const PowerTable& table = Powers();
  uint32_t result = 1u << 31;  // x^0
  for (size_t k = 0; n != 0; n >>= 1, ++k) {
    if ((n & 1) != 0) result = MultiplyModP(table.power[k], result);
  }
  return result;
}

// --- The table-driven update (slice by 8) ------------------------------------

struct SliceTables {
  uint32_t table[8][256];
  SliceTables() {
    for (uint32_t n = 0; n < 256; ++n) {
      uint32_t crc = n;
      for (int bit = 0; bit < 8; ++bit) crc = (crc & 1) != 0 ? (crc >> 1) ^ kPolynomial : crc >> 1;
      table[0][n] = crc;
    }
    for (uint32_t n = 0; n < 256; ++n) {
      for (int slice = 1; slice < 8; ++slice) {
        table[slice][n] = (table[slice - 1][n] >> 8) ^ table[0][table[slice - 1][n] & 0xFF];
      }
    }
  }
};

const SliceTables& Slices() {
  static const SliceTables kTables;
  return kTables;
}

uint32_t LoadLittle32(const uint8_t* at) {
  return static_cast<uint32_t>(at[0]) | static_cast<uint32_t>(at[1]) << 8 | static_cast<uint32_t>(at[2]) << 16 |
         static_cast<uint32_t>(at[3]) << 24;
}

// The register after `size` more bytes, without the initial and final
// inversion.
uint32_t UpdateTable(uint32_t crc, const uint8_t* at, size_t size) {
  const auto& t = Slices().table;
  while (size >= 8) {
    const uint32_t low = LoadLittle32(at) ^ crc;
    const uint32_t high = LoadLittle32(at + 4);
    crc = t[7][low & 0xFF] ^ t[6][(low >> 8) & 0xFF] ^ t[5][(low >> 16) & 0xFF] ^ t[4][low >> 24] ^ t[3][high & 0xFF] ^
          t[2][(high >> 8) & 0xFF] ^ t[1][(high >> 16) & 0xFF] ^ t[0][high >> 24];
    at += 8;
    size -= 8;
  }
  while (size-- > 0) crc = (crc >> 8) ^ t[0][(crc ^ *at++) & 0xFF];
  return crc;
}

// --- The processor's instruction ----------------------------------------------

#if PE_CRC32C_X86

// Bytes each of the three streams takes per round: large enough that the
// two multiplications that join them cost little beside the round.
constexpr size_t kLaneBytes = 32768;

#if defined(__x86_64__)
using Word = uint64_t;
__attribute__((target("sse4.2"))) inline uint32_t StepWord(uint32_t crc, Word word) {
  return static_cast<uint32_t>(_mm_crc32_u64(crc, word));
}
#else
using Word = uint32_t;
__attribute__((target("sse4.2"))) inline uint32_t StepWord(uint32_t crc, Word word) {
  return _mm_crc32_u32(crc, word);
}
#endif

__attribute__((target("sse4.2"))) inline uint32_t StepByte(uint32_t crc, uint8_t byte) {
  return _mm_crc32_u8(crc, byte);
}

inline Word LoadWord(const uint8_t* at) {
  Word word;
  std::memcpy(&word, at, sizeof word);
  return word;
}

__attribute__((target("sse4.2"))) uint32_t UpdateHardware(uint32_t crc, const uint8_t* at, size_t size) {
  static const uint32_t kShiftOneLane = Crc32cShift(kLaneBytes);
  static const uint32_t kShiftTwoLanes = Crc32cShift(2 * kLaneBytes);
  // The instruction's latency is three cycles and it issues one a cycle:
  // three independent streams keep it busy, joined by the shift identity.
  while (size >= 3 * kLaneBytes) {
    uint32_t first = crc, second = 0, third = 0;
    for (size_t i = 0; i < kLaneBytes; i += sizeof(Word)) {
      first = StepWord(first, LoadWord(at + i));
      second = StepWord(second, LoadWord(at + kLaneBytes + i));
      third = StepWord(third, LoadWord(at + 2 * kLaneBytes + i));
    }
    crc = MultiplyModP(kShiftTwoLanes, first) ^ MultiplyModP(kShiftOneLane, second) ^ third;
    at += 3 * kLaneBytes;
    size -= 3 * kLaneBytes;
  }
  while (size >= sizeof(Word)) {
    crc = StepWord(crc, LoadWord(at));
    at += sizeof(Word);
    size -= sizeof(Word);
  }
  while (size-- > 0) crc = StepByte(crc, *at++);
  return crc;
}

bool HaveInstruction() {
  static const bool kHave = __builtin_cpu_supports("sse4.2") != 0;
  return kHave;
}

#if PE_CRC32C_FOLDING

// Carry-less multiplication folds the message 256 bytes at a time in four
// 512-bit registers (16 lanes of 128 bits), about twice what the crc32
// instruction manages, and enough to keep up with the cache. Each lane A is
// replaced by the 128 bits that are worth the same modulo the polynomial 256
// bytes further on: its low half times x^(8d+63), its high half times
// x^(8d-1) (d = 256; the constants reflected into the high half of a 64-bit
// word, as the bytes are). What is left is a block of 256 bytes with the
// same CRC as everything folded into it, which the crc32 instruction ends.
constexpr size_t kFoldBytes = 256;

uint64_t FoldConstant(uint64_t bits) {
  return static_cast<uint64_t>(PowerOfX(bits)) << 32;
}

// Each 128-bit lane worth the same 256 bytes on, added to the bytes there.
__attribute__((target("avx512f,vpclmulqdq"))) inline __m512i FoldLanes(__m512i lanes, __m512i factors,
                                                                       const uint8_t* next) {
  const __m512i low = _mm512_clmulepi64_epi128(lanes, factors, 0x00);
  const __m512i high = _mm512_clmulepi64_epi128(lanes, factors, 0x11);
  return _mm512_ternarylogic_epi64(low, high, _mm512_loadu_si512(next), 0x96);  // a ^ b ^ c
}

// The two constants of a 256-byte fold, in every 128-bit lane.
__attribute__((target("avx512f"))) inline __m512i FoldFactors() {
  static const uint64_t kLowFactor = FoldConstant(8 * kFoldBytes + 63);
  static const uint64_t kHighFactor = FoldConstant(8 * kFoldBytes - 1);
  return _mm512_set_epi64(static_cast<int64_t>(kHighFactor), static_cast<int64_t>(kLowFactor),
                          static_cast<int64_t>(kHighFactor), static_cast<int64_t>(kLowFactor),
                          static_cast<int64_t>(kHighFactor), static_cast<int64_t>(kLowFactor),
                          static_cast<int64_t>(kHighFactor), static_cast<int64_t>(kLowFactor));
}

// The folding is bound by the carry-less multiplications, which leave the
// crc32 instruction's unit free: each round folds 256 bytes and steps four
// streams of the crc32 instruction by kStreamWords words each beside it, so
// that a large buffer is checked about a quarter faster than by folding
// alone. A block is its fold part followed by the four streams, joined at
// its end by the shift identity; its size is fixed, so that its shifts are
// made once, and large, so that joining costs little beside it.
constexpr size_t kStreams = 4;
constexpr size_t kStreamWords = 6;
constexpr size_t kStreamBytesPerRound = kStreamWords * sizeof(uint64_t);
constexpr size_t kBlockRounds = 1024;
constexpr size_t kStreamBytes = kBlockRounds * kStreamBytesPerRound;
constexpr size_t kBlockFoldBytes = kBlockRounds * kFoldBytes;
constexpr size_t kBlockBytes = kBlockFoldBytes + kStreams * kStreamBytes;

__attribute__((target("avx512f,vpclmulqdq,sse4.2"))) uint32_t UpdateBlock(uint32_t crc, const uint8_t* at,
                                                                          __m512i factors) {
  static const uint32_t kShiftOne = Crc32cShift(kStreamBytes);
  static const uint32_t kShiftTwo = Crc32cShift(2 * kStreamBytes);
  static const uint32_t kShiftThree = Crc32cShift(3 * kStreamBytes);
  static const uint32_t kShiftFour = Crc32cShift(4 * kStreamBytes);
  const uint8_t* fold = at;
  const uint8_t* stream = at + kBlockFoldBytes;
  __m512i x0 = _mm512_loadu_si512(fold);
  __m512i x1 = _mm512_loadu_si512(fold + 64);
  __m512i x2 = _mm512_loadu_si512(fold + 128);
  __m512i x3 = _mm512_loadu_si512(fold + 192);
  x0 = _mm512_xor_si512(x0, _mm512_zextsi128_si512(_mm_cvtsi32_si128(static_cast<int>(crc))));
  uint64_t first = 0, second = 0, third = 0, fourth = 0;
  for (size_t round = 1;; ++round) {
    for (size_t i = 0; i < kStreamBytesPerRound; i += sizeof(uint64_t)) {
      first = _mm_crc32_u64(first, LoadWord(stream + i));
      second = _mm_crc32_u64(second, LoadWord(stream + kStreamBytes + i));
      third = _mm_crc32_u64(third, LoadWord(stream + 2 * kStreamBytes + i));
      fourth = _mm_crc32_u64(fourth, LoadWord(stream + 3 * kStreamBytes + i));
    }
    stream += kStreamBytesPerRound;
    if (round == kBlockRounds) break;
    fold += kFoldBytes;
    x0 = FoldLanes(x0, factors, fold);
    x1 = FoldLanes(x1, factors, fold + 64);
    x2 = FoldLanes(x2, factors, fold + 128);
    x3 = FoldLanes(x3, factors, fold + 192);
  }
  alignas(64) uint8_t rest[kFoldBytes];
  _mm512_store_si512(rest, x0);
  _mm512_store_si512(rest + 64, x1);
  _mm512_store_si512(rest + 128, x2);
  _mm512_store_si512(rest + 192, x3);
  const uint32_t folded = UpdateHardware(0, rest, kFoldBytes);
  return MultiplyModP(kShiftFour, folded) ^ MultiplyModP(kShiftThree, static_cast<uint32_t>(first)) ^
         MultiplyModP(kShiftTwo, static_cast<uint32_t>(second)) ^
         MultiplyModP(kShiftOne, static_cast<uint32_t>(third)) ^ static_cast<uint32_t>(fourth);
}

// Below this the crc32 instruction alone is as fast.
constexpr size_t kFoldingFrom = 4096;

__attribute__((target("avx512f,vpclmulqdq,sse4.2"))) uint32_t UpdateFolding(uint32_t crc, const uint8_t* at,
                                                                            size_t size) {
  const __m512i factors = FoldFactors();
  for (; size >= kBlockBytes; at += kBlockBytes, size -= kBlockBytes) crc = UpdateBlock(crc, at, factors);
  if (size < kFoldingFrom) return UpdateHardware(crc, at, size);
  __m512i x0 = _mm512_loadu_si512(at);
  __m512i x1 = _mm512_loadu_si512(at + 64);
  __m512i x2 = _mm512_loadu_si512(at + 128);
  __m512i x3 = _mm512_loadu_si512(at + 192);
  // The register's state goes into the first four bytes: the same CRC as
  // starting from it.
  x0 = _mm512_xor_si512(x0, _mm512_zextsi128_si512(_mm_cvtsi32_si128(static_cast<int>(crc))));
  at += kFoldBytes;
  size -= kFoldBytes;
  while (size >= kFoldBytes) {
    x0 = FoldLanes(x0, factors, at);
    x1 = FoldLanes(x1, factors, at + 64);
    x2 = FoldLanes(x2, factors, at + 128);
    x3 = FoldLanes(x3, factors, at + 192);
    at += kFoldBytes;
    size -= kFoldBytes;
  }
  alignas(64) uint8_t rest[kFoldBytes];
  _mm512_store_si512(rest, x0);
  _mm512_store_si512(rest + 64, x1);
  _mm512_store_si512(rest + 128, x2);
  _mm512_store_si512(rest + 192, x3);
  return UpdateHardware(UpdateHardware(0, rest, kFoldBytes), at, size);
}

bool HaveFolding() {
  static const bool kHave = __builtin_cpu_supports("avx512f") != 0 && __builtin_cpu_supports("vpclmulqdq") != 0 &&
                            __builtin_cpu_supports("sse4.2") != 0;
  return kHave;
}

#endif

#else

uint32_t UpdateHardware(uint32_t crc, const uint8_t* at, size_t size) {
  return UpdateTable(crc, at, size);
}
bool HaveInstruction() {
  return false;
}

#endif

}  // namespace

uint32_t Crc32cExtend(uint32_t crc, const void* data, size_t size) {
  if (size == 0) return crc;
  const auto* at = static_cast<const uint8_t*>(data);
  const uint32_t reg = ~crc;
#if PE_CRC32C_FOLDING
  if (size >= kFoldingFrom && HaveFolding()) return ~UpdateFolding(reg, at, size);
#endif
  return ~(HaveInstruction() ? UpdateHardware(reg, at, size) : UpdateTable(reg, at, size));
}

uint32_t Crc32c(const void* data, size_t size) {
  return Crc32cExtend(0, data, size);
}

uint32_t Crc32cShift(uint64_t sizeB) {
  // x^(8 sizeB): sizes past 2^61 bytes wrap, as no buffer reaches them.
  return PowerOfX(sizeB << 3);
}

uint32_t Crc32cCombineShifted(uint32_t crcA, uint32_t crcB, uint32_t shiftB) {
  return MultiplyModP(shiftB, crcA) ^ crcB;
}

uint32_t Crc32cCombine(uint32_t crcA, uint32_t crcB, uint64_t sizeB) {
  return Crc32cCombineShifted(crcA, crcB, Crc32cShift(sizeB));
}

uint32_t Crc32cExtendByTable(uint32_t crc, const void* data, size_t size) {
  if (size == 0) return crc;
  return ~UpdateTable(~crc, static_cast<const uint8_t*>(data), size);
}
