// The module's four exports, bound to the module's class table
// (ModuleFactoryTable, which the module's own classes define). They are the
// only symbols visible outside the module (add_filter_module's version
// script).
#include "module/class_factory.h"
#include "module/module_entry.h"

#define PE_MODULE_EXPORT extern "C" __attribute__((visibility("default")))

// On success *out holds one reference for the caller.
PE_MODULE_EXPORT HRESULT STDMETHODCALLTYPE DllGetClassObject(REFCLSID classId, REFIID riid, void** out) {
  return GetClassObjectFromTable(ModuleFactoryTable, classId, riid, out);
}

PE_MODULE_EXPORT HRESULT STDMETHODCALLTYPE DllCanUnloadNow() {
  return CanUnloadModule();
}

PE_MODULE_EXPORT HRESULT STDMETHODCALLTYPE DllRegisterServer() {
  return RegisterModuleServers(TRUE);
}

PE_MODULE_EXPORT HRESULT STDMETHODCALLTYPE DllUnregisterServer() {
  return RegisterModuleServers(FALSE);
}
