/*
 * One background thread, started by the constructor, waits on a condition variable until Finish
 * sets the flag under postsLock or the deadline passes. When the deadline passes first, it builds
 * the report from the enlisted posts, writes it to stderr and aborts the process.
 */
#include "tests/reliability/watchdog.h"

#include <cstdio>
#include <cstdlib>
#include <sstream>

Watchdog::Watchdog(std::string test, std::chrono::milliseconds bound)
    : testName(std::move(test)), limit(bound), watcher([this] { Watch(); }) {}

Watchdog::~Watchdog() {
  Finish();
}

Watchdog::Post& Watchdog::Enlist(const std::string& threadName) {
  ScopedPlainLock guard(postsLock);
  posts.emplace_back(threadName);
  return posts.back();
}

void Watchdog::Finish() {
  {
    ScopedPlainLock guard(postsLock);
    finished = true;
  }
  finishedChanged.notify_all();
  if (watcher.joinable()) watcher.join();
}

std::string Watchdog::Report() {
  std::ostringstream text;
  text << "watchdog: " << testName << " did not finish within " << limit.count() << " ms\n";
  ScopedPlainLock guard(postsLock);
  for (const Post& post : posts) {
    text << "  thread '" << post.name << "': at '" << post.step.load(std::memory_order_acquire) << "', round "
         << post.round.load(std::memory_order_relaxed) << ", " << post.moves.load(std::memory_order_relaxed)
         << " steps taken\n";
  }
  return text.str();
}

void Watchdog::Watch() {
  {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    ScopedPlainLock guard(postsLock);
    while (!finished) {
      if (!guard.WaitUntil(finishedChanged, deadline) && !finished) break;
    }
    if (finished) return;
  }
  // Report takes postsLock itself, so the block above has to end, and release the lock, before
  // this call; otherwise this thread would lock it a second time.
  const std::string report = Report();
  std::fputs(report.c_str(), stderr);
  std::fflush(stderr);
  std::abort();
}
