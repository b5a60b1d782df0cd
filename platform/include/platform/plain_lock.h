// A plain (not re-entrant) mutex that the thread-safety analysis knows, and
// the guard through which it is taken, for short critical sections that may
// also wait on a condition variable.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "platform/thread_annotations.h"

class CAPABILITY("mutex") PlainLock {
 public:
  // Constant-initialised, as std::mutex is: a mutex at namespace scope is
  // usable by any static constructor, whatever the order they run in.
  constexpr PlainLock() noexcept = default;
  PlainLock(const PlainLock&) = delete;
  PlainLock& operator=(const PlainLock&) = delete;

  void Lock() ACQUIRE() { mutex.lock(); }
  void Unlock() RELEASE() { mutex.unlock(); }

  // Tells the analysis that the calling thread holds the mutex, in code it
  // cannot follow there (a callback run under a guard taken by its caller).
  // It checks nothing: the caller vouches for it.
  void AssertHeld() const ASSERT_CAPABILITY(this) {}

 private:
  friend class ScopedPlainLock;
  std::mutex mutex;
};

// Holds a PlainLock for a scope. Wait gives the mutex up while it
// waits on `condition` and holds it again when it returns, so to the analysis
// the mutex stays held for the whole scope.
//
// The guard tries the mutex a few times before it blocks: the sections these
// mutexes guard are a few instructions long, and a thread that sleeps on a
// busy one pays for two system calls and a wake-up where waiting for the
// holder to leave costs nanoseconds.
class SCOPED_CAPABILITY ScopedPlainLock {
 public:
  explicit ScopedPlainLock(PlainLock& mutex) ACQUIRE(mutex) : lock(mutex.mutex, std::defer_lock) {
    // Pauses that double between attempts, so that the spinning thread does
    // not keep pulling the mutex's line away from the thread that holds it.
    for (int attempt = 0, pauses = 1; attempt < kSpinAttempts; ++attempt, pauses *= 2) {
      if (lock.try_lock()) return;
      for (int i = 0; i < pauses; ++i) Relax();
    }
    lock.lock();
  }
  ~ScopedPlainLock() RELEASE() = default;
  ScopedPlainLock(const ScopedPlainLock&) = delete;
  ScopedPlainLock& operator=(const ScopedPlainLock&) = delete;

  void Wait(std::condition_variable& condition) { condition.wait(lock); }
  // As Wait, but gives up at `deadline`: false then.
  template <class Clock, class Duration>
  bool WaitUntil(std::condition_variable& condition, const std::chrono::time_point<Clock, Duration>& deadline) {
    return condition.wait_until(lock, deadline) == std::cv_status::no_timeout;
  }
  // Gives the mutex up while `work` runs and holds it again afterwards; like
  // Wait, to the analysis the mutex stays held. `work` must not touch what
  // the mutex guards.
  template <class Work>
  void WhileUnlocked(Work&& work) {
    lock.unlock();
    work();
    lock.lock();
  }

 private:
  static constexpr int kSpinAttempts = 8;
  // A pause between attempts, so that the spinning thread leaves the core's
  // resources to a sibling thread and does not flood the holder's line.
  static void Relax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
  }

  std::unique_lock<std::mutex> lock;
};
