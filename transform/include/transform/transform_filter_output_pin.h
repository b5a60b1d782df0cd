// The output pin of a transform filter: connection work is passed to the
// filter's hooks and refused until the input pin is connected; quality
// notices go to the filter and, unhandled, upstream; seeking requests are
// answered by an aggregated seeking pass-through bound to the input pin.
#pragma once

#include "com/com_ptr.h"
#include "com/critical_section_lock.h"
#include "com/thread_annotations.h"
#include "filter_core/media_type_record.h"
#include "pins/output_pin_base.h"
#include "runtime/dshow.h"

class TransformFilterBase;

// Makes a seeking pass-through object aggregated into `owner` and initialised
// with `renderer` and `pin`. On success *out holds one reference to the
// object's inner unknown; on failure it is null and nothing made is left.
[[nodiscard]] HRESULT CreateSeekingPassThrough(IUnknown* owner, BOOL renderer, IPin* pin, IUnknown** out);

class TransformFilterOutputPin : public OutputPinBase {
 public:
  // Uses the filter's filterLock as the pin's lock. Cannot fail.
  TransformFilterOutputPin(TransformFilterBase* filter, LPCWSTR displayName);
  // Releases the seeking pass-through, if one was made.
  ~TransformFilterOutputPin() override;
  TransformFilterOutputPin(const TransformFilterOutputPin&) = delete;
  TransformFilterOutputPin& operator=(const TransformFilterOutputPin&) = delete;

  // IMediaSeeking and IMediaPosition from the seeking pass-through (made on
  // the first request; a failure is returned and the next request tries
  // again); everything else from the pin base. Any thread.
  HRESULT STDMETHODCALLTYPE InnerQueryInterface(REFIID riid, void** out) override;

  // Connection hooks, each under the filter lock. All refuse while the input
  // pin has no peer, so the output pin connects only after it.

  // E_INVALIDARG before the input pin connects; else AcceptsTransform.
  HRESULT AcceptsMediaType(const AM_MEDIA_TYPE* type) override;
  // The base records the type; then OnMediaTypeSet(PINDIR_OUTPUT).
  HRESULT AdoptMediaType(const AM_MEDIA_TYPE* type) REQUIRES(pinLock) override;
  // E_UNEXPECTED before the input pin connects; OnConnectCheck, then the
  // base check.
  HRESULT VetPeer(IPin* peer) REQUIRES(pinLock) override;
  // OnConnectionBroken(PINDIR_OUTPUT) (ignored), then the base release.
  HRESULT ReleaseConnection() REQUIRES(pinLock) override;
  // OnConnectionComplete(PINDIR_OUTPUT), then the base's allocator
  // negotiation.
  HRESULT FinishConnection(IPin* peer) REQUIRES(pinLock) override;
  // VFW_S_NO_MORE_ITEMS (no type yet) before the input pin connects; else
  // ProposeOutputType. No lock.
  HRESULT ProposedMediaType(LONG position, MediaTypeRecord* type) override;
  // SizeOutputBuffers.
  HRESULT SizeBuffers(IMemAllocator* candidate, ALLOCATOR_PROPERTIES* request) REQUIRES(pinLock) override;

  // IPin: a task-memory copy of "Out".
  HRESULT STDMETHODCALLTYPE QueryId(LPWSTR* out) override;
  // IQualityControl: AdjustQuality; S_FALSE passes the notice upstream
  // through the input pin. The sender is not used. No lock.
  HRESULT STDMETHODCALLTYPE Notify(IBaseFilter* sender, Quality quality) override;

  // The owning filter; not counted (the filter owns the pin).
  TransformFilterBase* const transformFilter;
  // Guards seekingPassThrough only; held for no call out of the pin, so a
  // pass-through that calls back into the pin while it is made cannot
  // deadlock. Innermost lock.
  CriticalSectionLock seekingLock;
  // The inner unknown of the seeking pass-through aggregated into this pin,
  // one reference held; set once, released by the destructor. Under
  // seekingLock.
  ComPtr<IUnknown> seekingPassThrough GUARDED_BY(seekingLock);

 private:
  // The input pin has a peer. Under filterLock for a stable answer.
  bool InputConnected() const;
};
