// A plain (not re-entrant) mutex that the thread-safety analysis knows, and
// the guard through which it is taken, for the runtime's short critical
// sections that also wait on a condition variable.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "com/thread_annotations.h"

class CAPABILITY("mutex") AnnotatedMutex {
 public:
  AnnotatedMutex() = default;
  AnnotatedMutex(const AnnotatedMutex&) = delete;
  AnnotatedMutex& operator=(const AnnotatedMutex&) = delete;

  void Lock() ACQUIRE() { mutex_.lock(); }
  void Unlock() RELEASE() { mutex_.unlock(); }

 private:
  friend class MutexGuard;
  std::mutex mutex_;
};

// Holds an AnnotatedMutex for a scope. Wait gives the mutex up while it
// waits on `condition` and holds it again when it returns, so to the analysis
// the mutex stays held for the whole scope.
class SCOPED_CAPABILITY MutexGuard {
 public:
  explicit MutexGuard(AnnotatedMutex& mutex) ACQUIRE(mutex) : lock_(mutex.mutex_) {}
  ~MutexGuard() RELEASE() = default;
  MutexGuard(const MutexGuard&) = delete;
  MutexGuard& operator=(const MutexGuard&) = delete;

  void Wait(std::condition_variable& condition) { condition.wait(lock_); }
  // As Wait, but gives up at `deadline`: false then.
  template <class Clock, class Duration>
  bool WaitUntil(std::condition_variable& condition, const std::chrono::time_point<Clock, Duration>& deadline) {
    return condition.wait_until(lock_, deadline) == std::cv_status::no_timeout;
  }

 private:
  std::unique_lock<std::mutex> lock_;
};
