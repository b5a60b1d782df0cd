// The COM runtime's cache of loaded in-process server modules.
//
// A module is never unloaded while a thread calls into it: every call (a
// class object request or an unload probe) pins the module for its duration,
// and a module is taken out of the cache only while no pin is held. A request
// that starts while a probe runs may hand out objects that the probe's answer
// did not count, so that answer is then ignored and the module stays until
// the next CoFreeUnusedLibraries asks again.
#include <dlfcn.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <utility>
#include <vector>

#include "com_runtime_internal.h"
#include "module_loader.h"
#include "platform/file_trust.h"
#include "platform/plain_lock.h"
#include "platform/registry_api.h"

namespace platform::com {
namespace {

struct LibraryCloser {
  void operator()(void* handle) const { dlclose(handle); }
};
// One dlopen reference; dlclose when it goes.
using LibraryHandle = std::unique_ptr<void, LibraryCloser>;

// Guards the cache's list of modules and each module's pins and
// requestsStarted. A leaf lock: never held across a call into the loader, a
// module or a class object. Named by a function so that a module's fields
// can name it too; it lives as long as the cache does.
PlainLock& CacheLock() {
  static ProcessLifetime<PlainLock> lock;
  return lock.Get();
}

struct LoadedModule {
  // Written before the module is published in the cache, read-only after.
  std::string path;
  // A path with a slash is loaded through its checked descriptor; a bare
  // name is the loader's to search for, through `handle`.
  std::unique_ptr<loader::ModuleFile> file;
  LibraryHandle handle;
  DllGetClassObjectFn getClassObject = nullptr;
  DllCanUnloadNowFn canUnloadNow = nullptr;  // null: the module stays loaded

  int pins GUARDED_BY(CacheLock()) = 0;                  // threads calling into the module now
  uint64_t requestsStarted GUARDED_BY(CacheLock()) = 0;  // class object requests ever started
};

struct ModuleCache {
  std::vector<std::unique_ptr<LoadedModule>> modules GUARDED_BY(CacheLock());
};

ModuleCache& Cache() {
  static ProcessLifetime<ModuleCache> cache;
  return cache.Get();
}

// Keeps a module in the cache (so loaded) while its holder calls into it. A
// pinned module cannot be removed, so the raw pointer stays valid. Empty when
// default-constructed or moved from.
class ModulePin {
 public:
  ModulePin() = default;
  // Takes the pin.
  explicit ModulePin(LoadedModule* pinned) REQUIRES(CacheLock()) : module(pinned) { ++module->pins; }
  ModulePin(ModulePin&& other) noexcept : module(std::exchange(other.module, nullptr)) {}
  // The pin that was held is dropped, which takes the cache lock: assign
  // under the lock only to an empty pin.
  ModulePin& operator=(ModulePin&& other) noexcept {
    ModulePin(std::move(other)).Swap(*this);
    return *this;
  }
  ~ModulePin() {
    if (module == nullptr) return;
    ScopedPlainLock guard(CacheLock());
    DropLocked();
  }

  LoadedModule* operator->() const { return module; }
  LoadedModule* Get() const { return module; }
  explicit operator bool() const { return module != nullptr; }
  // Gives the pin back now.
  void DropLocked() REQUIRES(CacheLock()) {
    --module->pins;
    module = nullptr;
  }

 private:
  void Swap(ModulePin& other) noexcept { std::swap(module, other.module); }

  LoadedModule* module = nullptr;
};

LoadedModule* FindLocked(ModuleCache& cache, const std::string& path) REQUIRES(CacheLock()) {
  for (const auto& module : cache.modules) {
    if (module->path == path) return module.get();
  }
  return nullptr;
}

ModulePin PinForRequestLocked(LoadedModule* module) REQUIRES(CacheLock()) {
  ++module->requestsStarted;
  return ModulePin(module);
}

// Loads the module at `path` and pins it for a request. When another thread
// has cached the same path meanwhile, its entry is used and this thread's
// extra loader reference is dropped (after the lock is released; the cached
// reference keeps the module loaded).
[[nodiscard]] HRESULT LoadAndPin(ModuleCache& cache, const std::string& path, ModulePin& pin) {
  // The registry names the module: a registry file that another user could
  // have written decides nothing, whatever the host checked before.
  const bool shared = SharedSettingOn();
  if (const char* registry = std::getenv(platform::kRegistryVariable); registry != nullptr && registry[0] != '\0') {
    if (CheckTrustedPath(registry, shared).Refused()) return HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED);
  }
  // The loader runs the module's load-time entry, which may call back into
  // the runtime: no lock is held here.
  std::unique_ptr<loader::ModuleFile> file;
  LibraryHandle opened;
  if (path.find('/') != std::string::npos) {
    std::string problem;
    const HRESULT loaded = loader::LoadModuleFile(path, shared, 0, file, problem);
    if (FAILED(loaded)) return loaded;
  } else {
    opened.reset(dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL));
    if (!opened) return HRESULT_FROM_WIN32(ERROR_MOD_NOT_FOUND);
  }
  void* const library = file ? file->Handle() : opened.get();
  void* getter = dlsym(library, "DllGetClassObject");
  if (getter == nullptr) return HRESULT_FROM_WIN32(ERROR_PROC_NOT_FOUND);

  auto fresh = std::make_unique<LoadedModule>();
  fresh->path = path;
  fresh->getClassObject = reinterpret_cast<DllGetClassObjectFn>(getter);
  fresh->canUnloadNow = reinterpret_cast<DllCanUnloadNowFn>(dlsym(library, "DllCanUnloadNow"));
  fresh->file = std::move(file);
  fresh->handle = std::move(opened);

  ScopedPlainLock guard(CacheLock());
  if (LoadedModule* existing = FindLocked(cache, path)) {
    pin = PinForRequestLocked(existing);
    // `fresh` goes after the lock (declared before the guard) and with it
    // this thread's extra loader reference.
    return S_OK;
  }
  cache.modules.reserve(cache.modules.size() + 1);
  LoadedModule* published = fresh.get();
  pin = PinForRequestLocked(published);
  cache.modules.push_back(std::move(fresh));  // cannot throw after the reserve
  return S_OK;
}

}  // namespace

HRESULT GetClassObjectFromModule(const std::string& path, REFCLSID clsid, REFIID riid, void** out) {
  *out = nullptr;
  ModuleCache& cache = Cache();
  ModulePin pin;
  {
    ScopedPlainLock guard(CacheLock());
    if (LoadedModule* module = FindLocked(cache, path)) pin = PinForRequestLocked(module);
  }
  if (!pin) {
    const HRESULT loaded = LoadAndPin(cache, path, pin);
    if (FAILED(loaded)) return loaded;
  }
  const HRESULT hr = pin->getClassObject(clsid, riid, out);
  if (FAILED(hr)) *out = nullptr;
  return hr;
}

void FreeUnusedModules() {
  ModuleCache& cache = Cache();
  struct Probe {
    ModulePin pin;
    uint64_t requestsBefore;
  };
  std::vector<Probe> probes;
  {
    ScopedPlainLock guard(CacheLock());
    probes.reserve(cache.modules.size());
    for (const auto& module : cache.modules) {
      // A module with a request under way is busy; it is asked next time.
      if (module->canUnloadNow == nullptr || module->pins > 0) continue;
      probes.push_back({ModulePin(module.get()), module->requestsStarted});
    }
  }
  for (Probe& probe : probes) {
    const HRESULT answer = probe.pin->canUnloadNow();
    std::unique_ptr<LoadedModule> unloading;
    {
      ScopedPlainLock guard(CacheLock());
      LoadedModule* module = probe.pin.Get();
      probe.pin.DropLocked();
      if (answer != S_OK || module->pins > 0 || module->requestsStarted != probe.requestsBefore) continue;
      auto it = std::find_if(cache.modules.begin(), cache.modules.end(),
                             [module](const std::unique_ptr<LoadedModule>& entry) { return entry.get() == module; });
      unloading = std::move(*it);
      cache.modules.erase(it);
    }
    // The module's unload-time entry runs here, outside the lock.
    unloading.reset();
  }
}

}  // namespace platform::com
