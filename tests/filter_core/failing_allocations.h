// Runs one call with the platform's allocation failure switch set.
#pragma once

#include "platform/test_hooks.h"

// Runs `call` while the allocation switch fails `count` allocations after
// `skip` successful ones, and switches it off again before returning the
// call's result.
template <class Call>
auto WithFailingAllocations(LONG skip, LONG count, Call call) {
  struct SwitchOff {
    ~SwitchOff() { PlatformFailAllocations(0, 0); }
  } switchOff;
  PlatformFailAllocations(skip, count);
  return call();
}
