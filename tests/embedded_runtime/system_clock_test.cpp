// The system clock: its time, its advises on platform events and
// semaphores, cancellation, the one timer thread and aggregation.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "com/com_ptr.h"
#include "platform/kernel_api.h"
#include "platform/plain_lock.h"
#include "runtime/dshow.h"
#include "runtime_test_support.h"
#include "tests/support/counted_unknown.h"
#include "tests/support/failure_injection.h"
#include "tests/support/scoped_handle.h"

namespace {

constexpr REFERENCE_TIME kMs = 10'000;  // 100 ns units in a millisecond
// Bound of a wait that must be satisfied; a failing test ends there.
constexpr DWORD kMustHappenMs = 10'000;

using Handle = ScopedHandle;

// Auto-reset and initially unsignalled. A successful wait consumes the signal, so a second wait
// that times out shows that there was no second signal.
Handle NewEvent() {
  return Handle(CreateEventA(nullptr, FALSE, FALSE, nullptr));
}
// The count starts at 0 and each release adds to it, so the number of successful waits equals the
// number of releases, even if several came before the test looked.
Handle NewSemaphore() {
  return Handle(CreateSemaphoreA(nullptr, 0, 1000, nullptr));
}

HRESULT NewClock(ComPtr<IReferenceClock>* clock) {
  return CoCreateInstance(CLSID_SystemClock, nullptr, CLSCTX_INPROC_SERVER, IID_IReferenceClock, clock->ReceiveVoid());
}

// EXPECT rather than ASSERT, because a fatal assertion cannot be used in a function that returns a
// value. If the call leaves the time unset, the -1 makes the caller's lower bounds fail as well.
REFERENCE_TIME TimeOf(IReferenceClock* clock) {
  REFERENCE_TIME time = -1;
  EXPECT_EQ(clock->GetTime(&time), S_OK);
  return time;
}

class SystemClockTest : public RuntimeTest {
 protected:
  void SetUp() override {
    RuntimeTest::SetUp();
    ASSERT_EQ(NewClock(&clock), S_OK);
  }
  void TearDown() override {
    // Released before the base class tears the runtime down; left to the member's destructor, the
    // clock would outlive that step.
    clock.Reset();
    RuntimeTest::TearDown();
  }
  REFERENCE_TIME Now() { return TimeOf(clock.Get()); }

  ComPtr<IReferenceClock> clock;
};

TEST_F(SystemClockTest, BadArgumentsAreAnsweredWithThePublishedErrors) {
  Handle event = NewEvent(), semaphore = NewSemaphore();
  struct Case {
    const char* why;
    std::function<HRESULT(IReferenceClock*, DWORD_PTR*)> call;
    HRESULT want;
  };
  const Case cases[] = {
      {"GetTime without a place for the time", [](auto* c, DWORD_PTR*) { return c->GetTime(nullptr); }, E_POINTER},
      {"AdviseTime without a cookie", [&](auto* c, DWORD_PTR*) { return c->AdviseTime(0, 0, event.Value(), nullptr); },
       E_POINTER},
      {"AdviseTime without an event", [](auto* c, DWORD_PTR* k) { return c->AdviseTime(0, kMs, 0, k); }, E_INVALIDARG},
      {"AdviseTime at a time beyond the range",
       [&](auto* c, DWORD_PTR* k) { return c->AdviseTime(MAX_REFERENCE_TIME, 1, event.Value(), k); }, E_INVALIDARG},
      {"AdvisePeriodic without a cookie",
       [&](auto* c, DWORD_PTR*) { return c->AdvisePeriodic(0, kMs, semaphore.Value(), nullptr); }, E_POINTER},
      {"AdvisePeriodic with a period of 0",
       [&](auto* c, DWORD_PTR* k) { return c->AdvisePeriodic(0, 0, semaphore.Value(), k); }, E_INVALIDARG},
      {"AdvisePeriodic with a negative period",
       [&](auto* c, DWORD_PTR* k) { return c->AdvisePeriodic(0, -kMs, semaphore.Value(), k); }, E_INVALIDARG},
      {"AdvisePeriodic without a semaphore", [](auto* c, DWORD_PTR* k) { return c->AdvisePeriodic(0, kMs, 0, k); },
       E_INVALIDARG},
      {"Unadvise of cookie 0", [](auto* c, DWORD_PTR*) { return c->Unadvise(0); }, S_FALSE},
      {"Unadvise of a cookie never handed out", [](auto* c, DWORD_PTR*) { return c->Unadvise(0x7654321); }, S_FALSE},
  };
  for (const Case& c : cases) {
    DWORD_PTR cookie = 99;
    EXPECT_EQ(c.call(clock.Get(), &cookie), c.want) << c.why;
    EXPECT_TRUE(cookie == 99 || cookie == 0) << c.why << ": a refused advise hands out no cookie";
  }
  // Nothing was scheduled by the refused calls.
  EXPECT_EQ(WaitForSingleObject(event.Get(), 0), WAIT_TIMEOUT);
  EXPECT_EQ(WaitForSingleObject(semaphore.Get(), 0), WAIT_TIMEOUT);
}

TEST_F(SystemClockTest, AdviseTimeSignalsItsEventOnceAndNotBeforeItsTime) {
  struct Case {
    const char* why;
    REFERENCE_TIME baseFromNow;
    REFERENCE_TIME stream;
  };
  const Case cases[] = {
      {"a time already passed fires at once", -50 * kMs, 0},
      {"now", 0, 0},
      {"a tenth of a millisecond ahead", 0, kMs / 10},
      {"1 ms ahead", 0, kMs},
      {"2 ms ahead", 0, 2 * kMs},
      {"20 ms ahead", 0, 20 * kMs},
      {"base and stream time add up", 10 * kMs, 5 * kMs},
      {"a negative stream time counts back from the base", 30 * kMs, -20 * kMs},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    Handle event = NewEvent();
    const REFERENCE_TIME base = Now() + c.baseFromNow;
    DWORD_PTR cookie = 0;
    ASSERT_EQ(clock->AdviseTime(base, c.stream, event.Value(), &cookie), S_OK);
    EXPECT_NE(cookie, 0u);
    ASSERT_EQ(WaitForSingleObject(event.Get(), kMustHappenMs), WAIT_OBJECT_0);
    EXPECT_GE(Now(), base + c.stream) << "signalled early";
    EXPECT_EQ(clock->Unadvise(cookie), S_FALSE) << "a one-shot advise is over once signalled";
    EXPECT_EQ(WaitForSingleObject(event.Get(), 0), WAIT_TIMEOUT) << "signalled once only";
  }
}

TEST_F(SystemClockTest, AdvisePeriodicReleasesOncePerPeriodFromItsStartUntilUnadvised) {
  Handle semaphore = NewSemaphore();
  constexpr REFERENCE_TIME kPeriod = 5 * kMs;
  const REFERENCE_TIME start = Now() + kPeriod;
  DWORD_PTR cookie = 0;
  ASSERT_EQ(clock->AdvisePeriodic(start, kPeriod, semaphore.Value(), &cookie), S_OK);
  for (int k = 0; k < 6; ++k) {
    ASSERT_EQ(WaitForSingleObject(semaphore.Get(), kMustHappenMs), WAIT_OBJECT_0) << "release " << k;
    // The k-th release comes at start + k periods at the earliest.
    EXPECT_GE(Now(), start + k * kPeriod) << "release " << k << " early";
  }
  const REFERENCE_TIME cancelledAt = Now();
  ASSERT_EQ(clock->Unadvise(cookie), S_OK);
  EXPECT_EQ(clock->Unadvise(cookie), S_FALSE);
  // What was released before the cancellation is no more than the periods
  // that had begun; nothing comes after it.
  LONG pending = 0;
  while (WaitForSingleObject(semaphore.Get(), 0) == WAIT_OBJECT_0) ++pending;
  EXPECT_LE(6 + pending, (cancelledAt - start) / kPeriod + 1);
  EXPECT_EQ(WaitForSingleObject(semaphore.Get(), 40), WAIT_TIMEOUT) << "released after Unadvise";
}

TEST_F(SystemClockTest, UnadviseCancelsPendingAdvisesOfItsOwnClockOnly) {
  Handle event = NewEvent(), semaphore = NewSemaphore(), other = NewEvent();
  // Far enough ahead that a busy machine still cancels before it is due.
  const REFERENCE_TIME soon = Now() + 100 * kMs;
  DWORD_PTR oneShot = 0, periodic = 0, kept = 0;
  ASSERT_EQ(clock->AdviseTime(soon, 0, event.Value(), &oneShot), S_OK);
  ASSERT_EQ(clock->AdvisePeriodic(soon, kMs, semaphore.Value(), &periodic), S_OK);
  ASSERT_EQ(clock->AdviseTime(soon, 0, other.Value(), &kept), S_OK);
  EXPECT_NE(oneShot, periodic);
  EXPECT_NE(oneShot, kept);

  ComPtr<IReferenceClock> second;
  ASSERT_EQ(NewClock(&second), S_OK);
  EXPECT_EQ(second->Unadvise(kept), S_FALSE) << "another clock's cookie";

  EXPECT_EQ(clock->Unadvise(oneShot), S_OK);
  EXPECT_EQ(clock->Unadvise(periodic), S_OK);
  EXPECT_EQ(clock->Unadvise(oneShot), S_FALSE);
  // The advise left in place fires; the cancelled ones never do.
  ASSERT_EQ(WaitForSingleObject(other.Get(), kMustHappenMs), WAIT_OBJECT_0);
  HANDLE cancelled[] = {event.Get(), semaphore.Get()};
  EXPECT_EQ(WaitForMultipleObjects(2, cancelled, FALSE, 40), WAIT_TIMEOUT);
}

TEST_F(SystemClockTest, ManyAdvisesFromSeveralThreadsEachFireOnTimeOrStayCancelled) {
  constexpr int kThreads = 4, kAdvises = 30;
  struct {
    PlainLock cookiesLock;
    std::set<DWORD_PTR> cookies GUARDED_BY(cookiesLock);
  } handedOut;
  std::atomic<int> fired{0}, early{0}, failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::vector<Handle> events, cancelled;
      std::vector<REFERENCE_TIME> due;
      for (int i = 0; i < kAdvises; ++i) {
        Handle event = NewEvent();
        const REFERENCE_TIME at = TimeOf(clock.Get()) + ((i * 7 + t) % 10) * kMs;
        DWORD_PTR cookie = 0;
        if (clock->AdviseTime(at, 0, event.Value(), &cookie) != S_OK) {
          ++failures;
          continue;
        }
        {
          ScopedPlainLock hold(handedOut.cookiesLock);
          if (!handedOut.cookies.insert(cookie).second) ++failures;  // a cookie handed out twice
        }
        if (i % 3 == 0) {
          // S_OK: cancelled in time, so it must never fire. S_FALSE: it
          // fired already (an advise due now), so its event is signalled.
          const HRESULT unadvised = clock->Unadvise(cookie);
          if (unadvised == S_OK) {
            cancelled.push_back(std::move(event));
          } else if (unadvised != S_FALSE || WaitForSingleObject(event.Get(), 0) != WAIT_OBJECT_0) {
            ++failures;
          }
        } else {
          events.push_back(std::move(event));
          due.push_back(at);
        }
      }
      for (size_t i = 0; i < events.size(); ++i) {
        if (WaitForSingleObject(events[i].Get(), kMustHappenMs) != WAIT_OBJECT_0) {
          ++failures;
          continue;
        }
        ++fired;
        if (TimeOf(clock.Get()) < due[i]) ++early;
      }
      // Every cancelled advise was due within 10 ms of being made.
      std::vector<HANDLE> handles;
      for (const Handle& event : cancelled) handles.push_back(event.Get());
      if (!handles.empty() &&
          WaitForMultipleObjects(static_cast<DWORD>(handles.size()), handles.data(), FALSE, 30) != WAIT_TIMEOUT) {
        ++failures;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(early.load(), 0);
  EXPECT_EQ(fired.load(), kThreads * (kAdvises - (kAdvises + 2) / 3));
  ScopedPlainLock hold(handedOut.cookiesLock);
  EXPECT_EQ(handedOut.cookies.size(), size_t{kThreads * kAdvises});
}

TEST_F(SystemClockTest, GetTimeNeverGoesBackwardsAcrossThreadsAndClocks) {
  ComPtr<IReferenceClock> second;
  ASSERT_EQ(NewClock(&second), S_OK);
  constexpr int kThreads = 4, kReads = 20'000;
  // The latest time any thread has read; a read that starts after it was
  // published must not be earlier.
  std::atomic<REFERENCE_TIME> published{0};
  std::atomic<int> backwards{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Even threads read the fixture's clock and odd ones the second, so the comparison with
      // `published` also holds the two clocks to one common time.
      IReferenceClock* mine = t % 2 == 0 ? clock.Get() : second.Get();
      for (int i = 0; i < kReads; ++i) {
        const REFERENCE_TIME before = published.load();
        REFERENCE_TIME now = 0;
        if (mine->GetTime(&now) != S_OK || now < before) ++backwards;
        REFERENCE_TIME seen = before;
        // Raises `published` to `now` unless another thread is already further on. A failed
        // exchange reloads `seen`: with 100 published and 105 read, a rival's 107 ends the loop
        // and 107 stays, so the value never falls.
        while (now > seen && !published.compare_exchange_weak(seen, now)) {
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(backwards.load(), 0);
  EXPECT_GT(Now(), 0);
}

TEST_F(SystemClockTest, TimerThreadRunsWhileClocksHaveAdvisedAndStopsWithTheLastClock) {
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    if (!clock) {
      ASSERT_EQ(NewClock(&clock), S_OK);
    }
    ComPtr<IReferenceClock> second;
    ASSERT_EQ(NewClock(&second), S_OK);
    Handle event = NewEvent(), late = NewEvent();
    DWORD_PTR cookie = 0;
    ASSERT_EQ(clock->AdviseTime(Now(), kMs, event.Value(), &cookie), S_OK);
    EXPECT_EQ(EmbeddedClockThreadRunning(), TRUE);
    ASSERT_EQ(WaitForSingleObject(event.Get(), kMustHappenMs), WAIT_OBJECT_0) << "served after a restart too";
    // Pending on the clock released first: it is cancelled with its clock.
    // Far enough ahead that even a loaded machine releases the clock first.
    const REFERENCE_TIME lateAt = Now() + 500 * kMs;
    ASSERT_EQ(clock->AdviseTime(lateAt, 0, late.Value(), &cookie), S_OK);
    clock.Reset();
    ASSERT_LT(TimeOf(second.Get()), lateAt) << "the machine was too slow to cancel in time";
    EXPECT_EQ(EmbeddedClockThreadRunning(), TRUE) << "the second clock is still there";
    const REFERENCE_TIME left = lateAt - TimeOf(second.Get());
    second.Reset();
    EXPECT_EQ(EmbeddedClockThreadRunning(), FALSE) << "joined when the last clock went";
    // Waits until the advise would have been due, and a little past it.
    const DWORD waitMs = static_cast<DWORD>((left > 0 ? left / kMs : 0) + 50);
    EXPECT_EQ(WaitForSingleObject(late.Get(), waitMs), WAIT_TIMEOUT) << "signalled for a clock that is gone";
  }
}

TEST_F(SystemClockTest, TheTimerThreadIsWokenOnlyByAnAdviseDueSoonerThanItsNext) {
  const int64_t idleBefore = EmbeddedClockThreadIdleWakeUps();
  Handle never = NewEvent(), soon = NewEvent();
  DWORD_PTR cookie = 0;
  const REFERENCE_TIME far = Now() + 3600 * 1000 * kMs;
  // The first starts the thread; the later ones wait behind it.
  for (int i = 0; i < 20; ++i) {
    ASSERT_EQ(clock->AdviseTime(far, i * kMs, never.Value(), &cookie), S_OK);
  }
  // Sooner ones wake it, each in time.
  ASSERT_EQ(clock->AdviseTime(Now(), 2 * kMs, soon.Value(), &cookie), S_OK);
  ASSERT_EQ(WaitForSingleObject(soon.Get(), kMustHappenMs), WAIT_OBJECT_0);
  ASSERT_EQ(clock->AdviseTime(Now(), 0, soon.Value(), &cookie), S_OK);
  ASSERT_EQ(WaitForSingleObject(soon.Get(), kMustHappenMs), WAIT_OBJECT_0);
  // Releasing the last clock joins the thread: it wakes no more after this.
  clock.Reset();
  ASSERT_EQ(EmbeddedClockThreadRunning(), FALSE);
  EXPECT_EQ(EmbeddedClockThreadIdleWakeUps() - idleBefore, 0) << "woken with nothing to do";
  EXPECT_EQ(WaitForSingleObject(never.Get(), 0), WAIT_TIMEOUT);
}

TEST_F(SystemClockTest, AggregatedClockCountsOnItsOwnerAndKeepsItsIdentity) {
  CountedUnknown outer;
  ComPtr<IUnknown> inner;
  ComPtr<IReferenceClock> refused;
  EXPECT_EQ(
      CoCreateInstance(CLSID_SystemClock, &outer, CLSCTX_INPROC_SERVER, IID_IReferenceClock, refused.ReceiveVoid()),
      E_NOINTERFACE)
      << "an owner keeps the inner unknown";
  // This is the clock's own unknown, which does not pass its calls on to the owner. Holding it
  // adds no reference to the owner, hence the 0 below.
  ASSERT_EQ(CoCreateInstance(CLSID_SystemClock, &outer, CLSCTX_INPROC_SERVER, IID_IUnknown, inner.ReceiveVoid()), S_OK);
  EXPECT_EQ(outer.Outstanding(), 0);
  ComPtr<IReferenceClock> aggregated;
  ASSERT_EQ(inner->QueryInterface(IID_IReferenceClock, aggregated.ReceiveVoid()), S_OK);
  EXPECT_EQ(outer.Outstanding(), 1) << "the interface's reference lands on the owner";
  ComPtr<IUnknown> identity;
  ASSERT_EQ(aggregated->QueryInterface(IID_IUnknown, identity.ReceiveVoid()), S_OK);
  // COM identity: asking any interface of the aggregate for IUnknown must give the owner's
  // pointer, not the inner one.
  EXPECT_EQ(identity.Get(), static_cast<IUnknown*>(&outer));
  EXPECT_GT(TimeOf(aggregated.Get()), 0);
  identity.Reset();
  aggregated.Reset();
  EXPECT_EQ(outer.Outstanding(), 0);
  // Released after the interfaces obtained through it: this reference keeps the clock itself
  // alive, while theirs were counted on the owner.
  inner.Reset();
  ComPtr<IUnknown> wrongId;
  EXPECT_EQ(clock->QueryInterface(IID_IMediaFilter, wrongId.ReceiveVoid()), E_NOINTERFACE);
}

TEST_F(SystemClockTest, OutOfMemoryFailsCleanly) {
  PE_SKIP_UNLESS_HEAP_FAILURES_INJECTABLE();
  ComPtr<IReferenceClock> none;
  PlatformFailAllocations(0, 0x7FFFFFFF);
  const HRESULT created = NewClock(&none);
  PlatformFailAllocations(0, 0);
  EXPECT_EQ(created, E_OUTOFMEMORY);
  EXPECT_EQ(none.Get(), nullptr);

  // An advise that cannot be stored is refused and never fires; the ones
  // before and after it work.
  Handle event = NewEvent();
  for (LONG skip = 0; skip < 8; ++skip) {
    DWORD_PTR cookie = 0;
    PlatformFailAllocations(skip, 1);
    const HRESULT advised = clock->AdviseTime(Now(), 0, event.Value(), &cookie);
    PlatformFailAllocations(0, 0);
    if (advised == S_OK) {
      EXPECT_EQ(WaitForSingleObject(event.Get(), kMustHappenMs), WAIT_OBJECT_0) << skip;
    } else {
      EXPECT_EQ(advised, E_OUTOFMEMORY) << skip;
      EXPECT_EQ(cookie, 0u) << skip;
      EXPECT_EQ(WaitForSingleObject(event.Get(), 20), WAIT_TIMEOUT) << skip;
    }
  }
}

// An application's singleton that outlives the runtime's statics uses its
// clock from its destructor, during exit: the advises fail cleanly, nothing
// freed is touched (the sanitizer builds would stop the helper) and no timer
// thread starts again.
TEST(SystemClockTeardownTest, AClockUsedAfterTheRuntimesTeardownFailsCleanly) {
  FILE* pipe = popen("'" PE_CLOCK_TEARDOWN_HELPER_PATH "' 2>&1", "r");
  ASSERT_NE(pipe, nullptr);
  std::string output;
  char buffer[256];
  while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) output += buffer;
  const int status = pclose(pipe);
  ASSERT_TRUE(WIFEXITED(status)) << output;
  EXPECT_EQ(WEXITSTATUS(status), 0) << output;
  EXPECT_EQ(output,
            "main 00000000\n"         // the timer thread ran while the process did
            "advise-time 8000FFFF\n"  // E_UNEXPECTED
            "advise-periodic 8000FFFF\n"
            "unadvise 00000001\n"  // S_FALSE: the pending advise went with the teardown
            "thread 0\n");
}

}  // namespace
