// The one timer thread of the runtime: it serves the advises of every system
// clock in the process, signalling events and releasing semaphores of the
// platform layer when their time comes.
#pragma once

#include <map>
#include <thread>
#include <unordered_map>

#include "com/critical_section_lock.h"
#include "com/thread_annotations.h"
#include "runtime/dshow_types.h"

// Reference time of the system clock: the platform's monotonic clock in
// 100 ns units. Every system clock in the process reads this one time.
REFERENCE_TIME MonotonicReferenceTime();

// Pending advises, ordered by due time, and the thread that fires them. The
// thread starts with the first advise and stops when the last clock leaves,
// so no thread is left running once every clock is gone. Any thread may call
// every method.
class AdviseScheduler {
 public:
  // The process's scheduler. It is never destroyed, so that a clock still
  // used from a static destructor of the application, after the runtime's
  // own statics are gone, finds it whole. The runtime's teardown (when its
  // statics are destroyed, at exit or unload) shuts it down instead.
  static AdviseScheduler& Instance();

  AdviseScheduler() = default;
  ~AdviseScheduler();
  AdviseScheduler(const AdviseScheduler&) = delete;
  AdviseScheduler& operator=(const AdviseScheduler&) = delete;

  // A clock registers at construction and leaves at destruction; `owner`
  // identifies its advises. Leave cancels the clock's advises, and the last
  // clock to leave stops the thread (joined before Leave returns).
  void Join();
  void Leave(const void* owner);

  // Schedules a one-shot advise (`period` 0: SetEvent(handle) at `due`) or a
  // periodic one (ReleaseSemaphore(handle) at `due`, then every `period`).
  // Writes the cookie. E_OUTOFMEMORY (nothing scheduled) when memory or the
  // thread cannot be had; E_UNEXPECTED after Shutdown.
  [[nodiscard]] HRESULT Schedule(const void* owner, REFERENCE_TIME due, REFERENCE_TIME period, HANDLE handle,
                                 DWORD_PTR* cookie);
  // S_OK when the owner's advise was pending and is now cancelled: nothing
  // is signalled for it after Cancel returns. S_FALSE for a cookie that is
  // not a pending advise of this owner.
  HRESULT Cancel(const void* owner, DWORD_PTR cookie);

  // For tests: whether the timer thread is running now.
  bool Running();
  // For tests: how often the thread was woken and found nothing to do (no
  // advise due, none earlier than the one it waited for), since the process
  // started.
  int64_t IdleWakeUps();

  // Cancels every advise, stops the thread and refuses new advises from
  // then on (E_UNEXPECTED; Cancel answers S_FALSE), so that nothing starts a
  // thread while the process exits. Idempotent.
  void Shutdown();

 private:
  struct Advise {
    const void* owner;
    REFERENCE_TIME due;
    REFERENCE_TIME period;  // 0 for a one-shot advise
    HANDLE handle;
  };
  // Keys of the due-time order: the time, then the cookie (unique).
  using DueKey = std::pair<REFERENCE_TIME, DWORD_PTR>;

  // The thread's body; `wake` is its own auto-reset event, which it closes
  // when it ends.
  void Serve(uint64_t generation, HANDLE wake);
  // Fires every advise due at `now`; REQUIRES schedulerLock. Returns the next due
  // time, or MAX_REFERENCE_TIME when nothing is pending.
  REFERENCE_TIME FireDueLocked(REFERENCE_TIME now) REQUIRES(schedulerLock);
  void EraseLocked(std::unordered_map<DWORD_PTR, Advise>::iterator advise) REQUIRES(schedulerLock);
  // Starts the thread when none runs; REQUIRES schedulerLock. False when it cannot.
  bool StartLocked() REQUIRES(schedulerLock);
  // Takes the running thread out to be joined (outside the lock); REQUIRES
  // schedulerLock.
  std::thread StopLocked() REQUIRES(schedulerLock);

  // Guards everything below. A leaf lock: under it only the platform's
  // kernel calls are made (SetEvent, ReleaseSemaphore), which take no lock
  // of ours.
  CriticalSectionLock schedulerLock;
  std::unordered_map<DWORD_PTR, Advise> advises GUARDED_BY(schedulerLock);
  std::map<DueKey, DWORD_PTR> byDue GUARDED_BY(schedulerLock);
  DWORD_PTR nextCookie GUARDED_BY(schedulerLock) = 1;  // 0 is never handed out
  int32_t clocks GUARDED_BY(schedulerLock) = 0;
  bool shutDown GUARDED_BY(schedulerLock) = false;
  std::thread worker GUARDED_BY(schedulerLock);
  // The running thread's generation and wake event: a stopped thread sees
  // the generation move on and ends, even while a new one already runs.
  uint64_t generation GUARDED_BY(schedulerLock) = 0;
  HANDLE wakeWorker GUARDED_BY(schedulerLock) = nullptr;
  // The due time the running thread waits for (MAX_REFERENCE_TIME: none;
  // MIN while it has yet to look): only an advise due sooner needs to wake
  // it.
  REFERENCE_TIME workerWaitsFor GUARDED_BY(schedulerLock) = MAX_REFERENCE_TIME;
  int64_t idleWakeUps GUARDED_BY(schedulerLock) = 0;
};
