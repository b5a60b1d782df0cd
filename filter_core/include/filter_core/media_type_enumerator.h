// IEnumMediaTypes over a pin's proposed types. A plain COM object (not
// aggregated, not counted towards the module's live objects); its reference
// on the pin (that is, on the filter) keeps the module loaded.
#pragma once

#include "com/com_ptr.h"
#include "filter_core/enumerator_unknown.h"
#include "filter_core/filter_pin.h"
#include "runtime/dshow.h"

class MediaTypeEnumerator : public EnumeratorUnknown<IEnumMediaTypes, IID_IEnumMediaTypes, MediaTypeEnumerator> {
 public:
  // Creates an enumerator on `pin`, positioned before the first type, or a
  // copy of `source` when that is not null. On success *out holds the
  // enumerator's one reference; on E_OUTOFMEMORY it is null. `out` must not
  // be null.
  [[nodiscard]] static HRESULT Create(FilterPin* pin, const MediaTypeEnumerator* source, IEnumMediaTypes** out);

  // QueryInterface (IEnumMediaTypes, IUnknown), AddRef and Release come
  // from EnumeratorUnknown.
  // Each element handed out is a task-memory block that the caller frees
  // with DeleteMediaTypeBlock. Fails with VFW_E_ENUM_OUT_OF_SYNC, as Skip and
  // Clone do, once the pin's media-type version changed, until Reset.
  HRESULT STDMETHODCALLTYPE Next(ULONG count, AM_MEDIA_TYPE** types, ULONG* fetched) override;
  HRESULT STDMETHODCALLTYPE Skip(ULONG count) override;
  HRESULT STDMETHODCALLTYPE Reset() override;
  HRESULT STDMETHODCALLTYPE Clone(IEnumMediaTypes** out) override;

  ~MediaTypeEnumerator() override;
  MediaTypeEnumerator(const MediaTypeEnumerator&) = delete;
  MediaTypeEnumerator& operator=(const MediaTypeEnumerator&) = delete;

 private:
  friend class EnumeratorUnknown<IEnumMediaTypes, IID_IEnumMediaTypes, MediaTypeEnumerator>;

  MediaTypeEnumerator(FilterPin* pin, const MediaTypeEnumerator* source);
  FilterPin* Pin() const { return owner; }

  // None of the fields is synchronised: an enumerator is used by one thread
  // at a time, as the interface's callers do.
  LONG position = 0;
  // One reference, taken through the pin's IPin (so it lands on the filter).
  ComPtr<IPin> pin;
  // The same pin, kept alive by `pin`.
  FilterPin* const owner;
  LONG version = 0;
  // Changed only by EnumeratorUnknown's AddRef and Release.
  ReferenceCount referenceCount{1};
};
