#include "transform/transform_filter_base.h"

TransformFilterBase::TransformFilterBase(IUnknown* outer, const CLSID& filterClassId)
    // FilterBase only keeps the address of filterLock, which is constructed
    // right after it.
    : FilterBase(outer, &filterLock, filterClassId) {}

TransformFilterBase::~TransformFilterBase() {
  // The input pin first: it may reach the output pin while it goes.
  inputPin.reset();
  outputPin.reset();
}

HRESULT TransformFilterBase::TransformCopy(IMediaSample* input, IMediaSample* output) {
  static_cast<void>(input);
  static_cast<void>(output);
  return E_UNEXPECTED;
}

HRESULT TransformFilterBase::OnStreamingStart() {
  return S_OK;
}

HRESULT TransformFilterBase::OnStreamingStop() {
  return S_OK;
}

HRESULT TransformFilterBase::AdjustQuality(Quality quality) {
  static_cast<void>(quality);
  return S_FALSE;
}

HRESULT TransformFilterBase::OnMediaTypeSet(PIN_DIRECTION direction, const AM_MEDIA_TYPE* type) {
  static_cast<void>(direction);
  static_cast<void>(type);
  return S_OK;
}

HRESULT TransformFilterBase::OnConnectCheck(PIN_DIRECTION direction, IPin* peer) {
  static_cast<void>(direction);
  static_cast<void>(peer);
  return S_OK;
}

HRESULT TransformFilterBase::OnConnectionBroken(PIN_DIRECTION direction) {
  static_cast<void>(direction);
  return S_OK;
}

HRESULT TransformFilterBase::OnEndOfStream() {
  return outputPin ? outputPin->SendEndOfStream() : S_OK;
}

HRESULT TransformFilterBase::OnBeginFlush() {
  return outputPin ? outputPin->SendBeginFlush() : S_OK;
}

HRESULT TransformFilterBase::OnEndFlush() {
  return outputPin ? outputPin->SendEndFlush() : S_OK;
}

HRESULT TransformFilterBase::OnNewSegment(REFERENCE_TIME start, REFERENCE_TIME stop, double rate) {
  return outputPin ? outputPin->SendNewSegment(start, stop, rate) : S_OK;
}

bool TransformFilterBase::BothPinsConnectedLocked() const {
  return inputPin && inputPin->IsConnected() && outputPin && outputPin->IsConnected();
}

HRESULT TransformFilterBase::Stop() {
  ScopedLock filterGuard(&filterLock);
  if (state == State_Stopped) return S_OK;
  if (!BothPinsConnectedLocked()) {
    state = State_Stopped;
    endOfStreamSent = FALSE;
    return S_OK;
  }
  // From here on every sample that takes the streaming lock is refused,
  // also one that gets it before this Stop does and after the input pin's
  // Deactivate below has ended a flush.
  stopping = true;
  // The input pin first, so that samples still arriving are refused; then
  // wait for the one in progress before the output pin's allocator goes.
  static_cast<void>(inputPin->Deactivate());
  ScopedLock receiveGuard(&receiveLock);
  // A sample that was inside while the input pin was deactivated may have
  // raised a run-time error since: a stop leaves the pin clean.
  inputPin->ClearRuntimeError();
  static_cast<void>(outputPin->Deactivate());
  const HRESULT hr = OnStreamingStop();
  if (SUCCEEDED(hr)) {
    state = State_Stopped;
    endOfStreamSent = FALSE;
  }
  stopping = false;
  return hr;
}

HRESULT TransformFilterBase::Pause() {
  ScopedLock filterGuard(&filterLock);
  HRESULT hr = S_OK;
  if (state == State_Paused) {
    // Nothing to change.
  } else if (!inputPin || !inputPin->IsConnected()) {
    // Nothing can arrive upstream, so tell downstream once per Stop cycle
    // that nothing will come.
    if (outputPin && !endOfStreamSent) {
      static_cast<void>(outputPin->SendEndOfStream());
      endOfStreamSent = TRUE;
    }
    state = State_Paused;
  } else if (!outputPin || !outputPin->IsConnected()) {
    state = State_Paused;
  } else {
    if (state == State_Stopped) {
      ScopedLock receiveGuard(&receiveLock);
      hr = OnStreamingStart();
    }
    if (SUCCEEDED(hr)) hr = BasePause();
  }
  sampleSkipped = FALSE;
  qualityChanged = FALSE;
  return hr;
}

HRESULT TransformFilterBase::FindPin(LPCWSTR id, IPin** out) {
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  if (id == nullptr) return E_POINTER;
  LONG position = -1;
  if (CompareWideStrings(id, u"In") == 0) {
    position = 0;
  } else if (CompareWideStrings(id, u"Out") == 0) {
    position = 1;
  } else {
    return VFW_E_NOT_FOUND;
  }
  FilterPin* const pin = PinAt(position);
  if (pin == nullptr) return E_OUTOFMEMORY;
  return ReturnInterface(pin->PinInterface(), reinterpret_cast<void**>(out));
}
