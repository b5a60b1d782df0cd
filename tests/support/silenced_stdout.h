// The process's standard output sent to /dev/null while the holder lives,
// so that what a command prints stays out of a test's log. What was printed
// before goes out first, and the output goes back where it was at the end.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

class SilencedStdout {
 public:
  SilencedStdout() {
    std::fflush(stdout);
    savedOutput = dup(STDOUT_FILENO);
    nullFile = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (nullFile >= 0) dup2(nullFile, STDOUT_FILENO);
  }
  ~SilencedStdout() {
    std::fflush(stdout);
    if (savedOutput >= 0) {
      dup2(savedOutput, STDOUT_FILENO);
      close(savedOutput);
    }
    if (nullFile >= 0) close(nullFile);
  }
  SilencedStdout(const SilencedStdout&) = delete;
  SilencedStdout& operator=(const SilencedStdout&) = delete;

 private:
  int savedOutput = -1;
  int nullFile = -1;
};
