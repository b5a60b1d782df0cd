#include "transform/in_place_filter_input_pin.h"

#include "com/com_ptr.h"
#include "pins/default_allocator.h"
#include "transform/in_place_filter_base.h"
#include "transform/in_place_filter_output_pin.h"

namespace {

// The downstream pin's IMemInputPin when the output pin is connected, else
// null. Borrowed: the output pin holds the reference, which a Disconnect of
// the output pin drops under the filter lock; so the caller holds that lock
// for as long as it uses the pointer.
IMemInputPin* DownstreamInput(InPlaceFilterBase* filter) REQUIRES(filter->filterLock) {
  InPlaceFilterOutputPin* const output = filter->InPlaceOutput();
  if (output == nullptr || !output->IsConnected()) return nullptr;
  return output->peerInput.Get();
}

}  // namespace

InPlaceFilterInputPin::InPlaceFilterInputPin(InPlaceFilterBase* filter, LPCWSTR displayName)
    : TransformFilterInputPin(filter, displayName), inPlaceFilter(filter) {}

HRESULT InPlaceFilterInputPin::AcceptsMediaType(const AM_MEDIA_TYPE* type) {
  const HRESULT hr = inPlaceFilter->AcceptsInputType(type);
  if (hr != S_OK) return hr;
  InPlaceFilterOutputPin* const output = inPlaceFilter->InPlaceOutput();
  // One counted read of the peer, tested and then called: a Disconnect on
  // another thread between a connected test and a second read would leave
  // null to call.
  const ComPtr<IPin> downstream = output != nullptr ? output->Peer() : ComPtr<IPin>();
  if (!downstream) return S_OK;
  // The downstream filter decides what passes.
  return downstream->QueryAccept(type);
}

HRESULT InPlaceFilterInputPin::FinishConnection(IPin* peer) {
  // The pin base's step before the hook (the transform input pin has it the
  // other way round); peer and type are recorded before either runs.
  // NOLINTNEXTLINE(bugprone-parent-virtual-call): the direct parent would run the hook twice
  const HRESULT hr = InputPinBase::FinishConnection(peer);
  if (FAILED(hr)) return hr;
  inPlaceFilter->AssertFilterLockHeldBy(this);
  return inPlaceFilter->OnConnectionComplete(PINDIR_INPUT, peer);
}

HRESULT InPlaceFilterInputPin::EnumMediaTypes(IEnumMediaTypes** out) {
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  InPlaceFilterOutputPin* const output = inPlaceFilter->InPlaceOutput();
  const ComPtr<IPin> downstream = output != nullptr ? output->Peer() : ComPtr<IPin>();
  if (!downstream) return VFW_E_NOT_CONNECTED;
  return InPlaceFilterBase::PeerMediaTypes(downstream.Get(), out);
}

HRESULT InPlaceFilterInputPin::GetAllocator(IMemAllocator** out) {
  if (out == nullptr) return E_POINTER;
  ScopedLock guard(pinLock);
  inPlaceFilter->AssertFilterLockHeldBy(this);
  IMemInputPin* const downstream = DownstreamInput(inPlaceFilter);
  if (downstream == nullptr) return InputPinBase::GetAllocator(out);
  if (inPlaceFilter->State() != State_Stopped) {
    // The output pin's allocator is committed and may be in use by a copy:
    // upstream gets the allocator it streams with, and nothing changes.
    *out = nullptr;
    if (!allocator) return VFW_E_NOT_STOPPED;
    allocator.CopyTo(out);
    return S_OK;
  }
  // Upstream is offered the downstream allocator so that, if it takes it,
  // both pins share one and samples pass without a copy.
  *out = nullptr;
  // Written by the downstream pin; on success it carries one reference,
  // which becomes the caller's. Whatever a failing pin wrote is not passed on.
  IMemAllocator* given = nullptr;
  const HRESULT hr = downstream->GetAllocator(&given);
  if (FAILED(hr)) return hr;
  // Success without an allocator: the output pin keeps the one it has.
  if (given == nullptr) return VFW_E_NO_ALLOCATOR;
  InPlaceFilterOutputPin* const output = inPlaceFilter->InPlaceOutput();
  output->AssertPinLockHeld();  // the filter's lock, held here
  output->AssignAllocator(given);
  *out = given;
  return hr;
}

HRESULT InPlaceFilterInputPin::NotifyAllocator(IMemAllocator* offered, BOOL readOnly) {
  if (offered == nullptr) return E_POINTER;
  ScopedLock guard(pinLock);
  inPlaceFilter->AssertFilterLockHeldBy(this);
  IMemInputPin* const downstream = DownstreamInput(inPlaceFilter);
  if (downstream == nullptr) return InputPinBase::NotifyAllocator(offered, readOnly);
  // While samples flow, a new allocator would replace the output pin's
  // committed one under a copy in progress: only the current one is taken.
  if (inPlaceFilter->State() != State_Stopped) return offered == allocator.Get() ? S_OK : VFW_E_NOT_STOPPED;

  InPlaceFilterOutputPin* const output = inPlaceFilter->InPlaceOutput();
  output->AssertPinLockHeld();  // the filter's lock, held here
  HRESULT hr = S_OK;
  if (readOnly && inPlaceFilter->modifiesData) {
    // Sharing would let the filter write into buffers upstream marked
    // read-only: the output side gets an allocator of its own (copy mode).
    if (!output->allocator) {
      ComPtr<IMemAllocator> own;
      hr = downstream->GetAllocator(own.Receive());
      if (FAILED(hr)) hr = CreateDefaultAllocator(own.Receive());
      if (SUCCEEDED(hr) && own) output->AssignAllocator(own.Get());
    }
    IMemAllocator* const outputAllocator = output->allocator.Get();
    if (offered == outputAllocator) return E_FAIL;
    if (FAILED(hr)) return hr;
    if (outputAllocator == nullptr) return E_FAIL;
    ALLOCATOR_PROPERTIES wanted{};
    hr = offered->GetProperties(&wanted);
    if (FAILED(hr)) return hr;
    ALLOCATOR_PROPERTIES granted{};
    hr = outputAllocator->SetProperties(&wanted, &granted);
    if (FAILED(hr)) return hr;
    // Every sample upstream can produce must fit into an output buffer.
    if (granted.cBuffers < wanted.cBuffers || granted.cbBuffer < wanted.cbBuffer || granted.cbAlign < wanted.cbAlign) {
      return E_FAIL;
    }
    hr = downstream->NotifyAllocator(outputAllocator, FALSE);
  } else {
    hr = downstream->NotifyAllocator(offered, readOnly);
    if (SUCCEEDED(hr)) output->AssignAllocator(offered);
  }
  if (FAILED(hr)) return hr;
  // The new reference is added before the previous allocator goes, so
  // offering the current allocator again is safe.
  ComPtr<IMemAllocator> taken(offered);
  allocator.Swap(taken);
  return hr;
}

HRESULT InPlaceFilterInputPin::GetAllocatorRequirements(ALLOCATOR_PROPERTIES* properties) {
  if (properties == nullptr) return E_POINTER;
  // No filter lock: the call is made on a counted copy of the downstream
  // pin, so a Disconnect of the output pin on another thread cannot free it
  // under the call (the output pin's `peerInput` may be released meanwhile).
  InPlaceFilterOutputPin* const output = inPlaceFilter->InPlaceOutput();
  const ComPtr<IPin> downstream = output != nullptr ? output->Peer() : ComPtr<IPin>();
  if (!downstream) return E_NOTIMPL;
  ComPtr<IMemInputPin> downstreamInput;
  if (FAILED(downstream.QueryInto(IID_IMemInputPin, downstreamInput)) || !downstreamInput) return E_NOTIMPL;
  return downstreamInput->GetAllocatorRequirements(properties);
}
