#include "transform/transform_filter_output_pin.h"

#include "transform/transform_filter_base.h"

HRESULT CreateSeekingPassThrough(IUnknown* owner, BOOL renderer, IPin* pin, IUnknown** out) {
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  ComPtr<IUnknown> inner;
  // COM requires IID_IUnknown when an outer object is given; what comes back is the inner object's
  // own unknown, which does not delegate to the owner.
  HRESULT hr = CoCreateInstance(CLSID_SeekingPassThru, owner, CLSCTX_INPROC_SERVER, IID_IUnknown, inner.ReceiveVoid());
  if (FAILED(hr)) return hr;
  ComPtr<ISeekingPassThru> passThru;
  hr = inner.QueryInto(IID_ISeekingPassThru, passThru);
  if (FAILED(hr)) return hr;
  if (!passThru) return E_NOINTERFACE;
  hr = passThru->Init(renderer, pin);
  // Handed out by an aggregated object, this reference counts on the owner;
  // it goes before the inner unknown does.
  passThru.Reset();
  if (FAILED(hr)) return hr;
  // On success *out holds the one reference on the inner unknown.
  *out = inner.Detach();
  return S_OK;
}

// The filter must not be null, since its lock's address is taken here and handed to the base pin.
TransformFilterOutputPin::TransformFilterOutputPin(TransformFilterBase* filter, LPCWSTR displayName)
    : OutputPinBase(filter, &filter->filterLock, displayName), transformFilter(filter) {}

TransformFilterOutputPin::~TransformFilterOutputPin() {
  seekingPassThrough.Reset();
}

bool TransformFilterOutputPin::InputConnected() const {
  const TransformFilterInputPin* const input = transformFilter->inputPin.get();
  return input != nullptr && input->IsConnected();
}

HRESULT TransformFilterOutputPin::InnerQueryInterface(REFIID riid, void** out) {
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  if (riid != IID_IMediaPosition && riid != IID_IMediaSeeking) return OutputPinBase::InnerQueryInterface(riid, out);

  ComPtr<IUnknown> passThrough;
  {
    // The lock covers only the pointer copy; the local reference keeps the object alive for the
    // query below.
    ScopedLock guard(&seekingLock);
    passThrough = seekingPassThrough;
  }
  if (!passThrough) {
    // Made without the lock held; should two threads race here, the first
    // one stored is kept and the other released.
    ComPtr<IUnknown> made;
    TransformFilterInputPin* const input = transformFilter->inputPin.get();
    const HRESULT hr = CreateSeekingPassThrough(Owner(), FALSE, input != nullptr ? static_cast<IPin*>(input) : nullptr,
                                                made.Receive());
    if (FAILED(hr)) return hr;
    ScopedLock guard(&seekingLock);
    if (!seekingPassThrough) seekingPassThrough = made;
    passThrough = seekingPassThrough;
  }
  return passThrough->QueryInterface(riid, out);
}

HRESULT TransformFilterOutputPin::AcceptsMediaType(const AM_MEDIA_TYPE* type) {
  if (!InputConnected()) return E_INVALIDARG;
  return transformFilter->AcceptsTransform(&transformFilter->inputPin->ConnectionType(), type);
}

HRESULT TransformFilterOutputPin::AdoptMediaType(const AM_MEDIA_TYPE* type) {
  const HRESULT hr = OutputPinBase::AdoptMediaType(type);
  // If the base pin refuses the type, the filter is never told of it.
  if (FAILED(hr)) return hr;
  transformFilter->AssertFilterLockHeldBy(this);
  return transformFilter->OnMediaTypeSet(PINDIR_OUTPUT, type);
}

HRESULT TransformFilterOutputPin::VetPeer(IPin* peer) {
  if (!InputConnected()) return E_UNEXPECTED;
  transformFilter->AssertFilterLockHeldBy(this);
  // The filter can veto the peer before the base pin examines it.
  const HRESULT hr = transformFilter->OnConnectCheck(PINDIR_OUTPUT, peer);
  if (FAILED(hr)) return hr;
  return OutputPinBase::VetPeer(peer);
}

HRESULT TransformFilterOutputPin::ReleaseConnection() {
  transformFilter->AssertFilterLockHeldBy(this);
  // The filter's result is dropped so that it cannot stop the base pin from releasing the
  // connection.
  static_cast<void>(transformFilter->OnConnectionBroken(PINDIR_OUTPUT));
  return OutputPinBase::ReleaseConnection();
}

HRESULT TransformFilterOutputPin::FinishConnection(IPin* peer) {
  transformFilter->AssertFilterLockHeldBy(this);
  const HRESULT hr = transformFilter->OnConnectionComplete(PINDIR_OUTPUT, peer);
  // A failure from the filter ends the connection attempt before the base pin's final step runs.
  if (FAILED(hr)) return hr;
  return OutputPinBase::FinishConnection(peer);
}

HRESULT TransformFilterOutputPin::ProposedMediaType(LONG position, MediaTypeRecord* type) {
  // This is a success code, so an enumeration simply ends empty instead of failing.
  if (!InputConnected()) return VFW_S_NO_MORE_ITEMS;
  return transformFilter->ProposeOutputType(position, type);
}

HRESULT TransformFilterOutputPin::SizeBuffers(IMemAllocator* candidate, ALLOCATOR_PROPERTIES* request) {
  transformFilter->AssertFilterLockHeldBy(this);
  return transformFilter->SizeOutputBuffers(candidate, request);
}

HRESULT TransformFilterOutputPin::QueryId(LPWSTR* out) {
  return DuplicateWideString(u"Out", out);
}

HRESULT TransformFilterOutputPin::Notify(IBaseFilter* sender, Quality quality) {
  static_cast<void>(sender);
  const HRESULT hr = transformFilter->AdjustQuality(quality);
  // S_FALSE means the filter did not handle the notice, which then goes on to the input pin. S_OK
  // or an error is returned as it is.
  if (hr != S_FALSE) return hr;
  TransformFilterInputPin* const input = transformFilter->inputPin.get();
  return input != nullptr ? input->ForwardQualityNotice(quality) : VFW_E_NOT_FOUND;
}
