// A tmpfs mounted in a mount namespace of its own, so a test can put files on
// a small, a full or a read-only file system without touching the machine's
// mounts. A child process holds the namespace and makes the mount changes;
// the test reaches the files through /proc/<child>/root and starts programs
// in the namespace through nsenter (joining it from a forked child of the
// test would fail where the sanitizer runtime keeps a thread of its own). As root only the mount namespace is
// new; otherwise a user namespace comes with it (where the kernel allows
// that). When neither works, Ok() is false and Why() says what failed, so
// the test can skip and say so.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace program_test {

class MountNamespace {
 public:
  // Mounts a tmpfs with `options` (e.g. "size=64k") on `folder`, an
  // existing empty folder, in the new namespace.
  MountNamespace(const std::string& folder, const std::string& options);
  MountNamespace(const MountNamespace&) = delete;
  MountNamespace& operator=(const MountNamespace&) = delete;
  // Lets the holder go; the namespace and its mount vanish with it.
  ~MountNamespace();

  bool Ok() const { return holder > 0 && why.empty(); }
  const std::string& Why() const { return why; }

  // `name` inside the mount, as this process reaches it.
  std::string Path(const std::string& name) const;
  // Makes the mount read-only. Empty on success, else what failed.
  std::string RemountReadOnly();
  // The command that starts a program in the namespace with its working
  // folder `folder`, for ProgramTest::commandPrefix_.
  std::vector<std::string> EnterCommand(const std::string& folder) const;

 private:
  std::string mountPoint;
  std::string why;
  pid_t holder = -1;
  int commands = -1;      // to the holder: one byte a command; closed: end
  int replies = -1;       // from the holder: an int errno a step, 0 for done
  bool withUser = false;  // the namespace has a user namespace of its own
};

}  // namespace program_test
