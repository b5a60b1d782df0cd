// Loading the runtime registers every class of its table with the COM
// runtime; unloading revokes them.
#include <vector>

#include "com/com_ptr.h"
#include "embedded_runtime/embedded_runtime.h"
#include "module/class_factory.h"
#include "platform/loader_entry.h"

namespace {

// Written at load and unload only, while no other thread can reach the
// library's classes.
std::vector<DWORD> registrationCookies;
bool allRegistered = false;

void RegisterClasses() {
  const FactoryTable& table = ModuleFactoryTable;
  allRegistered = true;
  try {
    registrationCookies.reserve(static_cast<size_t>(table.count));
  } catch (...) {
    allRegistered = false;
    return;
  }
  for (int32_t i = 0; i < table.count; ++i) {
    ComPtr<IUnknown> factory;
    DWORD cookie = 0;
    HRESULT hr = GetClassObjectFromTable(table, *table.entries[i].classId, IID_IUnknown, factory.ReceiveVoid());
    if (SUCCEEDED(hr)) {
      hr = CoRegisterClassObject(*table.entries[i].classId, factory.Get(), CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE,
                                 &cookie);
    }
    if (FAILED(hr)) {
      allRegistered = false;
      continue;
    }
    registrationCookies.push_back(cookie);
  }
}

void RevokeClasses() {
  for (DWORD cookie : registrationCookies) CoRevokeClassObject(cookie);
  registrationCookies.clear();
  allRegistered = false;
}

}  // namespace

BOOL WINAPI ModuleEntry(HINSTANCE /*instance*/, DWORD reason, LPVOID /*reserved*/) {
  if (reason == DLL_PROCESS_ATTACH) {
    RegisterClasses();
  } else if (reason == DLL_PROCESS_DETACH) {
    RevokeClasses();
  }
  return TRUE;
}

EMBEDDED_RUNTIME_API BOOL WINAPI EmbeddedRuntimeRegistered() {
  return allRegistered ? TRUE : FALSE;
}
