/*
 * Turns SIGINT and SIGTERM into a request that the program can notice. The first signal is
 * recorded and puts a byte in a pipe whose read end CancelFd hands out; a second one ends the
 * process at once. An InterruptWatch installs the handlers for its lifetime and then restores the
 * previous ones. EndByReceivedSignal comes last: it lets the process die of the recorded signal,
 * so its parent sees that and not an exit code.
 */
#include "picture_events_tool/interrupt.h"

#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace picture_events_tool {
namespace {

// Shared with the signal handler: only lock-free atomics and what is set
// before the handlers are installed.
std::atomic<int> receivedSignal{0};
std::atomic<bool> temporarySet{false};
char temporaryPath[PATH_MAX];
int cancelPipe[2] = {-1, -1};
struct sigaction previousInt {};
struct sigaction previousTerm {};

static_assert(std::atomic<int>::is_always_lock_free, "the handler needs a lock-free flag");

extern "C" void OnSignal(int signal) {
  const int savedErrno = errno;
  int none = 0;
  // Succeeds only while the flag is 0, so the first signal stays recorded: SIGINT followed by
  // SIGTERM leaves SIGINT.
  if (!receivedSignal.compare_exchange_strong(none, signal)) {
    // The second: at once, leaving no temporary behind.
    if (temporarySet.load()) unlink(temporaryPath);
    ::signal(signal, SIG_DFL);
    // The signal is blocked while its handler runs, so this one takes effect on return.
    raise(signal);
    errno = savedErrno;
    return;
  }
  if (cancelPipe[1] >= 0) {
    const char byte = 1;
    [[maybe_unused]] const ssize_t wrote = write(cancelPipe[1], &byte, 1);
  }
  errno = savedErrno;
}

}  // namespace

InterruptWatch::InterruptWatch() {
  if (cancelPipe[0] < 0 && pipe2(cancelPipe, O_CLOEXEC | O_NONBLOCK) != 0) cancelPipe[0] = cancelPipe[1] = -1;
  struct sigaction action {};
  action.sa_handler = OnSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  sigaction(SIGINT, &action, &previousInt);
  sigaction(SIGTERM, &action, &previousTerm);
}

InterruptWatch::~InterruptWatch() {
  sigaction(SIGINT, &previousInt, nullptr);
  sigaction(SIGTERM, &previousTerm, nullptr);
  SetTemporary("");
}

int InterruptWatch::Received() {
  return receivedSignal.load();
}

int InterruptWatch::CancelFd() const {
  return cancelPipe[0];
}

void InterruptWatch::SetTemporary(const std::string& path) {
  // Cleared before the copy, so that the handler cannot unlink a half-written path.
  temporarySet.store(false);
  if (path.empty() || path.size() >= sizeof temporaryPath) return;
  std::memcpy(temporaryPath, path.c_str(), path.size() + 1);
  temporarySet.store(true);
}

std::string SignalName(int signal) {
  if (signal == SIGINT) return "SIGINT";
  if (signal == SIGTERM) return "SIGTERM";
  return "signal " + std::to_string(signal);
}

void EndByReceivedSignal() {
  const int signal = receivedSignal.load();
  if (signal == 0) return;
  std::fflush(stdout);
  std::fflush(stderr);
  ::signal(signal, SIG_DFL);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, signal);
  sigprocmask(SIG_UNBLOCK, &set, nullptr);
  raise(signal);
}

}  // namespace picture_events_tool
