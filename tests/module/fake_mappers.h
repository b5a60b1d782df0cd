// Recording filter mappers, and a class object that hands one out so that
// CoCreateInstance finds it.
#pragma once

#include <new>
#include <string>
#include <vector>

#include "runtime/dshow.h"
#include "tests/support/counted_unknown.h"

// Gives null a text of its own, so a recorded null differs from an empty string; building a string
// from a null pointer would be undefined.
inline std::u16string TextOf(LPCWSTR text) {
  return text == nullptr ? std::u16string(u"<null>") : std::u16string(text);
}

// One recorded mapper call: what it is ("UnregisterFilter", "RegisterFilter",
// "RegisterPin", "RegisterPinType") and its arguments.
struct MapperCall {
  std::string what;
  CLSID filter{};
  std::u16string name;  // filter or pin name
  DWORD merit = 0;
  BOOL rendered = 0, output = 0, zero = 0, many = 0;
  CLSID connectsToFilter{};
  std::u16string connectsToPin;
  CLSID majorType{}, subType{};
  // IFilterMapper2 only.
  const CLSID* category = nullptr;
  std::u16string instance;
  // Tells only whether the caller passed a place for a moniker; the fake stores nothing there.
  bool monikerAsked = false;
  DWORD version = 0;
  std::vector<REGFILTERPINS> pins;  // the records passed, copied shallowly
  // Address of the caller's array, kept beside the copies so that a test can tell which array was
  // passed.
  const REGFILTERPINS* pinArray = nullptr;
};

// Answers `failResult` at call number `failAt` (0-based, all calls counted),
// `unregisterResult` for UnregisterFilter otherwise, and S_OK for the rest.
struct MapperScript {
  HRESULT unregisterResult = S_OK;
  // Numbers start at 0, so -1 matches no call; 2 makes the third recorded call fail.
  int failAt = -1;
  HRESULT failResult = E_FAIL;
};

// What both mapper fakes share: the counted IUnknown part, the script that
// makes calls fail and the record of every call.
template <class Interface, const IID& kId>
class RecordingMapperBase : public CountedInterface<Interface, kId> {
 public:
  // Read on each recorded call, so a test can change it between calls.
  MapperScript script;
  std::vector<MapperCall> calls;

 protected:
  // The fakes record into the C++ heap, which the allocation switch can fail;
  // a failure becomes E_OUTOFMEMORY instead of crossing the interface.
  template <class Body>
  static HRESULT Guarded(Body body) {
    // Only a failed allocation is turned into a result. A call lost this way is not in the record
    // and does not use up a call number.
    try {
      return body();
    } catch (const std::bad_alloc&) {
      return E_OUTOFMEMORY;
    }
  }
  HRESULT Record(MapperCall call) {
    // The size before the push is this call's number, so the first call is 0.
    const int index = static_cast<int>(calls.size());
    // Has to be read before the move below, which may leave the text empty.
    const bool unregister = call.what == "UnregisterFilter";
    calls.push_back(std::move(call));
    // The call is already recorded at this point, so a scripted failure still shows up in the
    // list. It also takes precedence over unregisterResult.
    if (index == script.failAt) return script.failResult;
    return unregister ? script.unregisterResult : S_OK;
  }
};

class RecordingMapper2 : public RecordingMapperBase<IFilterMapper2, IID_IFilterMapper2> {
 public:
  // The methods that answer E_NOTIMPL bypass Record: they leave no trace and do not shift the
  // numbers that failAt counts.
  HRESULT STDMETHODCALLTYPE CreateCategory(REFCLSID, DWORD, LPCWSTR) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE UnregisterFilter(const CLSID* category, LPCOLESTR instance, REFCLSID filter) override {
    return Guarded([&] {
      MapperCall call;
      call.what = "UnregisterFilter";
      call.category = category;
      call.instance = TextOf(instance);
      call.filter = filter;
      return Record(std::move(call));
    });
  }
  HRESULT STDMETHODCALLTYPE RegisterFilter(REFCLSID filter, LPCWSTR name, IMoniker** moniker, const CLSID* category,
                                           LPCOLESTR instance, const REGFILTER2* registration) override {
    return Guarded([&] {
      MapperCall call;
      call.what = "RegisterFilter";
      call.filter = filter;
      call.name = TextOf(name);
      call.monikerAsked = moniker != nullptr;
      call.category = category;
      call.instance = TextOf(instance);
      // The registration must not be null. Its version is recorded but not acted on: the pins are
      // read through rgPins and cPins whatever it says.
      call.version = registration->dwVersion;
      call.merit = registration->dwMerit;
      call.pinArray = registration->rgPins;
      // Copies the records because the caller's array may be gone after the call; pointers inside
      // them still lead to the caller's data.
      call.pins.assign(registration->rgPins, registration->rgPins + registration->cPins);
      return Record(std::move(call));
    });
  }
  HRESULT STDMETHODCALLTYPE EnumMatchingFilters(IEnumMoniker**, DWORD, BOOL, DWORD, BOOL, DWORD, const GUID*,
                                                const REGPINMEDIUM*, const CLSID*, BOOL, BOOL, DWORD, const GUID*,
                                                const REGPINMEDIUM*, const CLSID*) override {
    return E_NOTIMPL;
  }
};

// This interface registers piece by piece, so one filter leaves several entries, and their order
// in the list is the order of the calls.
class RecordingMapper : public RecordingMapperBase<IFilterMapper, IID_IFilterMapper> {
 public:
  HRESULT STDMETHODCALLTYPE RegisterFilter(CLSID filter, LPCWSTR name, DWORD merit) override {
    return Guarded([&] {
      MapperCall call;
      call.what = "RegisterFilter";
      call.filter = filter;
      call.name = TextOf(name);
      call.merit = merit;
      return Record(std::move(call));
    });
  }
  HRESULT STDMETHODCALLTYPE RegisterFilterInstance(CLSID, LPCWSTR, CLSID*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE RegisterPin(CLSID filter, LPCWSTR name, BOOL rendered, BOOL output, BOOL zero, BOOL many,
                                        CLSID connectsToFilter, LPCWSTR connectsToPin) override {
    return Guarded([&] {
      MapperCall call;
      call.what = "RegisterPin";
      call.filter = filter;
      call.name = TextOf(name);
      call.rendered = rendered;
      call.output = output;
      call.zero = zero;
      call.many = many;
      call.connectsToFilter = connectsToFilter;
      call.connectsToPin = TextOf(connectsToPin);
      return Record(std::move(call));
    });
  }
  HRESULT STDMETHODCALLTYPE RegisterPinType(CLSID filter, LPCWSTR pinName, CLSID majorType, CLSID subType) override {
    return Guarded([&] {
      MapperCall call;
      call.what = "RegisterPinType";
      call.filter = filter;
      // Holds the name of the pin here, not that of the filter, which is known by its CLSID.
      call.name = TextOf(pinName);
      call.majorType = majorType;
      call.subType = subType;
      return Record(std::move(call));
    });
  }
  HRESULT STDMETHODCALLTYPE UnregisterFilter(CLSID filter) override {
    return Guarded([&] {
      MapperCall call;
      call.what = "UnregisterFilter";
      call.filter = filter;
      return Record(std::move(call));
    });
  }
  HRESULT STDMETHODCALLTYPE UnregisterFilterInstance(CLSID) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE UnregisterPin(CLSID, LPCWSTR) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE EnumMatchingFilters(IEnumRegFilters**, DWORD, BOOL, CLSID, CLSID, BOOL, BOOL, CLSID,
                                                CLSID) override {
    return E_NOTIMPL;
  }
};

// A class object that hands out one fixed object (a mapper) by query.
class FixedObjectFactory : public CountedInterface<IClassFactory, IID_IClassFactory> {
 public:
  // Takes no reference, so the object must outlive this factory.
  explicit FixedObjectFactory(IUnknown* handedOut) : object(handedOut) {}
  HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* outer, REFIID riid, void** out) override {
    // Counted before the checks, so refused calls are included.
    ++creations;
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    // The output is already null here, so a refused aggregation leaves no stale pointer behind.
    if (outer != nullptr) return CLASS_E_NOAGGREGATION;
    // Each successful call gives the same object; the query adds the reference the caller must
    // release.
    return object->QueryInterface(riid, out);
  }
  HRESULT STDMETHODCALLTYPE LockServer(BOOL) override { return S_OK; }

  int creations = 0;

 private:
  IUnknown* const object;
};
