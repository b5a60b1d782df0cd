// The runtime's filter mappers: CLSID_FilterMapper2 (IFilterMapper2) and
// CLSID_FilterMapper (IFilterMapper). Both keep their registrations in one
// store in the platform registry (filter_registry_store.h) and both list it
// through IFilterRegistrations.
#pragma once

#include "com/com_object_base.h"
#include "embedded_runtime/filter_registrations.h"
#include "runtime/dshow.h"

// IFilterRegistrations over the shared store; the base of both mappers. The
// object holds no state of its own: every call reads the registry, so it is
// safe on any thread.
class FilterRegistrationsBase : public ComObjectBase,
                                public OwnerForwarding<IFilterRegistrations, FilterRegistrationsBase> {
 public:
  explicit FilterRegistrationsBase(IUnknown* outer) : ComObjectBase(outer) {}

  HRESULT STDMETHODCALLTYPE InnerQueryInterface(REFIID riid, void** out) override;

  HRESULT STDMETHODCALLTYPE GetFilterCount(ULONG* count) override;
  HRESULT STDMETHODCALLTYPE GetFilterClsid(ULONG index, CLSID* filter) override;
  HRESULT STDMETHODCALLTYPE GetFilterInfo(REFCLSID filter, LPWSTR* name, DWORD* merit, ULONG* pinCount) override;
  HRESULT STDMETHODCALLTYPE GetPinInfo(REFCLSID filter, ULONG pinIndex, LPWSTR* name, DWORD* flags,
                                       ULONG* typeCount) override;
  HRESULT STDMETHODCALLTYPE GetPinMediaType(REFCLSID filter, ULONG pinIndex, ULONG typeIndex, GUID* major,
                                            GUID* sub) override;
};

// IFilterMapper2. RegisterFilter takes REGFILTER2 version 1 only (version 2
// is E_NOTIMPL, any other E_INVALIDARG); a category and an instance name are
// accepted and not kept: every filter lands in the one default category. No
// moniker is handed back (*moniker is set to null when asked for).
// UnregisterFilter answers HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND) for a
// filter that is not registered. CreateCategory and EnumMatchingFilters are
// E_NOTIMPL.
class FilterMapper2 final : public FilterRegistrationsBase, public OwnerForwarding<IFilterMapper2, FilterMapper2> {
 public:
  explicit FilterMapper2(IUnknown* outer) : FilterRegistrationsBase(outer) {}

  HRESULT STDMETHODCALLTYPE InnerQueryInterface(REFIID riid, void** out) override;

  HRESULT STDMETHODCALLTYPE CreateCategory(REFCLSID category, DWORD merit, LPCWSTR description) override;
  HRESULT STDMETHODCALLTYPE UnregisterFilter(const CLSID* category, LPCOLESTR instance, REFCLSID filter) override;
  HRESULT STDMETHODCALLTYPE RegisterFilter(REFCLSID filter, LPCWSTR name, IMoniker** moniker, const CLSID* category,
                                           LPCOLESTR instance, const REGFILTER2* registration) override;
  HRESULT STDMETHODCALLTYPE EnumMatchingFilters(IEnumMoniker** filters, DWORD flags, BOOL exactMatch, DWORD merit,
                                                BOOL inputNeeded, DWORD inputTypeCount, const GUID* inputTypes,
                                                const REGPINMEDIUM* inputMedium, const CLSID* inputPinCategory,
                                                BOOL render, BOOL outputNeeded, DWORD outputTypeCount,
                                                const GUID* outputTypes, const REGPINMEDIUM* outputMedium,
                                                const CLSID* outputPinCategory) override;
};

// IFilterMapper. RegisterFilter writes the filter anew with no pins;
// RegisterPin adds a pin to a registered filter (a pin of the same name is
// replaced, its types cleared); RegisterPinType adds a media type to a
// registered pin. A filter or pin that is not registered answers
// HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND). The instance methods and
// EnumMatchingFilters are E_NOTIMPL.
class FilterMapper final : public FilterRegistrationsBase, public OwnerForwarding<IFilterMapper, FilterMapper> {
 public:
  explicit FilterMapper(IUnknown* outer) : FilterRegistrationsBase(outer) {}

  HRESULT STDMETHODCALLTYPE InnerQueryInterface(REFIID riid, void** out) override;

  HRESULT STDMETHODCALLTYPE RegisterFilter(CLSID filter, LPCWSTR name, DWORD merit) override;
  HRESULT STDMETHODCALLTYPE RegisterFilterInstance(CLSID filter, LPCWSTR name, CLSID* instance) override;
  HRESULT STDMETHODCALLTYPE RegisterPin(CLSID filter, LPCWSTR name, BOOL rendered, BOOL output, BOOL zero, BOOL many,
                                        CLSID connectsToFilter, LPCWSTR connectsToPin) override;
  HRESULT STDMETHODCALLTYPE RegisterPinType(CLSID filter, LPCWSTR pinName, CLSID majorType, CLSID subType) override;
  HRESULT STDMETHODCALLTYPE UnregisterFilter(CLSID filter) override;
  HRESULT STDMETHODCALLTYPE UnregisterFilterInstance(CLSID instance) override;
  HRESULT STDMETHODCALLTYPE UnregisterPin(CLSID filter, LPCWSTR name) override;
  HRESULT STDMETHODCALLTYPE EnumMatchingFilters(IEnumRegFilters** filters, DWORD merit, BOOL inputNeeded, CLSID inMajor,
                                                CLSID inSub, BOOL render, BOOL outputNeeded, CLSID outMajor,
                                                CLSID outSub) override;
};

// The class table's creation functions.
ComObjectBase* NewFilterMapper2(IUnknown* outer, HRESULT* result);
ComObjectBase* NewFilterMapper(IUnknown* outer, HRESULT* result);
