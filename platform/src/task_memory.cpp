// Task memory and the allocation failure switch that tests use to reach every
// out-of-memory path.
#include <atomic>
#include <cstdint>
#include <cstdlib>

#include "platform/com_api.h"
#include "platform/test_hooks.h"

namespace {

// The switch as two words: the steps still to consume (the skipped
// allocations plus the failing ones; 0 is "off") and how many of the last
// steps fail. A step is consumed by one atomic decrement, so under any number
// of threads each step is taken exactly once. Consulted from inside operator
// new, so it must never allocate or lock: 32-bit atomics are lock-free on
// every target.
std::atomic<uint32_t> stepsLeft{0};
std::atomic<uint32_t> failingSteps{0};
static_assert(std::atomic<uint32_t>::is_always_lock_free, "the switch is lock-free");

// Failures caused since the switch was last armed; atomic.
std::atomic<LONG> failedAllocations{0};

}  // namespace

// Arming the switch (count > 0) restarts the failure count; switching it off
// keeps the count, so a test can still read how many failures its operation
// met after it has switched the failures off again.
PLATFORM_API void WINAPI PlatformFailAllocations(LONG skip, LONG count) {
  stepsLeft.store(0);
  if (count <= 0) return;
  const auto failing = static_cast<uint32_t>(count);
  const uint32_t skipped = skip > 0 ? static_cast<uint32_t>(skip) : 0u;
  failedAllocations.store(0);
  failingSteps.store(failing);
  stepsLeft.store(skipped + failing);  // both below 2^31: the sum fits
}

PLATFORM_API BOOL WINAPI PlatformAllocationShouldFail() {
  uint32_t steps = stepsLeft.load();
  do {
    if (steps == 0) return FALSE;
  } while (!stepsLeft.compare_exchange_weak(steps, steps - 1));
  // `steps` is the step this call consumed; the last failingSteps steps fail.
  if (steps > failingSteps.load()) return FALSE;
  failedAllocations.fetch_add(1);
  return TRUE;
}

PLATFORM_API LONG WINAPI PlatformFailedAllocationCount() {
  return failedAllocations.load();
}

// A request for 0 bytes still gets its own block, which CoTaskMemFree takes.
PLATFORM_API LPVOID WINAPI CoTaskMemAlloc(size_t size) {
  if (PlatformAllocationShouldFail()) return nullptr;
  return std::malloc(size == 0 ? 1 : size);
}

PLATFORM_API void WINAPI CoTaskMemFree(LPVOID block) {
  std::free(block);
}
