// Self-registration: the COM server keys and the filter mapper's records.
#pragma once

#include "module/factory_table.h"
#include "platform/registry_api.h"
#include "runtime/dshow_interfaces.h"

// 0x80070000 | error, for a Win32 error code that a failed call reported. Unlike
// HRESULT_FROM_WIN32 it stays a failure when the call left no error code.
constexpr HRESULT Win32Failure(DWORD error) {
  return static_cast<HRESULT>(0x80070000u | error);
}

// The COM-key half of a registration for one module path: TRUE writes the
// server keys, FALSE removes them (RegisterAllServerKeys for the module's
// own table, module/module_entry.h).
using ServerKeysFunction = HRESULT (*)(LPCWSTR modulePath, BOOL registering);

// The same for any table and module. `module` names the module whose file is
// registered as the server (see GetModuleFileNameA). A path that does not fit
// MAX_PATH fails with HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER) and
// nothing is written, removed or created. `serverKeys` does the COM-key half
// with that path; null: RegisterTableServerKeys with `table`.
[[nodiscard]] HRESULT RegisterTableServers(const FactoryTable& table, HMODULE module, BOOL registering,
                                           ServerKeysFunction serverKeys = nullptr);
[[nodiscard]] HRESULT RegisterTableServerKeys(const FactoryTable& table, LPCWSTR modulePath, BOOL registering);

// Writes HKEY_CLASSES_ROOT\CLSID\{classId} (default value `name`) and its
// `serverKind` subkey (default value the module path, "ThreadingModel"
// `threadingModel`). A registry error e gives 0x80070000 | e; what was written
// before it stays. A text that does not fit MAX_PATH once converted gives
// HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER) before that text is written.
[[nodiscard]] HRESULT RegisterServerKeys(const CLSID& classId, LPCWSTR name, LPCWSTR modulePath, LPCWSTR threadingModel,
                                         LPCWSTR serverKind);
// Deletes the CLSID\{classId} tree: S_OK when it is gone or was never
// there, else the failure of the key that stayed (DeleteKeyTree).
[[nodiscard]] HRESULT UnregisterServerKeys(const CLSID& classId);
// Deletes `keyName` under `parent` with everything below it, depth first.
// E_FAIL for an empty name; S_OK when the key is gone or never existed. A
// subkey that cannot be opened or removed is passed over, so the walk always
// ends; the key then stays and the failure that kept it is returned
// (0x80070000 | e).
[[nodiscard]] HRESULT DeleteKeyTree(HKEY parent, LPCSTR keyName);

// The mapper half for one record. A null record is S_FALSE. A mapper result
// of HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND) counts as S_OK.
[[nodiscard]] HRESULT RegisterFilterSetup2(const FilterSetupRecord* record, IFilterMapper2* mapper, BOOL registering);
[[nodiscard]] HRESULT RegisterFilterSetup(const FilterSetupRecord* record, IFilterMapper* mapper, BOOL registering);

// IAMovieSetup::Register (TRUE) and ::Unregister (FALSE) of a filter whose
// record is `record` (null: S_FALSE, nothing touched). Initialises COM on the
// calling thread for its own use. Register always answers S_OK; Unregister
// the mapper's creation failure or RegisterFilterSetup's result.
[[nodiscard]] HRESULT MovieSetupRegister(const FilterSetupRecord* record, BOOL registering);
