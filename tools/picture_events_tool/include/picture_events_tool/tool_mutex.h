// A mutex that clang's thread-safety analysis knows, for the program's
// callbacks that run on the graph's streaming thread.
#pragma once

#include <mutex>

#include "com/thread_annotations.h"

namespace picture_events_tool {

class CAPABILITY("mutex") ToolMutex {
 public:
  ToolMutex() = default;
  ToolMutex(const ToolMutex&) = delete;
  ToolMutex& operator=(const ToolMutex&) = delete;
  void Lock() ACQUIRE() { mutex_.lock(); }
  void Unlock() RELEASE() { mutex_.unlock(); }

 private:
  std::mutex mutex_;
};

class SCOPED_CAPABILITY ToolLock {
 public:
  explicit ToolLock(ToolMutex& mutex) ACQUIRE(mutex) : mutex_(mutex) { mutex_.Lock(); }
  ~ToolLock() RELEASE() { mutex_.Unlock(); }
  ToolLock(const ToolLock&) = delete;
  ToolLock& operator=(const ToolLock&) = delete;

 private:
  ToolMutex& mutex_;
};

}  // namespace picture_events_tool
