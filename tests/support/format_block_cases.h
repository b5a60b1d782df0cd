// Media types as a faulty peer may send them: a format length without a
// format block, and a length of 0 next to a pointer that must never be
// followed. Every entry point that takes a type from outside is tested with
// this one table.
#pragma once

#include <cstdint>

#include "runtime/dshow.h"

struct FormatBlockCase {
  const char* why;
  ULONG cbFormat;
  BYTE* pbFormat;
  // The type may be read, copied and accepted: cbFormat 0, whatever the
  // pointer holds.
  bool valid;
};

// An address no test maps: following it would crash the test.
inline BYTE* DanglingFormatPointer() {
  return reinterpret_cast<BYTE*>(static_cast<uintptr_t>(0x10));
}

inline const FormatBlockCase kFormatBlockCases[] = {
    {"length 1, no block", 1, nullptr, false},
    {"length 88 (a VIDEOINFOHEADER), no block", 88, nullptr, false},
    {"length 0xFFFFFFF0, no block", 0xFFFFFFF0u, nullptr, false},
    {"length 0, no block", 0, nullptr, true},
    {"length 0, a dangling pointer that is never followed", 0, DanglingFormatPointer(), true},
};

// A complete video type (major, sub and format type set) with the case's
// format fields.
inline AM_MEDIA_TYPE FormatBlockCaseType(const FormatBlockCase& c) {
  AM_MEDIA_TYPE type{};
  type.majortype = MEDIATYPE_Video;
  type.subtype = MEDIASUBTYPE_RGB32;
  type.formattype = FORMAT_VideoInfo;
  type.bFixedSizeSamples = TRUE;
  type.lSampleSize = 1;
  type.cbFormat = c.cbFormat;
  type.pbFormat = c.pbFormat;
  return type;
}
