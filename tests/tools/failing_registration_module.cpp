// A server module whose registration writes a key and then fails, as a
// module that stops half way does: the program must put the registry back.
#include "platform/com_api.h"
#include "platform/registry_api.h"

namespace {

HRESULT WriteThenFail() {
  HKEY key = nullptr;
  if (RegCreateKeyA(HKEY_CLASSES_ROOT, "CLSID\\{00000000-1111-2222-3333-444444444444}", &key) == ERROR_SUCCESS) {
    RegSetValueA(key, nullptr, REG_SZ, "half written", 12);
    RegCloseKey(key);
  }
  return static_cast<HRESULT>(0x80004005u);  // E_FAIL
}

}  // namespace

extern "C" __attribute__((visibility("default"))) HRESULT STDMETHODCALLTYPE DllRegisterServer() {
  return WriteThenFail();
}

extern "C" __attribute__((visibility("default"))) HRESULT STDMETHODCALLTYPE DllUnregisterServer() {
  return WriteThenFail();
}
