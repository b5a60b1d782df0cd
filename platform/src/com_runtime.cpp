// The COM runtime of the platform layer: per-thread initialisation, the
// process's table of registered class objects, and class lookup through the
// registry's HKEY_CLASSES_ROOT\CLSID\{clsid}\InprocServer32 keys.
//
// Nothing here calls a class object or a module while holding a lock of its
// own: both may call back into the runtime.
#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "com_runtime_internal.h"
#include "entry_guard.h"
#include "platform/com_api.h"
#include "platform/plain_lock.h"
#include "platform/registry_api.h"
#include "platform/registry_key.h"

namespace platform::com {
namespace {

// CoInitialize calls on this thread not yet matched by CoUninitialize.
thread_local LONG initialisations = 0;

// Gives back one COM reference: the deleter of the owning pointers below.
// (This layer sits below com/ and its ComPtr; the standard owners do the
// same job here.)
struct ReleaseReference {
  void operator()(IUnknown* object) const { object->Release(); }
};
using OwnedFactory = std::unique_ptr<IClassFactory, ReleaseReference>;

struct Registration {
  DWORD cookie;
  CLSID clsid;
  // One reference on the class object, shared with lookups under way, so
  // that it is given back by whoever lets go last, never under the lock.
  std::shared_ptr<IUnknown> classObject;
};

struct ClassTable {
  // Guards `registrations` and `nextCookie`. A leaf lock: a class object is
  // neither called nor released while it is held.
  PlainLock registrationLock;
  std::vector<Registration> registrations GUARDED_BY(registrationLock);  // oldest first, the latest of a CLSID wins
  DWORD nextCookie GUARDED_BY(registrationLock) = 1;                     // 0 is never issued
};

ClassTable& Classes() {
  static ProcessLifetime<ClassTable> table;
  return table.Get();
}

[[nodiscard]] HRESULT RegisterClassObject(REFCLSID clsid, IUnknown* classObject, DWORD& cookie) {
  ClassTable& table = Classes();
  classObject->AddRef();
  // Adopts the reference just added; if the shared state cannot be
  // allocated, the constructor gives it back before it throws.
  std::shared_ptr<IUnknown> held(classObject, ReleaseReference{});
  // On failure `held`, declared before the guard, releases after the lock.
  ScopedPlainLock guard(table.registrationLock);
  table.registrations.reserve(table.registrations.size() + 1);
  const DWORD issued = table.nextCookie;
  table.nextCookie = issued == 0xFFFFFFFFu ? 1 : issued + 1;
  table.registrations.push_back({issued, clsid, std::move(held)});  // cannot throw after the reserve
  cookie = issued;
  return S_OK;
}

[[nodiscard]] HRESULT RevokeClassObject(DWORD cookie) {
  ClassTable& table = Classes();
  std::shared_ptr<IUnknown> revoked;  // released after the lock
  ScopedPlainLock guard(table.registrationLock);
  auto it = std::find_if(table.registrations.begin(), table.registrations.end(),
                         [cookie](const Registration& entry) { return entry.cookie == cookie; });
  if (it == table.registrations.end()) return E_INVALIDARG;
  revoked = std::move(it->classObject);
  table.registrations.erase(it);
  return S_OK;
}

// The latest registration of `clsid`, or null.
std::shared_ptr<IUnknown> FindRegistered(REFCLSID clsid) {
  ClassTable& table = Classes();
  ScopedPlainLock guard(table.registrationLock);
  auto it = std::find_if(table.registrations.rbegin(), table.registrations.rend(),
                         [&clsid](const Registration& entry) { return entry.clsid == clsid; });
  return it == table.registrations.rend() ? nullptr : it->classObject;
}

// "CLSID\{XXXXXXXX-...}\InprocServer32", below HKEY_CLASSES_ROOT.
std::string ServerKeyPath(REFCLSID clsid) {
  constexpr int kGuidTextUnits = 39;
  WCHAR text[kGuidTextUnits] = {};
  StringFromGUID2(clsid, text, kGuidTextUnits);
  std::string path = "CLSID\\";
  for (const WCHAR* unit = text; *unit != u'\0'; ++unit) path += static_cast<char>(*unit);  // the text is ASCII
  path += "\\InprocServer32";
  return path;
}

// A missing key or value means the class is not registered.
HRESULT RegistryFailure(LONG error) {
  if (error == ERROR_FILE_NOT_FOUND) return REGDB_E_CLASSNOTREG;
  if (error == ERROR_NOT_ENOUGH_MEMORY) return E_OUTOFMEMORY;
  return HRESULT_FROM_WIN32(static_cast<uint32_t>(error));
}

// The module path that the default value of the class's InprocServer32 key
// names. A value that is not text or is empty registers nothing.
[[nodiscard]] HRESULT ReadServerPath(REFCLSID clsid, std::string& path) {
  platform::RegistryKey key;
  LONG error = RegOpenKeyExA(HKEY_CLASSES_ROOT, ServerKeyPath(clsid).c_str(), 0, KEY_READ, key.Receive());
  if (error != ERROR_SUCCESS) return RegistryFailure(error);

  // The value may grow between the calls when another thread or process
  // writes it; a few attempts are enough for any sane writer.
  constexpr int kReadAttempts = 4;
  std::vector<BYTE> data(MAX_PATH);
  DWORD type = REG_NONE;
  for (int attempt = 1;; ++attempt) {
    DWORD size = static_cast<DWORD>(data.size());
    error = RegQueryValueExA(key.Get(), nullptr, nullptr, &type, data.data(), &size);
    if (error == ERROR_MORE_DATA && attempt < kReadAttempts) {
      data.resize(size);
      continue;
    }
    if (error != ERROR_SUCCESS) return RegistryFailure(error);
    data.resize(size);
    break;
  }
  if (type != REG_SZ) return REGDB_E_CLASSNOTREG;
  path.assign(data.begin(), std::find(data.begin(), data.end(), BYTE{0}));
  return path.empty() ? REGDB_E_CLASSNOTREG : S_OK;
}

// CoGetClassObject once the arguments are checked and *out is null.
// On success *out holds one reference for the caller; on failure it is null.
[[nodiscard]] HRESULT GetClassObject(REFCLSID clsid, DWORD context, REFIID riid, void** out) {
  if ((context & CLSCTX_INPROC_SERVER) == 0) return REGDB_E_CLASSNOTREG;
  if (const std::shared_ptr<IUnknown> registered = FindRegistered(clsid)) {
    const HRESULT hr = registered->QueryInterface(riid, out);
    if (FAILED(hr)) *out = nullptr;
    return hr;
  }
  std::string path;
  const HRESULT found = ReadServerPath(clsid, path);
  if (FAILED(found)) return found;
  return GetClassObjectFromModule(path, clsid, riid, out);
}

}  // namespace
}  // namespace platform::com

// The count is per thread; the reserved pointer is not looked at.
PE_PLATFORM_API HRESULT WINAPI CoInitialize(LPVOID /*reserved*/) {
  return ++platform::com::initialisations == 1 ? S_OK : S_FALSE;
}

// An unmatched call does nothing.
PE_PLATFORM_API void WINAPI CoUninitialize() {
  if (platform::com::initialisations > 0) --platform::com::initialisations;
}

// On success *out holds one reference for the caller; on failure it is null.
PE_PLATFORM_API HRESULT WINAPI CoGetClassObject(REFCLSID clsid, DWORD context, LPVOID /*reserved*/, REFIID riid,
                                                void** out) {
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  if (platform::com::initialisations == 0) return CO_E_NOTINITIALIZED;
  const HRESULT hr = platform::GuardHresult([&] { return platform::com::GetClassObject(clsid, context, riid, out); });
  if (FAILED(hr)) *out = nullptr;
  return hr;
}

// The outer unknown and riid reach the class factory as given: whether it
// aggregates is the class's decision.
// On success *out holds one reference for the caller; on failure it is null.
PE_PLATFORM_API HRESULT WINAPI CoCreateInstance(REFCLSID clsid, IUnknown* outer, DWORD context, REFIID riid,
                                                void** out) {
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  if (platform::com::initialisations == 0) return CO_E_NOTINITIALIZED;
  const HRESULT hr = platform::GuardHresult([&]() -> HRESULT {
    IClassFactory* received = nullptr;
    const HRESULT found =
        platform::com::GetClassObject(clsid, context, IID_IClassFactory, reinterpret_cast<void**>(&received));
    if (FAILED(found)) return found;
    const platform::com::OwnedFactory factory(received);
    return factory->CreateInstance(outer, riid, out);
  });
  if (FAILED(hr)) *out = nullptr;
  return hr;
}

// In-process class objects only. The flags are not interpreted: every
// registration serves any number of requests until it is revoked.
PE_PLATFORM_API HRESULT WINAPI CoRegisterClassObject(REFCLSID clsid, IUnknown* classObject, DWORD context,
                                                     DWORD /*flags*/, DWORD* cookie) {
  if (cookie == nullptr) return E_POINTER;
  *cookie = 0;
  if (classObject == nullptr || (context & CLSCTX_INPROC_SERVER) == 0) return E_INVALIDARG;
  return platform::GuardHresult([&] { return platform::com::RegisterClassObject(clsid, classObject, *cookie); });
}

PE_PLATFORM_API HRESULT WINAPI CoRevokeClassObject(DWORD cookie) {
  return platform::GuardHresult([&] { return platform::com::RevokeClassObject(cookie); });
}

PE_PLATFORM_API void WINAPI CoFreeUnusedLibraries() {
  try {
    platform::com::FreeUnusedModules();
  } catch (...) {
    // Nothing to report through a void function; what could not be freed
    // stays loaded and is asked again next time.
  }
}
