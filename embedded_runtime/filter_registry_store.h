// Where the filter mappers keep their registrations: one key per filter in
// the platform registry, under a key of the runtime's own, so registrations
// persist with the registry file and another process sees them.
#pragma once

#include <string>
#include <vector>

#include "embedded_runtime/filter_registrations.h"
#include "runtime/dshow.h"

struct RegisteredPinType {
  GUID major;
  GUID sub;
};

struct RegisteredPin {
  std::u16string name;
  DWORD flags = 0;  // REGISTERED_PIN_* (embedded_runtime/filter_registrations.h)
  std::vector<RegisteredPinType> types;
};

struct RegisteredFilter {
  CLSID clsid{};
  std::u16string name;
  DWORD merit = 0;
  std::vector<RegisteredPin> pins;
};

// Each change is one registry transaction, so that a read-modify-write (a
// pin added to a filter) is whole for every process that shares the
// registry file, and is serialised in this process by one lock (taken inside
// the transaction) so that readers here never see half a step. Readers take
// no file lock.
// Failures are HRESULTs: HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND) for a filter
// that is not registered, HRESULT_FROM_WIN32(ERROR_INVALID_DATA) for one whose
// key holds no readable registration (damaged, or cut short), E_OUTOFMEMORY,
// or the registry's error.

// Writes `filter`, replacing whatever was registered under its CLSID.
[[nodiscard]] HRESULT StoreFilter(const RegisteredFilter& filter);
// Reads the filter registered under `clsid`.
[[nodiscard]] HRESULT LoadFilter(REFCLSID clsid, RegisteredFilter* filter);
// Removes the filter registered under `clsid`.
[[nodiscard]] HRESULT RemoveFilter(REFCLSID clsid);
// Reads, changes with `change` and writes back the filter under `clsid`, all
// in one transaction. `change` answers S_OK to write, or a failure that
// is returned with nothing written.
template <class Change>
[[nodiscard]] HRESULT UpdateFilter(REFCLSID clsid, Change change);
// The CLSIDs of every registered filter, in the order of their text form.
[[nodiscard]] HRESULT ListFilters(std::vector<CLSID>* filters);

// Implementation detail of UpdateFilter: `step` in a registry transaction
// (committed when it succeeds, aborted otherwise) under the store's lock.
[[nodiscard]] HRESULT InStoreTransaction(HRESULT (*step)(void*), void* context);
[[nodiscard]] HRESULT LoadFilterLocked(REFCLSID clsid, RegisteredFilter* filter);
[[nodiscard]] HRESULT StoreFilterLocked(const RegisteredFilter& filter);

template <class Change>
HRESULT UpdateFilter(REFCLSID clsid, Change change) {
  struct Context {
    const CLSID* clsid;
    Change* change;
  } context{&clsid, &change};
  return InStoreTransaction(
      [](void* raw) -> HRESULT {
        auto* c = static_cast<Context*>(raw);
        RegisteredFilter filter;
        HRESULT hr = LoadFilterLocked(*c->clsid, &filter);
        if (FAILED(hr)) return hr;
        hr = (*c->change)(filter);
        if (FAILED(hr)) return hr;
        return StoreFilterLocked(filter);
      },
      &context);
}
