// A tiny in-process server for the COM runtime tests: one counted class, the
// four module exports and a ModuleEntry that reports to the test program.
//
// Everything but the exports has internal linkage, so the module holds no
// symbol that the loader would have to keep (it must be able to unload).
#include "tests/platform/com/test_module.h"

#include <atomic>
#include <new>

#include "platform/kernel_api.h"
#include "platform/loader_entry.h"
#include "platform/registry_api.h"

// Resolved against the test program when it exports the callback; null in any
// other program.
extern "C" __attribute__((weak, visibility("default"))) void WINAPI ComTestModuleEntered(HINSTANCE instance,
                                                                                         DWORD reason);

extern "C" __attribute__((weak, visibility("default"))) void WINAPI ComTestModuleHook(DWORD point);

#define PE_TEST_MODULE_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

std::atomic<LONG> liveObjects{0};      // atomic: objects and factories alive
std::atomic<LONG> serverLocks{0};      // atomic: LockServer(TRUE) minus LockServer(FALSE)
HINSTANCE attachedInstance = nullptr;  // written at attach under the loader's lock, read-only after

// Counts itself in liveObjects from construction to destruction.
class LiveCount {
 public:
  LiveCount() { ++liveObjects; }
  LiveCount(const LiveCount&) = delete;
  LiveCount& operator=(const LiveCount&) = delete;
  ~LiveCount() { --liveObjects; }
};

// One interface besides IUnknown, and a count that deletes the object at 0.
template <class Interface, const IID& kInterfaceId>
class SelfDeleting : public Interface {
 public:
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    if (riid != IID_IUnknown && riid != kInterfaceId) return E_NOINTERFACE;
    *out = static_cast<Interface*>(this);
    AddRef();
    return S_OK;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++references; }
  ULONG STDMETHODCALLTYPE Release() override {
    const ULONG left = --references;
    if (left == 0) delete this;
    return left;
  }

 protected:
  virtual ~SelfDeleting() = default;

 private:
  std::atomic<ULONG> references{0};
};

class TestObject final : public SelfDeleting<IComTestProbe, IID_IComTestProbe> {
 public:
  HINSTANCE STDMETHODCALLTYPE AttachedInstance() override { return attachedInstance; }
  LONG STDMETHODCALLTYPE LiveObjects() override { return liveObjects.load(); }

 private:
  LiveCount live;
};

class TestFactory final : public SelfDeleting<IClassFactory, IID_IClassFactory> {
 public:
  // On success *out holds one reference for the caller; on failure it is null.
  HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* outer, REFIID riid, void** out) override {
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    if (outer != nullptr) return CLASS_E_NOAGGREGATION;
    return Hand(new (std::nothrow) TestObject, riid, out);
  }
  HRESULT STDMETHODCALLTYPE LockServer(BOOL lock) override {
    serverLocks += lock ? 1 : -1;
    return S_OK;
  }

  // Queries a new object (count 0, or null when out of memory) for riid; the
  // object goes again when the query fails.
  template <class T>
  static HRESULT Hand(T* created, REFIID riid, void** out) {
    if (created == nullptr) return E_OUTOFMEMORY;
    created->AddRef();
    const HRESULT hr = created->QueryInterface(riid, out);
    created->Release();
    return hr;
  }

 private:
  LiveCount live;
};

void Hook(DWORD point) {
  if (ComTestModuleHook != nullptr) ComTestModuleHook(point);
}

constexpr char kServerKey[] = "CLSID\\{6F3B2FD4-3509-4963-A81E-DCE39EC8A1A4}\\InprocServer32";

}  // namespace

BOOL WINAPI ModuleEntry(HINSTANCE instance, DWORD reason, LPVOID /*reserved*/) {
  if (reason == DLL_PROCESS_ATTACH) attachedInstance = instance;
  if (ComTestModuleEntered != nullptr) ComTestModuleEntered(instance, reason);
  return TRUE;
}

// On success *out holds one reference for the caller.
PE_TEST_MODULE_EXPORT HRESULT STDMETHODCALLTYPE DllGetClassObject(REFCLSID clsid, REFIID riid, void** out) {
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  Hook(kHookGetClassObject);
  if (clsid != CLSID_ComTestObject) return CLASS_E_CLASSNOTAVAILABLE;
  return TestFactory::Hand(new (std::nothrow) TestFactory, riid, out);
}

PE_TEST_MODULE_EXPORT HRESULT STDMETHODCALLTYPE DllCanUnloadNow() {
  const HRESULT answer = liveObjects.load() == 0 && serverLocks.load() <= 0 ? S_OK : S_FALSE;
  Hook(kHookCanUnloadNow);
  return answer;
}

// Names this module's file as the class's server.
PE_TEST_MODULE_EXPORT HRESULT STDMETHODCALLTYPE DllRegisterServer() {
  char path[MAX_PATH];
  if (GetModuleFileNameA(attachedInstance, path, MAX_PATH) == 0) return E_FAIL;
  const LONG error = RegSetValueA(HKEY_CLASSES_ROOT, kServerKey, REG_SZ, path, static_cast<DWORD>(lstrlenA(path)));
  return HRESULT_FROM_WIN32(static_cast<uint32_t>(error));
}

PE_TEST_MODULE_EXPORT HRESULT STDMETHODCALLTYPE DllUnregisterServer() {
  const LONG error = RegDeleteKeyA(HKEY_CLASSES_ROOT, kServerKey);
  return error == ERROR_FILE_NOT_FOUND ? S_OK : HRESULT_FROM_WIN32(static_cast<uint32_t>(error));
}
