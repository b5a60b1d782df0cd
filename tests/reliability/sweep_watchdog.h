// Bounds every run of a sweep: a run that has not ended when its time is up
// has hung somewhere no call of the test can bound (a Stop that joins a
// stuck thread, a lock that is never released), and the process ends with
// a line that names the run rather than wait for the test's time-out.
//
// Its thread is made once, before any run, so that arming it allocates
// nothing on the thread under test.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "platform/plain_lock.h"

class SweepWatchdog {
 public:
  explicit SweepWatchdog(std::chrono::seconds bound) : bound_(bound), thread_([this] { Watch(); }) {}
  SweepWatchdog(const SweepWatchdog&) = delete;
  SweepWatchdog& operator=(const SweepWatchdog&) = delete;
  ~SweepWatchdog() {
    {
      ScopedPlainLock hold(runLock);
      ending_ = true;
    }
    changed_.notify_all();
    thread_.join();
  }

  // A run starts: `what` (kept by pointer, so it must outlive the run) and
  // `n` name it if it hangs.
  void Start(const char* what, long n) {
    {
      ScopedPlainLock hold(runLock);
      what_ = what;
      n_ = n;
      deadline_ = std::chrono::steady_clock::now() + bound_;
      running_ = true;
    }
    changed_.notify_all();
  }
  void Stop() {
    {
      ScopedPlainLock hold(runLock);
      running_ = false;
    }
    changed_.notify_all();
  }

 private:
  void Watch() {
    ScopedPlainLock hold(runLock);
    while (!ending_) {
      if (!running_) {
        hold.Wait(changed_);
        continue;
      }
      if (!hold.WaitUntil(changed_, deadline_) && running_ && !ending_ &&
          std::chrono::steady_clock::now() >= deadline_) {
        std::fprintf(stderr, "sweep: %s, step %ld has not ended after %lld s: it hangs\n", what_, n_,
                     static_cast<long long>(bound_.count()));
        std::fflush(stderr);
        std::abort();
      }
    }
  }

  const std::chrono::seconds bound_;
  PlainLock runLock;
  std::condition_variable changed_;
  bool ending_ GUARDED_BY(runLock) = false;
  bool running_ GUARDED_BY(runLock) = false;
  const char* what_ GUARDED_BY(runLock) = "";
  long n_ GUARDED_BY(runLock) = 0;
  std::chrono::steady_clock::time_point deadline_ GUARDED_BY(runLock);
  std::thread thread_;  // last: starts once the fields above are made
};
