// What every fuzz target shares: a property that does not hold ends the run
// with a message and an abort, so libFuzzer keeps the input that broke it.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

// Where broken properties are reported: stderr, unless a target sends it
// elsewhere for a while (it then points this at a copy of the real one).
inline int& FuzzReportFd() {
  static int fd = 2;
  return fd;
}

#define PE_FUZZ_CHECK(condition, message)                                                                           \
  do {                                                                                                              \
    if (!(condition)) {                                                                                             \
      std::fflush(stderr);                                                                                          \
      dprintf(FuzzReportFd(), "\nproperty broken at %s:%d: %s\n  (%s)\n", __FILE__, __LINE__, message, #condition); \
      std::abort();                                                                                                 \
    }                                                                                                               \
  } while (false)
