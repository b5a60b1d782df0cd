// The loader entry point that every module defines (the DllMain role). The
// pe_loader_entry library, linked into the module, calls it when the module
// is loaded and again when it is unloaded.
#pragma once

#include "platform/win_types.h"

// Called with DLL_PROCESS_ATTACH once the module's own static initialisers
// have run, and with DLL_PROCESS_DETACH when the module is unloaded, before
// its static destructors. `instance` names the module (GetModuleFileNameA
// gives its file); `reserved` is null. The result is ignored.
BOOL WINAPI ModuleEntry(HINSTANCE instance, DWORD reason, LPVOID reserved);
