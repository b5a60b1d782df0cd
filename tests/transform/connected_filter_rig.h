// What the tests of the transform filter family share when they put a filter
// between counted fake pins: the type they connect with, and taking the
// filter's connections apart again as a test ends.
#pragma once

#include <gtest/gtest.h>

#include "runtime/dshow.h"

// The uncompressed video type the tests connect with (no format block).
inline AM_MEDIA_TYPE VideoRgb32Type() {
  AM_MEDIA_TYPE type{};
  type.majortype = MEDIATYPE_Video;
  type.subtype = MEDIASUBTYPE_RGB32;
  type.formattype = FORMAT_VideoInfo;
  return type;
}

// Stops `filter` and undoes whatever connections it has: the output side
// first, then `downstream`'s own end of it (a fake that keeps the connection
// until told), then the input side, so every counted peer has given back its
// references before the test checks them. `raw` is the same filter, for its
// pins, which exist only once a test has made them.
template <class Filter>
void StopAndDisconnect(IBaseFilter* filter, Filter& raw, IPin& downstream) {
  EXPECT_EQ(filter->Stop(), S_OK) << "stopping";
  if (raw.outputPin && raw.outputPin->IsConnected()) {
    EXPECT_EQ(static_cast<IPin*>(raw.outputPin.get())->Disconnect(), S_OK) << "output pin";
  }
  static_cast<void>(downstream.Disconnect());
  if (raw.inputPin && raw.inputPin->IsConnected()) {
    EXPECT_EQ(static_cast<IPin*>(raw.inputPin.get())->Disconnect(), S_OK) << "input pin";
  }
}
