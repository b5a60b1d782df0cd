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
