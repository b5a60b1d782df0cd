// Reads the mappers' registrations into plain text records, for the mapper
// tests and their second process.
#pragma once

#include <string>
#include <vector>

#include "com/com_ptr.h"
#include "embedded_runtime/filter_registrations.h"

struct ListedPin {
  std::u16string name;
  DWORD flags = 0;
  std::vector<std::pair<GUID, GUID>> types;
};

struct ListedFilter {
  CLSID clsid{};
  std::u16string name;
  DWORD merit = 0;
  std::vector<ListedPin> pins;
};

// Every filter the mappers list, read through `registrations`. A failure of
// any call is returned and leaves `filters` partial.
inline HRESULT ListRegisteredFilters(IFilterRegistrations* registrations, std::vector<ListedFilter>* filters) {
  filters->clear();
  ULONG count = 0;
  HRESULT hr = registrations->GetFilterCount(&count);
  if (FAILED(hr)) return hr;
  for (ULONG f = 0; f < count; ++f) {
    ListedFilter filter;
    hr = registrations->GetFilterClsid(f, &filter.clsid);
    if (FAILED(hr)) return hr;
    LPWSTR name = nullptr;
    ULONG pinCount = 0;
    hr = registrations->GetFilterInfo(filter.clsid, &name, &filter.merit, &pinCount);
    if (FAILED(hr)) return hr;
    filter.name = name;
    CoTaskMemFree(name);
    for (ULONG p = 0; p < pinCount; ++p) {
      ListedPin pin;
      ULONG typeCount = 0;
      hr = registrations->GetPinInfo(filter.clsid, p, &name, &pin.flags, &typeCount);
      if (FAILED(hr)) return hr;
      pin.name = name;
      CoTaskMemFree(name);
      for (ULONG t = 0; t < typeCount; ++t) {
        GUID major{};
        GUID sub{};
        hr = registrations->GetPinMediaType(filter.clsid, p, t, &major, &sub);
        if (FAILED(hr)) return hr;
        pin.types.emplace_back(major, sub);
      }
      filter.pins.push_back(std::move(pin));
    }
    filters->push_back(std::move(filter));
  }
  return S_OK;
}

// The listed filter with `clsid`, or null.
inline const ListedFilter* FindListed(const std::vector<ListedFilter>& filters, REFCLSID clsid) {
  for (const ListedFilter& filter : filters) {
    if (filter.clsid == clsid) return &filter;
  }
  return nullptr;
}
