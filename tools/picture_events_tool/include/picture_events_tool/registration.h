// register / unregister: a module's DllRegisterServer or DllUnregisterServer,
// called the way the COM runtime loads a server (dlopen with RTLD_NOW |
// RTLD_LOCAL, the export by name, dlclose after the call).
#pragma once

#include <string>

#include "platform/win_types.h"

namespace picture_events_tool {

// The picture events module that the build puts beside this program.
std::string DefaultModulePath();

// Loads the embedded DirectShow runtime that the build puts beside this
// program, so its classes are registered with the COM runtime. Runs after the
// registry file is chosen. Throws ToolError.
void LoadEmbeddedRuntime();

// Fails with kExitRegistry when the registry file cannot be read, naming the
// file and what to do.
void CheckRegistryReadable(const std::string& registryPath);

// Why the module file at `path` may not be loaded by this process (its owner
// or mode, or a folder's on its way, with what would allow it), or empty
// when it may (platform/file_trust.h).
std::string ModuleTrustProblem(const std::string& path);

// Calls `entryName` ("DllRegisterServer" or "DllUnregisterServer") of the
// module at `modulePath` in one registry transaction: its changes are
// written to the registry file at once when it succeeds, and not at all when
// it fails or the module cannot be used (ToolError is thrown then). Success
// returns the HRESULT (S_OK or another success code).
HRESULT CallRegistrationEntry(const std::string& modulePath, const char* entryName, const std::string& registryPath);

}  // namespace picture_events_tool
