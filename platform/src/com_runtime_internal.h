// Pieces shared by the COM runtime's source files.
#pragma once

#include <new>
#include <string>

#include "platform/com_api.h"

namespace platform::com {

// Process-wide state that is built on first use and never destroyed. A
// module's detach code or a last Release during process exit may still reach
// the runtime after this library's static destructors would have run, so the
// state lives as long as the process does. T's default constructor must not
// throw.
template <class T>
class ProcessLifetime {
 public:
  ProcessLifetime() noexcept { new (storage) T(); }
  T& Get() noexcept { return *std::launder(reinterpret_cast<T*>(storage)); }

 private:
  alignas(T) unsigned char storage[sizeof(T)];
};

// The cache of loaded in-process server modules: each path is loaded once
// and stays loaded until its DllCanUnloadNow lets it go.
//
// Loads the module at `path` (or reuses the loaded one) and asks its
// DllGetClassObject for (clsid, riid). A module that cannot be loaded gives
// HRESULT_FROM_WIN32(ERROR_MOD_NOT_FOUND), one that is not a whole shared
// library ERROR_BAD_EXE_FORMAT, one without the export
// HRESULT_FROM_WIN32(ERROR_PROC_NOT_FOUND), and a module file or registry
// file that may not be trusted (platform/file_trust.h)
// HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED); the module's own answer is
// returned otherwise. Calls into the module with no lock held.
// On success *out holds one reference for the caller; on failure it is null.
[[nodiscard]] HRESULT GetClassObjectFromModule(const std::string& path, REFCLSID clsid, REFIID riid, void** out);

// Asks every loaded module that exports DllCanUnloadNow whether it may go and
// unloads each one that answers S_OK while no request for a class object is
// under way in it.
void FreeUnusedModules();

}  // namespace platform::com
