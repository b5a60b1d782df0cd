// The module's load-time entry and the init hooks of its class table.
#pragma once

#include "module/factory_table.h"
#include "platform/loader_entry.h"

// The module's instance handle, stored at process attach. Written once by
// ModuleEntry while the loader's lock is held, before any other entry point
// runs; only read afterwards.
extern HINSTANCE ModuleHandle;

// ModuleEntry (declared with the loader entry): at process attach it switches
// thread notifications off, stores the handle and runs the init hooks with
// TRUE; at process detach it runs them with FALSE. TRUE for every reason.

// Every row's initHook of the module's table, in order.
void RunFactoryInitHooks(BOOL loading);

// Registers (TRUE) or unregisters (FALSE) every row of the module's table
// (RegisterTableServers with ModuleHandle, module/self_registration.h):
// COM keys then mapper data when registering, the reverse when not. A failure
// in the first half leaves the second undone. The COM keys are
// RegisterAllServerKeys's.
[[nodiscard]] HRESULT RegisterModuleServers(BOOL registering);
// The COM keys of every row of the module's table for `modulePath`: written
// (TRUE) or removed (FALSE), stopping at the first failure.
[[nodiscard]] HRESULT RegisterAllServerKeys(LPCWSTR modulePath, BOOL registering);
