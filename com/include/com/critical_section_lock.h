// The re-entrant lock of the system and the guard through which every lock
// is taken.
#pragma once

#include "com/thread_annotations.h"
#include "platform/kernel_api.h"

// A Win32 critical section: the thread that holds it may enter it again, and
// each entry needs its own leave. Which locks exist, and their order, is told
// by the classes that hold them.
class CAPABILITY("mutex") CriticalSectionLock {
 public:
  CriticalSectionLock() { InitializeCriticalSection(&section); }
  ~CriticalSectionLock() { DeleteCriticalSection(&section); }
  CriticalSectionLock(const CriticalSectionLock&) = delete;
  CriticalSectionLock& operator=(const CriticalSectionLock&) = delete;

  void Lock() ACQUIRE() { EnterCriticalSection(&section); }
  void Unlock() RELEASE() { LeaveCriticalSection(&section); }
  // Tells clang's analysis that the calling thread holds the lock where it
  // cannot see so itself: in a lambda run under the caller's hold (see
  // GuardInterfaceCall). Checks nothing at run time.
  void AssertHeld() const ASSERT_CAPABILITY(this) {}

 private:
  CRITICAL_SECTION section;
};

// Holds a CriticalSectionLock for a scope, on every way out of it. It neither
// owns nor frees the lock.
class SCOPED_CAPABILITY ScopedLock {
 public:
  explicit ScopedLock(CriticalSectionLock* lock) ACQUIRE(lock) : held(lock) { held->Lock(); }
  ~ScopedLock() RELEASE() { held->Unlock(); }
  ScopedLock(const ScopedLock&) = delete;
  ScopedLock& operator=(const ScopedLock&) = delete;

 private:
  CriticalSectionLock* held;
};
