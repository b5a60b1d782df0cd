// Loading the runtime registers every class of its table with the COM
// runtime; unloading revokes them.
#include <vector>

#include "com/com_ptr.h"
#include "embedded_runtime/embedded_runtime.h"
#include "module/class_factory.h"
#include "platform/loader_entry.h"

namespace {

// Written at load and unload only, while no other thread can reach the
// library's classes. The cookies are made at load and freed at unload by
// ModuleEntry itself, never by a static destructor: at process exit the
// loader runs the unload after the library's static destructors, which would
// leave it a destroyed vector to read.
std::vector<DWORD>* registrationCookies = nullptr;
bool allRegistered = false;

void RegisterClasses() {
  const FactoryTable& table = ModuleFactoryTable;
  allRegistered = true;
  try {
    registrationCookies = new std::vector<DWORD>();
    registrationCookies->reserve(static_cast<size_t>(table.count));
  } catch (...) {
    delete registrationCookies;
    registrationCookies = nullptr;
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
    registrationCookies->push_back(cookie);  // reserved: cannot throw
  }
}

void RevokeClasses() {
  if (registrationCookies != nullptr) {
    for (DWORD cookie : *registrationCookies) CoRevokeClassObject(cookie);
    delete registrationCookies;
    registrationCookies = nullptr;
  }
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
