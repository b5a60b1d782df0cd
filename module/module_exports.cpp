// The module's four exports, bound to the module's class table. They are the
// only symbols visible outside the module.
#include "module/class_factory.h"
#include "module/module_entry.h"
#include "module/self_registration.h"

#define MODULE_EXPORT extern "C" __attribute__((visibility("default")))

// On success *out holds one reference for the caller.
MODULE_EXPORT HRESULT STDMETHODCALLTYPE DllGetClassObject(REFCLSID classId, REFIID riid, void** out) {
  return GetClassObjectFromTable(ModuleFactoryTable, classId, riid, out);
}

MODULE_EXPORT HRESULT STDMETHODCALLTYPE DllCanUnloadNow() {
  return CanUnloadModule();
}

MODULE_EXPORT HRESULT STDMETHODCALLTYPE DllRegisterServer() {
  return RegisterModuleServers(TRUE);
}

MODULE_EXPORT HRESULT STDMETHODCALLTYPE DllUnregisterServer() {
  return RegisterModuleServers(FALSE);
}

// The module's version, readable without loading it:
//   readelf -p .qiro_version libqiro_picture_events.so
// PE_MODULE_VERSION is the project version, which also names the file.
__attribute__((section(".qiro_version"), used)) static const char kModuleVersion[] =
    "QIRO Picture Events Embedded FileVersion " PE_MODULE_VERSION " ProductVersion " PE_MODULE_VERSION;
