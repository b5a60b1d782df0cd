#include "pins/output_pin_base.h"

#include "pins/default_allocator.h"

OutputPinBase::OutputPinBase(FilterBase* filter, CriticalSectionLock* filterLock, LPCWSTR displayName)
    : PinBase(filter, filterLock, displayName, PINDIR_OUTPUT) {}

HRESULT OutputPinBase::Activate() {
  if (!allocator) return VFW_E_NO_ALLOCATOR;
  return allocator->Commit();
}

HRESULT OutputPinBase::Deactivate() {
  // A stop ends any streaming error, whether or not the pin is connected.
  runtimeError = false;
  if (!allocator) return VFW_E_NO_ALLOCATOR;
  return allocator->Decommit();
}

HRESULT OutputPinBase::VetPeer(IPin* peer) {
  const HRESULT hr = PinBase::VetPeer(peer);
  if (FAILED(hr)) return hr;
  // Kept even when a later step of the attempt fails: ReleaseConnection,
  // which runs on every failure path, gives it back.
  const HRESULT query = peer->QueryInterface(IID_IMemInputPin, peerInput.ReceiveVoid());
  return FAILED(query) ? query : S_OK;
}

HRESULT OutputPinBase::ReleaseConnection() {
  if (allocator) {
    // An allocator that cannot be decommitted may still have samples out;
    // keep the whole connection rather than drop it from under them.
    const HRESULT hr = allocator->Decommit();
    if (FAILED(hr)) return hr;
    allocator.Reset();
  }
  peerInput.Reset();
  return S_OK;
}

HRESULT OutputPinBase::FinishConnection(IPin* peer) {
  static_cast<void>(peer);  // the negotiation talks to its IMemInputPin
  return NegotiateAllocator(peerInput.Get(), allocator.Receive());
}

HRESULT OutputPinBase::OfferAllocatorLocked(IMemInputPin* input, IMemAllocator* candidate,
                                            ALLOCATOR_PROPERTIES* request) {
  const HRESULT hr = SizeBuffers(candidate, request);
  if (FAILED(hr)) return hr;
  // This pin writes into the samples it delivers: they are never read-only.
  return input->NotifyAllocator(candidate, FALSE);
}

HRESULT OutputPinBase::NegotiateAllocator(IMemInputPin* input, IMemAllocator** out) {
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  if (input == nullptr) return E_POINTER;

  // A downstream pin that states no requirements (E_NOTIMPL) leaves the
  // record zero; whatever it answers, the record is what it wrote.
  ALLOCATOR_PROPERTIES request{};
  static_cast<void>(input->GetAllocatorRequirements(&request));
  if (request.cbAlign == 0) request.cbAlign = 1;

  // The downstream pin's own allocator first. Its failure is not reported:
  // the pin's own allocator is the fallback, and its result is the answer.
  ComPtr<IMemAllocator> candidate;
  if (SUCCEEDED(input->GetAllocator(candidate.Receive())) && candidate &&
      SUCCEEDED(OfferAllocatorLocked(input, candidate.Get(), &request))) {
    // On success *out holds the reference that GetAllocator gave.
    *out = candidate.Detach();
    return S_OK;
  }
  candidate.Reset();

  HRESULT hr = CreateOwnAllocator(candidate.Receive());
  if (FAILED(hr)) return hr;
  // A creation hook that claims success without an allocator has none to
  // offer.
  if (!candidate) return VFW_E_NO_ALLOCATOR;
  // The record goes on as SizeBuffers left it in the first attempt.
  hr = OfferAllocatorLocked(input, candidate.Get(), &request);
  if (FAILED(hr)) return hr;
  *out = candidate.Detach();
  return S_OK;
}

HRESULT OutputPinBase::GetOutputBuffer(IMediaSample** out, REFERENCE_TIME* start, REFERENCE_TIME* stop, DWORD flags) {
  if (!allocator) {
    if (out != nullptr) *out = nullptr;
    return E_NOINTERFACE;
  }
  return allocator->GetBuffer(out, start, stop, flags);
}

HRESULT OutputPinBase::CreateOwnAllocator(IMemAllocator** out) {
  return CreateDefaultAllocator(out);
}

HRESULT OutputPinBase::SendEndOfStream() {
  const ComPtr<IPin> peer = Peer();
  if (!peer) return VFW_E_NOT_CONNECTED;
  return peer->EndOfStream();
}

HRESULT OutputPinBase::SendBeginFlush() {
  const ComPtr<IPin> peer = Peer();
  if (!peer) return VFW_E_NOT_CONNECTED;
  return peer->BeginFlush();
}

HRESULT OutputPinBase::SendEndFlush() {
  const ComPtr<IPin> peer = Peer();
  if (!peer) return VFW_E_NOT_CONNECTED;
  return peer->EndFlush();
}

HRESULT OutputPinBase::SendNewSegment(REFERENCE_TIME start, REFERENCE_TIME stop, double rate) {
  const ComPtr<IPin> peer = Peer();
  if (!peer) return VFW_E_NOT_CONNECTED;
  return peer->NewSegment(start, stop, rate);
}

HRESULT OutputPinBase::EndOfStream() {
  return E_UNEXPECTED;
}

HRESULT OutputPinBase::BeginFlush() {
  return E_UNEXPECTED;
}

HRESULT OutputPinBase::EndFlush() {
  return E_UNEXPECTED;
}
