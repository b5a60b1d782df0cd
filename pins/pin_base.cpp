#include "pins/pin_base.h"

#include <utility>

#include "filter_core/media_type_enumerator.h"

namespace {

// Runs `undo` when the scope is left, unless Dismiss was called first.
template <class Undo>
class ScopeGuard {
 public:
  explicit ScopeGuard(Undo undoWork) : undo(std::move(undoWork)) {}
  ~ScopeGuard() {
    if (armed) undo();
  }
  ScopeGuard(const ScopeGuard&) = delete;
  ScopeGuard& operator=(const ScopeGuard&) = delete;
  void Dismiss() { armed = false; }

 private:
  Undo undo;
  bool armed = true;
};

// A pin offers a handful of types. An enumerator that has handed out this
// many without coming to an end is taken as ended, so that a faulty one
// cannot keep Connect, and the filter lock that it holds, for ever.
constexpr int kMostTypesFromOneEnumerator = 4096;

// E_FAIL, E_INVALIDARG and VFW_E_TYPE_NOT_ACCEPTED only say "not this type";
// the negotiation goes on after them and reports them as no acceptable type.
bool IsGenericRejection(HRESULT hr) {
  return hr == E_FAIL || hr == E_INVALIDARG || hr == VFW_E_TYPE_NOT_ACCEPTED;
}

// A failure that says more than "no type fitted": it is reported in
// preference to VFW_E_NO_ACCEPTABLE_TYPES, so that code itself never
// displaces one.
bool IsSpecificFailure(HRESULT hr) {
  return FAILED(hr) && !IsGenericRejection(hr) && hr != VFW_E_NO_ACCEPTABLE_TYPES;
}

// What a connection reports for a type that AcceptsMediaType did not answer
// with S_OK: a generic rejection or a success code means the type was not
// accepted, any other failure passes unchanged.
HRESULT RejectionResult(HRESULT accepted) {
  return SUCCEEDED(accepted) || IsGenericRejection(accepted) ? VFW_E_TYPE_NOT_ACCEPTED : accepted;
}

}  // namespace

HRESULT PinBase::Connect(IPin* receivePin, const AM_MEDIA_TYPE* type) {
  if (receivePin == nullptr) return E_POINTER;
  // Held while the peer is called too: the state test stays true and no
  // other thread sees a half-made connection.
  ScopedLock guard(pinLock);
  if (IsConnected()) return VFW_E_ALREADY_CONNECTED;
  if (owningFilter->State() != State_Stopped) return VFW_E_NOT_STOPPED;
  const HRESULT hr = ChooseConnectionType(receivePin, type);
  if (FAILED(hr)) {
    static_cast<void>(ReleaseConnection());
    return hr;
  }
  return S_OK;
}

HRESULT PinBase::ChooseConnectionType(IPin* peer, const AM_MEDIA_TYPE* type) {
  if (type != nullptr && !IsPartialMediaType(*type)) return TryConnectionType(peer, type);

  HRESULT result = VFW_E_NO_ACCEPTABLE_TYPES;
  // The peer's types first, then this pin's own, asked through IPin so that
  // a derived pin's EnumMediaTypes is the one used.
  IPin* const sources[] = {peer, static_cast<IPin*>(this)};
  for (IPin* source : sources) {
    ComPtr<IEnumMediaTypes> types;
    if (FAILED(source->EnumMediaTypes(types.Receive())) || !types) continue;
    const HRESULT hr = TryTypesFromEnumerator(peer, type, types.Get());
    if (SUCCEEDED(hr)) return S_OK;
    // A later pass's specific failure replaces an earlier one.
    if (IsSpecificFailure(hr)) result = hr;
  }
  return result;
}

HRESULT PinBase::TryTypesFromEnumerator(IPin* peer, const AM_MEDIA_TYPE* type, IEnumMediaTypes* types) {
  const HRESULT reset = types->Reset();
  if (FAILED(reset)) return reset;

  HRESULT remembered = S_OK;  // S_OK: no specific failure seen yet
  for (int tried = 0; tried < kMostTypesFromOneEnumerator; ++tried) {
    AM_MEDIA_TYPE* fetched = nullptr;
    ULONG count = 0;
    if (types->Next(1, &fetched, &count) != S_OK || fetched == nullptr) break;
    HRESULT attempt = VFW_E_NO_ACCEPTABLE_TYPES;
    if (type == nullptr || MediaTypeFitsPartial(*fetched, *type)) {
      attempt = TryConnectionType(peer, fetched);
      // The first specific failure wins within one enumerator.
      if (IsSpecificFailure(attempt) && remembered == S_OK) remembered = attempt;
    }
    DeleteMediaTypeBlock(fetched);
    // Any success code means the pin is connected now: trying a further
    // type would connect it a second time.
    if (SUCCEEDED(attempt)) return S_OK;
  }
  return remembered != S_OK ? remembered : VFW_E_NO_ACCEPTABLE_TYPES;
}

HRESULT PinBase::TryConnectionType(IPin* peer, const AM_MEDIA_TYPE* type) {
  // Every failure below leaves the pin as it was before: ReleaseConnection
  // first (it may still use the peer), then the peer reference.
  // The guard runs inside this function, with the lock still held.
  ScopeGuard undo([this] {
    AssertPinLockHeld();
    static_cast<void>(ReleaseConnection());
    AssignPeer(nullptr);
  });

  HRESULT hr = VetPeer(peer);
  if (FAILED(hr)) return hr;
  hr = AcceptsOutsideMediaType(type);
  if (hr != S_OK) return RejectionResult(hr);

  AssignPeer(peer);
  hr = AdoptMediaType(type);
  if (FAILED(hr)) return hr;
  hr = peer->ReceiveConnection(static_cast<IPin*>(this), type);
  if (FAILED(hr)) return hr;
  hr = FinishConnection(peer);
  // A peer that disconnected this pin from inside its part of the work
  // (the lock is re-entrant on this thread) has left no connection to
  // report; the attempt fails and what it set up is undone.
  if (SUCCEEDED(hr) && !IsConnected()) hr = VFW_E_NOT_CONNECTED;
  if (FAILED(hr)) {
    // The peer took the connection; it has to let go of it again.
    static_cast<void>(peer->Disconnect());
    return hr;
  }
  undo.Dismiss();
  return hr;
}

HRESULT PinBase::ReceiveConnection(IPin* connector, const AM_MEDIA_TYPE* type) {
  if (connector == nullptr || type == nullptr) return E_POINTER;
  ScopedLock guard(pinLock);
  if (IsConnected()) return VFW_E_ALREADY_CONNECTED;
  if (owningFilter->State() != State_Stopped) return VFW_E_NOT_STOPPED;

  HRESULT hr = VetPeer(connector);
  if (FAILED(hr)) {
    static_cast<void>(ReleaseConnection());
    return hr;
  }
  hr = AcceptsOutsideMediaType(type);
  if (hr != S_OK) {
    static_cast<void>(ReleaseConnection());
    return RejectionResult(hr);
  }

  // From here on a failure lets go of the peer before ReleaseConnection
  // runs, so the hook finds the receiving pin already unconnected.
  ScopeGuard undo([this] {
    AssertPinLockHeld();  // the guard runs inside this function, with the lock held
    AssignPeer(nullptr);
    static_cast<void>(ReleaseConnection());
  });
  AssignPeer(connector);
  hr = AdoptMediaType(type);
  if (FAILED(hr)) return hr;
  hr = FinishConnection(connector);
  if (FAILED(hr)) return hr;
  undo.Dismiss();
  return S_OK;
}

HRESULT PinBase::Disconnect() {
  ScopedLock guard(pinLock);
  if (owningFilter->State() != State_Stopped) return VFW_E_NOT_STOPPED;
  return DropConnection();
}

HRESULT PinBase::DropConnection() {
  if (!IsConnected()) return S_FALSE;
  const HRESULT hr = ReleaseConnection();
  if (FAILED(hr)) return hr;  // still connected, resources as left
  AssignPeer(nullptr);
  return S_OK;
}

HRESULT PinBase::ConnectedTo(IPin** out) {
  if (out == nullptr) return E_POINTER;
  Peer().CopyTo(out);
  return *out != nullptr ? S_OK : VFW_E_NOT_CONNECTED;
}

HRESULT PinBase::ConnectionMediaType(AM_MEDIA_TYPE* out) {
  if (out == nullptr) return E_POINTER;
  ScopedLock guard(pinLock);
  if (!IsConnected()) {
    SetMediaTypeDefaults(*out);
    return VFW_E_NOT_CONNECTED;
  }
  if (FAILED(CopyMediaTypeFields(out, &connectionType))) {
    // A failed call hands the caller nothing to free: without this, the
    // copied pUnk reference would be lost by every caller that, rightly,
    // frees nothing after a failure.
    FreeMediaTypeFields(*out);
    return E_OUTOFMEMORY;
  }
  return S_OK;
}

HRESULT PinBase::QueryPinInfo(PIN_INFO* out) {
  if (out == nullptr) return E_POINTER;
  // On return pFilter holds one reference for the caller.
  out->pFilter = owningFilter->BaseFilterInterface();
  out->pFilter->AddRef();
  out->dir = direction;
  CopyWideStringBounded(out->achName, pinName.get(), MAX_PIN_NAME);
  return S_OK;
}

HRESULT PinBase::QueryDirection(PIN_DIRECTION* out) {
  if (out == nullptr) return E_POINTER;
  *out = direction;
  return S_OK;
}

HRESULT PinBase::QueryAccept(const AM_MEDIA_TYPE* type) {
  if (type == nullptr) return E_POINTER;
  const HRESULT hr = AcceptsOutsideMediaType(type);
  return FAILED(hr) ? S_FALSE : hr;
}

HRESULT PinBase::EnumMediaTypes(IEnumMediaTypes** out) {
  if (out == nullptr) return E_POINTER;
  // On success *out holds the enumerator's one reference; on failure null.
  return MediaTypeEnumerator::Create(this, nullptr, out);
}

HRESULT PinBase::QueryInternalConnections(IPin** pins, ULONG* count) {
  static_cast<void>(pins);
  static_cast<void>(count);
  return E_NOTIMPL;
}

HRESULT PinBase::NewSegment(REFERENCE_TIME start, REFERENCE_TIME stop, double rate) {
  segmentStart = start;
  segmentStop = stop;
  segmentRate = rate;
  return S_OK;
}

HRESULT PinBase::SetSink(IQualityControl* sink) {
  ScopedLock guard(pinLock);
  qualitySink = sink;
  return S_OK;
}

HRESULT PinBase::SetConnectionType(const AM_MEDIA_TYPE& type) {
  if (&type == &connectionType) return S_OK;
  MediaTypeRecord next;
  const HRESULT hr = next.AssignFrom(type);
  if (FAILED(hr)) return hr;
  AM_MEDIA_TYPE previous{};
  {
    ScopedLock guard(&typeLock);
    connectionType.MoveInto(previous);
    next.MoveInto(connectionType);
  }
  FreeMediaTypeFields(previous);
  return S_OK;
}

bool PinBase::ConnectionTypeEquals(const AM_MEDIA_TYPE& type) const {
  ScopedLock guard(&typeLock);
  return connectionType == type;
}
