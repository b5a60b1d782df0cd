/*
 * Gives a test a tmpfs in a mount namespace of its own, which can be turned read-only midway. The
 * constructor forks a holder process; Hold makes the namespace and the mount, then reports success
 * or the failed step over a pipe. From then on each command byte gets one Reply, and the waiting
 * holder keeps the namespace alive for Path and EnterCommand, which reach it by process id.
 * Closing the command pipe ends the holder, so the destructor closes before it waits. Constructor
 * failures are left as text in `why`.
 */
#include "mount_namespace.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace program_test {
namespace {

// What the holder did: the step that failed (or kDone) and its errno.
struct Reply {
  // Crosses the pipe as raw bytes, which works because both ends are forks of one program; a
  // pointer or string member would not survive the trip.
  int step = 0;
  int error = 0;
  int withUser = 0;  // a user namespace was made too
};

constexpr char kNsenter[] = "/usr/bin/nsenter";

// A new step needs its text in StepText too, or the failure message shows "?".
enum Step : int { kDone = 0, kUnshare, kUserMap, kPrivate, kMount, kRemount };

const char* StepText(int step) {
  switch (step) {
    case kUnshare:
      return "unshare";
    case kUserMap:
      return "mapping the user into the user namespace";
    case kPrivate:
      return "making the mounts private";
    case kMount:
      return "mounting the tmpfs";
    case kRemount:
      return "remounting read-only";
    default:
      return "?";
  }
}

// Continues after a short write and retries when a signal interrupts.
bool WriteWhole(int fd, const void* data, size_t size) {
  const char* at = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = write(fd, at, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    at += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// End of file counts as failure, even part way through; this is how each side learns that the
// other has gone.
bool ReadWhole(int fd, void* data, size_t size) {
  char* at = static_cast<char*>(data);
  while (size > 0) {
    const ssize_t n = read(fd, at, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    at += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// The file must exist already. The map files under /proc accept only a single write, which these
// short texts get.
bool WriteText(const char* path, const std::string& text) {
  const int fd = open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool written = WriteWhole(fd, text.data(), text.size());
  // close comes first in the condition so that the descriptor is closed even after a failed write.
  return close(fd) == 0 && written;
}

// The holder: sets the namespace up, reports, then serves commands until the
// command pipe closes. Only system calls after the fork.
[[noreturn]] void Hold(int commands, int replies, bool withUser, const std::string& uidMap, const std::string& gidMap,
                       const char* mountPoint, const char* options) {
  // errno is saved before the write can change it. _exit skips the exit handlers and buffered
  // output inherited from the test process.
  auto fail = [replies](int step) {
    const Reply reply{step, errno, 0};
    WriteWhole(replies, &reply, sizeof reply);
    _exit(1);
  };
  // Root without CAP_SYS_ADMIN (a container) may still make a user
  // namespace, and be root with every capability in it.
  if (unshare(CLONE_NEWNS | (withUser ? CLONE_NEWUSER : 0)) != 0) {
    // Only EPERM on a try without a user namespace earns a second one; the errno reported is that
    // of the last unshare.
    if (withUser || errno != EPERM || unshare(CLONE_NEWNS | CLONE_NEWUSER) != 0) fail(kUnshare);
    withUser = true;
  }
  // The order matters: without privilege outside, the kernel refuses gid_map until setgroups is
  // denied.
  if (withUser && (!WriteText("/proc/self/uid_map", uidMap) || !WriteText("/proc/self/setgroups", "deny") ||
                   !WriteText("/proc/self/gid_map", gidMap))) {
    fail(kUserMap);
  }
  // Must come before the tmpfs mount: where "/" is shared, the new mount could otherwise spread to
  // the namespace the test runs in.
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) fail(kPrivate);
  if (mount("tmpfs", mountPoint, "tmpfs", MS_NOSUID | MS_NODEV, options) != 0) fail(kMount);
  Reply reply;
  reply.withUser = withUser ? 1 : 0;
  if (!WriteWhole(replies, &reply, sizeof reply)) _exit(1);
  char command = 0;
  while (ReadWhole(commands, &command, 1)) {
    reply = Reply{};
    // A remount sets the flags afresh, so nosuid and nodev are repeated to keep them. Any other
    // command byte changes nothing and is answered with kDone.
    if (command == 'R' &&
        mount(nullptr, mountPoint, nullptr, MS_REMOUNT | MS_RDONLY | MS_NOSUID | MS_NODEV, options) != 0) {
      reply = Reply{kRemount, errno, 0};
    }
    if (!WriteWhole(replies, &reply, sizeof reply)) _exit(1);
  }
  _exit(0);
}

}  // namespace

MountNamespace::MountNamespace(const std::string& folder, const std::string& options) : mountPoint(folder) {
  int toHolder[2];
  int fromHolder[2];
  // Close-on-exec keeps programs the test starts from holding a pipe end open, which would hide
  // the end of file.
  if (pipe2(toHolder, O_CLOEXEC) != 0) {
    why = std::string("pipe: ") + std::strerror(errno);
    return;
  }
  if (pipe2(fromHolder, O_CLOEXEC) != 0) {
    why = std::string("pipe: ") + std::strerror(errno);
    close(toHolder[0]);
    close(toHolder[1]);
    return;
  }
  // Root can make a mount namespace alone; anyone else needs a user
  // namespace too, in which they are root.
  const bool needsUser = geteuid() != 0;
  // Built before the fork, as allocating in the child could deadlock if another thread held the
  // heap lock. For user 1000 the map is "0 1000 1": that one user appears as root inside.
  const std::string uidMap = "0 " + std::to_string(geteuid()) + " 1\n";
  const std::string gidMap = "0 " + std::to_string(getegid()) + " 1\n";
  holder = fork();
  if (holder == 0) {
    // If the holder kept its own copy of this write end, it would never see end of file and the
    // destructor would wait forever.
    close(toHolder[1]);
    close(fromHolder[0]);
    Hold(toHolder[0], fromHolder[1], needsUser, uidMap, gidMap, mountPoint.c_str(), options.c_str());
  }
  close(toHolder[0]);
  // Likewise, the first read below can notice a dead holder only once this copy is closed.
  close(fromHolder[1]);
  commands = toHolder[1];
  replies = fromHolder[0];
  if (holder < 0) {
    why = std::string("fork: ") + std::strerror(errno);
    return;
  }
  Reply reply;
  if (!ReadWhole(replies, &reply, sizeof reply)) {
    why = "the namespace holder ended without a word";
    return;
  }
  if (reply.step != kDone) {
    why = std::string("cannot make a tmpfs mount of its own here: ") + StepText(reply.step) +
          " failed: " + std::strerror(reply.error) +
          (needsUser ? " (not root, and user namespaces are not allowed)"
                     : " (root without CAP_SYS_ADMIN, and user namespaces are not allowed)");
    return;
  }
  // Can be true though `needsUser` is false, when root had to fall back to a user namespace;
  // EnterCommand depends on what was really made.
  withUser = reply.withUser != 0;
  if (access(kNsenter, X_OK) != 0) why = std::string("no ") + kNsenter + " to start programs in the namespace";
}

MountNamespace::~MountNamespace() {
  if (commands >= 0) close(commands);
  if (replies >= 0) close(replies);
  if (holder > 0) {
    int status = 0;
    // Reaps the holder, retrying after signals, so that no zombie is left.
    while (waitpid(holder, &status, 0) < 0 && errno == EINTR) {
    }
  }
}

std::string MountNamespace::Path(const std::string& name) const {
  // Goes through the holder's view of the file system, so the test reads the tmpfs without
  // entering it. Holder 4321, folder "/tmp/t" and name "a" give "/proc/4321/root/tmp/t/a", good
  // only while the holder lives.
  return "/proc/" + std::to_string(holder) + "/root" + mountPoint + "/" + name;
}

std::vector<std::string> MountNamespace::EnterCommand(const std::string& folder) const {
  std::vector<std::string> command{kNsenter, "--target", std::to_string(holder)};
  // Its credentials are those of the user namespace already (groups cannot
  // be set there).
  if (withUser) {
    command.push_back("--user");
    command.push_back("--preserve-credentials");
  }
  command.push_back("--mount");
  command.push_back("--wd=" + folder);
  // The caller appends the program and its arguments; nsenter then leaves their options alone.
  command.push_back("--");
  return command;
}

std::string MountNamespace::RemountReadOnly() {
  if (!Ok()) return why;
  const char command = 'R';
  Reply reply;
  // Each command must be paired with its reply, or a later call would read a stale answer.
  if (!WriteWhole(commands, &command, 1) || !ReadWhole(replies, &reply, sizeof reply)) {
    return "the namespace holder is gone";
  }
  if (reply.step == kDone) return std::string();
  return std::string(StepText(reply.step)) + " failed: " + std::strerror(reply.error);
}

}  // namespace program_test
