#include "transform/in_place_filter_output_pin.h"

#include "com/com_ptr.h"
#include "transform/in_place_filter_base.h"
#include "transform/in_place_filter_input_pin.h"

InPlaceFilterOutputPin::InPlaceFilterOutputPin(InPlaceFilterBase* filter, LPCWSTR displayName)
    : TransformFilterOutputPin(filter, displayName), inPlaceFilter(filter) {}

HRESULT InPlaceFilterOutputPin::AcceptsMediaType(const AM_MEDIA_TYPE* type) {
  // While streaming with buffers of their own, the copies are sized for the
  // current type: no other may come in. The question may come on any thread
  // and takes no filter lock, so a Stop and a new connection may happen
  // between the test and the comparison: the test reads the note made at
  // activation, not the allocators, and the comparison holds `typeLock`.
  if (inPlaceFilter->State() != State_Stopped && activeInCopyMode.load()) {
    return ConnectionTypeEquals(*type) ? S_OK : VFW_E_TYPE_NOT_ACCEPTED;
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

HRESULT InPlaceFilterOutputPin::Activate() {
  inPlaceFilter->AssertFilterLockHeldBy(this);
  const HRESULT hr = TransformFilterOutputPin::Activate();
  activeInCopyMode.store(SUCCEEDED(hr) && inPlaceFilter->InCopyMode());
  return hr;
}

HRESULT InPlaceFilterOutputPin::Deactivate() {
  activeInCopyMode.store(false);
  return TransformFilterOutputPin::Deactivate();
}

HRESULT InPlaceFilterOutputPin::FinishConnection(IPin* peer) {
  // The allocator is settled (and sized after the input's) before the input
  // pin is reconnected, so the reconnection can offer it upstream.
  // NOLINTNEXTLINE(bugprone-parent-virtual-call): the direct parent would run the hook twice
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
