// Critical sections, interlocked counters, the per-thread last error and
// DisableThreadLibraryCalls.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <thread>
#include <vector>

#include "platform/kernel_api.h"
#include "platform/plain_lock.h"
#include "tests/support/gate.h"

namespace {

using namespace std::chrono_literals;

// Long enough for a thread that could take the section to have taken it;
// used only where the section must NOT be taken.
constexpr auto kStillBlocked = 50ms;
// Generous bound for things that must happen.
constexpr auto kMustHappen = 10s;

// Walks the owner's entry count 1, 2, 1, 0 while a second thread tries to get in, and checks that
// only the step to 0 lets it through.
TEST(CriticalSection, OwnerReentersAndOthersWaitForEveryLeave) {
  CRITICAL_SECTION section;
  InitializeCriticalSection(&section);
  EnterCriticalSection(&section);
  EnterCriticalSection(&section);  // the owner enters again without blocking

  Gate entered;
  Gate release;
  std::thread other([&] {
    EnterCriticalSection(&section);
    entered.Open();
    // Holds the section until the main thread has seen the entry; the bound keeps a missed Open
    // from hanging the join.
    release.Wait(kMustHappen);
    LeaveCriticalSection(&section);
  });

  // The checks up to the join are EXPECT, not ASSERT: an early return would destroy a joinable
  // std::thread, which terminates the program.
  EXPECT_FALSE(entered.Wait(kStillBlocked)) << "taken while the owner holds two entries";
  LeaveCriticalSection(&section);
  EXPECT_FALSE(entered.Wait(kStillBlocked)) << "taken while the owner still holds one entry";
  LeaveCriticalSection(&section);
  EXPECT_TRUE(entered.Wait(kMustHappen)) << "not taken after the owner's last leave";
  release.Open();
  other.join();

  // Free again for this thread.
  EnterCriticalSection(&section);
  LeaveCriticalSection(&section);
  DeleteCriticalSection(&section);
}

TEST(CriticalSection, SerialisesUpdatesFromManyThreads) {
  CRITICAL_SECTION section;
  InitializeCriticalSection(&section);
  constexpr int kThreads = 8, kRounds = 2000;
  int total = 0;  // guarded by section
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        EnterCriticalSection(&section);
        EnterCriticalSection(&section);
        // The read and the write are split by the inner leave. If that leave gave the section up,
        // two threads could both read 5 and both write 6, losing an update and leaving the total
        // below 8 * 2000 = 16000.
        const int seen = total;
        LeaveCriticalSection(&section);
        total = seen + 1;
        LeaveCriticalSection(&section);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  DeleteCriticalSection(&section);
  EXPECT_EQ(total, kThreads * kRounds);
}

// Runs `step` kRounds times on each of eight threads, all released at once,
// and returns every value the calls returned.
template <class Step>
std::vector<LONG> RunOnEightThreads(int rounds, Step step) {
  constexpr int kThreads = 8;
  // One vector per thread, sized before any thread starts, so each thread appends only to its own
  // and needs no lock. They are merged after the joins.
  std::vector<std::vector<LONG>> seen(kThreads);
  struct {
    PlainLock goLock;
    std::condition_variable changed;
    bool go GUARDED_BY(goLock) = false;
  } start;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    seen[t].reserve(static_cast<size_t>(rounds));
    // t is captured by value because the loop changes it. The rest may be references, since every
    // thread is joined before this function returns.
    threads.emplace_back([&, t] {
      {
        const auto deadline = std::chrono::steady_clock::now() + kMustHappen;
        ScopedPlainLock hold(start.goLock);
        // Checking go first means a thread that arrives after the notify does not wait at all. If
        // the wait gives up at the deadline, the thread still runs its rounds.
        while (!start.go && hold.WaitUntil(start.changed, deadline)) {
        }
      }
      for (int i = 0; i < rounds; ++i) seen[t].push_back(step());
    });
  }
  {
    ScopedPlainLock hold(start.goLock);
    start.go = true;
  }
  start.changed.notify_all();
  for (auto& thread : threads) thread.join();
  std::vector<LONG> all;
  for (const auto& values : seen) all.insert(all.end(), values.begin(), values.end());
  // Threads interleave differently on each run, so sorting gives callers a fixed order to compare
  // by index.
  std::sort(all.begin(), all.end());
  return all;
}

// Every call returns a distinct new value, so the increments saw exactly
// 1..N and the decrements N-1..0.
TEST(Interlocked, EightThreadsSeeEveryValueOnce) {
  constexpr int kRounds = 20000;
  LONG volatile counter = 0;
  const std::vector<LONG> up = RunOnEightThreads(kRounds, [&] { return InterlockedIncrement(&counter); });
  const LONG total = static_cast<LONG>(up.size());
  EXPECT_EQ(counter, total);
  // With 160000 sorted values, index 0 must hold 1 and the last index 160000; a duplicate or a gap
  // breaks the match. ASSERT stops at the first mismatch instead of reporting every later one.
  for (LONG i = 0; i < total; ++i) ASSERT_EQ(up[static_cast<size_t>(i)], i + 1) << "increment " << i;

  const std::vector<LONG> down = RunOnEightThreads(kRounds, [&] { return InterlockedDecrement(&counter); });
  EXPECT_EQ(counter, 0);
  // Counting down from 160000 returns 159999 first and 0 last, so here the sorted value equals its
  // index.
  for (LONG i = 0; i < total; ++i) ASSERT_EQ(down[static_cast<size_t>(i)], i) << "decrement " << i;
}

TEST(Interlocked, ReturnsTheNewValueAcrossZero) {
  // Starting at 1 takes the value through 0, -1 and back to 0, where returning the old value would
  // show up at once.
  LONG volatile value = 1;
  EXPECT_EQ(InterlockedDecrement(&value), 0);
  EXPECT_EQ(InterlockedDecrement(&value), -1);
  EXPECT_EQ(InterlockedIncrement(&value), 0);
  EXPECT_EQ(value, 0);
}

TEST(LastError, IsPerThread) {
  // Set before the thread starts, so a value shared or inherited across threads would appear as 11
  // in otherBefore.
  SetLastError(11);
  DWORD otherBefore = 0, otherAfter = 0;
  std::thread other([&] {
    otherBefore = GetLastError();
    SetLastError(22);
    otherAfter = GetLastError();
  });
  other.join();
  EXPECT_EQ(otherBefore, static_cast<DWORD>(ERROR_SUCCESS)) << "a new thread starts clean";
  EXPECT_EQ(otherAfter, 22u);
  EXPECT_EQ(GetLastError(), 11u) << "another thread's error leaked into this one";
}

TEST(DisableThreadLibraryCalls, AcceptsAModuleAndRejectsNull) {
  // The address of a local serves as a non-null handle; no module is loaded for it.
  int insideThisProgram = 0;
  EXPECT_EQ(DisableThreadLibraryCalls(reinterpret_cast<HMODULE>(&insideThisProgram)), TRUE);
  // Clears the last error so that the code checked below must come from the null call.
  SetLastError(ERROR_SUCCESS);
  EXPECT_EQ(DisableThreadLibraryCalls(nullptr), FALSE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

}  // namespace
