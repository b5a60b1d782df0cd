// A test pin on `Base` (PinBase or a pin class derived from it) with
// PinBase's protected fields opened to its tests, which set and read them
// directly.
#pragma once

#include "pins/pin_base.h"

template <class Base>
class OpenPinFields : public Base {
 public:
  using Base::Base;

  using Base::connectionType;
  using Base::pinLock;
  using Base::qualitySink;
  using Base::runtimeError;
  using Base::segmentRate;
  using Base::segmentStart;
  using Base::segmentStop;
  using Base::typeVersion;
};
