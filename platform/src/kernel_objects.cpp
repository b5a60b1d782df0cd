// Kernel events and semaphores, and the waits on them.
//
// Every object's state lives under one process-wide lock. That makes a
// wait-for-all check and take every object at one moment without a lock
// order to get wrong, and the state changes it guards are a few instructions
// each. A waiting thread links one node per object it waits on (nodes on its
// own stack, so a wait allocates nothing), in the order the waits began, and
// sleeps on its own condition variable.
//
// A signal is handed over when it is given: SetEvent and ReleaseSemaphore
// go through the object's waiters, in order, and every wait the signal
// satisfies then takes it at once (its result written, its nodes unlinked)
// before the call returns; the woken thread only reads its result. So a
// ResetEvent right after SetEvent cannot take back what the waiters got, a
// second SetEvent finds the event reset by the waiter it released and stays
// signalled for the next, and a thread that arrives meanwhile cannot steal
// a signal that was already given.
//
// Before it sleeps, a wait may spin for a short while outside the lock,
// watching its own result: a thread that waits for work handed over at a
// high rate (an application draining a graph's events while a stream runs)
// then takes each signal without a sleep and a wake-up, and the signalling
// thread, finding no sleeper, makes no system call. A spin is only worth its
// CPU while signals come sooner than a sleep and a wake-up would cost, so
// each object keeps how long a wait on it should spin: the longest spin
// after a signal came that soon (whether the wait spun or slept), half as
// long after each wait that waited longer or timed out. A waiter on an
// object that is signalled every few tens of microseconds or less often
// soon spins not at all.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <new>
#include <thread>
#include <unordered_set>

#include "platform/kernel_api.h"
#include "platform/plain_lock.h"
#include "platform/test_hooks.h"

namespace {

using Clock = std::chrono::steady_clock;

// Constant-initialised, so the lock is usable by any static constructor of a
// library loaded after this one.
PlainLock kernelLock;

struct KernelObject;

// A result no wait returns: the wait has not been satisfied yet.
constexpr DWORD kPending = 0xFFFFFFFEu;

struct WaitLink;

struct Waiter {
  // Written once, under the lock (and under `sleepLock` once the waiter
  // sleeps), by the call that satisfies the wait; read without the lock by
  // the waiter.
  std::atomic<DWORD> result{kPending};
  // The waiter's own arrays (on its stack), set before it links.
  bool waitAll GUARDED_BY(kernelLock) = false;
  DWORD count GUARDED_BY(kernelLock) = 0;
  KernelObject* const* objects GUARDED_BY(kernelLock) = nullptr;
  WaitLink* links GUARDED_BY(kernelLock) = nullptr;
  // The wait has stopped spinning and sleeps on `wake`, under `sleepLock`.
  bool asleep GUARDED_BY(kernelLock) = false;
  // When the wait began to wait (its nodes linked).
  Clock::time_point linked GUARDED_BY(kernelLock);
  // The waiter's own lock for its sleep, so that a wake-up does not contend
  // for the process-wide lock with the thread that gave the signal, and a
  // satisfied wait returns without taking that lock again. Order: kernelLock
  // before sleepLock. It guards no field (`result` is atomic): it orders a
  // satisfying call's store and notify against the sleeper's check and wait.
  PlainLock sleepLock;
  std::condition_variable wake;
};

// One waiter's link into one object's list of waiters.
struct WaitLink {
  Waiter* waiter = nullptr;
  WaitLink* previous = nullptr;
  WaitLink* next = nullptr;
  // The object's position in the wait's handles (the lowest, for a handle
  // given more than once to a wait for any), and whether it is linked: a
  // handle given twice is linked once.
  DWORD index = 0;
  bool linked = false;
};

enum class Kind { kEvent, kSemaphore };

struct KernelObject {
  Kind kind GUARDED_BY(kernelLock) = Kind::kEvent;
  bool manualReset GUARDED_BY(kernelLock) = false;  // events
  bool signalled GUARDED_BY(kernelLock) = false;    // events
  LONG count GUARDED_BY(kernelLock) = 0;            // semaphores
  LONG maximum GUARDED_BY(kernelLock) = 0;          // semaphores
  // False once the handle is closed; the object then lives on only until
  // its last waiter leaves.
  bool open GUARDED_BY(kernelLock) = true;
  // The waits pending on the object, oldest first.
  WaitLink* waiters GUARDED_BY(kernelLock) = nullptr;
  WaitLink* lastWaiter GUARDED_BY(kernelLock) = nullptr;
  // How long the next wait on it spins before it sleeps.
  Clock::duration spin GUARDED_BY(kernelLock) = Clock::duration::zero();
};

// The longest spin: short against any time-out an application would choose,
// long against the gap between the events of a running stream. While it
// spins a wait looks at its result between pauses and gives up its core now
// and then, since the thread that signals may need it.
constexpr auto kLongestSpin = std::chrono::microseconds(50);
// A spin shorter than this is not worth its start: the next wait sleeps.
constexpr auto kShortestSpin = std::chrono::microseconds(2);
// A signal that comes sooner than this after a wait began pays for a spin:
// spinning that long costs less CPU than a sleep and a wake-up (two system
// calls, two context switches, more under a hypervisor), and the waiter sees
// the signal without a wake-up's delay. One that comes later is cheaper
// slept for.
constexpr auto kWorthSpinning = std::chrono::microseconds(8);
// A signal that comes this soon after a wait began says the signals come back
// to back; the wait then goes on only kGather after it began (see Spin).
constexpr auto kBurst = std::chrono::microseconds(2);
constexpr auto kGather = std::chrono::microseconds(8);

// How waits spin: adaptive unless PICTURE_EVENTS_WAIT_SPIN says "off" (never
// spin) or "always" (the longest spin before every sleep), so that a
// benchmark can set the figures of each side by side. Only the CPU a wait
// costs and how soon it sees a signal depend on it, never what it returns.
enum class SpinPolicy { kAdaptive, kOff, kAlways };

SpinPolicy ReadSpinPolicy() {
  const char* text = std::getenv("PICTURE_EVENTS_WAIT_SPIN");
  if (text == nullptr) return SpinPolicy::kAdaptive;
  if (std::strcmp(text, "off") == 0) return SpinPolicy::kOff;
  if (std::strcmp(text, "always") == 0) return SpinPolicy::kAlways;
  return SpinPolicy::kAdaptive;
}

SpinPolicy Policy() {
  static const SpinPolicy kPolicy = ReadSpinPolicy();
  return kPolicy;
}

// The handles that are open now: a handle is checked against it before it is
// used, so a stale or made-up handle is an error, not a wild pointer. Made at
// first use and never destroyed, so a thread that closes a handle while the
// process exits finds it still there.
std::unordered_set<KernelObject*>* liveObjects GUARDED_BY(kernelLock) PT_GUARDED_BY(kernelLock) = nullptr;

KernelObject* Find(HANDLE handle) REQUIRES(kernelLock) {
  if (handle == nullptr || liveObjects == nullptr) return nullptr;
  auto* object = static_cast<KernelObject*>(handle);
  return liveObjects->count(object) != 0 ? object : nullptr;
}

// The live object of `kind` behind `handle`; null, with the last error
// set, for any other handle.
KernelObject* FindOfKind(HANDLE handle, Kind kind) REQUIRES(kernelLock) {
  KernelObject* const object = Find(handle);
  if (object != nullptr && object->kind == kind) return object;
  SetLastError(ERROR_INVALID_HANDLE);
  return nullptr;
}

// Registers a new object; null (and the last error set) when memory runs out.
HANDLE Publish(KernelObject* object) REQUIRES(kernelLock) {
  try {
    if (liveObjects == nullptr) liveObjects = new std::unordered_set<KernelObject*>();
    liveObjects->insert(object);
  } catch (const std::bad_alloc&) {
    delete object;
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  return object;
}

bool IsSignalled(const KernelObject* object) REQUIRES(kernelLock) {
  return object->kind == Kind::kEvent ? object->signalled : object->count > 0;
}

// A satisfied wait takes the signal: an auto-reset event resets, a semaphore
// counts down. A manual-reset event stays signalled.
void TakeSignal(KernelObject* object) REQUIRES(kernelLock) {
  if (object->kind == Kind::kSemaphore) {
    --object->count;
  } else if (!object->manualReset) {
    object->signalled = false;
  }
}

// WAIT_OBJECT_0 + index when the wait is satisfied now (its signals taken),
// WAIT_TIMEOUT when it is not.
DWORD TryTake(KernelObject* const* objects, DWORD count, bool waitAll) REQUIRES(kernelLock) {
  if (waitAll) {
    for (DWORD i = 0; i < count; ++i) {
      if (!IsSignalled(objects[i])) return WAIT_TIMEOUT;
    }
    for (DWORD i = 0; i < count; ++i) TakeSignal(objects[i]);
    return WAIT_OBJECT_0;
  }
  for (DWORD i = 0; i < count; ++i) {
    if (IsSignalled(objects[i])) {
      TakeSignal(objects[i]);
      return WAIT_OBJECT_0 + i;
    }
  }
  return WAIT_TIMEOUT;
}

// Appends: the waits on an object are served in the order they began.
void Link(KernelObject* object, WaitLink* link) REQUIRES(kernelLock) {
  link->next = nullptr;
  link->previous = object->lastWaiter;
  if (object->lastWaiter != nullptr) {
    object->lastWaiter->next = link;
  } else {
    object->waiters = link;
  }
  object->lastWaiter = link;
  link->linked = true;
}

// Unlinks a waiter and frees an object whose handle was closed meanwhile
// once nobody waits on it any more.
void Unlink(KernelObject* object, WaitLink* link) REQUIRES(kernelLock) {
  if (!link->linked) return;
  link->linked = false;
  if (link->previous != nullptr) {
    link->previous->next = link->next;
  } else {
    object->waiters = link->next;
  }
  if (link->next != nullptr) {
    link->next->previous = link->previous;
  } else {
    object->lastWaiter = link->previous;
  }
  if (!object->open && object->waiters == nullptr) delete object;
}

// What a finished wait teaches its objects about spinning: a signal that
// came soon enough to pay for a spin says spin the longest next time (a
// stream's gaps vary); a later one, or none, halves the spin.
void LearnSpin(const Waiter& waiter, bool signalCameSoon) REQUIRES(kernelLock) {
  for (DWORD i = 0; i < waiter.count; ++i) {
    if (!waiter.links[i].linked) continue;
    KernelObject* object = waiter.objects[i];
    if (signalCameSoon) {
      object->spin = kLongestSpin;
    } else {
      object->spin /= 2;
      if (object->spin < kShortestSpin) object->spin = Clock::duration::zero();
    }
  }
}

// Ends a wait with `result`: teaches the objects, unlinks every node and
// wakes the thread if it sleeps. The store of the result is the last touch
// of a waiter that does not sleep (it may leave as soon as it sees it); a
// sleeping one is woken under its own lock, which it must take before it
// leaves.
void Complete(Waiter* waiter, DWORD result) REQUIRES(kernelLock) {
  LearnSpin(*waiter, Clock::now() - waiter->linked <= kWorthSpinning);
  for (DWORD i = 0; i < waiter->count; ++i) Unlink(waiter->objects[i], &waiter->links[i]);
  if (!waiter->asleep) {
    waiter->result.store(result, std::memory_order_release);
    return;
  }
  ScopedPlainLock hold(waiter->sleepLock);
  waiter->result.store(result, std::memory_order_release);
  waiter->wake.notify_one();
}

// Hands the object's signal to the waits it satisfies now, oldest first,
// for as long as it lasts: every wait for one of its objects, and every wait
// for all whose other objects are signalled too.
void HandOver(KernelObject* object) REQUIRES(kernelLock) {
  for (WaitLink* link = object->waiters; link != nullptr && IsSignalled(object);) {
    // Completing a wait unlinks only its own nodes, one per object.
    WaitLink* const next = link->next;
    Waiter* const waiter = link->waiter;
    if (!waiter->waitAll) {
      TakeSignal(object);
      Complete(waiter, WAIT_OBJECT_0 + link->index);
    } else if (TryTake(waiter->objects, waiter->count, true) == WAIT_OBJECT_0) {
      Complete(waiter, WAIT_OBJECT_0);
    }
    link = next;
  }
}

// Pauses, a few at a time, until `until`.
void PauseUntil(Clock::time_point until) {
  do {
    for (int i = 0; i < 16; ++i) {
#if defined(__x86_64__) || defined(__i386__)
      __builtin_ia32_pause();
#endif
    }
  } while (Clock::now() < until);
}

// Spins, without the lock, until the wait is satisfied or `until`: pauses
// between looks at the result, and a yield now and then.
//
// A signal that came within kBurst of the wait's start says the signals
// come back to back (an application draining a stream's events, which the
// queue signals only when it finds itself empty): returning at once would
// send the thread back to its wait after every single event, so that every
// event found the queue empty and cost both threads a hand-over through the
// process-wide lock. The wait then keeps its result and pauses until
// `gatherUntil`, so the events of those microseconds gather and are taken
// with one hand-over. What the wait takes was decided when the signal was
// given; only when its thread goes on depends on this.
void Spin(const Waiter& waiter, Clock::time_point linked, Clock::time_point until, Clock::time_point gatherUntil) {
  for (unsigned round = 1;; ++round) {
    if (waiter.result.load(std::memory_order_acquire) != kPending) {
      const auto now = Clock::now();
      if (now - linked < kBurst && now < gatherUntil) PauseUntil(gatherUntil);
      return;
    }
    if (Clock::now() >= until) return;
    if (round % 8 == 0) {
      std::this_thread::yield();
    } else {
      for (int i = 0; i < 16; ++i) {
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#endif
      }
    }
  }
}

DWORD Wait(DWORD count, const HANDLE* handles, bool waitAll, DWORD milliseconds) {
  if (count == 0 || count > MAXIMUM_WAIT_OBJECTS || handles == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return WAIT_FAILED;
  }
  // Measured before the lock is taken, so time spent waiting for the lock
  // counts against the time-out; on the monotonic clock, which no change of
  // the time of day moves.
  const auto deadline = Clock::now() + std::chrono::milliseconds(milliseconds);

  KernelObject* objects[MAXIMUM_WAIT_OBJECTS];
  Waiter waiter;
  WaitLink links[MAXIMUM_WAIT_OBJECTS];
  Clock::duration spin = Clock::duration::zero();
  Clock::time_point linked;
  Clock::time_point spinEnd;
  {
    ScopedPlainLock guard(kernelLock);
    for (DWORD i = 0; i < count; ++i) {
      objects[i] = Find(handles[i]);
      if (objects[i] == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return WAIT_FAILED;
      }
      if (waitAll) {
        for (DWORD j = 0; j < i; ++j) {
          if (objects[j] == objects[i]) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return WAIT_FAILED;
          }
        }
      }
    }
    const DWORD result = TryTake(objects, count, waitAll);
    if (result != WAIT_TIMEOUT || milliseconds == 0) return result;

    // None of the objects can satisfy the wait now; from here on a signal is
    // handed to it by the call that gives it.
    waiter.waitAll = waitAll;
    waiter.count = count;
    waiter.objects = objects;
    waiter.links = links;
    for (DWORD i = 0; i < count; ++i) {
      links[i].waiter = &waiter;
      links[i].index = i;
      // A handle given twice (to a wait for any) is linked once, at its
      // lowest index.
      const bool repeated = std::find(objects, objects + i, objects[i]) != objects + i;
      if (!repeated) Link(objects[i], &links[i]);
      spin = std::max(spin, objects[i]->spin);
    }
    if (Policy() == SpinPolicy::kOff) spin = Clock::duration::zero();
    if (Policy() == SpinPolicy::kAlways) spin = kLongestSpin;
    linked = Clock::now();
    waiter.linked = linked;
    spinEnd = std::min(deadline, linked + spin);
    if (spin == Clock::duration::zero()) waiter.asleep = true;
  }
  if (spin > Clock::duration::zero()) {
    Spin(waiter, linked, spinEnd, std::min(deadline, linked + kGather));
    DWORD result = waiter.result.load(std::memory_order_acquire);
    if (result != kPending) return result;
    ScopedPlainLock guard(kernelLock);
    result = waiter.result.load(std::memory_order_relaxed);
    if (result != kPending) return result;
    waiter.asleep = true;
  }
  {
    // From here on a signal comes under the sleep lock.
    ScopedPlainLock sleeping(waiter.sleepLock);
    while (waiter.result.load(std::memory_order_relaxed) == kPending) {
      if (milliseconds == INFINITE) {
        sleeping.Wait(waiter.wake);
      } else if (!sleeping.WaitUntil(waiter.wake, deadline)) {
        break;
      }
    }
    const DWORD result = waiter.result.load(std::memory_order_relaxed);
    if (result != kPending) return result;
  }
  // Timed out; a signal may still come before the lock is had.
  ScopedPlainLock guard(kernelLock);
  const DWORD result = waiter.result.load(std::memory_order_relaxed);
  if (result != kPending) return result;
  // Still linked, so its objects are still there to learn from it.
  LearnSpin(waiter, false);
  for (DWORD i = 0; i < count; ++i) Unlink(objects[i], &links[i]);
  return WAIT_TIMEOUT;
}

// Named objects are not supported: false, with the last error set, for a
// name.
bool Unnamed(LPCSTR name) {
  if (name == nullptr) return true;
  SetLastError(ERROR_NOT_SUPPORTED);
  return false;
}

// A new object for a Create*A call, not yet published; null, with the last
// error set, when memory runs out.
KernelObject* NewObject() {
  auto* object = PlatformAllocationShouldFail() ? nullptr : new (std::nothrow) KernelObject();
  if (object == nullptr) SetLastError(ERROR_NOT_ENOUGH_MEMORY);
  return object;
}

}  // namespace

PE_PLATFORM_API HANDLE WINAPI CreateEventA(void* /*attributes*/, BOOL manualReset, BOOL initialState, LPCSTR name) {
  if (!Unnamed(name)) return nullptr;
  KernelObject* const object = NewObject();
  if (object == nullptr) return nullptr;
  ScopedPlainLock guard(kernelLock);
  object->kind = Kind::kEvent;
  object->manualReset = manualReset != FALSE;
  object->signalled = initialState != FALSE;
  return Publish(object);
}

PE_PLATFORM_API HANDLE WINAPI CreateSemaphoreA(void* /*attributes*/, LONG initialCount, LONG maximumCount,
                                               LPCSTR name) {
  if (!Unnamed(name)) return nullptr;
  if (maximumCount <= 0 || initialCount < 0 || initialCount > maximumCount) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  KernelObject* const object = NewObject();
  if (object == nullptr) return nullptr;
  ScopedPlainLock guard(kernelLock);
  object->kind = Kind::kSemaphore;
  object->count = initialCount;
  object->maximum = maximumCount;
  return Publish(object);
}

PE_PLATFORM_API BOOL WINAPI SetEvent(HANDLE event) {
  ScopedPlainLock guard(kernelLock);
  KernelObject* const object = FindOfKind(event, Kind::kEvent);
  if (object == nullptr) return FALSE;
  // An event already signalled has no wait it could satisfy: nothing
  // changes.
  if (object->signalled) return TRUE;
  object->signalled = true;
  HandOver(object);
  return TRUE;
}

PE_PLATFORM_API BOOL WINAPI ResetEvent(HANDLE event) {
  ScopedPlainLock guard(kernelLock);
  KernelObject* const object = FindOfKind(event, Kind::kEvent);
  if (object == nullptr) return FALSE;
  object->signalled = false;
  return TRUE;
}

PE_PLATFORM_API BOOL WINAPI ReleaseSemaphore(HANDLE semaphore, LONG releaseCount, LONG* previousCount) {
  ScopedPlainLock guard(kernelLock);
  KernelObject* const object = FindOfKind(semaphore, Kind::kSemaphore);
  if (object == nullptr) return FALSE;
  if (releaseCount <= 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (releaseCount > object->maximum - object->count) {
    SetLastError(ERROR_TOO_MANY_POSTS);
    return FALSE;
  }
  if (previousCount != nullptr) *previousCount = object->count;
  object->count += releaseCount;
  HandOver(object);
  return TRUE;
}

PE_PLATFORM_API DWORD WINAPI WaitForSingleObject(HANDLE object, DWORD milliseconds) {
  return Wait(1, &object, false, milliseconds);
}

PE_PLATFORM_API DWORD WINAPI WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL waitAll,
                                                    DWORD milliseconds) {
  return Wait(count, handles, waitAll != FALSE, milliseconds);
}

PE_PLATFORM_API BOOL WINAPI CloseHandle(HANDLE handle) {
  ScopedPlainLock guard(kernelLock);
  KernelObject* object = Find(handle);
  if (object == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  liveObjects->erase(object);
  object->open = false;
  if (object->waiters == nullptr) delete object;
  return TRUE;
}

PE_PLATFORM_API void WINAPI Sleep(DWORD milliseconds) {
  if (milliseconds == 0) {
    std::this_thread::yield();
    return;
  }
  if (milliseconds == INFINITE) {
    for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

PE_PLATFORM_API LONG WINAPI PlatformKernelWaiters(HANDLE handle) {
  ScopedPlainLock guard(kernelLock);
  KernelObject* object = Find(handle);
  if (object == nullptr) return -1;
  LONG count = 0;
  for (WaitLink* link = object->waiters; link != nullptr; link = link->next) ++count;
  return count;
}

PE_PLATFORM_API LONG WINAPI PlatformKernelSleepingWaiters(HANDLE handle) {
  ScopedPlainLock guard(kernelLock);
  KernelObject* object = Find(handle);
  if (object == nullptr) return -1;
  LONG count = 0;
  for (WaitLink* link = object->waiters; link != nullptr; link = link->next) {
    if (link->waiter->asleep) ++count;
  }
  return count;
}
