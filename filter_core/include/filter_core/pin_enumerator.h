// IEnumPins over a filter's pins. A plain COM object (not aggregated, not
// counted towards the module's live objects); its reference on the filter
// keeps the module loaded.
#pragma once

#include "com/com_ptr.h"
#include "filter_core/enumerator_unknown.h"
#include "filter_core/filter_base.h"
#include "filter_core/pointer_list.h"
#include "runtime/dshow.h"

class PinEnumerator : public EnumeratorUnknown<IEnumPins, IID_IEnumPins, PinEnumerator> {
 public:
  // Creates an enumerator on `filter`, a copy of `source` when that is not
  // null. On success *out holds the enumerator's one reference; on
  // E_OUTOFMEMORY it is null. `out` must not be null.
  [[nodiscard]] static HRESULT Create(FilterBase* filter, const PinEnumerator* source, IEnumPins** out);

  // QueryInterface (IEnumPins, IUnknown), AddRef and Release come from
  // EnumeratorUnknown.
  // Re-synchronises by itself when the filter's pin-list version changed;
  // never hands out a pin twice between Resets.
  HRESULT STDMETHODCALLTYPE Next(ULONG count, IPin** pins, ULONG* fetched) override;
  HRESULT STDMETHODCALLTYPE Skip(ULONG count) override;
  HRESULT STDMETHODCALLTYPE Reset() override;
  HRESULT STDMETHODCALLTYPE Clone(IEnumPins** out) override;

  ~PinEnumerator() override;
  PinEnumerator(const PinEnumerator&) = delete;
  PinEnumerator& operator=(const PinEnumerator&) = delete;

 private:
  friend class EnumeratorUnknown<IEnumPins, IID_IEnumPins, PinEnumerator>;

  PinEnumerator(FilterBase* filter, const PinEnumerator* source);
  FilterBase* Filter() const { return static_cast<FilterBase*>(filter.Get()); }
  // Re-reads the version and pin count and starts again at the first pin;
  // the memory of returned pins stays.
  void Refresh();

  // None of the fields is synchronised: an enumerator is used by one thread
  // at a time, as the interface's callers do.
  LONG position = 0;
  LONG pinCount = 0;
  // One reference, taken through the filter's IBaseFilter (so it lands on
  // the filter's owner).
  ComPtr<IBaseFilter> filter;
  LONG version = 0;
  // Changed only by EnumeratorUnknown's AddRef and Release.
  ReferenceCount referenceCount{1};
  // The pins (as PinAt gives them) handed out since creation or Reset.
  PointerList returnedPins;
};
