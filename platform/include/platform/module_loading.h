// Loading a module file the way the COM runtime loads an in-process server:
// the file and its folders checked for trust (platform/file_trust.h, with
// the shared setting of the environment), the ELF lengths checked against
// the file's size, and the very file checked handed to the loader, so that a
// file renamed over the path meanwhile is never loaded. For hosts that call
// a module's entries themselves (a registration tool).
#pragma once

#include "platform/win_types.h"

// Loads the module at `path` (which must contain a slash) with RTLD_NOW |
// RTLD_LOCAL. On success *module is the owner to give to
// PlatformFreeModuleFile and *library the loader's handle for dlsym. On
// failure both are null and the result is HRESULT_FROM_WIN32 of
// ERROR_ACCESS_DENIED (the file may not be trusted), ERROR_BAD_EXE_FORMAT
// (not a whole shared library of this process's kind) or
// ERROR_MOD_NOT_FOUND (not there, or refused by the loader), or
// E_INVALIDARG / E_OUTOFMEMORY.
PE_PLATFORM_API HRESULT WINAPI PlatformLoadModuleFile(LPCSTR path, void** module, void** library);
// Unloads (dlclose) what PlatformLoadModuleFile loaded. Null does nothing.
PE_PLATFORM_API void WINAPI PlatformFreeModuleFile(void* module);
