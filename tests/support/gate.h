// A one-way gate between two threads, waited on with a bound, so that a test
// orders the steps of two threads without sleeping.
#pragma once

#include <chrono>
#include <condition_variable>

#include "platform/plain_lock.h"

class Gate {
 public:
  // How long a wait for what must happen lasts before the test gives up on
  // the other thread.
  static constexpr std::chrono::seconds kBound{10};

  void Open() {
    ScopedPlainLock guard(openLock);
    open = true;
    changed.notify_all();
  }
  // True once the gate is open, false when `bound` passed first: kBound for
  // what must happen, a short one for what must not.
  bool Wait(std::chrono::milliseconds bound = kBound) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    ScopedPlainLock guard(openLock);
    while (!open) {
      if (!guard.WaitUntil(changed, deadline)) return open;
    }
    return true;
  }
  bool IsOpen() {
    ScopedPlainLock guard(openLock);
    return open;
  }

 private:
  PlainLock openLock;
  std::condition_variable changed;
  bool open GUARDED_BY(openLock) = false;
};
