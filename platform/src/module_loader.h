// Loading a module from the very file that was checked.
//
// The file is opened once (without following a link at its last part, after
// the path's links were followed and checked), checked through that
// descriptor (owner and mode, and the ELF lengths against the size) and
// handed to the loader as /proc/self/fd/N. Renaming another file over the
// path after the check changes nothing: the loader maps the checked inode,
// so neither a file cut short (which would kill the process with SIGBUS) nor
// any other file can be loaded in its place.
//
// Two things the loader derives from the name it is given are put right:
// - The module's name. The loader records "/proc/self/fd/N"; the descriptor
//   stays open while that name is in the loader's list, and
//   GetModuleFileNameA answers the checked path for it (CheckedPathOfAlias).
//   A descriptor is closed only once no loaded object bears its name, so a
//   later load through a reused number never meets a stale object of that
//   name (the loader would hand it out by name).
// - $ORIGIN. The loader takes the folder of the name it was given
//   ("/proc/self/fd"), so a dependency that the module's RPATH or RUNPATH
//   finds through $ORIGIN would not be found. Such dependencies are loaded
//   first, each the same checked way, from the module's real folder; the
//   loader then finds each by its soname among the loaded objects.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/win_types.h"

namespace platform::loader {

// A module loaded through its descriptor: dlclose and the descriptor's end
// when it goes.
class ModuleFile {
 public:
  ModuleFile() = default;
  ModuleFile(const ModuleFile&) = delete;
  ModuleFile& operator=(const ModuleFile&) = delete;
  ~ModuleFile();

  void* Handle() const { return handle; }
  const std::string& Path() const { return path; }

 private:
  friend HRESULT LoadModuleFile(const std::string&, bool, int, std::unique_ptr<ModuleFile>&, std::string&);

  void* handle = nullptr;
  int fd = -1;
  std::string alias;  // "/proc/self/fd/N"
  std::string path;   // the checked file, every link followed
  // Loaded before the module so that its $ORIGIN dependencies are found;
  // released after it.
  std::vector<std::unique_ptr<ModuleFile>> dependencies;
};

// Checks the module file at `path` (a path with a slash) and loads it through
// its descriptor (RTLD_NOW | RTLD_LOCAL). On failure `problem` is a phrase
// that follows the file's name, and the result is
// HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED) for a file that may not be trusted,
// ERROR_BAD_EXE_FORMAT for one that is not a whole shared library of this
// process's kind, ERROR_MOD_NOT_FOUND for one that is not there or that the
// loader refused. `shared` is the shared setting (platform/file_trust.h).
[[nodiscard]] HRESULT LoadModuleFile(const std::string& path, bool shared, int depth, std::unique_ptr<ModuleFile>& out,
                                     std::string& problem);

// The checked path of the module that the loader knows as `loaderName`,
// when it was loaded by LoadModuleFile.
bool CheckedPathOfAlias(const char* loaderName, std::string& path);

}  // namespace platform::loader
