#include "picture_events_tool/registration.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <fmt/core.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>

#include "picture_events_tool/hresult_text.h"
#include "picture_events_tool/tool_error.h"
#include "platform/com_api.h"
#include "platform/kernel_api.h"
#include "platform/registry_api.h"

namespace picture_events_tool {
namespace {

constexpr char kModuleFile[] = "libqiro_picture_events.so";
constexpr char kRuntimeFile[] = "libqiro_dshow_runtime.so";

std::string ProgramDirectory() {
  char self[4096];
  const DWORD length = GetModuleFileNameA(nullptr, self, sizeof self);
  if (length == 0 || length >= sizeof self) return std::string("./");
  const std::string path(self, length);
  return path.substr(0, path.rfind('/') + 1);
}

class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() {
    if (fd_ >= 0) close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

// An advisory lock on a file beside the registry, held while the object
// lives. With the suffix ".lock" it is the registry's writer lock (the
// platform takes it for each change, so it is never held across a registry
// call of this process: the platform's own flock would wait for it). With
// ".command.lock" it makes a whole register or unregister one step for every
// other host that registers into the same file: a module's registration
// deletes and writes keys in many changes, and another process's changes in
// between would fail it, or be undone when a failed command restores the file.
class WriterLock {
 public:
  explicit WriterLock(const std::string& registryPath, const char* suffix = ".lock")
      : fd_(open((registryPath + suffix).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666)) {
    if (fd_.get() < 0) return;
    while (flock(fd_.get(), LOCK_EX) != 0) {
      if (errno != EINTR) return;
    }
    locked_ = true;
  }
  bool locked() const { return locked_; }

 private:
  Descriptor fd_;
  bool locked_ = false;
};

// The registry file's bytes before a command, so a failed command can put
// them back.
class RegistrySnapshot {
 public:
  explicit RegistrySnapshot(std::string path) : path_(std::move(path)) {
    WriterLock lock(path_);
    Descriptor fd(open(path_.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) {
      taken_ = errno == ENOENT;
      return;
    }
    existed_ = true;
    char buffer[8192];
    for (;;) {
      const ssize_t n = read(fd.get(), buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return;
      if (n == 0) break;
      text_.append(buffer, static_cast<size_t>(n));
    }
    taken_ = true;
  }

  // Writes the old bytes back whole (temporary file, then rename), under the
  // registry's writer lock. False when that failed.
  bool Restore() const {
    if (!taken_) return false;
    WriterLock lock(path_);
    if (!lock.locked()) return false;
    if (!existed_) return unlink(path_.c_str()) == 0 || errno == ENOENT;
    const std::string temporary = fmt::format("{}.restore.{}", path_, getpid());
    {
      Descriptor fd(open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
      if (fd.get() < 0) return false;
      size_t done = 0;
      while (done < text_.size()) {
        const ssize_t n = write(fd.get(), text_.data() + done, text_.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
          unlink(temporary.c_str());
          return false;
        }
        done += static_cast<size_t>(n);
      }
      if (fsync(fd.get()) != 0) {
        unlink(temporary.c_str());
        return false;
      }
    }
    if (rename(temporary.c_str(), path_.c_str()) != 0) {
      unlink(temporary.c_str());
      return false;
    }
    return true;
  }

 private:
  std::string path_;
  std::string text_;
  bool existed_ = false;
  bool taken_ = false;
};

struct LibraryCloser {
  void operator()(void* handle) const { dlclose(handle); }
};
using Library = std::unique_ptr<void, LibraryCloser>;

// Runs `call` with stderr going to a temporary file and returns what was
// written there, so a platform diagnostic becomes part of one message.
template <typename Call>
std::string CaptureStderr(Call call) {
  std::fflush(stderr);
  std::FILE* capture = std::tmpfile();
  const int saved = capture != nullptr ? dup(2) : -1;
  if (saved < 0) {
    if (capture != nullptr) std::fclose(capture);
    call();
    return std::string();
  }
  dup2(fileno(capture), 2);
  call();
  std::fflush(stderr);
  dup2(saved, 2);
  close(saved);
  std::string text;
  std::rewind(capture);
  char buffer[512];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, capture)) > 0) text.append(buffer, n);
  std::fclose(capture);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

// `file` beside the program (the build tree), else in the installed library
// folder relative to it (<prefix>/bin and <prefix>/lib), else beside the
// program again, so a message names the first place looked at.
std::string LibraryBesideProgram(const char* file) {
  const std::string directory = ProgramDirectory();
  const std::string beside = directory + file;
  struct stat info;
  if (stat(beside.c_str(), &info) == 0) return beside;
  const std::string installed =
      std::filesystem::path(directory + PE_LIBRARY_DIR_FROM_PROGRAM + "/" + file).lexically_normal().string();
  if (stat(installed.c_str(), &info) == 0) return installed;
  return beside;
}

}  // namespace

std::string DefaultModulePath() {
  return LibraryBesideProgram(kModuleFile);
}

void LoadEmbeddedRuntime() {
  const std::string path = LibraryBesideProgram(kRuntimeFile);
  // Kept loaded for the life of the process: its classes stay registered.
  void* library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    throw ToolError(kExitModule, fmt::format("cannot load the embedded DirectShow runtime {}: {}; rebuild with "
                                             "scripts/build.sh build",
                                             path, dlerror()));
  }
  using RegisteredFn = BOOL(WINAPI*)();
  auto registered = reinterpret_cast<RegisteredFn>(dlsym(library, "EmbeddedRuntimeRegistered"));
  if (registered == nullptr || !registered()) {
    throw ToolError(kExitModule,
                    fmt::format("the embedded DirectShow runtime {} did not register its classes; rebuild it", path));
  }
}

void CheckRegistryReadable(const std::string& registryPath) {
  LONG error = ERROR_SUCCESS;
  const std::string said = CaptureStderr([&error] {
    HKEY key = nullptr;
    error = RegOpenKeyExA(HKEY_CLASSES_ROOT, "CLSID", 0, KEY_READ, &key);
    if (error == ERROR_SUCCESS) RegCloseKey(key);
  });
  if (error == ERROR_SUCCESS || error == ERROR_FILE_NOT_FOUND) return;
  // The platform names the line it could not read; keep that detail.
  std::string detail = said;
  const std::string prefix = "qiro platform: ";
  if (detail.compare(0, prefix.size(), prefix) == 0) detail = detail.substr(prefix.size());
  if (const size_t newline = detail.find('\n'); newline != std::string::npos) detail.resize(newline);
  if (error == ERROR_REGISTRY_CORRUPT) {
    throw ToolError(
        kExitRegistry,
        fmt::format("{}; repair or delete that file, or choose another one with --registry PATH",
                    detail.empty() ? fmt::format("registry file \"{}\" is corrupt", registryPath) : detail));
  }
  throw ToolError(
      kExitRegistry,
      fmt::format("{}; check its permissions, or choose another file with --registry PATH",
                  detail.empty() ? fmt::format("registry file \"{}\" cannot be read (error {})", registryPath, error)
                                 : detail));
}

HRESULT CallRegistrationEntry(const std::string& modulePath, const char* entryName, const std::string& registryPath) {
  struct stat info;
  if (stat(modulePath.c_str(), &info) != 0) {
    throw ToolError(kExitModule, fmt::format("no module file \"{}\" ({}); build it with scripts/build.sh build or "
                                             "name an existing module",
                                             modulePath, std::strerror(errno)));
  }
  if (!S_ISREG(info.st_mode)) {
    throw ToolError(kExitModule, fmt::format("\"{}\" is not a file; name a module file", modulePath));
  }
  // A path without a slash would make the loader search its library path.
  const std::string loadPath = modulePath.find('/') == std::string::npos ? "./" + modulePath : modulePath;

  const WriterLock command(registryPath, ".command.lock");
  if (!command.locked()) {
    throw ToolError(kExitRegistry, fmt::format("cannot lock \"{}.command.lock\" beside the registry file: {}; check "
                                               "the folder's permissions, or choose another file with --registry PATH",
                                               registryPath, std::strerror(errno)));
  }
  const RegistrySnapshot snapshot(registryPath);
  Library library(dlopen(loadPath.c_str(), RTLD_NOW | RTLD_LOCAL));
  if (!library) {
    throw ToolError(kExitModule, fmt::format("cannot load module \"{}\": {}", modulePath, dlerror()));
  }
  auto entry = reinterpret_cast<DllRegisterServerFn>(dlsym(library.get(), entryName));
  if (entry == nullptr) {
    throw ToolError(kExitModule, fmt::format("\"{}\" has no {} entry point: it is not a COM server module; name the "
                                             "picture events module",
                                             modulePath, entryName));
  }
  const HRESULT hr = entry();
  library.reset();
  if (SUCCEEDED(hr)) return hr;
  const bool restored = snapshot.Restore();
  // Unregistering what was never registered is the common mistake.
  const bool notThere = static_cast<uint32_t>(hr) == 0x80070002u || hr == REGDB_E_CLASSNOTREG;
  const std::string hint = notThere && std::string(entryName) == "DllUnregisterServer"
                               ? fmt::format(" (nothing of it is registered in {}?)", registryPath)
                               : std::string();
  throw ToolError(kExitFailed,
                  fmt::format("{} of \"{}\" failed: {}{}; {}", entryName, modulePath, HresultText(hr), hint,
                              restored ? "the registry file is as it was before"
                                       : fmt::format("the registry file \"{}\" could not be put back", registryPath)));
}

}  // namespace picture_events_tool
