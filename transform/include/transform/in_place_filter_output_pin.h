// The output pin of an in-place filter: it answers type questions by asking
// the pin connected to the input pin and, once its allocator is agreed, has
// the input pin reconnected with its type.
#pragma once

#include <atomic>

#include "runtime/dshow.h"
#include "transform/transform_filter_output_pin.h"

class InPlaceFilterBase;

class InPlaceFilterOutputPin : public TransformFilterOutputPin {
 public:
  // Uses the filter's filterLock as the pin's lock. Cannot fail.
  InPlaceFilterOutputPin(InPlaceFilterBase* filter, LPCWSTR displayName);
  ~InPlaceFilterOutputPin() override = default;
  InPlaceFilterOutputPin(const InPlaceFilterOutputPin&) = delete;
  InPlaceFilterOutputPin& operator=(const InPlaceFilterOutputPin&) = delete;

  // In copy mode and not stopped only the current connection type passes
  // (the buffers are sized for it); else AcceptsInputType (any other result
  // than S_OK returned unchanged), then, with a connected input pin, the
  // upstream pin's QueryAccept. No lock of its own.
  HRESULT AcceptsMediaType(const AM_MEDIA_TYPE* type) override;
  // The output pin base's, and they note whether the filter streams in copy
  // mode: the allocators cannot change between the two, so the type
  // question reads the note instead of the allocators, which a connection on
  // another thread may be replacing once the filter has stopped. Under
  // filterLock.
  HRESULT Activate() override;
  HRESULT Deactivate() override;
  // The allocator negotiation first, then OnConnectionComplete(PINDIR_OUTPUT),
  // so the allocator is settled before the input pin is reconnected. Under
  // filterLock.
  HRESULT FinishConnection(IPin* peer) REQUIRES(pinLock) override;

  // IPin: the types of the pin connected to the input pin
  // (InPlaceFilterBase::PeerMediaTypes); VFW_E_NOT_CONNECTED while the input
  // pin has no peer. No lock.
  HRESULT STDMETHODCALLTYPE EnumMediaTypes(IEnumMediaTypes** out) override;

  // Holds `given` (which may be the current one) as the pin's allocator:
  // the new reference is added before the old one is released. Called by
  // the input pin under filterLock, which is this pin's lock too; the
  // streaming path reads `allocator` without it only because every change
  // happens here or in the connection hooks, all under that lock.
  void AssignAllocator(IMemAllocator* given) REQUIRES(pinLock);

  // The owning filter as an in-place filter (the same object as
  // transformFilter); not counted (the filter owns the pin).
  InPlaceFilterBase* const inPlaceFilter;

 private:
  // Copy mode as it was when the pin was activated; false while inactive.
  std::atomic<bool> activeInCopyMode{false};
};
