// Whether this test program can make C++ heap allocations fail (it links the
// test allocator, which obeys the platform's allocation failure switch).
// Task memory failures are always available.
#pragma once

#include <gtest/gtest.h>

#include <new>

#include "platform/test_hooks.h"

inline bool HeapFailuresInjectable() {
  static const bool injectable = [] {
    // Through a volatile, so the compiler cannot leave the allocation out.
    static char* volatile probe = nullptr;
    PlatformFailAllocations(0, 1);
    probe = new (std::nothrow) char;
    const bool failed = probe == nullptr;
    delete probe;
    PlatformFailAllocations(0, 0);
    return failed;
  }();
  return injectable;
}

// First statement of a test that needs C++ heap allocations to fail.
#define PE_SKIP_UNLESS_HEAP_FAILURES_INJECTABLE()                         \
  do {                                                                    \
    if (!HeapFailuresInjectable()) {                                      \
      GTEST_SKIP() << "this build cannot make C++ heap allocations fail"; \
    }                                                                     \
  } while (false)
