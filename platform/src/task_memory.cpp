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

// The switch of one thread: only that thread reads and writes it, so plain
// integers do. Constant-initialised and without destructors, so reading them
// from operator new never allocates, not even on a thread's first or last
// allocation.
struct ThreadSwitch {
  uint32_t stepsLeft;  // as the shared switch: 0 is "off"
  uint32_t failingSteps;
  LONG failed;  // failures since the thread last set its switch
  LONG seen;    // allocations since then, failed or not
};
thread_local ThreadSwitch threadSwitch{0, 0, 0, 0};

// One step of the calling thread's switch.
bool ThreadAllocationShouldFail() {
  ThreadSwitch& own = threadSwitch;
  if (own.seen < 0x7FFFFFFF) ++own.seen;
  if (own.stepsLeft == 0) return false;
  const uint32_t step = own.stepsLeft--;
  if (step > own.failingSteps) return false;
  ++own.failed;
  return true;
}

}  // namespace

// Arming the switch (count > 0) restarts the failure count; switching it off
// keeps the count, so a test can still read how many failures its operation
// met after it has switched the failures off again.
PE_PLATFORM_API void WINAPI PlatformFailAllocations(LONG skip, LONG count) {
  stepsLeft.store(0);
  if (count <= 0) return;
  const auto failing = static_cast<uint32_t>(count);
  const uint32_t skipped = skip > 0 ? static_cast<uint32_t>(skip) : 0u;
  failedAllocations.store(0);
  failingSteps.store(failing);
  stepsLeft.store(skipped + failing);  // both below 2^31: the sum fits
}

PE_PLATFORM_API void WINAPI PlatformFailAllocationsOnThisThread(LONG skip, LONG count) {
  ThreadSwitch& own = threadSwitch;
  own.stepsLeft = 0;
  own.failingSteps = 0;
  own.failed = 0;
  own.seen = 0;
  if (count <= 0) return;
  own.failingSteps = static_cast<uint32_t>(count);
  own.stepsLeft = (skip > 0 ? static_cast<uint32_t>(skip) : 0u) + own.failingSteps;  // both below 2^31
}

PE_PLATFORM_API LONG WINAPI PlatformThreadAllocationCount() {
  return threadSwitch.seen;
}

PE_PLATFORM_API LONG WINAPI PlatformThreadFailedAllocationCount() {
  return threadSwitch.failed;
}

namespace {

// One step of the shared switch.
bool SharedAllocationShouldFail() {
  uint32_t steps = stepsLeft.load();
  do {
    if (steps == 0) return false;
  } while (!stepsLeft.compare_exchange_weak(steps, steps - 1));
  // `steps` is the step this call consumed; the last failingSteps steps fail.
  if (steps > failingSteps.load()) return false;
  failedAllocations.fetch_add(1);
  return true;
}

}  // namespace

// Each allocation is one step of both switches, so neither one's count
// depends on what the other does.
PE_PLATFORM_API BOOL WINAPI PlatformAllocationShouldFail() {
  const bool own = ThreadAllocationShouldFail();
  const bool shared = SharedAllocationShouldFail();
  return own || shared ? TRUE : FALSE;
}

PE_PLATFORM_API LONG WINAPI PlatformFailedAllocationCount() {
  return failedAllocations.load();
}

// A request for 0 bytes still gets its own block, which CoTaskMemFree takes.
PE_PLATFORM_API LPVOID WINAPI CoTaskMemAlloc(size_t size) {
  if (PlatformAllocationShouldFail()) return nullptr;
  return std::malloc(size == 0 ? 1 : size);
}

PE_PLATFORM_API void WINAPI CoTaskMemFree(LPVOID block) {
  std::free(block);
}
