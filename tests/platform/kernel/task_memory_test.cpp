// Task memory and the allocation failure switch, through CoTaskMemAlloc and
// every form of the global operator new that the test allocator replaces.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/com_api.h"
#include "platform/plain_lock.h"
#include "platform/test_hooks.h"
#include "tests/support/failure_injection.h"

namespace {

// Switches the allocation failures off however a test ends.
class TaskMemory : public ::testing::Test {
 protected:
  // Clears the shared switch and the one of the thread running the test. A failed ASSERT returns
  // from the test body before its own reset, and a switch left armed would then fail allocations
  // of the test framework or of the next test.
  void TearDown() override {
    PlatformFailAllocations(0, 0);
    PlatformFailAllocationsOnThisThread(0, 0);
  }
};

TEST_F(TaskMemory, BlocksAreUsableAndFreeable) {
  void* empty = CoTaskMemAlloc(0);
  EXPECT_NE(empty, nullptr) << "a 0-byte request still gets a block";
  // Requested while the first block is still held; after a free the allocator could rightly hand
  // out the same address again.
  void* other = CoTaskMemAlloc(0);
  EXPECT_NE(other, empty) << "each 0-byte block is distinct";
  void* block = CoTaskMemAlloc(100);
  ASSERT_NE(block, nullptr);
  std::memset(block, 0xAB, 100);
  CoTaskMemFree(block);
  CoTaskMemFree(other);
  CoTaskMemFree(empty);
  CoTaskMemFree(nullptr);  // nothing to free, no failure
}

TEST_F(TaskMemory, SwitchLetsSkipPassThenFailsCount) {
  struct Case {
    const char* why;
    LONG skip, count;
    const char* want;  // one mark per allocation: '.' succeeds, 'F' fails
  };
  // With skip 2 and count 3, calls 1 and 2 pass, calls 3 to 5 fail and call 6 passes again, giving
  // "..FFF.". With skip 4 and count 100, only two of the six calls are left to fail.
  const Case kCases[] = {
      {"skip 0 count 1 fails the very next allocation only", 0, 1, "F....."},
      {"skip 2 count 3 fails the third to fifth", 2, 3, "..FFF."},
      {"a count beyond the calls keeps failing", 4, 100, "....FF"},
      {"count 0 switches it off", 3, 0, "......"},
      {"a negative skip counts as 0", -5, 2, "FF...."},
      {"a negative count switches it off", 0, -1, "......"},
  };
  for (const auto& c : kCases) {
    constexpr size_t kCalls = 6;
    void* blocks[kCalls] = {};
    // Arming restarts the failure count; a row that switches off keeps it.
    PlatformFailAllocations(0x7FFFFFFF, 1);
    // The arming just before uses a skip that six calls cannot exhaust, so the count stands at 0
    // here. A row that switches off is thus compared with 0 and not with the failures of the row
    // before it.
    PlatformFailAllocations(c.skip, c.count);
    for (auto& block : blocks) block = CoTaskMemAlloc(8);
    const LONG failed = PlatformFailedAllocationCount();
    // Switched off before the marks are built and compared, because strings and test messages may
    // allocate and would otherwise be failed or counted themselves.
    PlatformFailAllocations(0, 0);

    std::string got;
    for (void* block : blocks) got += block == nullptr ? 'F' : '.';
    EXPECT_EQ(got, c.want) << c.why;
    EXPECT_EQ(failed, static_cast<LONG>(std::count(got.begin(), got.end(), 'F'))) << c.why;
    for (void* block : blocks) CoTaskMemFree(block);
  }
}

TEST_F(TaskMemory, FailureCountRestartsWhenArmedAndSurvivesSwitchingOff) {
  PlatformFailAllocations(0, 2);
  void* first = CoTaskMemAlloc(1);
  // Arming with 2 and allocating once leaves one failure pending; this call must drop it without
  // clearing the count of 1.
  PlatformFailAllocations(0, 0);  // off after one of two failures
  void* second = CoTaskMemAlloc(1);
  EXPECT_EQ(first, nullptr);
  EXPECT_NE(second, nullptr) << "switching off stops the remaining failures";
  EXPECT_EQ(PlatformFailedAllocationCount(), 1) << "the count stays readable after switching off";
  CoTaskMemFree(second);

  PlatformFailAllocations(5, 1);
  EXPECT_EQ(PlatformFailedAllocationCount(), 0) << "arming the switch restarts the count";
}

// Each step is consumed exactly once, whatever the number of threads.
TEST_F(TaskMemory, SwitchStepsAreConsumedOnceUnderContention) {
  constexpr int kThreads = 8, kCallsEach = 500;
  constexpr LONG kSkip = 1000, kCount = 1500;
  struct {
    PlainLock goLock;
    std::condition_variable changed;
    bool go GUARDED_BY(goLock) = false;
  } start;
  std::vector<int> failures(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        ScopedPlainLock hold(start.goLock);
        while (!start.go && hold.WaitUntil(start.changed, deadline)) {
        }
      }
      for (int i = 0; i < kCallsEach; ++i) failures[t] += PlatformAllocationShouldFail() ? 1 : 0;
    });
  }
  PlatformFailAllocations(kSkip, kCount);
  {
    ScopedPlainLock hold(start.goLock);
    start.go = true;
  }
  start.changed.notify_all();
  for (auto& thread : threads) thread.join();
  const LONG failed = PlatformFailedAllocationCount();
  PlatformFailAllocations(0, 0);

  int total = 0;
  for (int f : failures) total += f;
  EXPECT_EQ(total, kCount);
  EXPECT_EQ(failed, kCount);
}

TEST_F(TaskMemory, ThreadSwitchFailsOnlyTheCallingThreadsAllocations) {
  struct Case {
    const char* why;
    LONG skip, count;
    const char* want;  // this thread's allocations: '.' succeeds, 'F' fails
  };
  const Case kCases[] = {
      {"skip 0 count 1 fails the very next one only", 0, 1, "F....."},
      {"skip 2 count 3 fails the third to fifth", 2, 3, "..FFF."},
      {"count 0 switches it off", 1, 0, "......"},
      {"a negative skip counts as 0", -2, 2, "FF...."},
  };
  for (const auto& c : kCases) {
    constexpr size_t kCalls = 6;
    void* blocks[kCalls] = {};
    // Another thread allocates between this thread's first and second
    // allocation; it is started before the switch is set, since starting it
    // allocates on this thread.
    struct {
      PlainLock turnLock;
      std::condition_variable changed;
      bool go GUARDED_BY(turnLock) = false;
      bool done GUARDED_BY(turnLock) = false;
    } turn;
    int otherFailed = 0;  // written before done is set
    std::thread other([&] {
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      ScopedPlainLock hold(turn.turnLock);
      while (!turn.go && hold.WaitUntil(turn.changed, deadline)) {
      }
      for (int k = 0; k < 10; ++k) {
        void* block = CoTaskMemAlloc(8);
        otherFailed += block == nullptr ? 1 : 0;
        CoTaskMemFree(block);
      }
      turn.done = true;
      turn.changed.notify_all();
    });
    PlatformFailAllocationsOnThisThread(c.skip, c.count);
    for (size_t i = 0; i < kCalls; ++i) {
      blocks[i] = CoTaskMemAlloc(8);
      if (i == 0) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        ScopedPlainLock hold(turn.turnLock);
        turn.go = true;
        turn.changed.notify_all();
        while (!turn.done && hold.WaitUntil(turn.changed, deadline)) {
        }
      }
    }
    const LONG seen = PlatformThreadAllocationCount();
    const LONG failed = PlatformThreadFailedAllocationCount();
    PlatformFailAllocationsOnThisThread(0, 0);
    other.join();

    std::string got;
    for (void* block : blocks) got += block == nullptr ? 'F' : '.';
    EXPECT_EQ(got, c.want) << c.why;
    EXPECT_EQ(failed, static_cast<LONG>(std::count(got.begin(), got.end(), 'F'))) << c.why;
    EXPECT_EQ(seen, static_cast<LONG>(kCalls)) << c.why << ": the other thread's allocations are not counted";
    EXPECT_EQ(otherFailed, 0) << c.why << ": another thread's allocations never fail";
    EXPECT_EQ(PlatformFailedAllocationCount(), 0) << c.why << ": the shared switch failed nothing";
    for (void* block : blocks) CoTaskMemFree(block);
  }
}

TEST_F(TaskMemory, ThreadCountsRestartWithEveryCallAndCountEachAllocation) {
  PlatformFailAllocationsOnThisThread(0, 0);
  EXPECT_EQ(PlatformThreadAllocationCount(), 0);
  void* blocks[3] = {CoTaskMemAlloc(1), CoTaskMemAlloc(1), CoTaskMemAlloc(1)};
  EXPECT_EQ(PlatformThreadAllocationCount(), 3) << "counted while the failures are off";
  EXPECT_EQ(PlatformThreadFailedAllocationCount(), 0);
  for (void* block : blocks) CoTaskMemFree(block);

  // Counting a run, then failing each of its allocations in turn, reaches
  // exactly the allocations counted: the sweep that the hook is made for.
  const auto run = [] {
    void* a = CoTaskMemAlloc(4);
    // Stops allocating at the first failure, so a run whose nth allocation fails makes exactly n
    // of them. The blocks not reached stay null, which CoTaskMemFree accepts.
    void* b = a != nullptr ? CoTaskMemAlloc(4) : nullptr;
    void* c = b != nullptr ? CoTaskMemAlloc(4) : nullptr;
    const bool whole = c != nullptr;
    CoTaskMemFree(a);
    CoTaskMemFree(b);
    CoTaskMemFree(c);
    return whole;
  };
  PlatformFailAllocationsOnThisThread(0, 0);
  ASSERT_TRUE(run());
  const LONG total = PlatformThreadAllocationCount();
  ASSERT_EQ(total, 3);
  // For n = 2 the switch skips one: a succeeds, b fails and c is never requested, so two
  // allocations and one failure are counted. The extra pass with n = 4 skips all three, and its
  // complete run shows that no allocation was missed by the count.
  for (LONG n = 1; n <= total + 1; ++n) {
    PlatformFailAllocationsOnThisThread(n - 1, 1);
    const bool whole = run();
    EXPECT_EQ(PlatformThreadAllocationCount(), n <= total ? n : total) << "allocation " << n;
    EXPECT_EQ(PlatformThreadFailedAllocationCount(), n <= total ? 1 : 0) << "allocation " << n;
    EXPECT_EQ(whole, n > total) << "allocation " << n;
  }
}

// Both switches see a thread's allocation: either one failing fails it.
TEST_F(TaskMemory, ThreadSwitchAndSharedSwitchEachFail) {
  PlatformFailAllocations(1, 1);              // the second allocation of any thread
  PlatformFailAllocationsOnThisThread(2, 1);  // this thread's third
  std::string got;
  // Call 2 fails through the shared switch but still uses up the thread switch's second skip, so
  // call 3 is the one that the thread switch fails. If a failed call did not count as a step
  // there, the marks would be ".F.F".
  for (int i = 0; i < 4; ++i) {
    void* block = CoTaskMemAlloc(8);
    // The string grows while both switches are armed; four characters fit its internal storage, so
    // it takes no step of its own.
    got += block == nullptr ? 'F' : '.';
    CoTaskMemFree(block);
  }
  EXPECT_EQ(got, ".FF.");
  EXPECT_EQ(PlatformFailedAllocationCount(), 1);
  EXPECT_EQ(PlatformThreadFailedAllocationCount(), 1);

  // An allocation that both fail is one step of each.
  PlatformFailAllocations(0, 1);
  PlatformFailAllocationsOnThisThread(0, 1);
  void* both = CoTaskMemAlloc(8);
  void* after = CoTaskMemAlloc(8);
  EXPECT_EQ(both, nullptr);
  EXPECT_NE(after, nullptr) << "neither switch has a step left";
  EXPECT_EQ(PlatformFailedAllocationCount(), 1);
  EXPECT_EQ(PlatformThreadFailedAllocationCount(), 1);
  CoTaskMemFree(after);
}

// Keeps a block observable so that its allocation cannot be optimised away.
int* volatile heapSink = nullptr;

TEST_F(TaskMemory, ThreadSwitchReachesOperatorNew) {
  PE_SKIP_UNLESS_HEAP_FAILURES_INJECTABLE();
  PlatformFailAllocationsOnThisThread(1, 1);
  int* first = new (std::nothrow) int(1);
  int* second = new (std::nothrow) int(2);
  bool threw = false;
  try {
    PlatformFailAllocationsOnThisThread(0, 1);
    heapSink = new int(3);
  } catch (const std::bad_alloc&) {
    threw = true;
  }
  delete heapSink;
  PlatformFailAllocationsOnThisThread(0, 0);
  EXPECT_NE(first, nullptr);
  EXPECT_EQ(second, nullptr);
  EXPECT_TRUE(threw);
  delete first;
  delete second;
}

enum class Outcome { kSucceeded, kThrewBadAlloc, kReturnedNull, kMisaligned };

// Keeps each block observable so that no allocation can be optimised away.
void* volatile sink = nullptr;

template <class Allocate, class Free>
Outcome Try(Allocate allocate, Free release, size_t alignment = alignof(std::max_align_t)) {
  void* block = nullptr;
  try {
    block = allocate();
  } catch (const std::bad_alloc&) {
    return Outcome::kThrewBadAlloc;
  }
  if (block == nullptr) return Outcome::kReturnedNull;
  sink = block;
  const bool aligned = reinterpret_cast<uintptr_t>(block) % alignment == 0;
  release(block);
  return aligned ? Outcome::kSucceeded : Outcome::kMisaligned;
}

constexpr std::align_val_t kWide{256};

// An alignment above the default one of operator new makes a plain new-expression choose the
// overload that takes std::align_val_t, so that path is tested without naming it.
struct alignas(128) WideObject {
  char bytes[128];
};

TEST_F(TaskMemory, EveryOperatorNewFormObeysTheSwitch) {
  PE_SKIP_UNLESS_HEAP_FAILURES_INJECTABLE();
  struct Case {
    const char* why;
    LONG skip;  // allocations the row makes before the one that is to fail
    Outcome (*allocate)();
    Outcome whenFailed;
  };
  const Case kCases[] = {
      {"plain new throws", 0,
       [] { return Try([] { return ::operator new(24); }, [](void* b) { ::operator delete(b); }); },
       Outcome::kThrewBadAlloc},
      {"array new throws", 0,
       [] { return Try([] { return ::operator new[](24); }, [](void* b) { ::operator delete[](b); }); },
       Outcome::kThrewBadAlloc},
      {"nothrow new returns null", 0,
       [] {
         return Try([] { return ::operator new(24, std::nothrow); },
                    [](void* b) { ::operator delete(b, std::nothrow); });
       },
       Outcome::kReturnedNull},
      {"nothrow array new returns null", 0,
       [] {
         return Try([] { return ::operator new[](24, std::nothrow); },
                    [](void* b) { ::operator delete[](b, std::nothrow); });
       },
       Outcome::kReturnedNull},
      {"aligned new throws", 0,
       [] { return Try([] { return ::operator new(24, kWide); }, [](void* b) { ::operator delete(b, kWide); }, 256); },
       Outcome::kThrewBadAlloc},
      {"aligned array new throws", 0,
       [] {
         return Try([] { return ::operator new[](24, kWide); }, [](void* b) { ::operator delete[](b, kWide); }, 256);
       },
       Outcome::kThrewBadAlloc},
      {"aligned nothrow new returns null", 0,
       [] {
         return Try([] { return ::operator new(24, kWide, std::nothrow); },
                    [](void* b) { ::operator delete(b, kWide, std::nothrow); }, 256);
       },
       Outcome::kReturnedNull},
      {"aligned nothrow array new returns null", 0,
       [] {
         return Try([] { return ::operator new[](24, kWide, std::nothrow); },
                    [](void* b) { ::operator delete[](b, kWide, std::nothrow); }, 256);
       },
       Outcome::kReturnedNull},
      {"a new-expression of an over-aligned object throws", 0,
       [] {
         return Try([] { return static_cast<void*>(new WideObject); },
                    [](void* b) { delete static_cast<WideObject*>(b); }, alignof(WideObject));
       },
       Outcome::kThrewBadAlloc},
      {"a nothrow new-expression returns null", 0,
       [] {
         return Try([] { return static_cast<void*>(new (std::nothrow) int[4]); },
                    [](void* b) { delete[] static_cast<int*>(b); });
       },
       Outcome::kReturnedNull},
      {"a container's growth throws", 1,
       [] {
         return Try(
             [] {
               auto* text = new std::string();  // the row's skipped allocation
               try {
                 text->assign(100, 'x');
               } catch (...) {
                 delete text;
                 throw;
               }
               return static_cast<void*>(text);
             },
             [](void* b) { delete static_cast<std::string*>(b); });
       },
       Outcome::kThrewBadAlloc},
      {"an allocation inside a shared library (the C++ runtime's) throws", 0,
       [] {
         static char constructed;
         return Try(
             [] {
               // The message is copied into a string that the shared C++
               // runtime allocates itself.
               const std::runtime_error error("a message long enough that it needs a block of its own");
               return static_cast<void*>(error.what() != nullptr ? &constructed : nullptr);
             },
             [](void*) {}, 1);
       },
       Outcome::kThrewBadAlloc},
  };
  for (const auto& c : kCases) {
    PlatformFailAllocations(c.skip, 1);
    const Outcome failed = c.allocate();
    const LONG failures = PlatformFailedAllocationCount();
    const Outcome next = c.allocate();  // the single failure is used up
    PlatformFailAllocations(0, 0);
    EXPECT_EQ(failed, c.whenFailed) << c.why;
    EXPECT_EQ(failures, 1) << c.why;
    EXPECT_EQ(next, Outcome::kSucceeded) << c.why;
  }
}

}  // namespace
