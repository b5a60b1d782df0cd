// The progress line of play: on a terminal only, and never with --quiet.
#include <gtest/gtest.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include "program_runner.h"

namespace program_test {
namespace {

// Runs the program with stdout and stderr on one pseudo-terminal and returns
// everything it wrote there.
Result RunOnTerminal(const std::vector<std::string>& args) {
  std::vector<std::string> argv{PROGRAM_PATH};
  argv.insert(argv.end(), args.begin(), args.end());
  // argv has its final size before the pointers are taken, since growing it could move the
  // strings. The closing null marks the end of the list for execv.
  std::vector<char*> pointers;
  for (auto& a : argv) pointers.push_back(a.data());
  pointers.push_back(nullptr);
  int master = -1;
  const pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
  if (pid == 0) {
    // An inherited variable must not decide which registry the child uses; the caller's --registry
    // argument does.
    unsetenv("PICTURE_EVENTS_REGISTRY");
    execv(pointers[0], pointers.data());
    // Reached only when execv fails; _exit skips the exit handlers the child inherited from the
    // test process.
    _exit(127);
  }
  Result result;
  if (pid < 0) return result;
  char buffer[4096];
  // The terminal is drained before waitpid, because a child whose output filled the terminal's
  // buffer would block and not exit.
  for (;;) {
    const ssize_t n = read(master, buffer, sizeof buffer);
    if (n <= 0) break;  // EIO once the child closed its side
    result.out.append(buffer, static_cast<size_t>(n));
  }
  close(master);
  int status = 0;
  waitpid(pid, &status, 0);
  // A death by signal is reported as 128 plus the signal number, so signal 11 gives 139.
  result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

TEST_F(ProgramTest, ProgressLineOnATerminalOnly) {
  Register();
  const Result shown = RunOnTerminal({"--registry", registry_, "play", "--frames", "40", "--rate", "400", "--clock"});
  EXPECT_EQ(shown.exitCode, 0) << shown.out;
  EXPECT_NE(shown.out.find("\r  frames "), std::string::npos) << shown.out;
  EXPECT_NE(shown.out.find(" frames/s"), std::string::npos) << shown.out;

  const Result quiet =
      RunOnTerminal({"--registry", registry_, "--quiet", "play", "--frames", "40", "--rate", "400", "--clock"});
  EXPECT_EQ(quiet.exitCode, 0) << quiet.out;
  EXPECT_EQ(quiet.out.find("\r  frames "), std::string::npos) << quiet.out;
  EXPECT_NE(quiet.out.find("frames delivered:            40"), std::string::npos) << quiet.out;

  // Run sends stderr to a file, so the same play command must leave it empty.
  const Result redirected = Run({"play", "--frames", "40", "--rate", "400", "--clock"});
  EXPECT_EQ(redirected.exitCode, 0) << redirected.err;
  EXPECT_EQ(redirected.err, "") << "nothing on stderr when it is not a terminal";
}

}  // namespace
}  // namespace program_test
