// Where play writes its video. The input's own file is refused before
// anything is written (by device and inode, whatever path names it). A
// regular or new file is written to a temporary beside it and renamed over
// it only when play ends well, so a failure leaves an existing file as it
// was; a pipe, a device or standard output ("-") is written directly.
#pragma once

#include <sys/stat.h>

#include <string>

namespace picture_events_tool {

class OutputTarget {
 public:
  OutputTarget() = default;
  // Removes the temporary unless Commit succeeded.
  ~OutputTarget();
  OutputTarget(const OutputTarget&) = delete;
  OutputTarget& operator=(const OutputTarget&) = delete;

  // Opens `requested` ("-": standard output). `input` is the input's fstat, or
  // null without an input file. Throws ToolError (exit 6) for the input's
  // own file and for what cannot be opened.
  void Open(const std::string& requested, const struct stat* input);

  int Fd() const { return fd; }
  bool IsStandardOutput() const { return standardOutput; }
  // The temporary's path while there is one (empty otherwise), for the
  // removal on a second interrupt.
  const std::string& Temporary() const { return temporary; }

  // Puts the written file in place: false with `problem` when it could not.
  bool Commit(std::string& problem);

 private:
  void Discard();

  std::string path;
  std::string target;     // the resolved file the temporary replaces
  std::string temporary;  // empty when written directly
  int fd = -1;
  bool owned = false;  // fd is closed here
  bool standardOutput = false;
};

}  // namespace picture_events_tool
