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
  explicit SweepWatchdog(std::chrono::seconds limit) : bound(limit), thread([this] { Watch(); }) {}
  SweepWatchdog(const SweepWatchdog&) = delete;
  SweepWatchdog& operator=(const SweepWatchdog&) = delete;
  ~SweepWatchdog() {
    {
      ScopedPlainLock hold(runLock);
      ending = true;
    }
    changed.notify_all();
    thread.join();
  }

  // A run starts: `run` (kept by pointer, so it must outlive the run) and
  // `step` name it if it hangs.
  void Start(const char* run, long step) {
    {
      ScopedPlainLock hold(runLock);
      what = run;
      n = step;
      deadline = std::chrono::steady_clock::now() + bound;
      running = true;
    }
    changed.notify_all();
  }
  void Stop() {
    {
      ScopedPlainLock hold(runLock);
      running = false;
    }
    changed.notify_all();
  }

 private:
  void Watch() {
    ScopedPlainLock hold(runLock);
    while (!ending) {
      if (!running) {
        hold.Wait(changed);
        continue;
      }
      if (!hold.WaitUntil(changed, deadline) && running && !ending && std::chrono::steady_clock::now() >= deadline) {
        std::fprintf(stderr, "sweep: %s, step %ld has not ended after %lld s: it hangs\n", what, n,
                     static_cast<long long>(bound.count()));
        std::fflush(stderr);
        std::abort();
      }
    }
  }

  const std::chrono::seconds bound;
  PlainLock runLock;
  std::condition_variable changed;
  bool ending GUARDED_BY(runLock) = false;
  bool running GUARDED_BY(runLock) = false;
  const char* what GUARDED_BY(runLock) = "";
  long n GUARDED_BY(runLock) = 0;
  std::chrono::steady_clock::time_point deadline GUARDED_BY(runLock);
  std::thread thread;  // last: starts once the fields above are made
};
