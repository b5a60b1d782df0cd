// What waiting costs on this machine at the least: the smallest programs
// that wait in the patterns bench/wait_cpu.py measures, built on the same
// primitive as the platform's waits (a condition variable with a time-out on
// the monotonic clock), with nothing of the runtime. Their CPU per second is
// the floor beside each figure of wait_cpu.py, measured the same way in the
// same run.
//   wait_floor idle SECONDS     100 ms waits that nobody signals, as an
//                               application idle on its event handle; prints
//                               the CPU per second over the waits as JSON
//   wait_floor paced RATE FRAMES  a thread that sleeps until each frame's
//                               time and then hands the frame to a second
//                               thread waiting for it (a paced play's
//                               streaming thread and its application, one
//                               wake-up each per frame); ends after FRAMES
// Both run in a process that has made a thread, as every graph's has.

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "platform/plain_lock.h"
#include "process_cpu.h"

namespace {

using Clock = std::chrono::steady_clock;

int Idle(double seconds) {
  PlainLock sleepLock;
  std::condition_variable never;
  ScopedPlainLock hold(sleepLock);
  long waits = 0;
  const double cpuBefore = ProcessCpuSeconds();
  const auto start = Clock::now();
  const auto end = start + std::chrono::duration<double>(seconds);
  while (Clock::now() < end) {
    ++waits;
    hold.WaitUntil(never, Clock::now() + std::chrono::milliseconds(100));
  }
  const double wall = std::chrono::duration<double>(Clock::now() - start).count();
  const double cpu = ProcessCpuSeconds() - cpuBefore;
  std::printf("{\"wall_seconds\": %.6f, \"cpu_seconds\": %.6f, \"cpu_per_second\": %.9f, \"waits\": %ld}\n", wall, cpu,
              cpu / wall, waits);
  return 0;
}

// The frame handed from the streaming thread to the application.
struct HandOver {
  PlainLock frameLock;
  std::condition_variable frameReady;
  long sent GUARDED_BY(frameLock) = 0;
};

int Paced(long rate, long frames) {
  HandOver handOver;
  std::thread streaming([&] {
    PlainLock sleepLock;
    std::condition_variable never;
    ScopedPlainLock sleeping(sleepLock);
    const auto start = Clock::now();
    for (long frame = 1; frame <= frames; ++frame) {
      const auto due = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(
                                   static_cast<double>(frame) / static_cast<double>(rate)));
      while (Clock::now() < due) sleeping.WaitUntil(never, due);
      {
        ScopedPlainLock hold(handOver.frameLock);
        handOver.sent = frame;
      }
      handOver.frameReady.notify_one();
    }
  });
  {
    ScopedPlainLock hold(handOver.frameLock);
    for (long taken = 0; taken < frames; taken = handOver.sent) {
      while (handOver.sent == taken) hold.Wait(handOver.frameReady);
    }
  }
  streaming.join();
  return 0;
}

int Usage() {
  std::fprintf(stderr, "usage: wait_floor idle SECONDS | wait_floor paced RATE FRAMES\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::thread([] {}).join();
  if (argc == 3 && std::strcmp(argv[1], "idle") == 0) {
    const double seconds = std::atof(argv[2]);
    if (!(seconds > 0)) return Usage();
    return Idle(seconds);
  }
  if (argc == 4 && std::strcmp(argv[1], "paced") == 0) {
    const long rate = std::atol(argv[2]);
    const long frames = std::atol(argv[3]);
    if (rate <= 0 || frames <= 0) return Usage();
    return Paced(rate, frames);
  }
  return Usage();
}
