// What every benchmark that streams through the built module starts with:
// the module registered into the in-memory registry, and objects made from
// the registered classes.
#pragma once

#include <dlfcn.h>
#include <limits.h>
#include <stdlib.h>

#include <string>

#include "com/com_ptr.h"
#include "platform/com_api.h"

namespace bench_module {

// The module file's absolute path, or empty when it does not exist.
inline std::string ModulePath(const char* path) {
  char resolved[PATH_MAX];
  return realpath(path, resolved) != nullptr ? std::string(resolved) : std::string();
}

// Loads the module at `path` and runs its DllRegisterServer; true when that
// answered S_OK.
inline bool RegisterModule(const char* path) {
  const std::string resolved = ModulePath(path);
  if (resolved.empty()) return false;
  void* handle = dlopen(resolved.c_str(), RTLD_NOW);
  if (handle == nullptr) return false;
  using ExportFn = HRESULT(STDMETHODCALLTYPE*)();
  auto registerServer = reinterpret_cast<ExportFn>(dlsym(handle, "DllRegisterServer"));
  const bool ok = registerServer != nullptr && registerServer() == S_OK;
  dlclose(handle);
  return ok;
}

// An in-process object of `clsid` asked for `iid`, or null.
template <class T>
ComPtr<T> Create(const CLSID& clsid, REFIID iid) {
  ComPtr<T> object;
  if (CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, iid, object.ReceiveVoid()) != S_OK) return nullptr;
  return object;
}

}  // namespace bench_module
