#include "picture_events_tool/registration.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <fmt/core.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <new>
#include <vector>

#include "embedded_runtime/filter_registrations.h"
#include "picture_events_tool/filter_lookup.h"
#include "picture_events_tool/hresult_text.h"
#include "picture_events_tool/tool_error.h"
#include "platform/com_api.h"
#include "platform/file_trust.h"
#include "platform/guid_text.h"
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

// The registry transaction of one register or unregister: every change the
// module makes lands in one write-back at the commit, or none at all. Aborts
// when left without a commit, as on every way out by an exception.
class CommandTransaction {
 public:
  CommandTransaction() = default;
  CommandTransaction(const CommandTransaction&) = delete;
  CommandTransaction& operator=(const CommandTransaction&) = delete;
  ~CommandTransaction() {
    if (open) (void)PlatformRegistryAbortTransaction();
  }

  // Begins; ERROR_SUCCESS or the platform's error, with what it said in
  // `said`.
  LONG Begin(std::string& said) {
    LONG error = ERROR_SUCCESS;
    said = CaptureStderr([&error] { error = PlatformRegistryBeginTransaction(); });
    open = error == ERROR_SUCCESS;
    if (open) outsideChanges = PlatformRegistryOutsideChanges();
    return error;
  }
  LONG Commit(std::string& said) {
    open = false;
    LONG error = ERROR_SUCCESS;
    said = CaptureStderr([&error] { error = PlatformRegistryCommitTransaction(); });
    return error;
  }
  void Abort() {
    open = false;
    (void)PlatformRegistryAbortTransaction();
  }
  // After the end: whether another program changed the file meanwhile (it
  // is left as that program made it); false with `unreadable` set when the
  // file cannot be read now.
  bool ChangedByOthers(std::string& unreadable) const {
    std::string said;
    if (!RefreshRegistryView(said)) {
      const std::string prefix = "qiro platform: ";
      unreadable = said.compare(0, prefix.size(), prefix) == 0 ? said.substr(prefix.size()) : said;
      if (const size_t newline = unreadable.find('\n'); newline != std::string::npos) unreadable.resize(newline);
      if (unreadable.empty()) unreadable = "no reason given";
      return false;
    }
    return PlatformRegistryOutsideChanges() != outsideChanges;
  }

 private:
  bool open = false;
  DWORD outsideChanges = 0;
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
  std::string beside = directory + file;
  struct stat info;
  if (stat(beside.c_str(), &info) == 0) return beside;
  std::string installed =
      std::filesystem::path(directory + PE_LIBRARY_DIR_FROM_PROGRAM + "/" + file).lexically_normal().string();
  if (stat(installed.c_str(), &info) == 0) return installed;
  return beside;
}

// What to do about a registry file whose lock or write failed as `detail`
// (the platform's message) says.
std::string WhatToDo(const std::string& detail) {
  auto says = [&detail](int error) { return detail.find(std::strerror(error)) != std::string::npos; };
  const char* hint = says(EROFS)                    ? "its folder is on a read-only file system"
                     : says(ENOSPC) || says(EDQUOT) ? "its file system is full"
                     : says(ENOENT)                 ? "its folder does not exist"
                                                    : "check the file's and its folder's owner and permissions";
  return fmt::format(": {}, or choose another file with --registry PATH", hint);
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

// Why a transaction step failed: the platform's own words where it gave
// some, else the error's name, then what to do about it (for a lock that
// another command holds, nothing but wait, which the words already say).
// The platform's other lines go to `other`.
std::string TransactionFailure(LONG error, const std::string& said, std::string& other) {
  std::string detail;
  SplitPlatformDiagnostic(said, detail, other);
  return (detail.empty() ? HresultText(HRESULT_FROM_WIN32(static_cast<uint32_t>(error))) : detail) +
         (error == ERROR_TIMEOUT ? "" : WhatToDo(detail));
}

}  // namespace

RemovedRegistration RemoveRegistration(const std::string& registryPath, const CLSID& clsid) {
  // One transaction: both the COM keys and the mapper entry go, or neither.
  CommandTransaction transaction;
  std::string said;
  if (const LONG error = transaction.Begin(said)) {
    std::string other;
    throw ToolError(kExitRegistry, fmt::format("cannot change the registry file {}: {}", registryPath,
                                               TransactionFailure(error, said, other)));
  }
  const std::string text = platform::GuidText(clsid);
  RemovedRegistration removed;
  const auto remove = [&registryPath](const std::string& path, bool& was) {
    std::string detail;
    std::string other;
    LONG error = ERROR_SUCCESS;
    SplitPlatformDiagnostic(CaptureStderr([&] { error = DeleteTree(path); }), detail, other);
    if (error == ERROR_FILE_NOT_FOUND) return;
    if (error != ERROR_SUCCESS) {
      throw ToolError(
          kExitRegistry,
          fmt::format("cannot remove HKEY_CLASSES_ROOT\\{} from {}: {}; the registry file is left as it "
                      "was",
                      path, registryPath,
                      detail.empty() ? HresultText(HRESULT_FROM_WIN32(static_cast<uint32_t>(error))) : detail));
    }
    was = true;
  };
  remove(std::string(kFilterRegistrationsKey) + "\\" + text, removed.mapperEntry);
  remove("CLSID\\" + text, removed.comKeys);
  if (const LONG error = transaction.Commit(said)) {
    std::string other;
    throw ToolError(kExitRegistry, fmt::format("cannot write the registry file {}: {}", registryPath,
                                               TransactionFailure(error, said, other)));
  }
  return removed;
}

std::string DefaultModulePath() {
  return LibraryBesideProgram(kModuleFile);
}

std::string RuntimeFilePath() {
  return LibraryBesideProgram(kRuntimeFile);
}

std::string ModuleTrustProblem(const std::string& path) {
  const platform::TrustVerdict verdict = platform::CheckTrustedPath(path, platform::SharedSettingOn());
  if (!verdict.Refused()) return std::string();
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
  if (error == ERROR_FILE_TOO_LARGE) {
    throw ToolError(
        kExitRegistry,
        fmt::format("{}; it is over the registry file size limit: is it a registry file at all? Choose "
                    "another one with --registry PATH",
                    detail.empty() ? fmt::format("registry file \"{}\" is too large", registryPath) : detail));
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

  // The whole command is one registry transaction: the module's changes
  // land in one write-back of the file at the commit, under the writers'
  // lock the begin takes, or not at all.
  CommandTransaction transaction;
  {
    std::string said;
    if (const LONG error = transaction.Begin(said)) {
      std::string other;
      const std::string why = TransactionFailure(error, said, other);
      if (!other.empty()) fmt::print(stderr, "{}\n", other);
      throw ToolError(kExitRegistry, fmt::format("{} of \"{}\" cannot start: {}; the registry file is left as it was",
                                                 entryName, modulePath, why));
    }
  }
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
  std::string said = CaptureStderr([&hr, entry] { hr = entry(); });
  library.reset();
  if (SUCCEEDED(hr)) {
    std::string committed;
    const LONG error = transaction.Commit(committed);
    said += committed;
    if (error != ERROR_SUCCESS) hr = HRESULT_FROM_WIN32(static_cast<uint32_t>(error));
  } else {
    transaction.Abort();
  }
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
  // Unregistering what was never registered is the common mistake.
  const bool notThere = static_cast<uint32_t>(hr) == 0x80070002u || hr == REGDB_E_CLASSNOTREG;
  const std::string hint = notThere && std::string(entryName) == "DllUnregisterServer"
                               ? fmt::format(" (nothing of it is registered in {}?)", registryPath)
                               : std::string();
  std::string unreadable;
  std::string state;
  if (transaction.ChangedByOthers(unreadable)) {
    state = fmt::format(
        "the registry file \"{}\" was changed by another program during the command and is left as it is now, so "
        "nothing of that program's is lost (nothing of this command's was written)",
        registryPath);
  } else if (!unreadable.empty()) {
    state = fmt::format(
        "the registry file \"{}\" cannot be read now, so another program changed it, and it is left as it is ({})",
        registryPath, unreadable);
  } else {
    state = "the registry file is as it was before";
  }
  // The registry file could not be read or written: the file is at fault,
  // not the module.
  const bool fileAtFault = hr == HRESULT_FROM_WIN32(ERROR_REGISTRY_IO_FAILED) ||
                           hr == HRESULT_FROM_WIN32(ERROR_REGISTRY_CORRUPT) ||
                           hr == HRESULT_FROM_WIN32(ERROR_FILE_TOO_LARGE) || hr == HRESULT_FROM_WIN32(ERROR_TIMEOUT);
  throw ToolError(fileAtFault ? kExitRegistry : kExitFailed,
                  fmt::format("{} of \"{}\" failed: {}{}{}; {}", entryName, modulePath, HresultText(hr),
                              detail.empty() ? "" : ": ", detail.empty() ? hint : detail, state));
}

}  // namespace picture_events_tool
