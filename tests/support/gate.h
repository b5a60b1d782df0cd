// A one-way gate between two threads, waited on with a bound, so that a test
// orders the steps of two threads without sleeping.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

class Gate {
 public:
  // How long a wait lasts before the test gives up on the other thread.
  static constexpr std::chrono::seconds kBound{10};

  void Open() {
    std::lock_guard<std::mutex> guard(mutex);
    open = true;
    changed.notify_all();
  }
  // True once the gate is open, false when the bound passed first.
  bool Wait() {
    std::unique_lock<std::mutex> guard(mutex);
    return changed.wait_for(guard, kBound, [this] { return open; });
  }
  bool IsOpen() {
    std::lock_guard<std::mutex> guard(mutex);
    return open;
  }

 private:
  std::mutex mutex;
  std::condition_variable changed;
  bool open = false;  // guarded by mutex
};
