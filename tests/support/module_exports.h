// A module file as the tests load it themselves, beside the COM runtime:
// whether it is loaded, and one of its exports called with the module
// loaded for the call only.
#pragma once

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <stdlib.h>

#include <string>

#include "runtime/dshow.h"

#if defined(PE_MODULE_PATH)
// The built module's file (PE_MODULE_PATH, set by the test's target), resolved;
// empty when it is not there.
inline std::string BuiltModulePath() {
  char resolved[PATH_MAX];
  return realpath(PE_MODULE_PATH, resolved) != nullptr ? std::string(resolved) : std::string();
}
#endif

// Whether `path` is loaded in this process; loads nothing.
inline bool ModuleLoaded(const std::string& path) {
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (handle == nullptr) return false;
  dlclose(handle);  // RTLD_NOLOAD still adds a reference
  return true;
}

// Calls the export `name` (no arguments, an HRESULT) of the module at `path`
// (resolved first, so the loader sees the file's real name). `loadedOnly`:
// only if it is loaded already, E_UNEXPECTED otherwise, so the call does not
// load it. A module that does not load is a failure of the test, and
// E_UNEXPECTED; one without the export is E_FAIL.
inline HRESULT CallModuleExport(const std::string& path, const char* name, bool loadedOnly = false) {
  using ExportFn = HRESULT(STDMETHODCALLTYPE*)();
  char resolved[PATH_MAX];
  if (realpath(path.c_str(), resolved) == nullptr) {
    if (!loadedOnly) ADD_FAILURE() << path << ": no such module";
    return E_UNEXPECTED;
  }
  void* handle = dlopen(resolved, RTLD_NOW | (loadedOnly ? RTLD_NOLOAD : 0));
  if (handle == nullptr) {
    if (!loadedOnly) ADD_FAILURE() << dlerror();
    return E_UNEXPECTED;
  }
  auto function = reinterpret_cast<ExportFn>(dlsym(handle, name));
  const HRESULT hr = function != nullptr ? function() : E_FAIL;
  dlclose(handle);
  return hr;
}
