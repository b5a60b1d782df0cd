#include "transform/transform_filter_input_pin.h"

#include "transform/transform_filter_base.h"

TransformFilterInputPin::TransformFilterInputPin(TransformFilterBase* filter, LPCWSTR displayName)
    : InputPinBase(filter, &filter->filterLock, displayName), transformFilter(filter) {}

HRESULT TransformFilterInputPin::AcceptsMediaType(const AM_MEDIA_TYPE* type) {
  const HRESULT hr = transformFilter->AcceptsInputType(type);
  if (hr != S_OK) return hr;
  const TransformFilterOutputPin* const output = transformFilter->outputPin.get();
  if (output != nullptr && output->IsConnected()) {
    return transformFilter->AcceptsTransform(type, &output->ConnectionType());
  }
  return S_OK;
}

HRESULT TransformFilterInputPin::AdoptMediaType(const AM_MEDIA_TYPE* type) {
  // Recording comes first, so the hook finds the new type already in the pin.
  const HRESULT hr = InputPinBase::AdoptMediaType(type);
  if (FAILED(hr)) return hr;
  transformFilter->AssertFilterLockHeldBy(this);
  return transformFilter->OnMediaTypeSet(PINDIR_INPUT, type);
}

HRESULT TransformFilterInputPin::VetPeer(IPin* peer) {
  transformFilter->AssertFilterLockHeldBy(this);
  const HRESULT hr = transformFilter->OnConnectCheck(PINDIR_INPUT, peer);
  if (FAILED(hr)) return hr;
  return InputPinBase::VetPeer(peer);
}

HRESULT TransformFilterInputPin::ReleaseConnection() {
  transformFilter->AssertFilterLockHeldBy(this);
  // The result is dropped so that a hook cannot veto a disconnect.
  static_cast<void>(transformFilter->OnConnectionBroken(PINDIR_INPUT));
  return InputPinBase::ReleaseConnection();
}

HRESULT TransformFilterInputPin::FinishConnection(IPin* peer) {
  transformFilter->AssertFilterLockHeldBy(this);
  const HRESULT hr = transformFilter->OnConnectionComplete(PINDIR_INPUT, peer);
  if (FAILED(hr)) return hr;
  return InputPinBase::FinishConnection(peer);
}

HRESULT TransformFilterInputPin::VerifyStreaming() {
  return CheckStreaming();
}

HRESULT TransformFilterInputPin::QueryId(LPWSTR* out) {
  return DuplicateWideString(u"In", out);
}

HRESULT TransformFilterInputPin::EndOfStream() {
  ScopedLock receiveGuard(&transformFilter->receiveLock);
  HRESULT hr = VerifyStreaming();
  // During a flush hr is S_FALSE here: the end of stream is swallowed and upstream sees no
  // failure.
  if (hr == S_OK) hr = transformFilter->OnEndOfStream();
  return hr;
}

HRESULT TransformFilterInputPin::BeginFlush() {
  // receiveLock is deliberately not taken: a sample in progress may hold it while blocked
  // downstream, and only this flush may free it.
  ScopedLock filterGuard(&transformFilter->filterLock);
  if (!transformFilter->BothPinsConnectedLocked()) return VFW_E_NOT_CONNECTED;
  // This pin starts flushing before downstream does, so no new sample slips in behind the flush.
  const HRESULT hr = InputPinBase::BeginFlush();
  if (FAILED(hr)) return hr;
  return transformFilter->OnBeginFlush();
}

HRESULT TransformFilterInputPin::EndFlush() {
  ScopedLock filterGuard(&transformFilter->filterLock);
  if (!transformFilter->BothPinsConnectedLocked()) return VFW_E_NOT_CONNECTED;
  // Downstream first: while it fails, this pin keeps dropping samples.
  const HRESULT hr = transformFilter->OnEndFlush();
  if (FAILED(hr)) return hr;
  return InputPinBase::EndFlush();
}

HRESULT TransformFilterInputPin::NewSegment(REFERENCE_TIME start, REFERENCE_TIME stop, double rate) {
  // A failure to record the segment does not stop it from going downstream; only the hook's result
  // is returned.
  static_cast<void>(InputPinBase::NewSegment(start, stop, rate));
  return transformFilter->OnNewSegment(start, stop, rate);
}

HRESULT TransformFilterInputPin::Receive(IMediaSample* sample) {
  // Stop waits on this lock, so it never tears streaming down under a sample.
  ScopedLock receiveGuard(&transformFilter->receiveLock);
  // The input pin base's steps; VerifyStreaming is final here, so its
  // check is made inline.
  HRESULT hr = ReceiveSteps(sample, [this] { return CheckStreaming(); });
  if (hr == S_OK) hr = transformFilter->ReceiveSample(sample);
  return hr;
}
