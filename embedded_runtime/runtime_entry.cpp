// Loading the runtime registers every class of its table with the COM
// runtime; unloading revokes them.
#include <array>

#include "com/com_ptr.h"
#include "embedded_runtime/embedded_runtime.h"
#include "module/class_factory.h"
#include "platform/loader_entry.h"

namespace {

// Written at load and unload only, while no other thread can reach the
// library's classes. Plain arrays on purpose: the unload hook runs after the
// library's static destructors, so nothing here may have one.
constexpr int32_t kMaxClasses = 32;
std::array<DWORD, kMaxClasses> registrationCookies{};
int32_t registeredCount = 0;
bool allRegistered = false;

void RegisterClasses() {
  const FactoryTable& table = ModuleFactoryTable;
  allRegistered = table.count <= kMaxClasses;
  for (int32_t i = 0; i < table.count && i < kMaxClasses; ++i) {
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
    registrationCookies[static_cast<size_t>(registeredCount++)] = cookie;
  }
}

void RevokeClasses() {
  for (int32_t i = 0; i < registeredCount; ++i) CoRevokeClassObject(registrationCookies[static_cast<size_t>(i)]);
  registeredCount = 0;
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

PE_EMBEDDED_RUNTIME_API BOOL WINAPI EmbeddedRuntimeRegistered() {
  return allRegistered ? TRUE : FALSE;
}
