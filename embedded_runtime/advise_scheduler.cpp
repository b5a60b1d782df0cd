#include "advise_scheduler.h"

#include <chrono>
#include <limits>
#include <system_error>

#include "com/interface_guard.h"

REFERENCE_TIME MonotonicReferenceTime() {
  using Units = std::chrono::duration<int64_t, std::ratio<1, 10'000'000>>;
  return std::chrono::duration_cast<Units>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

namespace {

// The longest single wait of the thread; a due time further away is reached
// in steps, so no time-out overflows a DWORD.
constexpr REFERENCE_TIME kLongestWait = 3600LL * 10'000'000;  // an hour

// Milliseconds to wait until `due`, rounded up so the thread never wakes
// before it; INFINITE when nothing is pending.
DWORD WaitMilliseconds(REFERENCE_TIME now, REFERENCE_TIME due) {
  if (due == MAX_REFERENCE_TIME) return INFINITE;
  if (due <= now) return 0;
  const REFERENCE_TIME wait = due - now < kLongestWait ? due - now : kLongestWait;
  return static_cast<DWORD>((wait + 9'999) / 10'000);
}

}  // namespace

namespace {

// Shuts the scheduler down when the runtime's statics are destroyed. Made
// right after the scheduler, so it goes exactly when a static scheduler
// would have gone; the scheduler itself stays, shut.
struct SchedulerTeardown {
  ~SchedulerTeardown() { AdviseScheduler::Instance().Shutdown(); }
};

}  // namespace

AdviseScheduler& AdviseScheduler::Instance() {
  // Never deleted: reachable from here for the whole life of the process.
  static AdviseScheduler* const kScheduler = new AdviseScheduler();
  static SchedulerTeardown teardown;
  return *kScheduler;
}

AdviseScheduler::~AdviseScheduler() {
  Shutdown();
}

void AdviseScheduler::Shutdown() {
  std::thread running;
  {
    ScopedLock hold(&schedulerLock);
    shutDown = true;
    byDue.clear();
    advises.clear();
    running = StopLocked();
  }
  if (running.joinable()) running.join();
}

void AdviseScheduler::Join() {
  ScopedLock hold(&schedulerLock);
  ++clocks;
}

void AdviseScheduler::Leave(const void* owner) {
  std::thread running;
  {
    ScopedLock hold(&schedulerLock);
    for (auto it = advises.begin(); it != advises.end();) {
      auto next = std::next(it);
      if (it->second.owner == owner) EraseLocked(it);
      it = next;
    }
    if (--clocks == 0) running = StopLocked();
  }
  if (running.joinable()) running.join();
}

HRESULT AdviseScheduler::Schedule(const void* owner, REFERENCE_TIME due, REFERENCE_TIME period, HANDLE handle,
                                  DWORD_PTR* cookie) {
  ScopedLock hold(&schedulerLock);
  if (shutDown) return E_UNEXPECTED;
  const DWORD_PTR id = nextCookie;
  const HRESULT placed = GuardInterfaceCall([&]() -> HRESULT {
    schedulerLock.AssertHeld();  // held above; the analysis does not see it in here
    auto advise = advises.emplace(id, Advise{owner, due, period, handle}).first;
    try {
      byDue.emplace(DueKey{due, id}, id);
    } catch (...) {
      advises.erase(advise);  // both indexes or neither
      throw;
    }
    return S_OK;
  });
  if (FAILED(placed)) return placed;
  if (!StartLocked()) {
    EraseLocked(advises.find(id));
    return E_OUTOFMEMORY;
  }
  ++nextCookie;
  if (nextCookie == 0) nextCookie = 1;
  // The thread is woken only when it waits for a later time than this one:
  // otherwise it comes to this advise on its own.
  if (due < workerWaitsFor) SetEvent(wakeWorker);
  *cookie = id;
  return S_OK;
}

HRESULT AdviseScheduler::Cancel(const void* owner, DWORD_PTR cookie) {
  ScopedLock hold(&schedulerLock);
  auto it = advises.find(cookie);
  if (it == advises.end() || it->second.owner != owner) return S_FALSE;
  EraseLocked(it);
  return S_OK;
}

bool AdviseScheduler::Running() {
  ScopedLock hold(&schedulerLock);
  return worker.joinable();
}

int64_t AdviseScheduler::IdleWakeUps() {
  ScopedLock hold(&schedulerLock);
  return idleWakeUps;
}

void AdviseScheduler::EraseLocked(std::unordered_map<DWORD_PTR, Advise>::iterator advise) {
  byDue.erase(DueKey{advise->second.due, advise->first});
  advises.erase(advise);
}

bool AdviseScheduler::StartLocked() {
  if (worker.joinable()) return true;
  if (shutDown) return false;
  HANDLE wake = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  if (wake == nullptr) return false;
  try {
    worker = std::thread(&AdviseScheduler::Serve, this, generation, wake);
  } catch (const std::system_error&) {
    CloseHandle(wake);
    return false;
  } catch (const std::bad_alloc&) {
    CloseHandle(wake);
    return false;
  }
  wakeWorker = wake;
  // Its first look sees every advise placed until then.
  workerWaitsFor = std::numeric_limits<REFERENCE_TIME>::min();
  return true;
}

std::thread AdviseScheduler::StopLocked() {
  if (!worker.joinable()) return {};
  ++generation;
  SetEvent(wakeWorker);  // the thread closes its event when it ends
  wakeWorker = nullptr;
  return std::move(worker);
}

REFERENCE_TIME AdviseScheduler::FireDueLocked(REFERENCE_TIME now) {
  while (!byDue.empty() && byDue.begin()->first.first <= now) {
    auto it = advises.find(byDue.begin()->second);
    Advise& advise = it->second;
    if (advise.period == 0) {
      SetEvent(advise.handle);
      EraseLocked(it);
      continue;
    }
    // One release for each period boundary passed, all at once, so a
    // thread that was held up catches up without a loop per period.
    const REFERENCE_TIME passed = (now - advise.due) / advise.period + 1;
    const LONG releases =
        passed < std::numeric_limits<LONG>::max() ? static_cast<LONG>(passed) : std::numeric_limits<LONG>::max();
    // A semaphore without room for all of them gets what it can hold: one
    // more, if any (a full semaphore refuses it and stays full).
    if (!ReleaseSemaphore(advise.handle, releases, nullptr) && releases > 1) {
      ReleaseSemaphore(advise.handle, 1, nullptr);
    }
    if (passed > (MAX_REFERENCE_TIME - advise.due) / advise.period) {
      EraseLocked(it);  // its next time is beyond any time the clock reaches
      continue;
    }
    // The same node moves to its next time: nothing is allocated here, so
    // serving a periodic advise cannot fail.
    advise.due += passed * advise.period;
    auto node = byDue.extract(byDue.begin());
    node.key() = DueKey{advise.due, it->first};
    byDue.insert(std::move(node));
  }
  return byDue.empty() ? MAX_REFERENCE_TIME : byDue.begin()->first.first;
}

void AdviseScheduler::Serve(uint64_t myGeneration, HANDLE wake) {
  bool woken = false;
  for (;;) {
    DWORD wait = INFINITE;
    {
      ScopedLock hold(&schedulerLock);
      if (generation != myGeneration) break;
      const REFERENCE_TIME now = MonotonicReferenceTime();
      const REFERENCE_TIME waitedFor = workerWaitsFor;
      const bool nothingDue = byDue.empty() || byDue.begin()->first.first > now;
      const REFERENCE_TIME next = FireDueLocked(now);
      if (woken && nothingDue && next >= waitedFor) ++idleWakeUps;
      workerWaitsFor = next;
      wait = WaitMilliseconds(now, next);
    }
    woken = wait != 0 && WaitForSingleObject(wake, wait) == WAIT_OBJECT_0;
  }
  CloseHandle(wake);
}
