/*
 * Answers both filter mapper interfaces, and a listing interface they share, from filter records
 * kept in a store. FilterMapper2 builds a whole record from one registration and stores it at
 * once, while FilterMapper builds it in steps: the filter, then its pins, then the media types of
 * a pin, which must already be there by name. The listing calls load what they need afresh each
 * time and keep nothing between calls. Searching for matching filters is not implemented in either
 * mapper.
 */
#include "filter_mappers.h"

#include <cstring>
#include <new>
#include <stdexcept>

#include "com/interface_guard.h"
#include "filter_registry_store.h"

namespace {

// The answer when a pin is looked up by name and its filter's record has none of that name.
HRESULT NotRegistered() {
  return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
}
// Marks an index past the end, so a caller can count up from 0 until it sees this code.
HRESULT NoMoreItems() {
  return HRESULT_FROM_WIN32(ERROR_NO_MORE_ITEMS);
}

// A copy of `text` in task memory for the caller, or null when out of memory.
LPWSTR TaskCopy(const std::u16string& text) {
  // One more character for the terminator: "ab" takes 3 * 2 = 6 bytes. The caller frees the copy
  // with CoTaskMemFree.
  auto* copy = static_cast<LPWSTR>(CoTaskMemAlloc((text.size() + 1) * sizeof(WCHAR)));
  if (copy == nullptr) return nullptr;
  std::memcpy(copy, text.data(), text.size() * sizeof(WCHAR));
  copy[text.size()] = 0;
  return copy;
}

// Hands out a task-memory copy when the caller wants it.
[[nodiscard]] HRESULT ReturnText(const std::u16string& text, LPWSTR* out) {
  // A null `out` means the text is not wanted, which is a success and allocates nothing.
  if (out == nullptr) return S_OK;
  *out = TaskCopy(text);
  return *out != nullptr ? S_OK : E_OUTOFMEMORY;
}

// Four BOOLs in a row: the compiler will not notice two swapped arguments, and their order here is
// not the order of the tests below. Any nonzero value counts as true.
DWORD PinFlags(BOOL rendered, BOOL output, BOOL zero, BOOL many) {
  DWORD flags = 0;
  if (zero) flags |= kRegisteredPinZero;
  if (rendered) flags |= kRegisteredPinRendered;
  if (many) flags |= kRegisteredPinMany;
  if (output) flags |= kRegisteredPinOutput;
  return flags;
}

}  // namespace

HRESULT FilterRegistrationsBase::InnerQueryInterface(REFIID riid, void** out) {
  if (out == nullptr) return E_POINTER;
  // Each class tests for its own interface and passes the rest to its base, so both mappers also
  // answer to IFilterRegistrations.
  if (riid == IID_IFilterRegistrations) return ReturnInterface(static_cast<IFilterRegistrations*>(this), out);
  return ComObjectBase::InnerQueryInterface(riid, out);
}

HRESULT FilterRegistrationsBase::GetFilterCount(ULONG* count) {
  if (count == nullptr) return E_POINTER;
  return GuardInterfaceCall([&] {
    std::vector<CLSID> filters;
    const HRESULT hr = ListFilters(&filters);
    if (FAILED(hr)) return hr;
    *count = static_cast<ULONG>(filters.size());
    return S_OK;
  });
}

HRESULT FilterRegistrationsBase::GetFilterClsid(ULONG index, CLSID* filter) {
  if (filter == nullptr) return E_POINTER;
  return GuardInterfaceCall([&] {
    // Every call makes a new list, so an index holds only while the registrations stay the same.
    // With three filters, 0 to 2 succeed and 3 gives NoMoreItems.
    std::vector<CLSID> filters;
    const HRESULT hr = ListFilters(&filters);
    if (FAILED(hr)) return hr;
    if (index >= filters.size()) return NoMoreItems();
    *filter = filters[index];
    return S_OK;
  });
}

HRESULT FilterRegistrationsBase::GetFilterInfo(REFCLSID filter, LPWSTR* name, DWORD* merit, ULONG* pinCount) {
  // Cleared before anything can fail, so after an error the caller finds null and has nothing to
  // free.
  if (name != nullptr) *name = nullptr;
  return GuardInterfaceCall([&] {
    RegisteredFilter record;
    const HRESULT hr = LoadFilter(filter, &record);
    if (FAILED(hr)) return hr;
    if (merit != nullptr) *merit = record.merit;
    if (pinCount != nullptr) *pinCount = static_cast<ULONG>(record.pins.size());
    // Comes last because it can run out of memory; the merit and pin count have been written by
    // then even if the call fails.
    return ReturnText(record.name, name);
  });
}

// Each output is optional, as in GetFilterInfo, and `pinIndex` is the pin's place in the stored
// record.
HRESULT FilterRegistrationsBase::GetPinInfo(REFCLSID filter, ULONG pinIndex, LPWSTR* name, DWORD* flags,
                                            ULONG* typeCount) {
  if (name != nullptr) *name = nullptr;
  return GuardInterfaceCall([&] {
    RegisteredFilter record;
    const HRESULT hr = LoadFilter(filter, &record);
    if (FAILED(hr)) return hr;
    if (pinIndex >= record.pins.size()) return NoMoreItems();
    const RegisteredPin& pin = record.pins[pinIndex];
    if (flags != nullptr) *flags = pin.flags;
    if (typeCount != nullptr) *typeCount = static_cast<ULONG>(pin.types.size());
    return ReturnText(pin.name, name);
  });
}

HRESULT FilterRegistrationsBase::GetPinMediaType(REFCLSID filter, ULONG pinIndex, ULONG typeIndex, GUID* major,
                                                 GUID* sub) {
  return GuardInterfaceCall([&] {
    RegisteredFilter record;
    const HRESULT hr = LoadFilter(filter, &record);
    if (FAILED(hr)) return hr;
    // The pin index is tested first: the second test reads pins[pinIndex] and relies on it being
    // in range.
    if (pinIndex >= record.pins.size() || typeIndex >= record.pins[pinIndex].types.size()) return NoMoreItems();
    const RegisteredPinType& type = record.pins[pinIndex].types[typeIndex];
    if (major != nullptr) *major = type.major;
    if (sub != nullptr) *sub = type.sub;
    return S_OK;
  });
}

// IFilterMapper2 -------------------------------------------------------------

HRESULT FilterMapper2::InnerQueryInterface(REFIID riid, void** out) {
  if (out == nullptr) return E_POINTER;
  if (riid == IID_IFilterMapper2) return ReturnInterface(static_cast<IFilterMapper2*>(this), out);
  return FilterRegistrationsBase::InnerQueryInterface(riid, out);
}

HRESULT FilterMapper2::CreateCategory(REFCLSID, DWORD, LPCWSTR) {
  return E_NOTIMPL;
}

// The category and instance are ignored: the class ID alone picks the record to remove.
HRESULT FilterMapper2::UnregisterFilter(const CLSID*, LPCOLESTR, REFCLSID filter) {
  return RemoveFilter(filter);
}

// The category and instance name are not recorded, and no moniker is made: *moniker is null after
// a success too.
HRESULT FilterMapper2::RegisterFilter(REFCLSID filter, LPCWSTR name, IMoniker** moniker, const CLSID*, LPCOLESTR,
                                      const REGFILTER2* registration) {
  if (moniker != nullptr) *moniker = nullptr;
  if (name == nullptr || registration == nullptr) return E_POINTER;
  // Checked before the pins are touched, because dwVersion says which layout the pin part of
  // REGFILTER2 has. Only version 1, with REGFILTERPINS entries, is read here.
  if (registration->dwVersion == 2) return E_NOTIMPL;
  if (registration->dwVersion != 1) return E_INVALIDARG;
  if (registration->cPins != 0 && registration->rgPins == nullptr) return E_POINTER;
  return GuardInterfaceCall([&] {
    RegisteredFilter record;
    record.clsid = filter;
    record.name = name;
    record.merit = registration->dwMerit;
    for (ULONG p = 0; p < registration->cPins; ++p) {
      const REGFILTERPINS& source = registration->rgPins[p];
      // A bad pin ends the call before StoreFilter is reached: if the third of three has no name,
      // the first two are not stored either.
      if (source.strName == nullptr) return E_POINTER;
      if (source.nMediaTypes != 0 && source.lpMediaType == nullptr) return E_POINTER;
      RegisteredPin pin;
      pin.name = source.strName;
      pin.flags = PinFlags(source.bRendered, source.bOutput, source.bZero, source.bMany);
      for (UINT t = 0; t < source.nMediaTypes; ++t) {
        const REGPINTYPES& type = source.lpMediaType[t];
        // A missing type is recorded as GUID_NULL: any type.
        pin.types.push_back({type.clsMajorType != nullptr ? *type.clsMajorType : GUID_NULL,
                             type.clsMinorType != nullptr ? *type.clsMinorType : GUID_NULL});
      }
      record.pins.push_back(std::move(pin));
    }
    return StoreFilter(record);
  });
}

HRESULT FilterMapper2::EnumMatchingFilters(IEnumMoniker** filters, DWORD, BOOL, DWORD, BOOL, DWORD, const GUID*,
                                           const REGPINMEDIUM*, const CLSID*, BOOL, BOOL, DWORD, const GUID*,
                                           const REGPINMEDIUM*, const CLSID*) {
  if (filters != nullptr) *filters = nullptr;
  return E_NOTIMPL;
}

// IFilterMapper --------------------------------------------------------------

HRESULT FilterMapper::InnerQueryInterface(REFIID riid, void** out) {
  if (out == nullptr) return E_POINTER;
  if (riid == IID_IFilterMapper) return ReturnInterface(static_cast<IFilterMapper*>(this), out);
  return FilterRegistrationsBase::InnerQueryInterface(riid, out);
}

// Stores a record without pins; RegisterPin and RegisterPinType add to it afterwards.
HRESULT FilterMapper::RegisterFilter(CLSID filter, LPCWSTR name, DWORD merit) {
  if (name == nullptr) return E_POINTER;
  return GuardInterfaceCall([&] {
    RegisteredFilter record;
    record.clsid = filter;
    record.name = name;
    record.merit = merit;
    return StoreFilter(record);
  });
}

HRESULT FilterMapper::RegisterFilterInstance(CLSID, LPCWSTR, CLSID* instance) {
  // No instance is created, so the caller gets GUID_NULL rather than an ID it might go on to use.
  if (instance != nullptr) *instance = GUID_NULL;
  return E_NOTIMPL;
}

// The last two parameters, the filter and pin this one connects to, are ignored.
HRESULT FilterMapper::RegisterPin(CLSID filter, LPCWSTR name, BOOL rendered, BOOL output, BOOL zero, BOOL many, CLSID,
                                  LPCWSTR) {
  if (name == nullptr) return E_POINTER;
  return GuardInterfaceCall([&] {
    RegisteredPin pin;
    pin.name = name;
    pin.flags = PinFlags(rendered, output, zero, many);
    return UpdateFilter(filter, [&](RegisteredFilter& record) {
      for (RegisteredPin& existing : record.pins) {
        if (existing.name == pin.name) {
          // Replaces the pin in place, so its index stays, but the new pin has no types yet.
          // Registering a pin again that had two types leaves it with none, and RegisterPinType
          // must be called again for each.
          existing = std::move(pin);
          return S_OK;
        }
      }
      record.pins.push_back(std::move(pin));
      return S_OK;
    });
  });
}

// The pin must have been registered under exactly this name. Types are appended in call order with
// no check for duplicates, so the same pair registered twice is listed twice.
HRESULT FilterMapper::RegisterPinType(CLSID filter, LPCWSTR pinName, CLSID majorType, CLSID subType) {
  if (pinName == nullptr) return E_POINTER;
  return GuardInterfaceCall([&] {
    return UpdateFilter(filter, [&](RegisteredFilter& record) {
      for (RegisteredPin& pin : record.pins) {
        if (pin.name == pinName) {
          pin.types.push_back({majorType, subType});
          return S_OK;
        }
      }
      return NotRegistered();
    });
  });
}

HRESULT FilterMapper::UnregisterFilter(CLSID filter) {
  return RemoveFilter(filter);
}

HRESULT FilterMapper::UnregisterFilterInstance(CLSID) {
  return E_NOTIMPL;
}

HRESULT FilterMapper::UnregisterPin(CLSID filter, LPCWSTR name) {
  if (name == nullptr) return E_POINTER;
  return GuardInterfaceCall([&] {
    return UpdateFilter(filter, [&](RegisteredFilter& record) {
      for (auto it = record.pins.begin(); it != record.pins.end(); ++it) {
        if (it->name == name) {
          // Later pins move down by one: after the pin at index 1 is removed, the former pin 2
          // answers to index 1 in GetPinInfo. The erase invalidates `it`, so the loop must end
          // here.
          record.pins.erase(it);
          return S_OK;
        }
      }
      return NotRegistered();
    });
  });
}

HRESULT FilterMapper::EnumMatchingFilters(IEnumRegFilters** filters, DWORD, BOOL, CLSID, CLSID, BOOL, BOOL, CLSID,
                                          CLSID) {
  if (filters != nullptr) *filters = nullptr;
  return E_NOTIMPL;
}

ComObjectBase* NewFilterMapper2(IUnknown* outer, HRESULT* result) {
  // Without std::nothrow a failed allocation would throw instead of reaching the null test that
  // reports E_OUTOFMEMORY.
  auto* mapper = new (std::nothrow) FilterMapper2(outer);
  // *result is written only on failure, so the caller must have set it to a success code
  // beforehand. The same holds for NewFilterMapper.
  if (mapper == nullptr) *result = E_OUTOFMEMORY;
  return mapper;
}

ComObjectBase* NewFilterMapper(IUnknown* outer, HRESULT* result) {
  auto* mapper = new (std::nothrow) FilterMapper(outer);
  if (mapper == nullptr) *result = E_OUTOFMEMORY;
  return mapper;
}
