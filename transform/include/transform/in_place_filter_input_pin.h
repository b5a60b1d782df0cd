// The input pin of an in-place filter: it offers upstream the downstream
// filter's allocator and passes upstream's choice on, so that both pins
// normally share one allocator, and it answers type questions by asking the
// pin connected to the output pin.
#pragma once

#include "runtime/dshow.h"
#include "transform/transform_filter_input_pin.h"

class InPlaceFilterBase;

class InPlaceFilterInputPin : public TransformFilterInputPin {
 public:
  // Uses the filter's filterLock as the pin's lock. Cannot fail.
  InPlaceFilterInputPin(InPlaceFilterBase* filter, LPCWSTR displayName);
  ~InPlaceFilterInputPin() override = default;
  InPlaceFilterInputPin(const InPlaceFilterInputPin&) = delete;
  InPlaceFilterInputPin& operator=(const InPlaceFilterInputPin&) = delete;

  // AcceptsInputType (any other result than S_OK returned unchanged), then,
  // with a connected output pin, the downstream pin's QueryAccept. No lock of
  // its own.
  HRESULT AcceptsMediaType(const AM_MEDIA_TYPE* type) override;
  // The pin base's step first, then OnConnectionComplete(PINDIR_INPUT). The
  // connection operation has already recorded the peer and the type when
  // this runs, so the reconnection of the other side sees them. Under
  // filterLock.
  HRESULT FinishConnection(IPin* peer) REQUIRES(pinLock) override;

  // IPin: the types of the pin connected to the output pin
  // (InPlaceFilterBase::PeerMediaTypes); VFW_E_NOT_CONNECTED while the
  // output pin has no peer. No lock.
  HRESULT STDMETHODCALLTYPE EnumMediaTypes(IEnumMediaTypes** out) override;

  // IMemInputPin. Under filterLock.

  // With a connected output pin, the downstream pin's allocator, which the
  // output pin then also takes; else this pin's own. On success *out holds
  // one reference for the caller; on failure it is null. While the filter is
  // not stopped (and the output pin connected) nothing changes: the pin's
  // current allocator is handed out (VFW_E_NOT_STOPPED when it has none).
  // A downstream pin that answers success without an allocator changes
  // nothing: VFW_E_NO_ALLOCATOR.
  HRESULT STDMETHODCALLTYPE GetAllocator(IMemAllocator** out) override;
  // With a connected output pin, passes the offered allocator downstream
  // (shared), or, when it is read-only and the filter modifies data, gives
  // the output pin an allocator of its own sized like it (copy mode). On
  // success this pin takes `offered`; on failure it keeps its previous one.
  // While the filter is not stopped (and the output pin connected) only the
  // current allocator is taken (S_OK, nothing changes); any other is refused
  // with VFW_E_NOT_STOPPED.
  HRESULT STDMETHODCALLTYPE NotifyAllocator(IMemAllocator* offered, BOOL readOnly) override;
  // The downstream pin's requirements; E_NOTIMPL while the output pin has no
  // peer. No lock but the peer's leaf lock (PinBase::Peer()).
  HRESULT STDMETHODCALLTYPE GetAllocatorRequirements(ALLOCATOR_PROPERTIES* properties) override;

  // The owning filter as an in-place filter (the same object as
  // transformFilter); not counted (the filter owns the pin).
  InPlaceFilterBase* const inPlaceFilter;
};
