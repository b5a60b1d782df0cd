/*
 * Chooses where the output goes and leaves an existing regular file untouched until the new one is
 * complete. Open sets fd to standard output, to an existing pipe or device, or to a temporary
 * beside the target. After the writing, Commit renames the temporary over the target. Discard,
 * which the destructor also runs, closes fd if it is owned and removes a temporary that was not
 * committed.
 */
#include "picture_events_tool/output_target.h"

#include <fcntl.h>
#include <fmt/core.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "picture_events_tool/tool_error.h"

namespace picture_events_tool {
namespace {

// Device and inode together identify a file, so a hard link or another path to the input is
// recognized too.
bool SameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

[[noreturn]] void RefuseSame(const std::string& path) {
  throw ToolError(kExitFile, fmt::format("the output \"{}\" is the input file: writing it would destroy the input; "
                                         "name another output file",
                                         path));
}

// "a/out.y4m" gives "a", "/out.y4m" gives "/", and a bare "out.y4m" gives ".".
std::string Folder(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string BaseName(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

mode_t CreationMode() {
  // What a new file gets: 0666 less the umask (read without changing it
  // for long: play is single-threaded here).
  const mode_t mask = umask(0);
  umask(mask);
  // With a umask of 022 this is 0644.
  return 0666 & ~mask;
}

}  // namespace

OutputTarget::~OutputTarget() {
  Discard();
}

void OutputTarget::Discard() {
  // Standard output is not owned and stays open. The fields are reset, so a second call does
  // nothing.
  if (owned && fd >= 0) close(fd);
  fd = -1;
  owned = false;
  if (!temporary.empty()) unlink(temporary.c_str());
  temporary.clear();
}

void OutputTarget::Open(const std::string& requested, const struct stat* input) {
  path = requested;
  if (requested == "-") {
    struct stat out {};
    if (fstat(STDOUT_FILENO, &out) != 0) {
      throw ToolError(kExitFile, fmt::format("standard output cannot be used: {}", std::strerror(errno)));
    }
    if (input != nullptr && SameFile(out, *input)) RefuseSame("-");
    fd = STDOUT_FILENO;
    standardOutput = true;
    return;
  }
  // Looked at without opening it for writing, so nothing is truncated and
  // a pipe is not opened yet.
  const int probe = open(requested.c_str(), O_PATH | O_CLOEXEC);
  struct stat existing {};
  bool exists = false;
  if (probe >= 0) {
    const int statResult = fstat(probe, &existing);
    // Saved because close may overwrite errno before the message is made.
    const int statError = errno;
    close(probe);
    if (statResult != 0) {
      throw ToolError(kExitFile,
                      fmt::format("cannot use the output file \"{}\": {}", requested, std::strerror(statError)));
    }
    exists = true;
  } else if (errno != ENOENT) {
    throw ToolError(kExitFile,
                    fmt::format("cannot create the output file \"{}\": {}", requested, std::strerror(errno)));
  }
  if (exists && input != nullptr && SameFile(existing, *input)) RefuseSame(requested);
  if (exists && S_ISDIR(existing.st_mode)) {
    throw ToolError(kExitFile, fmt::format("the output \"{}\" is a directory; name a file", requested));
  }
  if (exists && !S_ISREG(existing.st_mode)) {
    // A pipe or a device: written as it is, without truncation.
    fd = open(requested.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
      throw ToolError(kExitFile, fmt::format("cannot open the output \"{}\": {}", requested, std::strerror(errno)));
    }
    owned = true;
    struct stat opened {};
    // Compared again on the descriptor that will be written, since the name may have changed its
    // meaning after the probe.
    if (fstat(fd, &opened) == 0 && input != nullptr && SameFile(opened, *input)) {
      Discard();
      RefuseSame(requested);
    }
    return;
  }
  // A file its owner keeps from writing stays so: the rename would
  // otherwise replace it all the same.
  if (exists && access(requested.c_str(), W_OK) != 0) {
    throw ToolError(kExitFile, fmt::format("cannot write the output file \"{}\": {}", requested, std::strerror(errno)));
  }
  // A regular file (through any links) or a new one: a temporary in the
  // resolved target's folder, renamed over it at the end.
  if (exists) {
    // Renaming onto a symbolic link would replace the link itself, so the file behind it becomes
    // the target.
    char resolved[PATH_MAX];
    if (realpath(requested.c_str(), resolved) == nullptr) {
      throw ToolError(kExitFile, fmt::format("cannot resolve the output \"{}\": {}", requested, std::strerror(errno)));
    }
    target = resolved;
  } else {
    target = requested;
  }
  // rename works only within one file system, hence the same folder: "/v/out.y4m" gives
  // "/v/.out.y4m.XXXXXX". mkostemp writes the final name over the X's, which is why it gets a
  // mutable, terminated copy.
  std::string pattern = Folder(target) + "/." + BaseName(target) + ".XXXXXX";
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  fd = mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) {
    throw ToolError(kExitFile,
                    fmt::format("cannot create the output file \"{}\": {}", requested, std::strerror(errno)));
  }
  owned = true;
  temporary = name.data();
  // mkostemp creates the file as 0600, so the replaced file's mode, or that of an ordinary new
  // file, is set explicitly.
  const mode_t mode = exists ? (existing.st_mode & 07777) : CreationMode();
  if (fchmod(fd, mode) != 0) {
    const int error = errno;
    Discard();
    throw ToolError(kExitFile,
                    fmt::format("cannot give the output file \"{}\" its mode: {}", requested, std::strerror(error)));
  }
}

bool OutputTarget::Commit(std::string& problem) {
  // Standard output, pipes and devices have nothing to put in place.
  if (temporary.empty()) return true;
  // EINVAL means that the descriptor does not support syncing, which is no write failure.
  if (fsync(fd) != 0 && errno != EINVAL) {
    problem = fmt::format("writing the output file \"{}\" failed: {}", path, std::strerror(errno));
    return false;
  }
  if (rename(temporary.c_str(), target.c_str()) != 0) {
    problem = fmt::format("cannot put the output file \"{}\" in place: {}", path, std::strerror(errno));
    return false;
  }
  // Only after the rename: from here on Discard has no name to unlink. On a failure above, the
  // name stays and Discard removes the temporary.
  temporary.clear();
  return true;
}

}  // namespace picture_events_tool
