// Identity of the frame check filter, for the module and for applications:
// its CLSID and name, its counters interface and the event it raises.
#pragma once

#include "runtime/dshow_types.h"

inline constexpr CLSID CLSID_FrameCheckFilter = {
    0xF71C4A3A, 0x6997, 0x43D7, {0xBB, 0x5D, 0xFC, 0xD5, 0x22, 0x72, 0x64, 0x8E}};
inline constexpr IID IID_IFrameCheck = {0xE4A1DB91, 0x2B0B, 0x4EC3, {0xB7, 0x05, 0x4C, 0x71, 0x70, 0xC4, 0x1A, 0x51}};

inline constexpr LPCWSTR kFrameCheckFilterName = u"QIRO Frame Check";

// Raised for every frame whose length is not the frame size of the media
// type: param1 the frame's length, param2 the size the type gives.
constexpr LONG EC_FRAME_LENGTH_WRONG = EC_USER + 0x100;

// What the filter has counted since streaming last started. Every field is a
// LONG, so the structure has one layout for 32- and 64-bit callers.
struct FrameCheckCounts {
  LONG frames;            // frames that went through
  LONG wrongLength;       // of them, frames whose length was wrong
  LONG expectedLength;    // bytes a frame must have; 0 while the input is not connected
  LONG framesPerSecond;   // frames in the last whole second of stream time; 0 until one ended
  LONG secondsCompleted;  // whole seconds of stream time counted so far
};

// The filter's counters. Its IUnknown methods forward to the filter's owner.
struct IFrameCheck : IUnknown {
  // A consistent copy of the counters; E_POINTER for null.
  virtual HRESULT STDMETHODCALLTYPE GetCounts(FrameCheckCounts* counts) = 0;
};
