// Starting and waiting for the registry helper program.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/plain_lock.h"
#include "tests/platform/registry/registry_test_util.h"

// Runs the registry helper as a child whose standard output goes into a pipe, and collects its
// output and exit status on a separate thread. The constructor spawns the child and starts that
// thread, which drains the pipe, reaps the child and then publishes both results under endLock.
// Wait lets a held child go, waits for the results up to a limit and joins the thread. Output is
// complete only once Wait has returned.
extern char** environ;

namespace registry_test {

HelperProcess::HelperProcess(const std::vector<std::string>& commands, const std::string& registryFile,
                             bool holdStart) {
  std::vector<std::string> environment;
  const std::string prefix = std::string(kFileVariable) + "=";
  for (char** entry = environ; *entry != nullptr; ++entry) {
    // The prefix includes the equals sign, so a longer variable name that merely begins with
    // kFileVariable is kept.
    if (std::string(*entry).compare(0, prefix.size(), prefix) != 0) environment.emplace_back(*entry);
  }
  if (!registryFile.empty()) environment.push_back(prefix + registryFile);

  std::vector<std::string> arguments{PE_REGISTRY_HELPER_PATH};
  arguments.insert(arguments.end(), commands.begin(), commands.end());

  // The pointers lead into the strings themselves, so both vectors must stay unchanged until the
  // spawn.
  auto pointers = [](std::vector<std::string>& texts) {
    std::vector<char*> result;
    for (std::string& text : texts) result.push_back(text.data());
    result.push_back(nullptr);
    return result;
  };
  std::vector<char*> argv = pointers(arguments);
  std::vector<char*> envp = pointers(environment);

  // Close-on-exec on our ends, so that no other helper inherits them and
  // keeps a pipe open.
  int outputPipe[2];
  int hold[2] = {-1, -1};
  if (pipe2(outputPipe, O_CLOEXEC) != 0) return;
  if (holdStart && pipe2(hold, O_CLOEXEC) != 0) {
    close(outputPipe[0]);
    close(outputPipe[1]);
    return;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (holdStart) {
    // The duplicate made by dup2 does not inherit close-on-exec, so the child keeps its standard
    // input while the original pipe ends close.
    posix_spawn_file_actions_adddup2(&actions, hold[0], STDIN_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  }
  posix_spawn_file_actions_adddup2(&actions, outputPipe[1], STDOUT_FILENO);
  pid_t child = -1;
  const int error = posix_spawn(&child, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // While this process held a write end, Reap would never read end of file.
  close(outputPipe[1]);
  if (holdStart) close(hold[0]);
  if (error != 0) {
    ADD_FAILURE() << "cannot start " << argv[0] << ": " << std::strerror(error);
    close(outputPipe[0]);
    if (holdStart) close(hold[1]);
    return;
  }
  pid = child;
  holdFd = hold[1];
  outputFd = outputPipe[0];
  // Started last, because Reap uses pid and outputFd without a lock.
  reaper = std::thread([this] { Reap(); });
}

HelperProcess::~HelperProcess() {
  if (Started()) Wait();
  if (holdFd >= 0) close(holdFd);
}

void HelperProcess::Release() {
  // Closing the write end gives the child end of file, which ends its "wait" command.
  if (holdFd >= 0) close(holdFd);
  holdFd = -1;
}

// Reads to end of file before waitpid: a child with more output than the pipe holds would
// otherwise block and never exit.
void HelperProcess::Reap() {
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t n = read(outputFd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buffer, static_cast<size_t>(n));
  }
  close(outputFd);
  int exitStatus = 0;
  while (waitpid(pid, &exitStatus, 0) < 0 && errno == EINTR) {
  }
  ScopedPlainLock lock(endLock);
  output = std::move(text);
  status = exitStatus;
  done = true;
  ended.notify_all();
}

int HelperProcess::Wait(std::chrono::seconds limit) {
  if (!Started()) return -1;
  Release();
  bool inTime = false;
  int exitStatus = 0;
  {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    ScopedPlainLock lock(endLock);
    while (!done && lock.WaitUntil(ended, deadline)) {
    }
    inTime = done;
    exitStatus = status;
  }
  if (!inTime) {
    ADD_FAILURE() << "the helper did not end in time; killing it";
    // Death closes the child's end of the pipe, so Reap finishes and the join returns.
    kill(pid, SIGKILL);
  }
  reaper.join();
  pid = -1;
  // Death by a signal also gives -1; a helper that reports a failed command gives 1.
  if (!inTime || !WIFEXITED(exitStatus)) return -1;
  return WEXITSTATUS(exitStatus);
}

std::string HelperProcess::Output() const {
  ScopedPlainLock lock(endLock);
  return output;
}

int RunHelper(const std::vector<std::string>& commands, const std::string& registryFile, std::string* output) {
  HelperProcess helper(commands, registryFile);
  const int code = helper.Wait();
  if (output) *output = helper.Output();
  return code;
}

}  // namespace registry_test
