// Kernel events and semaphores, and the waits on them.
//
// Every object's state lives under one process-wide lock. That makes a
// wait-for-all check and take every object at one moment without a lock
// order to get wrong, and the state changes it guards are a few instructions
// each. A waiting thread links one node per object it waits on (nodes on its
// own stack, so a wait allocates nothing) and sleeps on its own condition
// variable; a signal wakes only the threads linked to that object.
//
// Before it sleeps, a wait spins for a short while outside the lock, watching
// the objects' signal counts: a thread that waits for work handed over at a
// high rate (an application draining a graph's events while a stream runs)
// then takes each batch without a sleep and a wake-up, and the signalling
// thread, finding no sleeper, makes no system call.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <new>
#include <thread>
#include <unordered_set>

#include "platform/annotated_mutex.h"
#include "platform/kernel_api.h"
#include "platform/test_hooks.h"

namespace {

// Constant-initialised, so the lock is usable by any static constructor of a
// library loaded after this one.
AnnotatedMutex kernelLock;

struct Waiter {
  std::condition_variable wake;
  bool asleep GUARDED_BY(kernelLock) = false;
};

// One waiter's link into one object's list of waiters.
struct WaitLink {
  Waiter* waiter = nullptr;
  WaitLink* previous = nullptr;
  WaitLink* next = nullptr;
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
  WaitLink* waiters GUARDED_BY(kernelLock) = nullptr;
  // Counts the signals given (SetEvent, ReleaseSemaphore), written under the
  // lock; read without it by a spinning waiter, which is linked, so the
  // object outlives the read.
  std::atomic<uint32_t> signals{0};
};

// How long a wait spins before it sleeps: short against any time-out an
// application would choose, long against the gap between the events of a
// running stream. While it spins it looks at the signal counts once per
// kSpinLook, so one wake-up takes what those microseconds brought.
constexpr auto kSpinBeforeSleep = std::chrono::microseconds(50);
constexpr auto kSpinLook = std::chrono::microseconds(16);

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

void WakeWaiters(KernelObject* object) REQUIRES(kernelLock) {
  object->signals.fetch_add(1, std::memory_order_release);
  for (WaitLink* link = object->waiters; link != nullptr; link = link->next) link->waiter->wake.notify_one();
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

void Link(KernelObject* object, WaitLink* link) REQUIRES(kernelLock) {
  link->previous = nullptr;
  link->next = object->waiters;
  if (object->waiters != nullptr) object->waiters->previous = link;
  object->waiters = link;
}

// Unlinks a waiter and frees an object whose handle was closed meanwhile
// once nobody waits on it any more.
void Unlink(KernelObject* object, WaitLink* link) REQUIRES(kernelLock) {
  if (link->previous != nullptr) {
    link->previous->next = link->next;
  } else {
    object->waiters = link->next;
  }
  if (link->next != nullptr) link->next->previous = link->previous;
  if (!object->open && object->waiters == nullptr) delete object;
}

DWORD Wait(DWORD count, const HANDLE* handles, bool waitAll, DWORD milliseconds) {
  if (count == 0 || count > MAXIMUM_WAIT_OBJECTS || handles == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return WAIT_FAILED;
  }
  // Measured before the lock is taken, so time spent waiting for the lock
  // counts against the time-out.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);

  KernelObject* objects[MAXIMUM_WAIT_OBJECTS];
  MutexGuard guard(kernelLock);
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

  DWORD result = TryTake(objects, count, waitAll);
  if (result != WAIT_TIMEOUT || milliseconds == 0) return result;

  Waiter waiter;
  WaitLink links[MAXIMUM_WAIT_OBJECTS];
  uint32_t seen[MAXIMUM_WAIT_OBJECTS];
  for (DWORD i = 0; i < count; ++i) {
    links[i].waiter = &waiter;
    Link(objects[i], &links[i]);
    seen[i] = objects[i]->signals.load(std::memory_order_relaxed);
  }
  const auto spinEnd = std::min(deadline, std::chrono::steady_clock::now() + kSpinBeforeSleep);
  bool signalled = false;
  guard.WhileUnlocked([&] {
    auto now = std::chrono::steady_clock::now();
    while (!signalled && now < spinEnd) {
      // Yields between looks: the thread that signals may need this core.
      const auto look = std::min(spinEnd, now + kSpinLook);
      while ((now = std::chrono::steady_clock::now()) < look) std::this_thread::yield();
      for (DWORD i = 0; i < count && !signalled; ++i) {
        signalled = objects[i]->signals.load(std::memory_order_acquire) != seen[i];
      }
    }
  });
  result = TryTake(objects, count, waitAll);
  while (result == WAIT_TIMEOUT) {
    waiter.asleep = true;
    if (milliseconds == INFINITE) {
      guard.Wait(waiter.wake);
      waiter.asleep = false;
      result = TryTake(objects, count, waitAll);
      if (result != WAIT_TIMEOUT) break;
    } else {
      const bool timedOut = !guard.WaitUntil(waiter.wake, deadline);
      waiter.asleep = false;
      result = TryTake(objects, count, waitAll);
      if (result != WAIT_TIMEOUT || timedOut) break;
    }
  }
  for (DWORD i = 0; i < count; ++i) Unlink(objects[i], &links[i]);
  return result;
}

}  // namespace

PLATFORM_API HANDLE WINAPI CreateEventA(void* /*attributes*/, BOOL manualReset, BOOL initialState, LPCSTR name) {
  if (name != nullptr) {
    SetLastError(ERROR_NOT_SUPPORTED);
    return nullptr;
  }
  auto* object = PlatformAllocationShouldFail() ? nullptr : new (std::nothrow) KernelObject();
  if (object == nullptr) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  MutexGuard guard(kernelLock);
  object->kind = Kind::kEvent;
  object->manualReset = manualReset != FALSE;
  object->signalled = initialState != FALSE;
  return Publish(object);
}

PLATFORM_API HANDLE WINAPI CreateSemaphoreA(void* /*attributes*/, LONG initialCount, LONG maximumCount, LPCSTR name) {
  if (name != nullptr) {
    SetLastError(ERROR_NOT_SUPPORTED);
    return nullptr;
  }
  if (maximumCount <= 0 || initialCount < 0 || initialCount > maximumCount) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  auto* object = PlatformAllocationShouldFail() ? nullptr : new (std::nothrow) KernelObject();
  if (object == nullptr) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  MutexGuard guard(kernelLock);
  object->kind = Kind::kSemaphore;
  object->count = initialCount;
  object->maximum = maximumCount;
  return Publish(object);
}

PLATFORM_API BOOL WINAPI SetEvent(HANDLE event) {
  MutexGuard guard(kernelLock);
  KernelObject* object = Find(event);
  if (object == nullptr || object->kind != Kind::kEvent) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  object->signalled = true;
  WakeWaiters(object);
  return TRUE;
}

PLATFORM_API BOOL WINAPI ResetEvent(HANDLE event) {
  MutexGuard guard(kernelLock);
  KernelObject* object = Find(event);
  if (object == nullptr || object->kind != Kind::kEvent) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  object->signalled = false;
  return TRUE;
}

PLATFORM_API BOOL WINAPI ReleaseSemaphore(HANDLE semaphore, LONG releaseCount, LONG* previousCount) {
  MutexGuard guard(kernelLock);
  KernelObject* object = Find(semaphore);
  if (object == nullptr || object->kind != Kind::kSemaphore) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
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
  WakeWaiters(object);
  return TRUE;
}

PLATFORM_API DWORD WINAPI WaitForSingleObject(HANDLE object, DWORD milliseconds) {
  return Wait(1, &object, false, milliseconds);
}

PLATFORM_API DWORD WINAPI WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL waitAll, DWORD milliseconds) {
  return Wait(count, handles, waitAll != FALSE, milliseconds);
}

PLATFORM_API BOOL WINAPI CloseHandle(HANDLE handle) {
  MutexGuard guard(kernelLock);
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

PLATFORM_API void WINAPI Sleep(DWORD milliseconds) {
  if (milliseconds == 0) {
    std::this_thread::yield();
    return;
  }
  if (milliseconds == INFINITE) {
    for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

PLATFORM_API LONG WINAPI PlatformKernelWaiters(HANDLE handle) {
  MutexGuard guard(kernelLock);
  KernelObject* object = Find(handle);
  if (object == nullptr) return -1;
  LONG count = 0;
  for (WaitLink* link = object->waiters; link != nullptr; link = link->next) ++count;
  return count;
}

PLATFORM_API LONG WINAPI PlatformKernelSleepingWaiters(HANDLE handle) {
  MutexGuard guard(kernelLock);
  KernelObject* object = Find(handle);
  if (object == nullptr) return -1;
  LONG count = 0;
  for (WaitLink* link = object->waiters; link != nullptr; link = link->next) {
    if (link->waiter->asleep) ++count;
  }
  return count;
}
