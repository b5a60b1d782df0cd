/*
 * Answers pin and allocator calls from public fields that a test sets beforehand, and keeps what
 * it was given for later checks. Apart from the reference counting, QueryInterface and
 * QueryDirection, a method first passes through Record, so even a call refused for a null argument
 * is counted and logged. ReceiveConnection and NotifyAllocator take the references that Disconnect
 * drops. Hooks run in the middle of some calls, before the result field is read.
 */
#include "tests/support/fake_input_pin.h"

#include <string>

void FakeInputPin::Record(const char* method) {
  ++calls;
  if (log != nullptr) log->push_back(std::string("input ") + method);
}

HRESULT FakeInputPin::QueryInterface(REFIID riid, void** out) {
  if (out == nullptr) return E_POINTER;
  if (riid == IID_IUnknown || riid == IID_IPin) {
    *out = static_cast<IPin*>(this);
  } else if (offersMemInputPin && riid == IID_IMemInputPin) {
    *out = static_cast<IMemInputPin*>(this);
  } else {
    *out = nullptr;
    return E_NOINTERFACE;
  }
  AddRef();
  return S_OK;
}

HRESULT FakeInputPin::Connect(IPin*, const AM_MEDIA_TYPE*) {
  Record("Connect");
  return E_UNEXPECTED;
}

HRESULT FakeInputPin::ReceiveConnection(IPin* newConnector, const AM_MEDIA_TYPE* type) {
  Record("ReceiveConnection");
  if (newConnector == nullptr || type == nullptr) return E_POINTER;
  if (connector) return VFW_E_ALREADY_CONNECTED;
  // A configured failure leaves the pin unconnected, so a later ReceiveConnection can still
  // succeed.
  if (SUCCEEDED(receiveConnectionResult)) connector = ComPtr<IPin>(newConnector);
  return receiveConnectionResult;
}

HRESULT FakeInputPin::Disconnect() {
  Record("Disconnect");
  ++disconnects;
  // Released before the connector is checked, so an allocator accepted without any connection is
  // let go too. `disconnects` likewise counts the calls that answer S_FALSE.
  heldAllocator.Reset();
  if (!connector) return S_FALSE;
  connector.Reset();
  return S_OK;
}

HRESULT FakeInputPin::ConnectedTo(IPin** out) {
  Record("ConnectedTo");
  if (out == nullptr) return E_POINTER;
  connector.CopyTo(out);
  return connector ? S_OK : VFW_E_NOT_CONNECTED;
}

HRESULT FakeInputPin::ConnectionMediaType(AM_MEDIA_TYPE*) {
  Record("ConnectionMediaType");
  return E_NOTIMPL;
}

HRESULT FakeInputPin::QueryPinInfo(PIN_INFO*) {
  Record("QueryPinInfo");
  return E_NOTIMPL;
}

HRESULT FakeInputPin::QueryDirection(PIN_DIRECTION* out) {
  if (out == nullptr) return E_POINTER;
  *out = direction;
  return S_OK;
}

HRESULT FakeInputPin::QueryId(LPWSTR*) {
  Record("QueryId");
  return E_NOTIMPL;
}

HRESULT FakeInputPin::QueryAccept(const AM_MEDIA_TYPE* type) {
  Record("QueryAccept");
  // With a hook set, `queryAcceptResult` is not consulted at all.
  return onQueryAccept ? onQueryAccept(type) : queryAcceptResult;
}

HRESULT FakeInputPin::EnumMediaTypes(IEnumMediaTypes** out) {
  Record("EnumMediaTypes");
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  return enumResult;
}

HRESULT FakeInputPin::QueryInternalConnections(IPin**, ULONG*) {
  Record("QueryInternalConnections");
  return E_NOTIMPL;
}

HRESULT FakeInputPin::EndOfStream() {
  Record("EndOfStream");
  return endOfStreamResult;
}

HRESULT FakeInputPin::BeginFlush() {
  Record("BeginFlush");
  return beginFlushResult;
}

HRESULT FakeInputPin::EndFlush() {
  Record("EndFlush");
  return endFlushResult;
}

HRESULT FakeInputPin::NewSegment(REFERENCE_TIME start, REFERENCE_TIME stop, double rate) {
  Record("NewSegment");
  // The segment is stored after the hook, so code running inside it still sees `segments` without
  // the new entry. The hook may also change `newSegmentResult` for this very call.
  if (inNewSegment) inNewSegment();
  segments.push_back({start, stop, rate});
  return newSegmentResult;
}

HRESULT FakeInputPin::GetAllocator(IMemAllocator** out) {
  Record("GetAllocator");
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  // A configured failure leaves the caller with null, even when `offeredAllocator` is set.
  if (FAILED(getAllocatorResult)) return getAllocatorResult;
  // On success *out holds one reference for the caller.
  *out = offeredAllocator;
  if (offeredAllocator != nullptr) offeredAllocator->AddRef();
  return getAllocatorResult;
}

HRESULT FakeInputPin::NotifyAllocator(IMemAllocator* allocator, BOOL readOnly) {
  Record("NotifyAllocator");
  // Taken before the notice is added, so the first call reads index 0. With notifyResults =
  // {E_FAIL}, the first call has n = 0 and fails, and the second has n = 1, is past the list and
  // gets S_OK.
  const size_t n = notices.size();
  notices.push_back({allocator, readOnly});
  const HRESULT hr = n < notifyResults.size() ? notifyResults[n] : S_OK;
  // A refused notice still appears in `notices`, but the allocator held from an earlier call stays
  // in place.
  if (SUCCEEDED(hr)) heldAllocator = ComPtr<IMemAllocator>(allocator);
  return hr;
}

HRESULT FakeInputPin::GetAllocatorRequirements(ALLOCATOR_PROPERTIES* out) {
  Record("GetAllocatorRequirements");
  if (out == nullptr) return E_POINTER;
  // Runs before `requirementsResult` and `requirements` are read, so the hook can still alter both
  // for this call.
  if (inGetAllocatorRequirements) inGetAllocatorRequirements();
  if (SUCCEEDED(requirementsResult)) *out = requirements;
  return requirementsResult;
}

HRESULT FakeInputPin::Receive(IMediaSample* sample) {
  Record("Receive");
  // Stored ahead of the hook, so `onReceive` finds its own sample as the last entry.
  received.push_back(sample);
  if (onReceive) onReceive(sample);
  return receiveResult;
}

HRESULT FakeInputPin::ReceiveMultiple(IMediaSample**, LONG, LONG*) {
  Record("ReceiveMultiple");
  return E_NOTIMPL;
}

HRESULT FakeInputPin::ReceiveCanBlock() {
  Record("ReceiveCanBlock");
  return receiveCanBlockResult;
}
