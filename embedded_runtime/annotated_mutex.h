// A plain (non-re-entrant) mutex that clang's thread-safety analysis knows,
// for state shared between a filter's control thread and its own streaming
// thread. Waited on with std::condition_variable_any, which locks and
// unlocks it through lock()/unlock().
#pragma once

#include <mutex>

#include "com/thread_annotations.h"

class CAPABILITY("mutex") AnnotatedMutex {
 public:
  void lock() ACQUIRE() { mutex_.lock(); }
  void unlock() RELEASE() { mutex_.unlock(); }

 private:
  std::mutex mutex_;
};

class SCOPED_CAPABILITY MutexGuard {
 public:
  explicit MutexGuard(AnnotatedMutex* mutex) ACQUIRE(mutex) : mutex_(mutex) { mutex_->lock(); }
  ~MutexGuard() RELEASE() { mutex_->unlock(); }
  MutexGuard(const MutexGuard&) = delete;
  MutexGuard& operator=(const MutexGuard&) = delete;

 private:
  AnnotatedMutex* mutex_;
};
