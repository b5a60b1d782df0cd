// What the filter mappers hold (IID_IFilterRegistrations): the filters
// registered through IFilterMapper2 or IFilterMapper, read by index. Both
// mappers share one store in the platform registry, so either mapper lists
// what the other registered, in this process or another one.
#pragma once

#include "embedded_runtime/runtime_ids.h"
#include "runtime/dshow_types.h"

// The key under HKEY_CLASSES_ROOT that holds one subkey per filter, named
// after its CLSID, with the registration in its binary value "Registration".
inline constexpr const char* kFilterRegistrationsKey = "QIRO Embedded Runtime\\Filter Registrations";

// Flags of a registered pin (as given to RegisterPin or in REGFILTERPINS).
constexpr DWORD kRegisteredPinZero = 0x1;      // the filter may have none of it
constexpr DWORD kRegisteredPinRendered = 0x2;  // the filter renders its input
constexpr DWORD kRegisteredPinMany = 0x4;      // the filter may have several
constexpr DWORD kRegisteredPinOutput = 0x8;    // an output pin

// Answered by CLSID_FilterMapper2 and CLSID_FilterMapper.
//
// Filters are read by index (0 to count - 1, in the order of their CLSIDs),
// then each filter's pins and each pin's media types by index. The list is
// read from the registry at each call: a registration that changes between
// calls shows in the next call. An index past the end answers
// HRESULT_FROM_WIN32(ERROR_NO_MORE_ITEMS); a filter that is not (or no
// longer) registered answers HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND), one
// whose registration cannot be read (a damaged value)
// HRESULT_FROM_WIN32(ERROR_INVALID_DATA).
// Strings handed out are allocated with CoTaskMemAlloc: the caller frees them
// with CoTaskMemFree. Any out-pointer may be null when the caller does not
// want that value.
struct IFilterRegistrations : IUnknown {
  // The number of filters registered.
  virtual HRESULT STDMETHODCALLTYPE GetFilterCount(ULONG* count) = 0;
  // The CLSID of the filter at `index`.
  virtual HRESULT STDMETHODCALLTYPE GetFilterClsid(ULONG index, CLSID* filter) = 0;
  // A registered filter's friendly name, merit and number of pins.
  virtual HRESULT STDMETHODCALLTYPE GetFilterInfo(REFCLSID filter, LPWSTR* name, DWORD* merit, ULONG* pinCount) = 0;
  // A pin of a registered filter: its name, REGISTERED_PIN_* flags and number
  // of media types.
  virtual HRESULT STDMETHODCALLTYPE GetPinInfo(REFCLSID filter, ULONG pinIndex, LPWSTR* name, DWORD* flags,
                                               ULONG* typeCount) = 0;
  // A media type of a pin: major type and subtype (GUID_NULL where none was
  // given).
  virtual HRESULT STDMETHODCALLTYPE GetPinMediaType(REFCLSID filter, ULONG pinIndex, ULONG typeIndex, GUID* major,
                                                    GUID* sub) = 0;
};
