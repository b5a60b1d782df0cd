#include "transform/in_place_filter_output_pin.h"

#include "com/com_ptr.h"
#include "transform/in_place_filter_base.h"
#include "transform/in_place_filter_input_pin.h"

InPlaceFilterOutputPin::InPlaceFilterOutputPin(InPlaceFilterBase* filter, LPCWSTR displayName)
    : TransformFilterOutputPin(filter, displayName), inPlaceFilter(filter) {}

HRESULT InPlaceFilterOutputPin::AcceptsMediaType(const AM_MEDIA_TYPE* type) {
  // While streaming with buffers of their own, the copies are sized for the
  // current type: no other may come in.
  // The state first: only while the filter is not stopped are the two
  // allocators certain not to change under the copy-mode test (a connection
  // on another thread may be replacing them while it is stopped).
  if (inPlaceFilter->state != State_Stopped && inPlaceFilter->InCopyMode()) {
    return connectionType == *type ? S_OK : VFW_E_TYPE_NOT_ACCEPTED;
  }
  // The output type is the input type.
  const HRESULT hr = inPlaceFilter->AcceptsInputType(type);
  if (hr != S_OK) return hr;
  InPlaceFilterInputPin* const input = inPlaceFilter->InPlaceInput();
  // One counted read, tested and then called (see the input pin's).
  const ComPtr<IPin> upstream = input != nullptr ? input->Peer() : ComPtr<IPin>();
  if (!upstream) return S_OK;
  return upstream->QueryAccept(type);
}

HRESULT InPlaceFilterOutputPin::FinishConnection(IPin* peer) {
  // The allocator is settled (and sized after the input's) before the input
  // pin is reconnected, so the reconnection can offer it upstream.
  const HRESULT hr = OutputPinBase::FinishConnection(peer);
  if (FAILED(hr)) return hr;
  inPlaceFilter->AssertFilterLockHeldBy(this);
  return inPlaceFilter->OnConnectionComplete(PINDIR_OUTPUT, peer);
}

HRESULT InPlaceFilterOutputPin::EnumMediaTypes(IEnumMediaTypes** out) {
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  InPlaceFilterInputPin* const input = inPlaceFilter->InPlaceInput();
  const ComPtr<IPin> upstream = input != nullptr ? input->Peer() : ComPtr<IPin>();
  if (!upstream) return VFW_E_NOT_CONNECTED;
  return InPlaceFilterBase::PeerMediaTypes(upstream.Get(), out);
}

void InPlaceFilterOutputPin::AssignAllocator(IMemAllocator* given) {
  // Added before the old one is released, so assigning the held allocator
  // again cannot destroy it.
  ComPtr<IMemAllocator> taken(given);
  allocator.Swap(taken);
}
