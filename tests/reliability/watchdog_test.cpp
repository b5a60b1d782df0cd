// The watchdog that bounds the stress tests: a test that does not finish in
// time ends the process with every thread's position, and one that finishes
// in time is left alone.
#include "tests/reliability/watchdog.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <thread>

#include "platform/plain_lock.h"

namespace {

using std::chrono::milliseconds;

// A thread that is stuck until the process ends: it waits for a gate that no
// one opens (with a bound far beyond the watchdog's).
void StuckThread(Watchdog::Post* post) {
  PlainLock gateLock;
  std::condition_variable never;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  ScopedPlainLock guard(gateLock);
  post->Round(41);
  post->At("waiting for the gate");
  while (guard.WaitUntil(never, deadline)) {
  }
}

TEST(WatchdogDeathTest, ABoundThatPassesPrintsEveryThreadsPositionAndAborts) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        Watchdog watchdog("Stuck.Test", milliseconds(200));
        Watchdog::Post& moving = watchdog.Enlist("main");
        moving.Round(7);
        moving.At("joining the stuck thread");
        Watchdog::Post& stuck = watchdog.Enlist("worker");
        std::thread worker(StuckThread, &stuck);
        worker.join();
      },
      "Stuck.Test did not finish within 200 ms\n"
      "  thread 'main': at 'joining the stuck thread', round 7, 1 steps taken\n"
      "  thread 'worker': at 'waiting for the gate', round 41, 1 steps taken");
}

TEST(Watchdog, AFinishedTestIsLeftAloneAndTheReportNamesEveryPost) {
  Watchdog watchdog("Quick.Test", milliseconds(60000));
  Watchdog::Post& first = watchdog.Enlist("first");
  Watchdog::Post& second = watchdog.Enlist("second");
  first.At("one");
  first.At("two");
  second.Round(3);
  std::thread([&] { second.At("elsewhere"); }).join();
  EXPECT_EQ(watchdog.Report(),
            "watchdog: Quick.Test did not finish within 60000 ms\n"
            "  thread 'first': at 'two', round 0, 2 steps taken\n"
            "  thread 'second': at 'elsewhere', round 3, 1 steps taken\n");
  // Returns at once: the watchdog thread is woken, not waited out.
  const auto before = std::chrono::steady_clock::now();
  watchdog.Finish();
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(30));
  watchdog.Finish();  // a second time does nothing
}

}  // namespace
