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
#include <map>
#include <memory>
#include <new>
#include <optional>
#include <vector>

#include "embedded_runtime/filter_registrations.h"
#include "picture_events_tool/filter_lookup.h"
#include "picture_events_tool/hresult_text.h"
#include "picture_events_tool/tool_error.h"
#include "platform/com_api.h"
#include "platform/file_trust.h"
#include "platform/kernel_api.h"
#include "platform/module_file_check.h"
#include "platform/module_loading.h"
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

// Where `path` leads after its symbolic links, as the platform follows them:
// the registry file is written at its final target, with its lock and its
// temporary files beside it, so that a link stays a link. The path itself
// when it is no link, or when a link cannot be followed (the platform then
// refuses the file before anything is written).
std::string FinalTarget(const std::string& path) {
  constexpr int kMostLinks = 40;
  std::string at = path;
  for (int links = 0; links < kMostLinks; ++links) {
    struct stat info;
    if (lstat(at.c_str(), &info) != 0 || !S_ISLNK(info.st_mode)) return at;
    char link[4096];
    const ssize_t length = readlink(at.c_str(), link, sizeof link);
    if (length <= 0 || static_cast<size_t>(length) == sizeof link) return path;
    const std::string next(link, static_cast<size_t>(length));
    const size_t slash = at.rfind('/');
    if (next[0] == '/') {
      at = next;
    } else {
      std::string joined = slash == std::string::npos ? "." : (slash == 0 ? "/" : at.substr(0, slash));
      joined += '/';
      joined += next;
      at = std::move(joined);
    }
  }
  return path;
}

// Reads a whole file into `text`; false when it cannot be read (errno set;
// ENOENT for a missing file).
bool ReadWhole(const std::string& path, std::string& text) {
  Descriptor fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (fd.get() < 0) return false;
  text.clear();
  char buffer[8192];
  for (;;) {
    const ssize_t n = read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    text.append(buffer, static_cast<size_t>(n));
  }
}

// Brings this process's view of the registry up to date with the file, so
// PlatformRegistryOutsideChanges counts a change made since the last call.
// False when the file cannot be read now (the platform's reason in `said`).
bool RefreshRegistryView(std::string& said) {
  LONG error = ERROR_SUCCESS;
  said = CaptureStderr([&error] {
    HKEY key = nullptr;
    error = RegOpenKeyExA(HKEY_CLASSES_ROOT, nullptr, 0, KEY_READ, &key);
    if (error == ERROR_SUCCESS) RegCloseKey(key);
  });
  return error == ERROR_SUCCESS;
}

// The registry file's bytes before a command, so a failed command can put
// them back.
class RegistrySnapshot {
 public:
  enum class Outcome {
    kUnchanged,        // the file is as it was: nothing to put back
    kRestored,         // the old bytes are back
    kChangedByOthers,  // someone else changed the file meanwhile: left as it is
    kFailed,           // the old bytes could not be written back
    kUnreadable,       // the file cannot be read now (why: Unreadable()), so it is not ours: left as it is
  };

  explicit RegistrySnapshot(const std::string& path) : target_(FinalTarget(path)) {
    WriterLock lock(target_);
    if (!ReadWhole(target_, text_)) {
      taken_ = errno == ENOENT;
    } else {
      existed_ = true;
      taken_ = true;
    }
    std::string said;
    if (!RefreshRegistryView(said)) taken_ = false;
    outsideChanges_ = PlatformRegistryOutsideChanges();
  }

  // Why the file could not be read, after kUnreadable.
  const std::string& Unreadable() const { return unreadable_; }

  // Puts the old bytes back whole (temporary file, then rename), under the
  // registry's writer lock, unless the file is as it was or another program
  // has changed it since the snapshot: its changes are not written over.
  Outcome Restore() {
    if (!taken_) return Outcome::kFailed;
    WriterLock lock(target_);
    // A file this process cannot read now is not one it wrote: not put back.
    std::string said;
    if (!RefreshRegistryView(said)) {
      const std::string prefix = "qiro platform: ";
      unreadable_ = said.compare(0, prefix.size(), prefix) == 0 ? said.substr(prefix.size()) : said;
      if (const size_t newline = unreadable_.find('\n'); newline != std::string::npos) unreadable_.resize(newline);
      return Outcome::kUnreadable;
    }
    if (PlatformRegistryOutsideChanges() != outsideChanges_) return Outcome::kChangedByOthers;
    std::string now;
    const bool exists = ReadWhole(target_, now);
    if (!exists && errno != ENOENT) return Outcome::kFailed;
    if (exists == existed_ && now == text_) return Outcome::kUnchanged;
    if (!lock.locked()) return Outcome::kFailed;
    if (!existed_) return unlink(target_.c_str()) == 0 || errno == ENOENT ? Outcome::kRestored : Outcome::kFailed;
    const std::string temporary = fmt::format("{}.restore.{}", target_, getpid());
    {
      Descriptor fd(open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
      if (fd.get() < 0) return Outcome::kFailed;
      size_t done = 0;
      while (done < text_.size()) {
        const ssize_t n = write(fd.get(), text_.data() + done, text_.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
          unlink(temporary.c_str());
          return Outcome::kFailed;
        }
        done += static_cast<size_t>(n);
      }
      if (fsync(fd.get()) != 0) {
        unlink(temporary.c_str());
        return Outcome::kFailed;
      }
    }
    if (rename(temporary.c_str(), target_.c_str()) != 0) {
      unlink(temporary.c_str());
      return Outcome::kFailed;
    }
    return Outcome::kRestored;
  }

 private:
  std::string target_;
  std::string text_;
  bool existed_ = false;
  bool taken_ = false;
  DWORD outsideChanges_ = 0;
  std::string unreadable_;
};

struct ModuleFileCloser {
  void operator()(void* module) const { PlatformFreeModuleFile(module); }
};
// What PlatformLoadModuleFile loaded; unloaded when it goes.
using ModuleFile = std::unique_ptr<void, ModuleFileCloser>;

// Splits what the platform wrote to stderr during a call into its first
// diagnostic (without the "qiro platform: " prefix), which names the file and
// what failed, and everything else but repeats of it, which is passed on
// unchanged.
void SplitPlatformDiagnostic(const std::string& said, std::string& detail, std::string& other) {
  const std::string prefix = "qiro platform: ";
  size_t start = 0;
  while (start < said.size()) {
    size_t end = said.find('\n', start);
    if (end == std::string::npos) end = said.size();
    const std::string line = said.substr(start, end - start);
    const bool diagnostic = line.compare(0, prefix.size(), prefix) == 0;
    if (diagnostic && detail.empty()) {
      detail = line.substr(prefix.size());
    } else if (diagnostic && line.substr(prefix.size()) == detail) {
      // Each failed registry call of the command says the same.
    } else if (!line.empty()) {
      other += (other.empty() ? "" : "\n") + line;
    }
    start = end + 1;
  }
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

// Deletes `path` below HKEY_CLASSES_ROOT with every subkey (the registry
// deletes only keys without subkeys). ERROR_SUCCESS, ERROR_FILE_NOT_FOUND
// when it was not there, or the registry's error.
LONG DeleteTree(const std::string& path) {
  HKEY key = nullptr;
  LONG error = RegOpenKeyExA(HKEY_CLASSES_ROOT, path.c_str(), 0, KEY_READ, &key);
  if (error != ERROR_SUCCESS) return error;
  std::vector<std::string> children;
  for (DWORD index = 0;; ++index) {
    char name[MAX_PATH];
    DWORD length = MAX_PATH;
    error = RegEnumKeyExA(key, index, name, &length, nullptr, nullptr, nullptr, nullptr);
    if (error != ERROR_SUCCESS) break;
    children.emplace_back(name, length);
  }
  RegCloseKey(key);
  if (error != ERROR_NO_MORE_ITEMS) return error;
  for (const std::string& child : children) {
    error = DeleteTree(path + "\\" + child);
    if (error != ERROR_SUCCESS && error != ERROR_FILE_NOT_FOUND) return error;
  }
  return RegDeleteKeyA(HKEY_CLASSES_ROOT, path.c_str());
}

// The module file that each CLSID's InprocServer32 names now.
std::map<std::string, std::string> ServerFiles() {
  std::map<std::string, std::string> files;
  std::vector<std::string> classes;
  HKEY root = nullptr;
  if (RegOpenKeyExA(HKEY_CLASSES_ROOT, "CLSID", 0, KEY_READ, &root) != ERROR_SUCCESS) return files;
  for (DWORD index = 0;; ++index) {
    char name[MAX_PATH];
    DWORD length = MAX_PATH;
    if (RegEnumKeyExA(root, index, name, &length, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
    classes.emplace_back(name, length);
  }
  RegCloseKey(root);
  for (const std::string& clsid : classes) {
    files[clsid] = RegistryText("CLSID\\" + clsid + "\\InprocServer32", nullptr);
  }
  return files;
}

}  // namespace

RemovedRegistration RemoveRegistration(const std::string& registryPath, const CLSID& clsid) {
  const WriterLock command(registryPath, ".command.lock");
  if (!command.locked()) {
    throw ToolError(kExitRegistry, fmt::format("cannot lock \"{}.command.lock\" beside the registry file: {}",
                                               registryPath, std::strerror(errno)));
  }
  const std::string text = GuidText(clsid);
  RemovedRegistration removed;
  const auto remove = [&registryPath](const std::string& path, bool& was) {
    std::string detail;
    std::string other;
    LONG error = ERROR_SUCCESS;
    SplitPlatformDiagnostic(CaptureStderr([&] { error = DeleteTree(path); }), detail, other);
    if (error == ERROR_FILE_NOT_FOUND) return;
    if (error != ERROR_SUCCESS) {
      throw ToolError(kExitRegistry, fmt::format("cannot remove HKEY_CLASSES_ROOT\\{} from {}: {}", path, registryPath,
                                                 detail.empty() ? HresultText(HRESULT_FROM_WIN32(error)) : detail));
    }
    was = true;
  };
  remove(std::string(kFilterRegistrationsKey) + "\\" + text, removed.mapperEntry);
  remove("CLSID\\" + text, removed.comKeys);
  return removed;
}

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

std::string ModuleTrustProblem(const std::string& path) {
  const platform::TrustVerdict verdict = platform::CheckTrustedPath(path, platform::SharedSettingOn());
  if (!verdict.refused()) return std::string();
  const std::string remedy =
      verdict.SharingWouldAllow()
          ? fmt::format("to use a module shared deliberately, pass --shared-registry or set {}=1",
                        platform::kSharedRegistryVariable)
          : std::string("no setting allows a module that everybody may write: make it writable only by its owner");
  return fmt::format("it {}, so another user could choose the code run here; {}",
                     platform::TrustProblemText(verdict, path), remedy);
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
  // A link to nothing is no matter of permissions.
  struct stat link;
  struct stat target;
  const bool dangling =
      lstat(registryPath.c_str(), &link) == 0 && S_ISLNK(link.st_mode) && stat(registryPath.c_str(), &target) != 0;
  throw ToolError(
      kExitRegistry,
      fmt::format(dangling ? "{}; put back the file it points to or remove the link, or choose another file with "
                             "--registry PATH"
                           : "{}; check its permissions, or choose another file with --registry PATH",
                  detail.empty() ? fmt::format("registry file \"{}\" cannot be read (error {})", registryPath, error)
                                 : detail));
}

HRESULT CallRegistrationEntry(const std::string& modulePath, const char* entryName, const std::string& registryPath,
                              std::vector<std::string>* replaced) {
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
  if (const std::string problem = ModuleTrustProblem(loadPath); !problem.empty()) {
    throw ToolError(kExitModule, fmt::format("the module \"{}\" cannot be used: {}", modulePath, problem));
  }
  // The loader would die of a file cut short instead of failing.
  if (std::string problem; !platform::CheckModuleFile(loadPath.c_str(), problem)) {
    throw ToolError(kExitModule, fmt::format("cannot load module \"{}\": it {}; rebuild it or name a whole module file",
                                             modulePath, problem));
  }

  const WriterLock command(registryPath, ".command.lock");
  if (!command.locked()) {
    const int error = errno;
    throw ToolError(kExitRegistry,
                    fmt::format("cannot lock \"{}.command.lock\" beside the registry file: {}; {}, or choose another "
                                "file with --registry PATH",
                                registryPath, std::strerror(error),
                                error == EROFS                       ? "its folder is on a read-only file system"
                                : error == ENOSPC || error == EDQUOT ? "its file system is full"
                                : error == ENOENT                    ? "its folder does not exist"
                                                                     : "check the folder's permissions"));
  }
  RegistrySnapshot snapshot(registryPath);
  // Loaded from the very file checked: a file renamed over the path since
  // the checks above is refused, not loaded.
  void* owner = nullptr;
  void* handle = nullptr;
  const HRESULT loaded = PlatformLoadModuleFile(loadPath.c_str(), &owner, &handle);
  ModuleFile library(owner);
  if (loaded == E_OUTOFMEMORY) throw std::bad_alloc();
  if (FAILED(loaded)) {
    const std::string problem = ModuleTrustProblem(loadPath);
    std::string format;
    const char* said = dlerror();
    throw ToolError(kExitModule, fmt::format("cannot load module \"{}\": {}", modulePath,
                                             !problem.empty()                                       ? problem
                                             : !platform::CheckModuleFile(loadPath.c_str(), format) ? "it " + format
                                             : said != nullptr                                      ? std::string(said)
                                                               : HresultText(loaded)));
  }
  auto entry = reinterpret_cast<DllRegisterServerFn>(dlsym(handle, entryName));
  if (entry == nullptr) {
    throw ToolError(kExitModule, fmt::format("\"{}\" has no {} entry point: it is not a COM server module; name the "
                                             "picture events module",
                                             modulePath, entryName));
  }
  // The platform says on stderr why the registry file could not be written;
  // that becomes part of the one line below.
  const std::map<std::string, std::string> before =
      replaced != nullptr ? ServerFiles() : std::map<std::string, std::string>();
  HRESULT hr = S_OK;
  const std::string said = CaptureStderr([&hr, entry] { hr = entry(); });
  library.reset();
  // The registration is done: a note that runs out of memory is left out
  // rather than fail it.
  if (replaced != nullptr && SUCCEEDED(hr)) {
    try {
      for (const auto& [clsid, file] : ServerFiles()) {
        auto it = before.find(clsid);
        if (it == before.end() || it->second.empty() || it->second == file) continue;
        replaced->push_back(
            fmt::format("{} was registered to the module file \"{}\"; it now names \"{}\"", clsid, it->second, file));
      }
    } catch (const std::bad_alloc&) {
      replaced->clear();
    }
  }
  std::string detail;
  std::string other;
  SplitPlatformDiagnostic(said, detail, other);
  if (!other.empty()) fmt::print(stderr, "{}\n", other);
  if (SUCCEEDED(hr)) return hr;
  const RegistrySnapshot::Outcome outcome = snapshot.Restore();
  // Unregistering what was never registered is the common mistake.
  const bool notThere = static_cast<uint32_t>(hr) == 0x80070002u || hr == REGDB_E_CLASSNOTREG;
  const std::string hint = notThere && std::string(entryName) == "DllUnregisterServer"
                               ? fmt::format(" (nothing of it is registered in {}?)", registryPath)
                               : std::string();
  std::string state;
  switch (outcome) {
    case RegistrySnapshot::Outcome::kUnchanged:
    case RegistrySnapshot::Outcome::kRestored:
      state = "the registry file is as it was before";
      break;
    case RegistrySnapshot::Outcome::kChangedByOthers:
      state = fmt::format(
          "the registry file \"{}\" was changed by another program during the command and is left as it is now, so "
          "nothing of that program's is lost (it may hold part of this command's changes)",
          registryPath);
      break;
    case RegistrySnapshot::Outcome::kFailed:
      state = fmt::format("the registry file \"{}\" could not be put back", registryPath);
      break;
    case RegistrySnapshot::Outcome::kUnreadable:
      state = fmt::format(
          "the registry file \"{}\" could not be put back: it cannot be read now, so another program changed it, and "
          "it is left as it is ({})",
          registryPath, snapshot.Unreadable().empty() ? "no reason given" : snapshot.Unreadable());
      break;
  }
  // The registry file could not be read or written: the file is at fault,
  // not the module.
  const bool fileAtFault = hr == HRESULT_FROM_WIN32(ERROR_REGISTRY_IO_FAILED) ||
                           hr == HRESULT_FROM_WIN32(ERROR_REGISTRY_CORRUPT) ||
                           hr == HRESULT_FROM_WIN32(ERROR_FILE_TOO_LARGE);
  throw ToolError(fileAtFault ? kExitRegistry : kExitFailed,
                  fmt::format("{} of \"{}\" failed: {}{}{}; {}", entryName, modulePath, HresultText(hr),
                              detail.empty() ? "" : ": ", detail.empty() ? hint : detail, state));
}

}  // namespace picture_events_tool
