// Self-registration: the COM server keys and the filter mapper's records.
#pragma once

#include "module/factory_table.h"
#include "platform/registry_api.h"
#include "runtime/dshow_interfaces.h"

// Registers (TRUE) or unregisters (FALSE) every row of the module's table:
// COM keys then mapper data when registering, the reverse when not.
[[nodiscard]] HRESULT RegisterModuleServers(BOOL registering);
[[nodiscard]] HRESULT RegisterAllServerKeys(LPCWSTR modulePath, BOOL registering);
[[nodiscard]] HRESULT RegisterServerKeys(const CLSID& classId, LPCWSTR name, LPCWSTR modulePath,
                                         LPCWSTR threadingModel, LPCWSTR serverKind);
HRESULT UnregisterServerKeys(const CLSID& classId);  // always S_OK
[[nodiscard]] HRESULT DeleteKeyTree(HKEY parent, LPCSTR keyName);

// The mapper half for one record. A null record is S_FALSE. A mapper result
// of HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND) counts as S_OK.
[[nodiscard]] HRESULT RegisterFilterSetup2(const FilterSetupRecord* record, IFilterMapper2* mapper,
                                           BOOL registering);
[[nodiscard]] HRESULT RegisterFilterSetup(const FilterSetupRecord* record, IFilterMapper* mapper,
                                          BOOL registering);

// IAMovieSetup::Register (TRUE) and ::Unregister (FALSE) of a filter whose
// record is `record` (null: S_FALSE, nothing touched). Initialises COM on the
// calling thread for its own use.
[[nodiscard]] HRESULT MovieSetupRegister(const FilterSetupRecord* record, BOOL registering);
