// UTF-8 and UTF-16 code units to code points and back, strictly: every
// malformed sequence is reported, none is repaired.
#pragma once

#include <cstddef>
#include <cstdint>

namespace platform_text {

constexpr char32_t kInvalid = 0xFFFFFFFF;

// Decodes the code point at text[*at] (length units in all) and moves *at past
// it. Returns kInvalid for a bad lead byte, a missing or bad continuation, an
// overlong form, an encoded surrogate or a value above U+10FFFF.
inline char32_t DecodeUtf8(const unsigned char* text, size_t length, size_t* at) {
  const unsigned char lead = text[*at];
  if (lead < 0x80) {
    ++*at;
    return lead;
  }
  // The lead byte fixes the sequence length and the range of the second
  // byte; narrower second-byte ranges exclude overlongs, surrogates
  // (U+D800..U+DFFF) and values above U+10FFFF.
  size_t units = 0;
  unsigned char low = 0x80, high = 0xBF;
  char32_t value = 0;
  if (lead >= 0xC2 && lead <= 0xDF) {
    units = 2;
    value = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    units = 3;
    value = lead & 0x0F;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    units = 4;
    value = lead & 0x07;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return kInvalid;
  }
  if (length - *at < units) return kInvalid;
  for (size_t i = 1; i < units; ++i) {
    const unsigned char next = text[*at + i];
    if (next < low || next > high) return kInvalid;
    low = 0x80;
    high = 0xBF;
    value = (value << 6) | (next & 0x3F);
  }
  *at += units;
  return value;
}

// Decodes the code point at text[*at] and moves *at past it; a lone or
// reversed surrogate gives kInvalid.
inline char32_t DecodeUtf16(const char16_t* text, size_t length, size_t* at) {
  const char16_t first = text[(*at)++];
  if (first < 0xD800 || first > 0xDFFF) return first;
  if (first > 0xDBFF || *at == length) return kInvalid;
  const char16_t second = text[*at];
  if (second < 0xDC00 || second > 0xDFFF) return kInvalid;
  ++*at;
  return 0x10000 + ((static_cast<char32_t>(first - 0xD800) << 10) | (second - 0xDC00));
}

inline size_t Utf8Units(char32_t point) {
  return point < 0x80 ? 1 : point < 0x800 ? 2 : point < 0x10000 ? 3 : 4;
}

inline size_t Utf16Units(char32_t point) {
  return point < 0x10000 ? 1 : 2;
}

// Writes Utf8Units(point) bytes.
inline void EncodeUtf8(char32_t point, char* out) {
  const size_t units = Utf8Units(point);
  if (units == 1) {
    out[0] = static_cast<char>(point);
    return;
  }
  static constexpr unsigned char kLeadMark[] = {0, 0, 0xC0, 0xE0, 0xF0};
  for (size_t i = units - 1; i > 0; --i) {
    out[i] = static_cast<char>(0x80 | (point & 0x3F));
    point >>= 6;
  }
  out[0] = static_cast<char>(kLeadMark[units] | point);
}

// Writes Utf16Units(point) units.
inline void EncodeUtf16(char32_t point, char16_t* out) {
  if (point < 0x10000) {
    out[0] = static_cast<char16_t>(point);
    return;
  }
  point -= 0x10000;
  out[0] = static_cast<char16_t>(0xD800 + (point >> 10));
  out[1] = static_cast<char16_t>(0xDC00 + (point & 0x3FF));
}

}  // namespace platform_text
