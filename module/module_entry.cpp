// The module's entry, and the module-wide operations bound to the module's
// class table.
#include "module/module_entry.h"

#include "module/class_factory.h"
#include "module/self_registration.h"

// Process attach fills this handle, and registration later reads it to find the module's own file
// path, so ModuleEntry must run before RegisterModuleServers.
HINSTANCE ModuleHandle = nullptr;

void RunFactoryInitHooks(BOOL loading) {
  RunInitHooksOfTable(ModuleFactoryTable, loading);
}

BOOL WINAPI ModuleEntry(HINSTANCE instance, DWORD reason, LPVOID /*reserved*/) {
  if (reason == DLL_PROCESS_ATTACH) {
    DisableThreadLibraryCalls(instance);
    ModuleHandle = instance;
    // Runs after the handle is stored, so an init hook can already read ModuleHandle.
    RunFactoryInitHooks(TRUE);
  } else if (reason == DLL_PROCESS_DETACH) {
    RunFactoryInitHooks(FALSE);
  }
  return TRUE;
}

HRESULT RegisterAllServerKeys(LPCWSTR modulePath, BOOL registering) {
  // Touches only the COM keys; the filter mapper is left alone.
  return RegisterTableServerKeys(ModuleFactoryTable, modulePath, registering);
}

HRESULT RegisterModuleServers(BOOL registering) {
  return RegisterTableServers(ModuleFactoryTable, ModuleHandle, registering, RegisterAllServerKeys);
}
