// Kernel events and semaphores: their results, the waits on them across
// threads, and the refusal of bad handles and arguments.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "platform/kernel_api.h"
#include "platform/plain_lock.h"
#include "platform/test_hooks.h"
#include "tests/support/scoped_handle.h"

namespace {

using namespace std::chrono_literals;

// Bound of a wait that must be satisfied; a failing test ends there.
constexpr DWORD kMustHappenMs = 10000;
// A wait that must time out: long enough for a wrong wake to show.
constexpr DWORD kStaysBlockedMs = 50;

using Handle = ScopedHandle;

// Counts the threads that finished a wait, and lets the test wait for a
// number of them with a bound.
class Finished {
 public:
  // The count changes and the notification goes out while countLock is held, so a thread in
  // WaitFor cannot miss an Add between testing the count and going to sleep.
  void Add() {
    ScopedPlainLock hold(countLock);
    ++count;
    changed.notify_all();
  }
  // The deadline is fixed once, before the loop, so a wake that brings too few finishers does not
  // extend the 10 s. The answer comes from the count and not from the timed wait, so an Add that
  // lands just at the deadline still counts. More than `wanted` finishers also give true, so a
  // test that needs an exact number must check it separately. A `wanted` of 0 returns at once.
  bool WaitFor(int wanted) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    ScopedPlainLock hold(countLock);
    while (count < wanted && hold.WaitUntil(changed, deadline)) {
    }
    return count >= wanted;
  }
  // A snapshot that does not wait. It serves to show that a waiter has not finished yet.
  int Count() {
    ScopedPlainLock hold(countLock);
    return count;
  }

 private:
  PlainLock countLock;
  std::condition_variable changed;
  int count GUARDED_BY(countLock) = 0;
};

// Waits, with a bound, until `count` threads are blocked on the object.
bool WaitForWaiters(HANDLE object, LONG count) {
  // The bound turns a waiter that never arrives into a false result, which the callers assert on,
  // instead of a hung test program.
  const auto until = std::chrono::steady_clock::now() + 10s;
  // A closed handle reports -1 here, so waiting for waiters on one would run into the bound. A
  // thread counted here need not be asleep yet. WaitForSleepers is the stricter check.
  while (PlatformKernelWaiters(object) < count) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::yield();
  }
  return true;
}

// googletest builds a new fixture for each TEST_F, so every test starts with both events
// unsignalled and the semaphore at 0 of 3, whatever an earlier test did to its own.
class KernelObjects : public ::testing::Test {
 public:  // the table's calls reach the objects
  Handle manual{CreateEventA(nullptr, TRUE, FALSE, nullptr)};
  Handle autoReset{CreateEventA(nullptr, FALSE, FALSE, nullptr)};
  // The maximum of 3 matters to the table of bad calls, where a release of 4 must be refused from
  // a count of 0.
  Handle semaphore{CreateSemaphoreA(nullptr, 0, 3, nullptr)};
  // A fatal failure in SetUp makes googletest skip the test body, so the tests can use the three
  // handles without checking them again.
  void SetUp() override { ASSERT_TRUE(manual.Get() && autoReset.Get() && semaphore.Get()); }
};

// Each bad call, its result and the last error it leaves.
struct BadCallCase {
  const char* call;
  // Receives the fixture for its live objects and a handle that was already closed. Handles, BOOLs
  // and DWORDs are all widened to uintptr_t so that one column can hold every expected result.
  std::function<uintptr_t(KernelObjects*, HANDLE closed)> run;
  uintptr_t result;
  DWORD error;
};

// The rows share one fixture and one closed handle and run in order, so a refused call must leave
// no trace. The wait after the loop checks this for the semaphore: it must still be at 0 after
// releases of 0, -1 and 4 were turned down.
TEST_F(KernelObjects, BadHandlesAndArgumentsFailWithTheirError) {
  // Created signalled, so a wait that still reached the closed object would come back with
  // WAIT_OBJECT_0 and fail its row. With an unsignalled event, the row that waits INFINITE could
  // hang instead.
  HANDLE closed = CreateEventA(nullptr, TRUE, TRUE, nullptr);
  ASSERT_NE(closed, nullptr);
  ASSERT_TRUE(CloseHandle(closed));
  int notAHandle = 0;
  // The address of a local variable is not null, yet no create call returned it. The call must
  // therefore be refused by knowing which handles exist, as a null test alone would let it
  // through.
  HANDLE madeUp = &notAHandle;
  // WAIT_FAILED is an unsigned DWORD, so it widens without sign extension and equals the value
  // that the rows get from their own uintptr_t conversion.
  const uintptr_t kNull = 0, kFalse = 0, kWaitFailed = WAIT_FAILED;
  auto value = [](auto v) { return reinterpret_cast<uintptr_t>(v); };
  const BadCallCase cases[] = {
      {"CreateSemaphoreA maximum 0", [&](auto*, HANDLE) { return value(CreateSemaphoreA(nullptr, 0, 0, nullptr)); },
       kNull, ERROR_INVALID_PARAMETER},
      {"CreateSemaphoreA initial < 0", [&](auto*, HANDLE) { return value(CreateSemaphoreA(nullptr, -1, 2, nullptr)); },
       kNull, ERROR_INVALID_PARAMETER},
      {"CreateSemaphoreA initial > maximum",
       [&](auto*, HANDLE) { return value(CreateSemaphoreA(nullptr, 3, 2, nullptr)); }, kNull, ERROR_INVALID_PARAMETER},
      {"CreateEventA named", [&](auto*, HANDLE) { return value(CreateEventA(nullptr, TRUE, FALSE, "shared")); }, kNull,
       static_cast<DWORD>(ERROR_NOT_SUPPORTED)},
      {"SetEvent null", [](auto*, HANDLE) { return uintptr_t(SetEvent(nullptr)); }, kFalse, ERROR_INVALID_HANDLE},
      {"SetEvent closed", [](auto*, HANDLE h) { return uintptr_t(SetEvent(h)); }, kFalse, ERROR_INVALID_HANDLE},
      {"SetEvent made up", [&](auto*, HANDLE) { return uintptr_t(SetEvent(madeUp)); }, kFalse, ERROR_INVALID_HANDLE},
      {"SetEvent on a semaphore", [](auto* t, HANDLE) { return uintptr_t(SetEvent(t->semaphore.Get())); }, kFalse,
       ERROR_INVALID_HANDLE},
      {"ResetEvent closed", [](auto*, HANDLE h) { return uintptr_t(ResetEvent(h)); }, kFalse, ERROR_INVALID_HANDLE},
      {"ResetEvent on a semaphore", [](auto* t, HANDLE) { return uintptr_t(ResetEvent(t->semaphore.Get())); }, kFalse,
       ERROR_INVALID_HANDLE},
      {"ReleaseSemaphore on an event",
       [](auto* t, HANDLE) { return uintptr_t(ReleaseSemaphore(t->manual.Get(), 1, nullptr)); }, kFalse,
       ERROR_INVALID_HANDLE},
      {"ReleaseSemaphore closed", [](auto*, HANDLE h) { return uintptr_t(ReleaseSemaphore(h, 1, nullptr)); }, kFalse,
       ERROR_INVALID_HANDLE},
      {"ReleaseSemaphore 0",
       [](auto* t, HANDLE) { return uintptr_t(ReleaseSemaphore(t->semaphore.Get(), 0, nullptr)); }, kFalse,
       ERROR_INVALID_PARAMETER},
      {"ReleaseSemaphore negative",
       [](auto* t, HANDLE) { return uintptr_t(ReleaseSemaphore(t->semaphore.Get(), -1, nullptr)); }, kFalse,
       ERROR_INVALID_PARAMETER},
      {"ReleaseSemaphore past the maximum",
       [](auto* t, HANDLE) { return uintptr_t(ReleaseSemaphore(t->semaphore.Get(), 4, nullptr)); }, kFalse,
       static_cast<DWORD>(ERROR_TOO_MANY_POSTS)},
      {"WaitForSingleObject null", [](auto*, HANDLE) { return uintptr_t(WaitForSingleObject(nullptr, 0)); },
       kWaitFailed, ERROR_INVALID_HANDLE},
      {"WaitForSingleObject closed", [](auto*, HANDLE h) { return uintptr_t(WaitForSingleObject(h, INFINITE)); },
       kWaitFailed, ERROR_INVALID_HANDLE},
      {"WaitForMultipleObjects no handles",
       [](auto* t, HANDLE) {
         // The array and its handle are good, so the count of 0 is the one thing left to refuse.
         HANDLE one = t->manual.Get();
         return uintptr_t(WaitForMultipleObjects(0, &one, FALSE, 0));
       },
       kWaitFailed, ERROR_INVALID_PARAMETER},
      {"WaitForMultipleObjects null array",
       [](auto*, HANDLE) { return uintptr_t(WaitForMultipleObjects(1, nullptr, FALSE, 0)); }, kWaitFailed,
       ERROR_INVALID_PARAMETER},
      {"WaitForMultipleObjects too many",
       [](auto* t, HANDLE) {
         // One handle more than the limit. Each entry is valid and this is a wait for any, so the
         // length alone is at fault.
         std::vector<HANDLE> many(MAXIMUM_WAIT_OBJECTS + 1, t->manual.Get());
         return uintptr_t(WaitForMultipleObjects(MAXIMUM_WAIT_OBJECTS + 1, many.data(), FALSE, 0));
       },
       kWaitFailed, ERROR_INVALID_PARAMETER},
      {"WaitForMultipleObjects one bad among good",
       [](auto* t, HANDLE h) {
         // The good handle comes first and is unsignalled. A wait that looked no further would
         // answer WAIT_TIMEOUT, so the expected error shows that the second entry is checked as
         // well.
         HANDLE some[] = {t->manual.Get(), h};
         return uintptr_t(WaitForMultipleObjects(2, some, FALSE, 0));
       },
       kWaitFailed, ERROR_INVALID_HANDLE},
      {"WaitForMultipleObjects all with a handle twice",
       [](auto* t, HANDLE) {
         // The repeated semaphore sits at positions 0 and 2 with another handle between them, so
         // comparing neighbours alone would not find it.
         HANDLE twice[] = {t->semaphore.Get(), t->manual.Get(), t->semaphore.Get()};
         return uintptr_t(WaitForMultipleObjects(3, twice, TRUE, 0));
       },
       kWaitFailed, ERROR_INVALID_PARAMETER},
      {"CloseHandle null", [](auto*, HANDLE) { return uintptr_t(CloseHandle(nullptr)); }, kFalse, ERROR_INVALID_HANDLE},
      {"CloseHandle twice", [](auto*, HANDLE h) { return uintptr_t(CloseHandle(h)); }, kFalse, ERROR_INVALID_HANDLE},
  };
  for (const BadCallCase& c : cases) {
    // Clears the code left by the row before. Many rows expect the same error, and a call that
    // failed without setting one would otherwise pass on a stale value.
    SetLastError(ERROR_SUCCESS);
    EXPECT_EQ(c.run(this, closed), c.result) << c.call;
    EXPECT_EQ(GetLastError(), c.error) << c.call;
  }
  // The refused release left the count alone.
  EXPECT_EQ(WaitForSingleObject(semaphore.Get(), 0), WAIT_TIMEOUT);
}

// Polls (time-out 0) after each step, from a fresh object each time.
enum class Step { kPoll, kSet, kReset, kRelease1, kRelease2 };
// One row drives either kind of object. For a semaphore `initial` is the count and manualReset is
// ignored; for an event `initial` is its BOOL state. The steps must suit the kind, since SetEvent
// on a semaphore or ReleaseSemaphore on an event returns FALSE and fails the row.
struct SignalCase {
  const char* object;
  bool semaphore;
  BOOL manualReset;  // events
  LONG initial;      // initial state, or count
  std::vector<Step> steps;
  // Needs exactly one entry for each kPoll in `steps`, because the two lists are compared as a
  // whole.
  std::vector<DWORD> polls;  // the result of each kPoll, in order
};

// A poll is a real wait, so it also takes what it finds. In the row that releases 1 then 2, the
// first poll meets a count of 0 and times out, the releases bring the count to 3, three polls take
// one each, and the fifth poll times out again.
TEST(KernelObjectSignals, EachKindKeepsOrTakesItsSignalAsPublished) {
  const DWORD ok = WAIT_OBJECT_0, out = WAIT_TIMEOUT;
  const SignalCase cases[] = {
      {"manual-reset, set", false, TRUE, TRUE, {Step::kPoll, Step::kPoll, Step::kPoll}, {ok, ok, ok}},
      {"manual-reset, reset then set",
       false,
       TRUE,
       TRUE,
       {Step::kReset, Step::kPoll, Step::kSet, Step::kSet, Step::kPoll, Step::kPoll},
       {out, ok, ok}},
      {"manual-reset, not set", false, TRUE, FALSE, {Step::kPoll, Step::kSet, Step::kPoll}, {out, ok}},
      {"auto-reset, set", false, FALSE, TRUE, {Step::kPoll, Step::kPoll}, {ok, out}},
      {"auto-reset, set twice is one signal",
       false,
       FALSE,
       FALSE,
       {Step::kSet, Step::kSet, Step::kPoll, Step::kPoll},
       {ok, out}},
      {"auto-reset, reset before a wait", false, FALSE, TRUE, {Step::kReset, Step::kPoll}, {out}},
      {"semaphore, initial 2", true, FALSE, 2, {Step::kPoll, Step::kPoll, Step::kPoll}, {ok, ok, out}},
      {"semaphore, released 1 then 2",
       true,
       FALSE,
       0,
       {Step::kPoll, Step::kRelease1, Step::kRelease2, Step::kPoll, Step::kPoll, Step::kPoll, Step::kPoll},
       {out, ok, ok, ok, out}},
  };
  for (const SignalCase& c : cases) {
    SCOPED_TRACE(c.object);
    // The maximum of 4 leaves room for the highest count in the table, which is 3, so no release
    // here is refused for going past it.
    Handle object(c.semaphore ? CreateSemaphoreA(nullptr, c.initial, 4, nullptr)
                              : CreateEventA(nullptr, c.manualReset, c.initial, nullptr));
    ASSERT_NE(object.Get(), nullptr);
    std::vector<DWORD> polls;
    for (Step step : c.steps) {
      switch (step) {
        case Step::kPoll:
          polls.push_back(WaitForSingleObject(object.Get(), 0));
          break;
        case Step::kSet:
          EXPECT_TRUE(SetEvent(object.Get()));
          break;
        case Step::kReset:
          EXPECT_TRUE(ResetEvent(object.Get()));
          break;
        case Step::kRelease1:
        case Step::kRelease2:
          // Both release steps share this call, and the step itself chooses whether 1 or 2 is
          // added.
          EXPECT_TRUE(ReleaseSemaphore(object.Get(), step == Step::kRelease1 ? 1 : 2, nullptr));
          break;
      }
    }
    EXPECT_EQ(polls, c.polls);
  }
}

// Starts at 1 of 3. Releasing 2 reports the old count 1 and reaches the maximum, so one more must
// be refused whole. Three waits then drain the count, the fourth times out, and a release of 3
// from empty reports 0.
TEST(KernelObjectSignals, SemaphoreReportsThePreviousCountAndHoldsItsMaximum) {
  Handle semaphore(CreateSemaphoreA(nullptr, 1, 3, nullptr));
  ASSERT_NE(semaphore.Get(), nullptr);
  LONG previous = -1;
  EXPECT_TRUE(ReleaseSemaphore(semaphore.Get(), 2, &previous));
  EXPECT_EQ(previous, 1);
  // No count can be -1, so finding it still there proves that the refused call did not write to
  // the variable.
  previous = -1;
  EXPECT_FALSE(ReleaseSemaphore(semaphore.Get(), 1, &previous)) << "already at its maximum";
  EXPECT_EQ(previous, -1) << "a refused release reports nothing";
  // Exactly three waits succeed only if the refused release neither added to the count nor took
  // from it.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(WaitForSingleObject(semaphore.Get(), 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(semaphore.Get(), 0), WAIT_TIMEOUT);
  EXPECT_TRUE(ReleaseSemaphore(semaphore.Get(), 3, &previous));
  EXPECT_EQ(previous, 0);
}

// Each block signals more objects of lower index than the one before. The answer must name the
// lowest signalled index, and a wait on the passed-over object then shows that its signal was left
// in place.
TEST_F(KernelObjects, WaitForAnyAnswersTheLowestSignalledIndexAndTakesOnlyThatSignal) {
  // The order fixes the indices that the answers use: 0 is the manual-reset event, 1 the
  // auto-reset event and 2 the semaphore.
  HANDLE all[] = {manual.Get(), autoReset.Get(), semaphore.Get()};
  EXPECT_EQ(WaitForMultipleObjects(3, all, FALSE, 0), WAIT_TIMEOUT);
  ASSERT_TRUE(ReleaseSemaphore(semaphore.Get(), 1, nullptr));
  EXPECT_EQ(WaitForMultipleObjects(3, all, FALSE, 0), WAIT_OBJECT_0 + 2);
  EXPECT_EQ(WaitForMultipleObjects(3, all, FALSE, 0), WAIT_TIMEOUT) << "the semaphore's one count was taken";

  ASSERT_TRUE(SetEvent(autoReset.Get()));
  ASSERT_TRUE(ReleaseSemaphore(semaphore.Get(), 1, nullptr));
  // Indices 1 and 2 are both signalled here, and 1 wins. This wait consumes the auto-reset signal,
  // so the event has to be set again for the next block.
  EXPECT_EQ(WaitForMultipleObjects(3, all, FALSE, 0), WAIT_OBJECT_0 + 1);
  EXPECT_EQ(WaitForSingleObject(semaphore.Get(), 0), WAIT_OBJECT_0) << "the semaphore kept its count";

  ASSERT_TRUE(SetEvent(manual.Get()));
  ASSERT_TRUE(SetEvent(autoReset.Get()));
  // Index 0 hides the signalled auto-reset event on both calls, as a manual-reset event is not
  // used up by a wait.
  EXPECT_EQ(WaitForMultipleObjects(3, all, FALSE, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForMultipleObjects(3, all, FALSE, 0), WAIT_OBJECT_0) << "manual-reset stays signalled";
  EXPECT_EQ(WaitForSingleObject(autoReset.Get(), 0), WAIT_OBJECT_0) << "the auto-reset event kept its signal";
}

TEST_F(KernelObjects, WaitForAllTakesEverySignalTogetherOrNone) {
  HANDLE all[] = {manual.Get(), autoReset.Get(), semaphore.Get()};
  ASSERT_TRUE(SetEvent(manual.Get()));
  ASSERT_TRUE(SetEvent(autoReset.Get()));
  // Two of three objects are signalled and the wait really blocks for its 50 ms, so signals taken
  // early and not given back would show in the next check.
  EXPECT_EQ(WaitForMultipleObjects(3, all, TRUE, kStaysBlockedMs), WAIT_TIMEOUT) << "the semaphore is at 0";
  // This check itself takes the auto-reset signal, which is why the event is set once more below.
  // The manual-reset event stays signalled from above.
  EXPECT_EQ(WaitForSingleObject(autoReset.Get(), 0), WAIT_OBJECT_0) << "a partial wait-all took a signal";

  ASSERT_TRUE(SetEvent(autoReset.Get()));
  ASSERT_TRUE(ReleaseSemaphore(semaphore.Get(), 1, nullptr));
  // A satisfied wait for all answers WAIT_OBJECT_0. The three waits after it show the cost: the
  // auto-reset signal and the semaphore's count are gone, while the manual-reset event remains
  // set.
  EXPECT_EQ(WaitForMultipleObjects(3, all, TRUE, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(autoReset.Get(), 0), WAIT_TIMEOUT);
  EXPECT_EQ(WaitForSingleObject(semaphore.Get(), 0), WAIT_TIMEOUT);
  EXPECT_EQ(WaitForSingleObject(manual.Get(), 0), WAIT_OBJECT_0);
}

TEST_F(KernelObjects, WaitForAllWakesOnlyWhenTheLastObjectIsSignalledFromAnotherThread) {
  HANDLE pair[] = {autoReset.Get(), semaphore.Get()};
  // Starts as a failure value, so a thread that never stored its result cannot pass for a
  // satisfied wait.
  std::atomic<DWORD> result{WAIT_FAILED};
  Finished finished;
  std::thread waiter([&] {
    result = WaitForMultipleObjects(2, pair, TRUE, kMustHappenMs);
    finished.Add();
  });
  // The event must not be set before the wait is registered, or the test would no longer cover a
  // signal that reaches a wait already pending.
  ASSERT_TRUE(WaitForWaiters(semaphore.Get(), 1));
  ASSERT_TRUE(SetEvent(autoReset.Get()));
  // Only one of the two: the waiter must still be waiting.
  EXPECT_EQ(WaitForSingleObject(manual.Get(), kStaysBlockedMs), WAIT_TIMEOUT);
  EXPECT_EQ(finished.Count(), 0);
  ASSERT_TRUE(ReleaseSemaphore(semaphore.Get(), 1, nullptr));
  // Checked before the join, so a missed wake is reported as a failure here. The join still ends,
  // because the wait has its own bound of 10 s.
  EXPECT_TRUE(finished.WaitFor(1));
  waiter.join();
  EXPECT_EQ(result.load(), WAIT_OBJECT_0);
  // A wait for any of the two would succeed if either signal were left, so one time-out settles
  // both.
  EXPECT_EQ(WaitForMultipleObjects(2, pair, FALSE, 0), WAIT_TIMEOUT) << "both signals taken";
}

// The same three-object wait is started afresh for each way of signalling. The object signalled
// from this thread must decide the index the waiter gets.
TEST_F(KernelObjects, WaitingThreadWakesWithTheIndexOfTheObjectSignalled) {
  struct WakeCase {
    const char* by;
    std::function<void(KernelObjects*)> signal;
    DWORD expected;
  };
  const WakeCase cases[] = {
      {"SetEvent manual-reset", [](auto* t) { SetEvent(t->manual.Get()); }, WAIT_OBJECT_0},
      {"SetEvent auto-reset", [](auto* t) { SetEvent(t->autoReset.Get()); }, WAIT_OBJECT_0 + 1},
      {"ReleaseSemaphore", [](auto* t) { ReleaseSemaphore(t->semaphore.Get(), 1, nullptr); }, WAIT_OBJECT_0 + 2},
  };
  HANDLE all[] = {manual.Get(), autoReset.Get(), semaphore.Get()};
  for (const WakeCase& c : cases) {
    SCOPED_TRACE(c.by);
    // The first case leaves the manual-reset event set. Without this reset the later waiters would
    // return index 0 at once, and WaitForWaiters would run into its bound. The other two objects
    // need no such step, because their waiter takes the signal.
    ResetEvent(manual.Get());
    std::atomic<DWORD> result{WAIT_FAILED};
    Finished finished;
    std::thread waiter([&] {
      result = WaitForMultipleObjects(3, all, FALSE, kMustHappenMs);
      finished.Add();
    });
    ASSERT_TRUE(WaitForWaiters(semaphore.Get(), 1));
    // The result of the signalling call is not checked here; a call that failed would show as a
    // waiter that does not finish.
    c.signal(this);
    EXPECT_TRUE(finished.WaitFor(1));
    waiter.join();
    EXPECT_EQ(result.load(), c.expected);
  }
}

// N threads wait on one object; what one signal releases.
struct ReleaseCase {
  const char* object;
  bool semaphore;
  BOOL manualReset;
  int woken;  // by one SetEvent, or one ReleaseSemaphore of `woken`
};

// All four threads wait before the one signal is given. The test then checks both sides: how many
// waits were satisfied and how many are still registered. For the semaphore released by 3, these
// are 3 and 1.
TEST(KernelObjectSignals, OneSignalReleasesAsManyWaitersAsPublished) {
  constexpr int kWaiters = 4;
  const ReleaseCase cases[] = {
      {"manual-reset event releases every waiter", false, TRUE, kWaiters},
      {"auto-reset event releases one waiter", false, FALSE, 1},
      {"semaphore released by 3 releases three", true, FALSE, 3},
  };
  for (const ReleaseCase& c : cases) {
    SCOPED_TRACE(c.object);
    // The maximum equals the number of waiters, so the first release of 3 and the later one of 1
    // both fit.
    Handle object(c.semaphore ? CreateSemaphoreA(nullptr, 0, kWaiters, nullptr)
                              : CreateEventA(nullptr, c.manualReset, FALSE, nullptr));
    ASSERT_NE(object.Get(), nullptr);
    std::atomic<int> satisfied{0};
    Finished finished;
    std::vector<std::thread> waiters;
    for (int i = 0; i < kWaiters; ++i) {
      waiters.emplace_back([&] {
        // The success is counted before Add, so once finished.WaitFor returns, `satisfied` already
        // includes those threads. A timed-out wait reaches Add but not `satisfied`, which keeps
        // the two apart.
        if (WaitForSingleObject(object.Get(), kMustHappenMs) == WAIT_OBJECT_0) ++satisfied;
        finished.Add();
      });
    }
    // A thread that came to the object only after the signal would make the numbers below depend
    // on scheduling.
    ASSERT_TRUE(WaitForWaiters(object.Get(), kWaiters));
    if (c.semaphore) {
      ASSERT_TRUE(ReleaseSemaphore(object.Get(), c.woken, nullptr));
    } else {
      ASSERT_TRUE(SetEvent(object.Get()));
    }
    EXPECT_TRUE(finished.WaitFor(c.woken));
    // The rest stay blocked: a bounded wait on another object lets any wrong
    // wake show before the count is read.
    Handle never(CreateEventA(nullptr, TRUE, FALSE, nullptr));
    EXPECT_EQ(WaitForSingleObject(never.Get(), kStaysBlockedMs), WAIT_TIMEOUT);
    EXPECT_EQ(satisfied.load(), c.woken);
    EXPECT_EQ(PlatformKernelWaiters(object.Get()), kWaiters - c.woken);
    // Release the others so that every thread ends.
    if (c.semaphore) {
      // When nobody is left there is nothing to release, and a release of 0 would be refused with
      // ERROR_INVALID_PARAMETER.
      if (c.woken < kWaiters) {
        ASSERT_TRUE(ReleaseSemaphore(object.Get(), kWaiters - c.woken, nullptr));
      }
    } else {
      // For the auto-reset event this runs for i = 1, 2 and 3. Each round waits until i + 1
      // threads have finished before it sets the event again, so two sets cannot merge into one
      // signal. For the manual-reset event `woken` is already 4 and the loop does not run.
      for (int i = c.woken; i < kWaiters; ++i) {
        ASSERT_TRUE(SetEvent(object.Get()));
        EXPECT_TRUE(finished.WaitFor(c.manualReset ? kWaiters : i + 1));
      }
    }
    EXPECT_TRUE(finished.WaitFor(kWaiters));
    for (std::thread& waiter : waiters) waiter.join();
    EXPECT_EQ(satisfied.load(), kWaiters);
  }
}

// A result no wait returns: the waiter has not finished.
constexpr DWORD kStillWaiting = 0xFFFF0000u;

// Waits, with a bound, until `count` threads are asleep on the object: past
// any spin, so that a signal has to reach them through their wake-up.
bool WaitForSleepers(HANDLE object, LONG count) {
  const auto until = std::chrono::steady_clock::now() + 10s;
  // Works like WaitForWaiters but asks for the sleeping count, so a thread that has registered and
  // is still spinning does not satisfy it.
  while (PlatformKernelSleepingWaiters(object) < count) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::yield();
  }
  return true;
}

// What a signal does to the threads asleep on an object at that moment.
// Each case makes up to two objects, puts its waiters to sleep on them one
// after another, then makes its calls from the test's thread and looks at
// once: which waits are still pending, what a poll of each object finds, and
// what every released waiter was given.
struct ObjectSpec {
  bool semaphore;
  BOOL manualReset;  // events
  LONG initial;      // state, or count (maximum 10)
};
struct SleeperSpec {
  std::vector<int> objects;  // indices into the case's objects
  bool waitAll;
};
// The letter picks the object, A for index 0 and B for index 1, and the digit is the amount
// released. A row that uses a B call must therefore define two objects.
enum class Call { kSetA, kSetB, kResetA, kReleaseA1, kReleaseA2, kReleaseA5, kReleaseB1 };
struct SleeperCase {
  const char* name;
  std::vector<ObjectSpec> objects;
  std::vector<SleeperSpec> sleepers;
  std::vector<Call> calls;
  // One entry per object. A wait on two objects counts on both, so a single wait-all that is still
  // pending reads as {1, 1}.
  std::vector<LONG> pendingAfter;            // waits still pending on each object
  // Made in this order, and each one takes what it finds, so {0, ok}, {0, out} means that exactly
  // one signal was left on object 0.
  std::vector<std::pair<int, DWORD>> polls;  // object, result of a 0 wait
  // Sorted, so it says which results were given and how often, but not which sleeper got which.
  // Waits still pending have no entry.
  std::vector<DWORD> released;               // results of the released waits, sorted
};

TEST(KernelObjectSignals, ASignalGoesToTheWaitersItSatisfiesAtThatMoment) {
  const DWORD ok = WAIT_OBJECT_0, out = WAIT_TIMEOUT;
  const ObjectSpec autoEvent{false, FALSE, FALSE}, manualEvent{false, TRUE, FALSE};
  const ObjectSpec semaphore{true, FALSE, 0}, semaphoreOfOne{true, FALSE, 1};
  const SleeperSpec onA{{0}, false};
  // In the row that releases 5 to two sleepers, two counts go to the sleepers and 3 stay, so three
  // polls succeed and the fourth times out. In the last row the wait-any fell asleep first and
  // takes the only signal. It leaves both objects, so only the second sleeper is pending, on
  // object 0, which gives {1, 0}.
  const SleeperCase cases[] = {
      {"auto-reset, two sets, one sleeper: it is released and the second signal kept",
       {autoEvent},
       {onA},
       {Call::kSetA, Call::kSetA},
       {0},
       {{0, ok}, {0, out}},
       {ok}},
      {"auto-reset, set then reset: the sleeper is released all the same",
       {autoEvent},
       {onA},
       {Call::kSetA, Call::kResetA},
       {0},
       {{0, out}},
       {ok}},
      {"auto-reset, one set, two sleepers: exactly one released, nothing left",
       {autoEvent},
       {onA, onA},
       {Call::kSetA},
       {1},
       {{0, out}},
       {ok}},
      {"auto-reset, two sets, two sleepers: both released, nothing left",
       {autoEvent},
       {onA, onA},
       {Call::kSetA, Call::kSetA},
       {0},
       {{0, out}},
       {ok, ok}},
      {"auto-reset, three sets, one sleeper: one for it, one kept, the third changes nothing",
       {autoEvent},
       {onA},
       {Call::kSetA, Call::kSetA, Call::kSetA},
       {0},
       {{0, ok}, {0, out}},
       {ok}},
      {"manual-reset, set then reset: every sleeper released",
       {manualEvent},
       {onA, onA, onA},
       {Call::kSetA, Call::kResetA},
       {0},
       {{0, out}},
       {ok, ok, ok}},
      {"manual-reset, set twice then reset: the second set changes nothing",
       {manualEvent},
       {onA},
       {Call::kSetA, Call::kSetA, Call::kResetA},
       {0},
       {{0, out}},
       {ok}},
      {"semaphore, release 2 to three sleepers: two released, none kept",
       {semaphore},
       {onA, onA, onA},
       {Call::kReleaseA2},
       {1},
       {{0, out}},
       {ok, ok}},
      {"semaphore, release 5 to two sleepers: two released, three kept",
       {semaphore},
       {onA, onA},
       {Call::kReleaseA5},
       {0},
       {{0, ok}, {0, ok}, {0, ok}, {0, out}},
       {ok, ok}},
      {"semaphore, release 1 twice to two sleepers: both released",
       {semaphore},
       {onA, onA},
       {Call::kReleaseA1, Call::kReleaseA1},
       {0},
       {{0, out}},
       {ok, ok}},
      {"wait-all on auto-reset and semaphore, only the event set: it takes nothing",
       {autoEvent, semaphore},
       {{{0, 1}, true}},
       {Call::kSetA},
       {1, 1},
       {{0, ok}, {0, out}, {1, out}},
       {}},
      {"wait-all before a wait on one of its objects: the signal goes past it to the other",
       {autoEvent, semaphore},
       {{{0, 1}, true}, onA},
       {Call::kSetA},
       {1, 1},
       {{0, out}},
       {ok}},
      {"wait-all, both signalled in turn: it takes both signals",
       {autoEvent, semaphore},
       {{{0, 1}, true}},
       {Call::kSetA, Call::kReleaseB1},
       {0, 0},
       {{0, out}, {1, out}},
       {ok}},
      {"wait-all with a semaphore of one, manual-reset set then reset: released, the count taken",
       {manualEvent, semaphoreOfOne},
       {{{0, 1}, true}},
       {Call::kSetA, Call::kResetA},
       {0, 0},
       {{0, out}, {1, out}},
       {ok}},
      {"wait-any on two auto-reset events: the one set first gives its index, the other keeps its signal",
       {autoEvent, autoEvent},
       {{{0, 1}, false}},
       {Call::kSetB, Call::kSetA},
       {0, 0},
       {{0, ok}, {1, out}},
       {ok + 1}},
      {"wait-any, then a single wait, on one auto-reset event, one set: the first to wait is released",
       {autoEvent, autoEvent},
       {{{0, 1}, false}, onA},
       {Call::kSetA},
       {1, 0},
       {{0, out}, {1, out}},
       {ok}},
  };
  for (const SleeperCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::unique_ptr<Handle>> objects;
    for (const ObjectSpec& o : c.objects) {
      objects.push_back(std::make_unique<Handle>(o.semaphore
                                                     ? CreateSemaphoreA(nullptr, o.initial, 10, nullptr)
                                                     : CreateEventA(nullptr, o.manualReset, o.initial, nullptr)));
      ASSERT_NE(objects.back()->Get(), nullptr);
    }
    // The number of sleepers each object should have so far, which tells WaitForSleepers what to
    // wait for as the threads are added one by one.
    std::vector<LONG> asleep(objects.size(), 0);
    // Given its full size at construction, because atomics can be neither copied nor moved and the
    // vector could not grow later.
    std::vector<std::atomic<DWORD>> results(c.sleepers.size());
    // Done before any thread starts, so the marker cannot overwrite a result.
    for (auto& r : results) r = kStillWaiting;
    Finished finished;
    std::vector<std::thread> threads;
    for (size_t s = 0; s < c.sleepers.size(); ++s) {
      const SleeperSpec& spec = c.sleepers[s];
      std::vector<HANDLE> handles;
      for (int index : spec.objects) handles.push_back(objects[static_cast<size_t>(index)]->Get());
      // The handles, the index and the mode are copied, since those loop variables are gone before
      // the thread ends. What is captured by reference is declared outside this loop and lives
      // until the joins.
      threads.emplace_back([&, handles, s, waitAll = spec.waitAll] {
        results[s] = WaitForMultipleObjects(static_cast<DWORD>(handles.size()), handles.data(), waitAll ? TRUE : FALSE,
                                            kMustHappenMs);
        finished.Add();
      });
      // One after another, so that each is asleep before the next comes.
      for (int index : spec.objects) {
        ++asleep[static_cast<size_t>(index)];
        // For a wait-all on objects 0 and 1 followed by a wait on object 0, the expected sleepers
        // go from {1, 1} to {2, 1}. The fixed order matters to the rows in which the first to wait
        // is the one released.
        ASSERT_TRUE(WaitForSleepers(objects[static_cast<size_t>(index)]->Get(), asleep[static_cast<size_t>(index)]));
      }
    }
    for (Call call : c.calls) {
      switch (call) {
        case Call::kSetA:
        case Call::kSetB:
          EXPECT_TRUE(SetEvent(objects[call == Call::kSetA ? 0 : 1]->Get()));
          break;
        case Call::kResetA:
          EXPECT_TRUE(ResetEvent(objects[0]->Get()));
          break;
        case Call::kReleaseA1:
        case Call::kReleaseA2:
        case Call::kReleaseA5:
          EXPECT_TRUE(ReleaseSemaphore(objects[0]->Get(),
                                       call == Call::kReleaseA1   ? 1
                                       : call == Call::kReleaseA2 ? 2
                                                                  : 5,
                                       nullptr));
          break;
        case Call::kReleaseB1:
          EXPECT_TRUE(ReleaseSemaphore(objects[1]->Get(), 1, nullptr));
          break;
      }
    }
    // At once, before any released thread has had to run.
    std::vector<LONG> pending;
    // Read straight after the calls and before the polls. A wait that a signal satisfied must
    // already be off its object, even if its thread has not run yet.
    for (const auto& object : objects) pending.push_back(PlatformKernelWaiters(object->Get()));
    EXPECT_EQ(pending, c.pendingAfter);
    std::vector<DWORD> polls;
    // These waits compete with whoever still sleeps on the object. They find only what the calls
    // above left over, so a signal already given to a sleeper must not be available here.
    for (const auto& poll : c.polls)
      polls.push_back(WaitForSingleObject(objects[static_cast<size_t>(poll.first)]->Get(), 0));
    std::vector<DWORD> expectedPolls;
    for (const auto& poll : c.polls) expectedPolls.push_back(poll.second);
    EXPECT_EQ(polls, expectedPolls);

    // Released threads need time to store their results, so they are awaited before the results
    // are read. A row that releases nobody asks for 0 and goes straight on.
    EXPECT_TRUE(finished.WaitFor(static_cast<int>(c.released.size())));
    std::vector<DWORD> released;
    for (const auto& r : results) {
      // A result that still holds the marker belongs to a pending wait and is left out. A thread
      // released by mistake would add an entry and break the comparison.
      if (r.load() != kStillWaiting) released.push_back(r.load());
    }
    std::sort(released.begin(), released.end());
    EXPECT_EQ(released, c.released);

    // Whoever still waits is let go, so that every thread ends.
    const auto until = std::chrono::steady_clock::now() + 10s;
    // Signals every object that still has waiters and repeats until none has. A wait-all needs
    // signals on both of its objects, which one pass over the objects provides. The time limit
    // keeps a wait that cannot be released from looping here for good.
    for (bool waiting = true; waiting && std::chrono::steady_clock::now() < until;) {
      waiting = false;
      for (size_t i = 0; i < objects.size(); ++i) {
        if (PlatformKernelWaiters(objects[i]->Get()) <= 0) continue;
        waiting = true;
        if (c.objects[i].semaphore) {
          // The result is ignored, because this only lets threads end and the counts are no longer
          // checked.
          ReleaseSemaphore(objects[i]->Get(), 1, nullptr);
        } else {
          SetEvent(objects[i]->Get());
        }
      }
      std::this_thread::yield();
    }
    // By now every sleeper must have finished, those the row released as well as those let go
    // above.
    EXPECT_TRUE(finished.WaitFor(static_cast<int>(c.sleepers.size())));
    for (std::thread& thread : threads) thread.join();
  }
}

// Every timed wait lasts at least its time-out, measured on the monotonic
// clock; how much longer is a benchmark's figure.
TEST(KernelObjectSignals, TimedWaitsOfEveryKindLastAtLeastTheirTimeOut) {
  Handle event(CreateEventA(nullptr, FALSE, FALSE, nullptr));
  // Starts with its one count available, so in the wait-all only the event is missing.
  Handle semaphore(CreateSemaphoreA(nullptr, 1, 1, nullptr));
  ASSERT_NE(event.Get(), nullptr);
  ASSERT_NE(semaphore.Get(), nullptr);
  // The wait for any passes a count of 1 and so sees just the event. With both entries it would
  // succeed at once on the semaphore.
  HANDLE pair[] = {event.Get(), semaphore.Get()};
  struct WaitKind {
    const char* name;
    std::function<DWORD(DWORD)> wait;
  };
  const WaitKind kinds[] = {
      {"WaitForSingleObject", [&](DWORD ms) { return WaitForSingleObject(event.Get(), ms); }},
      {"WaitForMultipleObjects, any", [&](DWORD ms) { return WaitForMultipleObjects(1, pair, FALSE, ms); }},
      // The semaphore is signalled, the event is not: the wait-all waits.
      {"WaitForMultipleObjects, all", [&](DWORD ms) { return WaitForMultipleObjects(2, pair, TRUE, ms); }},
  };
  for (const WaitKind& kind : kinds) {
    // The 0 checks that a poll answers WAIT_TIMEOUT for every kind of wait, and the short values
    // would expose a wait that rounds its time down.
    for (DWORD ms : {0u, 1u, 2u, 10u, 100u}) {
      SCOPED_TRACE(::testing::Message() << kind.name << ", " << ms << " ms");
      // Taken before the call, so the measured span covers the whole wait and can only be longer
      // than it.
      const auto start = std::chrono::steady_clock::now();
      EXPECT_EQ(kind.wait(ms), WAIT_TIMEOUT);
      EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(ms));
    }
  }
  // Five wait-alls timed out on the pair before this, and the single count must have survived all
  // of them.
  EXPECT_EQ(WaitForSingleObject(semaphore.Get(), 0), WAIT_OBJECT_0) << "the wait-all took nothing";
}

TEST(KernelObjectSignals, ProducersAndConsumersOfOneSemaphoreLoseNoCount) {
  constexpr int kThreads = 4, kRounds = 2000;
  // The maximum is the total of all releases, 4 * 2000 = 8000, so no release can be refused even
  // if every producer finishes before a consumer starts.
  Handle semaphore(CreateSemaphoreA(nullptr, 0, kThreads * kRounds, nullptr));
  ASSERT_NE(semaphore.Get(), nullptr);
  std::atomic<int> taken{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) ReleaseSemaphore(semaphore.Get(), 1, nullptr);
    });
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        // Each consumer makes a fixed number of waits, and together they ask for exactly what the
        // producers release. A lost count would leave one wait to time out uncounted, and the
        // total would fall short of 8000.
        if (WaitForSingleObject(semaphore.Get(), kMustHappenMs) == WAIT_OBJECT_0) ++taken;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(taken.load(), kThreads * kRounds);
  // Together with the exact total, an empty semaphore shows that no count was added twice.
  EXPECT_EQ(WaitForSingleObject(semaphore.Get(), 0), WAIT_TIMEOUT);
}

// Two threads hand a turn back and forth through two events, as fast as they
// can: every signal is given while, or just before, the other thread waits,
// so the waits alternate between taking a signal at once, spinning until it
// comes and sleeping until it comes. A signal lost on any of those paths
// leaves a wait to run into its bound.
struct PingPongCase {
  const char* name;
  BOOL manualReset;  // the receiver resets a manual-reset event before it answers
};

// `ping` carries the turn to the other thread and `pong` carries it back, so at most one turn is
// under way. After 5000 rounds both sides must have counted the same number and both events must
// be unsignalled.
TEST(KernelObjectSignals, TurnsHandedBackAndForthLoseNoSignal) {
  constexpr int kRounds = 5000;
  const PingPongCase cases[] = {{"auto-reset", FALSE}, {"manual-reset", TRUE}};
  for (const PingPongCase& test : cases) {
    SCOPED_TRACE(test.name);
    Handle ping(CreateEventA(nullptr, test.manualReset, FALSE, nullptr));
    Handle pong(CreateEventA(nullptr, test.manualReset, FALSE, nullptr));
    ASSERT_TRUE(ping.Get() && pong.Get());
    std::atomic<int> answered{0};
    std::thread other([&] {
      for (int i = 0; i < kRounds; ++i) {
        // Giving up here leaves `pong` unset, so the main thread's wait runs out as well and both
        // loops end.
        if (WaitForSingleObject(ping.Get(), kMustHappenMs) != WAIT_OBJECT_0) return;
        // The reset must come before `pong` is set. Once the main thread has its answer it may set
        // `ping` again at once, and a later reset would wipe out that new turn.
        if (test.manualReset) ResetEvent(ping.Get());
        ++answered;
        SetEvent(pong.Get());
      }
    });
    int round = 0;
    for (; round < kRounds; ++round) {
      SetEvent(ping.Get());
      if (WaitForSingleObject(pong.Get(), kMustHappenMs) != WAIT_OBJECT_0) break;
      // The same order on this side: `pong` is reset before the next round sets `ping`, so it
      // cannot erase the next answer.
      if (test.manualReset) ResetEvent(pong.Get());
    }
    // After an early break the other thread may still be waiting for a turn. One more signal lets
    // its wait return sooner, so the join does not have to sit out the whole bound.
    if (round < kRounds) SetEvent(ping.Get());  // lets the other thread end
    other.join();
    EXPECT_EQ(round, kRounds) << "a turn was lost";
    EXPECT_EQ(answered.load(), kRounds);
    EXPECT_EQ(WaitForSingleObject(ping.Get(), 0), WAIT_TIMEOUT);
    EXPECT_EQ(WaitForSingleObject(pong.Get(), 0), WAIT_TIMEOUT);
  }
}

// The waiter holds the only pending use of a handle that another thread closes. Its wait must
// neither fail nor end through the close, and the index it returns must still count the closed
// entry.
TEST(KernelObjectSignals, ClosingAHandleWhileAThreadWaitsOnItLeavesThatWaitSound) {
  HANDLE event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  ASSERT_NE(event, nullptr);
  Handle other(CreateEventA(nullptr, FALSE, FALSE, nullptr));
  HANDLE both[] = {event, other.Get()};
  std::atomic<DWORD> result{WAIT_FAILED};
  Finished finished;
  std::thread waiter([&] {
    result = WaitForMultipleObjects(2, both, FALSE, kMustHappenMs);
    finished.Add();
  });
  // Closing earlier could let the wait start on a handle that is already gone, which is refused
  // with ERROR_INVALID_HANDLE and is a different case.
  ASSERT_TRUE(WaitForWaiters(event, 1));
  ASSERT_TRUE(CloseHandle(event));
  // -1 marks a handle that is no longer known, as distinct from 0 for an object without waiters.
  EXPECT_EQ(PlatformKernelWaiters(event), -1);
  EXPECT_FALSE(SetEvent(event)) << "the handle is gone for everyone else";
  // The waiter still waits on the other object and wakes by it.
  ASSERT_TRUE(SetEvent(other.Get()));
  EXPECT_TRUE(finished.WaitFor(1));
  waiter.join();
  // The answer is index 1 because the closed event keeps its place 0 in the array. An answer of 0
  // would mean that the close had counted as a signal.
  EXPECT_TRUE(result.load() == WAIT_OBJECT_0 + 1) << result.load();
}

TEST(KernelObjectSignals, CreationFailsCleanlyWhenMemoryRunsOut) {
  // Both creations below must fail while this is in force, each with a null handle and its own
  // error code.
  PlatformFailAllocations(0, 2);
  SetLastError(ERROR_SUCCESS);
  EXPECT_EQ(CreateEventA(nullptr, TRUE, FALSE, nullptr), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_ENOUGH_MEMORY));
  // Cleared again, so the second creation has to set the error itself and cannot pass on the one
  // left by the event.
  SetLastError(ERROR_SUCCESS);
  EXPECT_EQ(CreateSemaphoreA(nullptr, 0, 1, nullptr), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_ENOUGH_MEMORY));
  // Lifted before the last creation, which shows that the failed attempts did not spoil later
  // ones. Left in force, it could also fail allocations in the tests that follow.
  PlatformFailAllocations(0, 0);
  Handle event(CreateEventA(nullptr, TRUE, FALSE, nullptr));
  EXPECT_NE(event.Get(), nullptr);
}

TEST(KernelSleep, SleepsAtLeastItsTimeAndZeroReturns) {
  // Only has to return, so it stays outside the measured span.
  Sleep(0);
  const auto start = std::chrono::steady_clock::now();
  Sleep(20);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 20ms);
}

// One plain measurement on an auto-reset event that nobody signals: the wait has to answer
// WAIT_TIMEOUT and must not come back before its 30 ms are over.
TEST(KernelObjectSignals, TimedWaitLastsAtLeastItsTimeOut) {
  Handle event(CreateEventA(nullptr, FALSE, FALSE, nullptr));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(WaitForSingleObject(event.Get(), 30), WAIT_TIMEOUT);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 30ms);
}

}  // namespace
