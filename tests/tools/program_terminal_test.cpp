// The progress line of play: on a terminal only, and never with --quiet;
// Ctrl-C and SIGTERM during play.
#include <dirent.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <thread>

#include "program_runner.h"

namespace program_test {
namespace {

#if defined(__SANITIZE_THREAD__)
#define PE_PROGRAM_UNDER_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define PE_PROGRAM_UNDER_TSAN 1
#endif
#endif

// The thread sanitizer takes every asynchronous signal itself and runs the
// program's handler only when the receiving thread next calls into the
// sanitizer, so a signal can be held back for as long as that thread does
// not (play then hung in 5 of 24 runs under load). When a signal ends play is what
// the interrupt tests check, so they run in the other builds only.
#ifdef PE_PROGRAM_UNDER_TSAN
#define PE_SKIP_WHERE_SIGNALS_ARE_DEFERRED() \
  GTEST_SKIP() << "the thread sanitizer defers asynchronous signals to its own points"
#else
#define PE_SKIP_WHERE_SIGNALS_ARE_DEFERRED() static_cast<void>(0)
#endif

struct TerminalRun {
  int exitCode = -1;
  int signal = 0;  // the signal that ended it, 0 when it exited
  std::string out;
};

// Runs the program with stdout and stderr on one pseudo-terminal of
// `columns` columns and returns everything it wrote there. `during`, when
// given, is called with the child's pid and the master side whenever
// output arrived, until it returns true.
TerminalRun RunOnTerminal(const std::vector<std::string>& args, int columns = 80,
                          const std::function<bool(pid_t, int, const std::string&)>& during = nullptr) {
  std::vector<std::string> argv{PE_PROGRAM_PATH};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> pointers;
  for (auto& a : argv) pointers.push_back(a.data());
  pointers.push_back(nullptr);
  int master = -1;
  winsize size{};
  size.ws_row = 24;
  size.ws_col = static_cast<unsigned short>(columns);
  const pid_t pid = forkpty(&master, nullptr, nullptr, &size);
  if (pid == 0) {
    unsetenv("PICTURE_EVENTS_REGISTRY");
    execv(pointers[0], pointers.data());
    _exit(127);
  }
  TerminalRun result;
  if (pid < 0) return result;
  bool done = during == nullptr;
  char buffer[4096];
  for (;;) {
    const ssize_t n = read(master, buffer, sizeof buffer);
    if (n <= 0) break;  // EIO once the child closed its side
    result.out.append(buffer, static_cast<size_t>(n));
    if (!done) done = during(pid, master, result.out);
  }
  close(master);
  int status = 0;
  waitpid(pid, &status, 0);
  result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  result.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  return result;
}

TEST_F(ProgramTest, ProgressLineOnATerminalOnly) {
  Register();
  const TerminalRun shown =
      RunOnTerminal({"--registry", registry, "play", "--frames", "40", "--rate", "400", "--clock"});
  EXPECT_EQ(shown.exitCode, 0) << shown.out;
  EXPECT_NE(shown.out.find("\r  frames "), std::string::npos) << shown.out;
  EXPECT_NE(shown.out.find(" frames/s"), std::string::npos) << shown.out;

  const TerminalRun quiet =
      RunOnTerminal({"--registry", registry, "--quiet", "play", "--frames", "40", "--rate", "400", "--clock"});
  EXPECT_EQ(quiet.exitCode, 0) << quiet.out;
  EXPECT_EQ(quiet.out.find("\r  frames "), std::string::npos) << quiet.out;
  EXPECT_NE(quiet.out.find("frames delivered:            40"), std::string::npos) << quiet.out;

  const Result redirected = Run({"play", "--frames", "40", "--rate", "400", "--clock"});
  EXPECT_EQ(redirected.exitCode, 0) << redirected.err;
  EXPECT_EQ(redirected.err, "") << "nothing on stderr when it is not a terminal";
}

// On a narrow terminal every progress line is drawn over the last one,
// erased to its end and shorter than the width, so none wraps.
TEST_F(ProgramTest, ProgressLineFitsANarrowTerminal) {
  Register();
  for (int columns : {20, 33, 80}) {
    const TerminalRun run = RunOnTerminal(
        {"--registry", registry, "play", "--frames", "60", "--rate", "200", "--clock", "--no-events"}, columns);
    ASSERT_EQ(run.exitCode, 0) << run.out;
    const size_t summary = run.out.find("frames sent:");
    ASSERT_NE(summary, std::string::npos) << run.out;
    const std::string progress = run.out.substr(0, summary);
    size_t lines = 0;
    for (size_t at = progress.find('\r'); at != std::string::npos; at = progress.find('\r', at + 1)) {
      const size_t end = progress.find_first_of("\r\n", at + 1);
      std::string line = progress.substr(at + 1, end == std::string::npos ? std::string::npos : end - at - 1);
      ASSERT_EQ(line.find('\n'), std::string::npos);
      if (line.size() >= 3 && line.compare(line.size() - 3, 3, "\x1b[K") == 0) line.resize(line.size() - 3);
      EXPECT_LT(line.size(), static_cast<size_t>(columns)) << columns << " columns: \"" << line << "\"";
      if (!line.empty()) ++lines;
    }
    EXPECT_GE(lines, 1u) << columns << " columns";
    EXPECT_NE(progress.find("\x1b[K"), std::string::npos) << "erased to the end of the line";
    EXPECT_EQ(progress.find('\n'), std::string::npos) << columns << " columns: no line left behind";
  }
}

// The frames of a play's output file, if it holds only whole ones.
bool WholeFrames(const std::string& path, size_t frameBytes, size_t& frames) {
  const std::string text = ReadFile(path);
  const size_t header = text.find('\n');
  if (header == std::string::npos) return false;
  const size_t body = text.size() - header - 1;
  frames = body / (frameBytes + 6);
  if (body % (frameBytes + 6) != 0) return false;
  for (size_t f = 0; f < frames; ++f) {
    if (text.compare(header + 1 + f * (frameBytes + 6), 6, "FRAME\n") != 0) return false;
  }
  return true;
}

// Ctrl-C on the terminal (and SIGTERM) during play: the graph stops, the
// summary of what played is shown marked as interrupted, the output holds
// whole frames only, and the program ends by the signal, so a shell sees
// 130 (143).
TEST_F(ProgramTest, InterruptedPlayReportsWritesWholeFramesAndEndsByTheSignal) {
  PE_SKIP_WHERE_SIGNALS_ARE_DEFERRED();
  Register();
  struct Case {
    const char* why;
    std::vector<std::string> more;
    int signal;  // SIGINT: Ctrl-C typed on the terminal
    bool json;
  };
  const Case kCases[] = {
      {"Ctrl-C, text summary", {}, SIGINT, false},
      {"Ctrl-C, JSON summary", {"--json"}, SIGINT, true},
      {"SIGTERM", {}, SIGTERM, false},
  };
  constexpr size_t kFrameBytes = 16 * 16 * 3 / 2;
  for (const Case& c : kCases) {
    const std::string output = dir + "/interrupted.y4m";
    unlink(output.c_str());
    std::vector<std::string> args{"--registry", registry,   "play",       "--format", "i420", "--size",
                                  "16x16",      "--frames", "2147483647", "--output", output};
    args.insert(args.end(), c.more.begin(), c.more.end());
    // Interrupted once the progress line shows that frames flow.
    const TerminalRun run = RunOnTerminal(args, 80, [&c](pid_t pid, int master, const std::string& out) {
      if (out.find("\r  frames ") == std::string::npos) return false;
      if (c.signal == SIGINT) {
        const char controlC = 3;
        EXPECT_EQ(write(master, &controlC, 1), 1);
      } else {
        kill(pid, c.signal);
      }
      return true;
    });
    EXPECT_EQ(run.signal, c.signal) << c.why << ":\n" << run.out;
    EXPECT_EQ(run.exitCode, 128 + c.signal) << c.why;
    if (c.json) {
      const size_t brace = run.out.find('{');
      ASSERT_NE(brace, std::string::npos) << c.why << ": " << run.out;
      std::string text = run.out.substr(brace);
      text.erase(std::remove(text.begin(), text.end(), '\r'), text.end());
      const nlohmann::json summary = nlohmann::json::parse(text, nullptr, false);
      ASSERT_FALSE(summary.is_discarded()) << c.why << ": " << text;
      EXPECT_EQ(summary["interrupted"], true) << c.why;
      EXPECT_GT(summary["frames_delivered"].get<int64_t>(), 0) << c.why;
    } else {
      EXPECT_NE(run.out.find("frames delivered:"), std::string::npos) << c.why << ": " << run.out;
      EXPECT_NE(
          run.out.find("interrupted:                 by " + std::string(c.signal == SIGINT ? "SIGINT" : "SIGTERM")),
          std::string::npos)
          << c.why << ": " << run.out;
    }
    size_t frames = 0;
    EXPECT_TRUE(WholeFrames(output, kFrameBytes, frames)) << c.why << ": whole frames only";
    EXPECT_GT(frames, 0u) << c.why;
  }
}

bool SignalPending(pid_t pid, int signal) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  unsigned long long pending = 0;
  while (std::getline(status, line)) {
    if (line.rfind("SigPnd:", 0) == 0 || line.rfind("ShdPnd:", 0) == 0) {
      pending |= std::stoull(line.substr(7), nullptr, 16);
    }
  }
  return (pending >> (signal - 1)) & 1;
}

// A second Ctrl-C ends play at once: an existing output stays as it was and
// no temporary is left. play is held in its summary by a full pipe, after
// the first signal, so the second surely comes before the output is put in
// place.
TEST_F(ProgramTest, ASecondInterruptEndsAtOnceAndLeavesTheOutputAsItWas) {
  PE_SKIP_WHERE_SIGNALS_ARE_DEFERRED();
  Register();
  const std::string output = dir + "/kept.y4m";
  WriteFile(output, "as it was\n");
  int summary[2];
  ASSERT_EQ(pipe(summary), 0);
  // Full before play writes to it.
  const int capacity = fcntl(summary[1], F_GETPIPE_SZ);
  ASSERT_GT(capacity, 0);
  ASSERT_EQ(fcntl(summary[1], F_SETFL, O_NONBLOCK), 0);
  const std::string filler(static_cast<size_t>(capacity), 'x');
  ASSERT_EQ(write(summary[1], filler.data(), filler.size()), static_cast<ssize_t>(filler.size()));
  ASSERT_EQ(fcntl(summary[1], F_SETFL, 0), 0);
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(summary[1], 1);
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, 2);
    execl(PE_PROGRAM_PATH, PE_PROGRAM_PATH, "--registry", registry.c_str(), "play", "--format", "i420", "--size",
          "16x16", "--frames", "2147483647", "--output", output.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  ASSERT_GT(pid, 0);
  close(summary[1]);
  // Playing once its temporary is there.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // play's temporaries beside the output: ".kept.y4m.XXXXXX".
  auto temporaries = [this] {
    int found = 0;
    if (DIR* listing = opendir(dir.c_str())) {
      while (const dirent* entry = readdir(listing)) {
        if (std::string(entry->d_name).rfind(".kept.y4m.", 0) == 0) ++found;
      }
      closedir(listing);
    }
    return found;
  };
  while (temporaries() == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  ASSERT_EQ(temporaries(), 1) << "play started";
  ASSERT_EQ(kill(pid, SIGINT), 0);
  while (SignalPending(pid, SIGINT) && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  ASSERT_EQ(kill(pid, SIGINT), 0);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  close(summary[0]);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT) << "status " << status;
  EXPECT_EQ(ReadFile(output), "as it was\n");
  EXPECT_EQ(temporaries(), 0) << "no temporary left";
}

}  // namespace
}  // namespace program_test
