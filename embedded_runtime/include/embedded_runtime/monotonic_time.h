// The monotonic time that the test source and renderer stamp hand-offs and
// arrivals with, so a program can set one against the other.
#pragma once

#include <chrono>

#include "runtime/dshow_types.h"

// The steady clock in 100 ns units; never goes backwards.
inline REFERENCE_TIME EmbeddedMonotonicTime() {
  const auto sinceEpoch = std::chrono::steady_clock::now().time_since_epoch();
  return std::chrono::duration_cast<std::chrono::nanoseconds>(sinceEpoch).count() / 100;
}
