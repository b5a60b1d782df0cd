#include "module/self_registration.h"

#include <cstring>

#include "com/com_ptr.h"
#include "platform/registry_key.h"
#include "runtime/dshow_guids.h"

namespace {

constexpr HRESULT kNothingRegistered = HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
constexpr HRESULT kTextTooLong = HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER);
constexpr LPCWSTR kThreadingModel = u"Both";
constexpr LPCWSTR kServerKind = u"InprocServer32";

// A mapper that knows nothing of a filter says so with ERROR_FILE_NOT_FOUND;
// for registration and removal alike that is success.
HRESULT MapperResult(HRESULT hr) {
  return hr == kNothingRegistered ? S_OK : hr;
}

// Composes `format` with one wide text into `target`, a text of at most
// MAX_PATH characters with its terminator. wsprintfA would write up to 1024
// bytes, and a wide text can grow when it becomes ANSI, so the text is
// composed aside first and refused when it does not fit: a cut text (a cut
// module path above all) must never reach the registry.
[[nodiscard]] HRESULT ComposeText(char (&target)[MAX_PATH], LPCSTR format, LPCWSTR text) {
  char scratch[1024];
  const int length = wsprintfA(scratch, format, text);
  if (length < 0 || length >= static_cast<int>(MAX_PATH)) return kTextTooLong;
  std::memcpy(target, scratch, static_cast<size_t>(length) + 1);
  return S_OK;
}

[[nodiscard]] HRESULT ComposeClassKeyName(char (&target)[MAX_PATH], const CLSID& classId) {
  WCHAR text[39];
  StringFromGUID2(classId, text, 39);
  return ComposeText(target, "CLSID\\%ls", text);
}

DWORD TextSize(LPCSTR text) {
  return static_cast<DWORD>(lstrlenA(text)) + 1;
}

}  // namespace

HRESULT RegisterServerKeys(const CLSID& classId, LPCWSTR name, LPCWSTR modulePath, LPCWSTR threadingModel,
                           LPCWSTR serverKind) {
  // Every text is composed before anything is written, so a text that does
  // not fit leaves the registry untouched.
  char classKeyName[MAX_PATH];
  char nameText[MAX_PATH];
  char serverKindText[MAX_PATH];
  char pathText[MAX_PATH];
  char modelText[MAX_PATH];
  if (const HRESULT hr = ComposeClassKeyName(classKeyName, classId); FAILED(hr)) return hr;
  if (const HRESULT hr = ComposeText(nameText, "%ls", name); FAILED(hr)) return hr;
  if (const HRESULT hr = ComposeText(serverKindText, "%ls", serverKind); FAILED(hr)) return hr;
  if (const HRESULT hr = ComposeText(pathText, "%ls", modulePath); FAILED(hr)) return hr;
  if (const HRESULT hr = ComposeText(modelText, "%ls", threadingModel); FAILED(hr)) return hr;

  // Declared server first so that the class key closes first.
  platform::RegistryKey serverKey;
  platform::RegistryKey classKey;
  if (const LONG e = RegCreateKeyA(HKEY_CLASSES_ROOT, classKeyName, classKey.Receive())) return Win32Failure(e);
  if (const LONG e = RegSetValueA(classKey.Get(), nullptr, REG_SZ, nameText, TextSize(nameText))) {
    return Win32Failure(e);
  }
  if (const LONG e = RegCreateKeyA(classKey.Get(), serverKindText, serverKey.Receive())) return Win32Failure(e);
  if (const LONG e = RegSetValueA(serverKey.Get(), nullptr, REG_SZ, pathText, TextSize(pathText))) {
    return Win32Failure(e);
  }
  const LONG e = RegSetValueExA(serverKey.Get(), "ThreadingModel", 0, REG_SZ, reinterpret_cast<const BYTE*>(modelText),
                                TextSize(modelText));
  return e == ERROR_SUCCESS ? S_OK : Win32Failure(static_cast<DWORD>(e));
}

// Keys that stay are reported: a server whose keys are still there can
// still be created, so its unregistration has not succeeded. A tree that
// is not there is success.
HRESULT UnregisterServerKeys(const CLSID& classId) {
  char classKeyName[MAX_PATH];
  const HRESULT composed = ComposeClassKeyName(classKeyName, classId);
  if (FAILED(composed)) return composed;
  return DeleteKeyTree(HKEY_CLASSES_ROOT, classKeyName);
}

HRESULT DeleteKeyTree(HKEY parent, LPCSTR keyName) {
  if (keyName == nullptr || keyName[0] == '\0') return E_FAIL;
  {
    platform::RegistryKey key;
    const LONG opened = RegOpenKeyExA(parent, keyName, 0, MAXIMUM_ALLOWED, key.Receive());
    if (opened == ERROR_FILE_NOT_FOUND) return S_OK;
    // A key that cannot be opened (no rights, say) cannot be emptied either:
    // it stays, and its parent must hear so, or the parent would find it at
    // the same index again for ever.
    if (opened != ERROR_SUCCESS) return Win32Failure(static_cast<DWORD>(opened));
    // Always the first remaining child, depth first. A child that cannot be
    // removed stays in the list: step past it, or the walk would find it
    // again for ever.
    DWORD index = 0;
    for (;;) {
      char child[MAX_PATH];
      DWORD childLength = MAX_PATH;
      FILETIME written;
      if (RegEnumKeyExA(key.Get(), index, child, &childLength, nullptr, nullptr, nullptr, &written) != ERROR_SUCCESS) {
        break;
      }
      if (FAILED(DeleteKeyTree(key.Get(), child))) ++index;
    }
  }
  const LONG e = RegDeleteKeyA(parent, keyName);
  if (e == ERROR_SUCCESS || e == ERROR_FILE_NOT_FOUND) return S_OK;
  return Win32Failure(static_cast<DWORD>(e));
}

HRESULT RegisterTableServerKeys(const FactoryTable& table, LPCWSTR modulePath, BOOL registering) {
  HRESULT hr = S_OK;
  for (int32_t i = 0; i < table.count; ++i) {
    const FactoryEntry& row = table.entries[i];
    hr = registering ? RegisterServerKeys(*row.classId, row.name, modulePath, kThreadingModel, kServerKind)
                     : UnregisterServerKeys(*row.classId);
    if (FAILED(hr)) return hr;
  }
  return hr;
}

HRESULT RegisterFilterSetup2(const FilterSetupRecord* record, IFilterMapper2* mapper, BOOL registering) {
  if (record == nullptr) return S_FALSE;
  const HRESULT removed = mapper->UnregisterFilter(nullptr, nullptr, *record->classId);
  if (!registering) return MapperResult(removed);

  REGFILTER2 registration{};
  registration.dwVersion = 1;
  registration.dwMerit = record->merit;
  registration.cPins = record->pinCount;
  registration.rgPins = record->pins;
  return MapperResult(mapper->RegisterFilter(*record->classId, record->name, nullptr, nullptr, nullptr, &registration));
}

HRESULT RegisterFilterSetup(const FilterSetupRecord* record, IFilterMapper* mapper, BOOL registering) {
  if (record == nullptr) return S_FALSE;
  const CLSID& filter = *record->classId;
  const HRESULT removed = mapper->UnregisterFilter(filter);
  if (!registering) return MapperResult(removed);

  HRESULT hr = mapper->RegisterFilter(filter, record->name, record->merit);
  if (FAILED(hr)) return MapperResult(hr);
  for (UINT p = 0; p < record->pinCount; ++p) {
    const REGFILTERPINS& pin = record->pins[p];
    hr = mapper->RegisterPin(filter, pin.strName, pin.bRendered, pin.bOutput, pin.bZero, pin.bMany,
                             *pin.clsConnectsToFilter, pin.strConnectsToPin);
    if (FAILED(hr)) return MapperResult(hr);
    for (UINT t = 0; t < pin.nMediaTypes; ++t) {
      const REGPINTYPES& type = pin.lpMediaType[t];
      hr = mapper->RegisterPinType(filter, pin.strName, *type.clsMajorType, *type.clsMinorType);
      if (FAILED(hr)) return MapperResult(hr);
    }
  }
  return MapperResult(hr);
}

HRESULT RegisterTableServers(const FactoryTable& table, HMODULE module, BOOL registering,
                             ServerKeysFunction serverKeys) {
  char path[MAX_PATH];
  const DWORD pathLength = GetModuleFileNameA(module, path, MAX_PATH);
  if (pathLength == 0) return Win32Failure(GetLastError());
  // A full buffer means the path was cut; registering a cut path would point
  // COM at a file that does not exist.
  if (pathLength >= MAX_PATH) return kTextTooLong;
  WCHAR widePath[MAX_PATH];
  if (MultiByteToWideChar(CP_ACP, 0, path, lstrlenA(path) + 1, widePath, MAX_PATH) == 0) {
    return Win32Failure(GetLastError());
  }
  const auto keys = [&](BOOL writing) {
    return serverKeys != nullptr ? serverKeys(widePath, writing) : RegisterTableServerKeys(table, widePath, writing);
  };

  if (registering) {
    if (const HRESULT hr = keys(TRUE); FAILED(hr)) return hr;
  }

  const HRESULT initialised = CoInitialize(nullptr);
  HRESULT hr = S_OK;
  {
    ComPtr<IFilterMapper2> mapper2;
    ComPtr<IFilterMapper> mapper;
    hr =
        CoCreateInstance(CLSID_FilterMapper2, nullptr, CLSCTX_INPROC_SERVER, IID_IFilterMapper2, mapper2.ReceiveVoid());
    if (FAILED(hr)) {
      hr = CoCreateInstance(CLSID_FilterMapper, nullptr, CLSCTX_INPROC_SERVER, IID_IFilterMapper, mapper.ReceiveVoid());
    }
    if (SUCCEEDED(hr)) {
      for (int32_t i = 0; i < table.count; ++i) {
        const FilterSetupRecord* record = table.entries[i].setupRecord;
        if (record == nullptr) continue;
        hr = mapper2 ? RegisterFilterSetup2(record, mapper2.Get(), registering)
                     : RegisterFilterSetup(record, mapper.Get(), registering);
        if (FAILED(hr)) break;
      }
    }
  }
  CoFreeUnusedLibraries();
  if (SUCCEEDED(initialised)) CoUninitialize();
  if (FAILED(hr)) return hr;

  if (!registering) return keys(FALSE);
  return hr;
}

HRESULT MovieSetupRegister(const FilterSetupRecord* record, BOOL registering) {
  if (record == nullptr) return S_FALSE;
  const HRESULT initialised = CoInitialize(nullptr);
  HRESULT hr = S_OK;
  {
    ComPtr<IFilterMapper> mapper;
    hr = CoCreateInstance(CLSID_FilterMapper, nullptr, CLSCTX_INPROC_SERVER, IID_IFilterMapper, mapper.ReceiveVoid());
    if (SUCCEEDED(hr)) hr = RegisterFilterSetup(record, mapper.Get(), registering);
  }
  CoFreeUnusedLibraries();
  if (SUCCEEDED(initialised)) CoUninitialize();
  return registering ? S_OK : MapperResult(hr);
}
