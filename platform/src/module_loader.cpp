#include "module_loader.h"

#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>

#include "com_runtime_internal.h"
#include "entry_guard.h"
#include "platform/file_trust.h"
#include "platform/module_file_check.h"
#include "platform/module_loading.h"
#include "platform/plain_lock.h"
#include "platform/test_hooks.h"

namespace platform::loader {
namespace {

// The deepest chain of $ORIGIN dependencies followed.
constexpr int kMostDepth = 8;
// Bounds on what a module's dynamic section may make this code read.
constexpr uint64_t kMostDynamicEntries = 4096;
constexpr uint64_t kMostStringTable = 1u << 20;

// Descriptor names in the loader's list and the checked paths they stand
// for. Guards `paths`; a leaf lock.
struct AliasTable {
  PlainLock aliasLock;
  std::map<std::string, std::string> paths GUARDED_BY(aliasLock);
};

AliasTable& Aliases() {
  static com::ProcessLifetime<AliasTable> table;
  return table.Get();
}

std::atomic<PlatformModuleCheckedHook> checkedHook{nullptr};

// True while the loader's list holds an object named `name`.
bool LoaderHasName(const std::string& name) {
  struct Search {
    const std::string* name;
    bool found;
  } search{&name, false};
  dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void* raw) {
        auto* s = static_cast<Search*>(raw);
        if (info->dlpi_name != nullptr && *s->name == info->dlpi_name) s->found = true;
        return s->found ? 1 : 0;
      },
      &search);
  return search.found;
}

std::string Folder(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == 0 || slash == std::string::npos ? std::string("/") : path.substr(0, slash);
}

// The file offset of the virtual address `address`, from the file's loadable
// segments; false when no segment holds it in the file.
bool FileOffsetOf(const std::vector<ElfW(Phdr)>& segments, uint64_t address, uint64_t& offset) {
  for (const ElfW(Phdr) & segment : segments) {
    if (segment.p_type != PT_LOAD) continue;
    if (address >= segment.p_vaddr && address - segment.p_vaddr < segment.p_filesz) {
      offset = segment.p_offset + (address - segment.p_vaddr);
      return true;
    }
  }
  return false;
}

// The names the module needs (DT_NEEDED) and its library search paths
// (DT_RPATH and DT_RUNPATH, each split at ':'), read through `fd` from a file
// that CheckModuleDescriptor passed. Anything that does not read cleanly
// gives nothing: the loader then says what is wrong with the file.
void ReadDependencies(int fd, std::vector<std::string>& needed, std::vector<std::string>& searchPaths) {
  using module_file_detail::ReadAt;
  struct stat info;
  ElfW(Ehdr) header;
  if (fstat(fd, &info) != 0 || !ReadAt(fd, &header, sizeof header, 0)) return;
  const uint64_t size = static_cast<uint64_t>(info.st_size);
  std::vector<ElfW(Phdr)> segments(header.e_phnum);
  if (!ReadAt(fd, segments.data(), segments.size() * sizeof(ElfW(Phdr)), header.e_phoff)) return;
  auto dynamic = std::find_if(segments.begin(), segments.end(),
                              [](const ElfW(Phdr) & segment) { return segment.p_type == PT_DYNAMIC; });
  if (dynamic == segments.end()) return;
  const uint64_t count = std::min<uint64_t>(dynamic->p_filesz / sizeof(ElfW(Dyn)), kMostDynamicEntries);
  if (dynamic->p_offset > size || count * sizeof(ElfW(Dyn)) > size - dynamic->p_offset) return;
  std::vector<ElfW(Dyn)> entries(count);
  if (!ReadAt(fd, entries.data(), entries.size() * sizeof(ElfW(Dyn)), dynamic->p_offset)) return;
  uint64_t tableAddress = 0;
  uint64_t tableSize = 0;
  std::vector<uint64_t> neededAt;
  std::vector<uint64_t> pathsAt;
  for (const ElfW(Dyn) & entry : entries) {
    if (entry.d_tag == DT_NULL) break;
    if (entry.d_tag == DT_STRTAB) tableAddress = entry.d_un.d_ptr;
    if (entry.d_tag == DT_STRSZ) tableSize = entry.d_un.d_val;
    if (entry.d_tag == DT_NEEDED) neededAt.push_back(entry.d_un.d_val);
    if (entry.d_tag == DT_RPATH || entry.d_tag == DT_RUNPATH) pathsAt.push_back(entry.d_un.d_val);
  }
  uint64_t tableOffset = 0;
  if (neededAt.empty() || pathsAt.empty() || tableSize == 0 || tableSize > kMostStringTable ||
      !FileOffsetOf(segments, tableAddress, tableOffset) || tableOffset > size || tableSize > size - tableOffset) {
    return;
  }
  std::string table(tableSize, '\0');
  if (!ReadAt(fd, table.data(), table.size(), tableOffset)) return;
  auto text = [&table](uint64_t at) {
    return at < table.size() ? std::string(table.c_str() + at, strnlen(table.c_str() + at, table.size() - at))
                             : std::string();
  };
  for (uint64_t at : neededAt) needed.push_back(text(at));
  for (uint64_t at : pathsAt) {
    const std::string list = text(at);
    for (size_t start = 0; start <= list.size();) {
      size_t end = list.find(':', start);
      if (end == std::string::npos) end = list.size();
      if (end > start) searchPaths.push_back(list.substr(start, end - start));
      start = end + 1;
    }
  }
}

// `entry` with $ORIGIN (or ${ORIGIN}) replaced by `origin`; empty when it
// has none, since only those search paths go wrong through a descriptor.
std::string WithOrigin(const std::string& entry, const std::string& origin) {
  std::string result;
  bool replaced = false;
  for (size_t i = 0; i < entry.size();) {
    if (entry.compare(i, 9, "${ORIGIN}") == 0) {
      result += origin;
      i += 9;
      replaced = true;
    } else if (entry.compare(i, 7, "$ORIGIN") == 0) {
      result += origin;
      i += 7;
      replaced = true;
    } else {
      result += entry[i++];
    }
  }
  return replaced ? result : std::string();
}

// True when an object the loader would take for `name` (by its soname) is
// loaded already.
bool AlreadyLoaded(const std::string& name) {
  void* handle = dlopen(name.c_str(), RTLD_LAZY | RTLD_NOLOAD | RTLD_LOCAL);
  if (handle == nullptr) return false;
  dlclose(handle);
  return true;
}

}  // namespace

ModuleFile::~ModuleFile() {
  if (handle != nullptr) dlclose(handle);
  dependencies.clear();
  if (fd < 0) return;
  if (alias.empty()) {
    close(fd);
    return;
  }
  // Another reference (a load of the same file by its path, a module that
  // depends on it, or an object that cannot be unloaded) may keep the object
  // and its descriptor name: the descriptor then stays open, so its number is
  // never reused while that name is in the loader's list.
  if (LoaderHasName(alias)) return;
  {
    AliasTable& table = Aliases();
    ScopedPlainLock guard(table.aliasLock);
    table.paths.erase(alias);
  }
  close(fd);
}

HRESULT LoadModuleFile(const std::string& path, bool shared, int depth, std::unique_ptr<ModuleFile>& out,
                       std::string& problem) {
  const TrustVerdict walked = CheckTrustedPath(path, shared);
  if (walked.Refused()) {
    problem = TrustProblemText(walked, path);
    return HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED);
  }
  if (walked.result != Trust::kTrusted) {
    problem = walked.result == Trust::kMissing ? std::string("cannot be read: ") + std::strerror(ENOENT)
                                               : TrustProblemText(walked, path);
    return HRESULT_FROM_WIN32(ERROR_MOD_NOT_FOUND);
  }
  auto module = std::make_unique<ModuleFile>();
  module->path = walked.resolved;
  // Every link was followed and checked; a link planted at the last part
  // since then is refused rather than followed.
  module->fd = open(module->path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  if (module->fd < 0) {
    problem = std::string("cannot be read: ") + std::strerror(errno);
    return HRESULT_FROM_WIN32(errno == ELOOP ? ERROR_ACCESS_DENIED : ERROR_MOD_NOT_FOUND);
  }
  const int fd = module->fd;
  const TrustVerdict opened = CheckTrustedDescriptor(fd, path, shared);
  if (opened.Refused()) {
    problem = TrustProblemText(opened, path);
    return HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED);
  }
  if (!CheckModuleDescriptor(fd, problem)) return HRESULT_FROM_WIN32(ERROR_BAD_EXE_FORMAT);

  std::vector<std::string> needed;
  std::vector<std::string> searchPaths;
  ReadDependencies(fd, needed, searchPaths);
  const std::string origin = Folder(module->path);
  for (const std::string& name : needed) {
    if (name.empty() || name.find('/') != std::string::npos || AlreadyLoaded(name)) continue;
    for (const std::string& entry : searchPaths) {
      const std::string folder = WithOrigin(entry, origin);
      if (folder.empty()) continue;
      const std::string candidate = folder + "/" + name;
      struct stat info;
      if (stat(candidate.c_str(), &info) != 0) continue;
      if (depth >= kMostDepth) {
        problem = "has too deep a chain of $ORIGIN dependencies (at " + candidate + ")";
        return HRESULT_FROM_WIN32(ERROR_MOD_NOT_FOUND);
      }
      std::unique_ptr<ModuleFile> dependency;
      std::string why;
      const HRESULT loaded = LoadModuleFile(candidate, shared, depth + 1, dependency, why);
      if (FAILED(loaded)) {
        problem = "needs " + candidate + ", which " + why;
        return loaded;
      }
      module->dependencies.push_back(std::move(dependency));
      break;
    }
  }

  module->alias = "/proc/self/fd/" + std::to_string(fd);
  {
    AliasTable& table = Aliases();
    ScopedPlainLock guard(table.aliasLock);
    table.paths[module->alias] = module->path;
  }
  if (const PlatformModuleCheckedHook hook = checkedHook.load()) hook(path.c_str());
  // The module's load-time entry may ask for its own file name: the alias is
  // known before the loader runs it.
  module->handle = dlopen(module->alias.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (module->handle == nullptr) {
    const char* said = dlerror();
    problem = std::string("cannot be loaded: ") + (said != nullptr ? said : "the loader gave no reason");
    return HRESULT_FROM_WIN32(ERROR_MOD_NOT_FOUND);
  }
  out = std::move(module);
  return S_OK;
}

bool CheckedPathOfAlias(const char* loaderName, std::string& path) {
  if (loaderName == nullptr || std::strncmp(loaderName, "/proc/self/fd/", 14) != 0) return false;
  AliasTable& table = Aliases();
  ScopedPlainLock guard(table.aliasLock);
  auto it = table.paths.find(loaderName);
  if (it == table.paths.end()) return false;
  path = it->second;
  return true;
}

}  // namespace platform::loader

PE_PLATFORM_API HRESULT WINAPI PlatformLoadModuleFile(LPCSTR path, void** module, void** library) {
  if (module != nullptr) *module = nullptr;
  if (library != nullptr) *library = nullptr;
  if (path == nullptr || module == nullptr || library == nullptr || std::strchr(path, '/') == nullptr) {
    return E_INVALIDARG;
  }
  return platform::GuardHresult([&]() -> HRESULT {
    std::unique_ptr<platform::loader::ModuleFile> loaded;
    std::string problem;
    const HRESULT hr = platform::loader::LoadModuleFile(path, platform::SharedSettingOn(), 0, loaded, problem);
    if (FAILED(hr)) return hr;
    *library = loaded->Handle();
    *module = loaded.release();
    return S_OK;
  });
}

PE_PLATFORM_API void WINAPI PlatformSetModuleCheckedHook(PlatformModuleCheckedHook hook) {
  platform::loader::checkedHook.store(hook);
}

PE_PLATFORM_API void WINAPI PlatformFreeModuleFile(void* module) {
  delete static_cast<platform::loader::ModuleFile*>(module);
}
