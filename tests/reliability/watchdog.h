// A bound on a multi-threaded test. Each thread of the test publishes where
// it is (a step name and a counter, both atomic); when the test has not
// finished within the bound, the watchdog prints every thread's position and
// aborts the process, so a deadlock shows as a failed test with the place of
// each thread instead of a hang until the test runner's time-out.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <string>
#include <thread>

#include "platform/plain_lock.h"

// The bound of a whole stress test: longer under a sanitizer, which slows
// every thread.
#if defined(PE_STRESS_SANITIZED)
inline constexpr std::chrono::milliseconds kStressWatchdogBound{90000};
#else
inline constexpr std::chrono::milliseconds kStressWatchdogBound{40000};
#endif

class Watchdog {
 public:
  // One thread's position. Written by its thread only, read by the watchdog.
  class Post {
   public:
    explicit Post(std::string threadName) : name(std::move(threadName)) {}
    // `where` must be a string literal (or live as long as the watchdog).
    void At(const char* where) {
      step.store(where, std::memory_order_release);
      moves.fetch_add(1, std::memory_order_relaxed);
    }
    // The round the thread is in, for the report.
    void Round(int64_t value) { round.store(value, std::memory_order_relaxed); }

    const std::string name;
    std::atomic<const char*> step{"not started"};
    std::atomic<int64_t> round{0};
    std::atomic<int64_t> moves{0};
  };

  // Starts watching: `test` names the test in the report.
  Watchdog(std::string test, std::chrono::milliseconds bound);
  // Finish() if not done yet.
  ~Watchdog();
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

  // A post for one thread; it lives as long as the watchdog. Any thread may
  // enlist, also while the watchdog runs.
  Post& Enlist(const std::string& threadName);
  // The test is over in time: the watchdog stops without a report.
  void Finish();

  // The report the watchdog prints when the bound passes: one line for the
  // test and one for each post.
  std::string Report();

 private:
  void Watch();

  const std::string testName;
  const std::chrono::milliseconds limit;
  PlainLock postsLock;
  std::condition_variable finishedChanged;
  bool finished GUARDED_BY(postsLock) = false;
  // The elements are atomics; the list itself grows under postsLock.
  std::deque<Post> posts GUARDED_BY(postsLock);
  std::thread watcher;
};
