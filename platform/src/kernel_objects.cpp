// Kernel events and semaphores, and the waits on them.
//
// Every object's state lives under one process-wide lock. That makes a
// wait-for-all check and take every object at one moment without a lock
// order to get wrong, and the state changes it guards are a few instructions
// each. A waiting thread links one node per object it waits on (nodes on its
// own stack, so a wait allocates nothing) and sleeps on its own condition
// variable; a signal wakes only the threads linked to that object.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>
#include <thread>
#include <unordered_set>

#include "platform/kernel_api.h"
#include "platform/test_hooks.h"

namespace {

#if defined(__clang__)
#define KERNEL_TSA(x) __attribute__((x))
#else
#define KERNEL_TSA(x)
#endif

class KERNEL_TSA(capability("mutex")) KernelLock {
 public:
  std::mutex mutex;
};

// Holds the kernel lock for a scope; the condition variables of the waits
// release and retake it through Hold().
class KERNEL_TSA(scoped_lockable) KernelGuard {
 public:
  explicit KernelGuard(KernelLock* lock) KERNEL_TSA(acquire_capability(lock)) : hold_(lock->mutex) {}
  ~KernelGuard() KERNEL_TSA(release_capability()) {}
  KernelGuard(const KernelGuard&) = delete;
  KernelGuard& operator=(const KernelGuard&) = delete;
  std::unique_lock<std::mutex>& Hold() { return hold_; }

 private:
  std::unique_lock<std::mutex> hold_;
};

// std::mutex is constant-initialised, so the lock is usable by any static
// constructor of a library loaded after this one.
KernelLock kernelLock;

struct Waiter {
  std::condition_variable wake;
};

// One waiter's link into one object's list of waiters.
struct WaitLink {
  Waiter* waiter = nullptr;
  WaitLink* previous = nullptr;
  WaitLink* next = nullptr;
};

enum class Kind { kEvent, kSemaphore };

struct KernelObject {
  Kind kind KERNEL_TSA(guarded_by(kernelLock)) = Kind::kEvent;
  bool manualReset KERNEL_TSA(guarded_by(kernelLock)) = false;  // events
  bool signalled KERNEL_TSA(guarded_by(kernelLock)) = false;    // events
  LONG count KERNEL_TSA(guarded_by(kernelLock)) = 0;            // semaphores
  LONG maximum KERNEL_TSA(guarded_by(kernelLock)) = 0;          // semaphores
  // False once the handle is closed; the object then lives on only until
  // its last waiter leaves.
  bool open KERNEL_TSA(guarded_by(kernelLock)) = true;
  WaitLink* waiters KERNEL_TSA(guarded_by(kernelLock)) = nullptr;
};

// The handles that are open now: a handle is checked against it before it is
// used, so a stale or made-up handle is an error, not a wild pointer. Made at
// first use and never destroyed, so a thread that closes a handle while the
// process exits finds it still there.
std::unordered_set<KernelObject*>* liveObjects KERNEL_TSA(guarded_by(kernelLock)) = nullptr;

KernelObject* Find(HANDLE handle) KERNEL_TSA(requires_capability(kernelLock)) {
  if (handle == nullptr || liveObjects == nullptr) return nullptr;
  auto* object = static_cast<KernelObject*>(handle);
  return liveObjects->count(object) != 0 ? object : nullptr;
}

// Registers a new object; null (and the last error set) when memory runs out.
HANDLE Publish(KernelObject* object) KERNEL_TSA(requires_capability(kernelLock)) {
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

void WakeWaiters(KernelObject* object) KERNEL_TSA(requires_capability(kernelLock)) {
  for (WaitLink* link = object->waiters; link != nullptr; link = link->next) link->waiter->wake.notify_one();
}

bool IsSignalled(const KernelObject* object) KERNEL_TSA(requires_capability(kernelLock)) {
  return object->kind == Kind::kEvent ? object->signalled : object->count > 0;
}

// A satisfied wait takes the signal: an auto-reset event resets, a semaphore
// counts down. A manual-reset event stays signalled.
void TakeSignal(KernelObject* object) KERNEL_TSA(requires_capability(kernelLock)) {
  if (object->kind == Kind::kSemaphore) {
    --object->count;
  } else if (!object->manualReset) {
    object->signalled = false;
  }
}

// WAIT_OBJECT_0 + index when the wait is satisfied now (its signals taken),
// WAIT_TIMEOUT when it is not.
DWORD TryTake(KernelObject* const* objects, DWORD count, bool waitAll) KERNEL_TSA(requires_capability(kernelLock)) {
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

void Link(KernelObject* object, WaitLink* link) KERNEL_TSA(requires_capability(kernelLock)) {
  link->previous = nullptr;
  link->next = object->waiters;
  if (object->waiters != nullptr) object->waiters->previous = link;
  object->waiters = link;
}

// Unlinks a waiter and frees an object whose handle was closed meanwhile
// once nobody waits on it any more.
void Unlink(KernelObject* object, WaitLink* link) KERNEL_TSA(requires_capability(kernelLock)) {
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
  KernelGuard guard(&kernelLock);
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
  for (DWORD i = 0; i < count; ++i) {
    links[i].waiter = &waiter;
    Link(objects[i], &links[i]);
  }
  for (;;) {
    if (milliseconds == INFINITE) {
      waiter.wake.wait(guard.Hold());
      result = TryTake(objects, count, waitAll);
      if (result != WAIT_TIMEOUT) break;
    } else {
      const bool timedOut = waiter.wake.wait_until(guard.Hold(), deadline) == std::cv_status::timeout;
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
  KernelGuard guard(&kernelLock);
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
  KernelGuard guard(&kernelLock);
  object->kind = Kind::kSemaphore;
  object->count = initialCount;
  object->maximum = maximumCount;
  return Publish(object);
}

PLATFORM_API BOOL WINAPI SetEvent(HANDLE event) {
  KernelGuard guard(&kernelLock);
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
  KernelGuard guard(&kernelLock);
  KernelObject* object = Find(event);
  if (object == nullptr || object->kind != Kind::kEvent) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  object->signalled = false;
  return TRUE;
}

PLATFORM_API BOOL WINAPI ReleaseSemaphore(HANDLE semaphore, LONG releaseCount, LONG* previousCount) {
  KernelGuard guard(&kernelLock);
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
  KernelGuard guard(&kernelLock);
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
  KernelGuard guard(&kernelLock);
  KernelObject* object = Find(handle);
  if (object == nullptr) return -1;
  LONG count = 0;
  for (WaitLink* link = object->waiters; link != nullptr; link = link->next) ++count;
  return count;
}
