// register / unregister: a module's DllRegisterServer or DllUnregisterServer,
// called the way the COM runtime loads a server (dlopen with RTLD_NOW |
// RTLD_LOCAL, the export by name, dlclose after the call).
#pragma once

#include <string>
#include <vector>

#include "platform/win_types.h"
#include "runtime/dshow_types.h"

namespace picture_events_tool {

// The picture events module that the build puts beside this program.
std::string DefaultModulePath();
// The embedded runtime's file, beside the program or in its library folder.
std::string RuntimeFilePath();

// Fails with kExitRegistry when the registry file cannot be read, naming the
// file and what to do.
void CheckRegistryReadable(const std::string& registryPath);

// Why the module file at `path` may not be loaded by this process (its owner
// or mode, or a folder's on its way, with what would allow it), or empty
// when it may (platform/file_trust.h).
std::string ModuleTrustProblem(const std::string& path);

// Removes the COM keys (CLSID\{clsid}) and the filter mapper entry of
// `clsid` without loading a module, in one registry transaction. The result
// says which of the two were there. Throws ToolError when the registry
// cannot be changed.
struct RemovedRegistration {
  bool comKeys = false;
  bool mapperEntry = false;
};
RemovedRegistration RemoveRegistration(const std::string& registryPath, const CLSID& clsid);

// Calls `entryName` ("DllRegisterServer" or "DllUnregisterServer") of the
// module at `modulePath` in one registry transaction: its changes are
// written to the registry file at once when it succeeds, and not at all when
// it fails or the module cannot be used (ToolError is thrown then). Success
// returns the HRESULT (S_OK or another success code).
// `replaced`, when given, receives a line for each CLSID whose
// InprocServer32 named another module file before the call and names this
// one after it, naming both files.
HRESULT CallRegistrationEntry(const std::string& modulePath, const char* entryName, const std::string& registryPath,
                              std::vector<std::string>* replaced = nullptr);

}  // namespace picture_events_tool
