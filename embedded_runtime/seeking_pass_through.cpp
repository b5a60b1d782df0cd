/*
 * Repeats seeking and position calls made on one pin on whatever pin is connected to it. Init
 * stores the pin; each IMediaSeeking and IMediaPosition method then wraps its own call in a lambda
 * and hands it to Upstream, which finds the peer, queries the interface and runs the lambda. Peer
 * and interface are looked up afresh at each call, so a reconnection needs no notice here. The
 * shared state is two atomics and no lock is taken.
 */
#include "seeking_pass_through.h"

#include <new>

#include "com/com_ptr.h"

HRESULT SeekingPassThrough::InnerQueryInterface(REFIID riid, void** out) {
  if (out == nullptr) return E_POINTER;
  if (riid == IID_ISeekingPassThru) return ReturnInterface(static_cast<ISeekingPassThru*>(this), out);
  if (riid == IID_IMediaSeeking) return ReturnInterface(static_cast<IMediaSeeking*>(this), out);
  // IMediaPosition derives from IDispatch, so one pointer serves both IIDs.
  if (riid == IID_IMediaPosition || riid == IID_IDispatch) {
    return ReturnInterface(static_cast<IMediaPosition*>(this), out);
  }
  return ComObjectBase::InnerQueryInterface(riid, out);
}

HRESULT SeekingPassThrough::Init(BOOL supportRendering, IPin* bound) {
  if (bound == nullptr) return E_POINTER;
  // The flag is stored before the pin: the release store of the pin pairs with the acquire load in
  // Upstream, so a thread that sees the new pin also sees what was written before it.
  rendering.store(supportRendering != FALSE, std::memory_order_relaxed);
  pin.store(bound, std::memory_order_release);
  return S_OK;
}

// Both references live in ComPtrs until `call` has returned, so the peer and its interface stay
// referenced for the whole upstream call, even if the pins are disconnected meanwhile.
template <class Interface, class Call>
HRESULT SeekingPassThrough::Upstream(REFIID riid, Call call) {
  IPin* const bound = pin.load(std::memory_order_acquire);
  if (bound == nullptr) return E_UNEXPECTED;
  ComPtr<IPin> peer;
  // A failed ConnectedTo and a success that yields no pin are both treated as unconnected.
  if (FAILED(bound->ConnectedTo(peer.Receive())) || !peer) return VFW_E_NOT_CONNECTED;
  ComPtr<Interface> target;
  // The error code of the query itself is dropped in favour of E_NOTIMPL.
  if (FAILED(peer.QueryInto(riid, target)) || !target) return E_NOTIMPL;
  return call(target.Get());
}

// `invocation` is a whole call expression: GetRate(rate) becomes upstream->GetRate(rate). Commas
// inside its parentheses do not split the macro argument. Capturing by reference is sound because
// Upstream runs the lambda before it returns.
#define PASS_SEEKING(invocation) \
  Upstream<IMediaSeeking>(IID_IMediaSeeking, [&](IMediaSeeking* upstream) { return upstream->invocation; })
#define PASS_POSITION(invocation) \
  Upstream<IMediaPosition>(IID_IMediaPosition, [&](IMediaPosition* upstream) { return upstream->invocation; })

HRESULT SeekingPassThrough::GetCapabilities(DWORD* capabilities) {
  return PASS_SEEKING(GetCapabilities(capabilities));
}
HRESULT SeekingPassThrough::CheckCapabilities(DWORD* capabilities) {
  return PASS_SEEKING(CheckCapabilities(capabilities));
}
HRESULT SeekingPassThrough::IsFormatSupported(const GUID* format) {
  return PASS_SEEKING(IsFormatSupported(format));
}
HRESULT SeekingPassThrough::QueryPreferredFormat(GUID* format) {
  return PASS_SEEKING(QueryPreferredFormat(format));
}
HRESULT SeekingPassThrough::GetTimeFormat(GUID* format) {
  return PASS_SEEKING(GetTimeFormat(format));
}
HRESULT SeekingPassThrough::IsUsingTimeFormat(const GUID* format) {
  return PASS_SEEKING(IsUsingTimeFormat(format));
}
HRESULT SeekingPassThrough::SetTimeFormat(const GUID* format) {
  return PASS_SEEKING(SetTimeFormat(format));
}
HRESULT SeekingPassThrough::GetDuration(LONGLONG* duration) {
  return PASS_SEEKING(GetDuration(duration));
}
HRESULT SeekingPassThrough::GetStopPosition(LONGLONG* stop) {
  return PASS_SEEKING(GetStopPosition(stop));
}
HRESULT SeekingPassThrough::GetCurrentPosition(LONGLONG* current) {
  return PASS_SEEKING(GetCurrentPosition(current));
}
// Arguments are passed on unchecked, null pointers included; judging them is left to the peer.
HRESULT SeekingPassThrough::ConvertTimeFormat(LONGLONG* target, const GUID* targetFormat, LONGLONG source,
                                              const GUID* sourceFormat) {
  return PASS_SEEKING(ConvertTimeFormat(target, targetFormat, source, sourceFormat));
}
HRESULT SeekingPassThrough::SetPositions(LONGLONG* current, DWORD currentFlags, LONGLONG* stop, DWORD stopFlags) {
  return PASS_SEEKING(SetPositions(current, currentFlags, stop, stopFlags));
}
HRESULT SeekingPassThrough::GetPositions(LONGLONG* current, LONGLONG* stop) {
  return PASS_SEEKING(GetPositions(current, stop));
}
HRESULT SeekingPassThrough::GetAvailable(LONGLONG* earliest, LONGLONG* latest) {
  return PASS_SEEKING(GetAvailable(earliest, latest));
}
HRESULT SeekingPassThrough::SetRate(double rate) {
  return PASS_SEEKING(SetRate(rate));
}
HRESULT SeekingPassThrough::GetRate(double* rate) {
  return PASS_SEEKING(GetRate(rate));
}
HRESULT SeekingPassThrough::GetPreroll(LONGLONG* preroll) {
  return PASS_SEEKING(GetPreroll(preroll));
}

// The four IDispatch methods answer here without asking the peer, so they give E_NOTIMPL even
// before Init, and leave their output arguments untouched.
HRESULT SeekingPassThrough::GetTypeInfoCount(UINT*) {
  return E_NOTIMPL;
}
HRESULT SeekingPassThrough::GetTypeInfo(UINT, LCID, ITypeInfo**) {
  return E_NOTIMPL;
}
HRESULT SeekingPassThrough::GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) {
  return E_NOTIMPL;
}
HRESULT SeekingPassThrough::Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) {
  return E_NOTIMPL;
}

// The position methods need IMediaPosition on the peer. Nothing is converted to IMediaSeeking, so
// a peer that offers just that interface yields E_NOTIMPL here.
HRESULT SeekingPassThrough::get_Duration(REFTIME* length) {
  return PASS_POSITION(get_Duration(length));
}
HRESULT SeekingPassThrough::put_CurrentPosition(REFTIME time) {
  return PASS_POSITION(put_CurrentPosition(time));
}
HRESULT SeekingPassThrough::get_CurrentPosition(REFTIME* time) {
  return PASS_POSITION(get_CurrentPosition(time));
}
HRESULT SeekingPassThrough::get_StopTime(REFTIME* time) {
  return PASS_POSITION(get_StopTime(time));
}
HRESULT SeekingPassThrough::put_StopTime(REFTIME time) {
  return PASS_POSITION(put_StopTime(time));
}
HRESULT SeekingPassThrough::get_PrerollTime(REFTIME* time) {
  return PASS_POSITION(get_PrerollTime(time));
}
HRESULT SeekingPassThrough::put_PrerollTime(REFTIME time) {
  return PASS_POSITION(put_PrerollTime(time));
}
HRESULT SeekingPassThrough::put_Rate(double rate) {
  return PASS_POSITION(put_Rate(rate));
}
HRESULT SeekingPassThrough::get_Rate(double* rate) {
  return PASS_POSITION(get_Rate(rate));
}
HRESULT SeekingPassThrough::CanSeekForward(LONG* canSeek) {
  return PASS_POSITION(CanSeekForward(canSeek));
}
HRESULT SeekingPassThrough::CanSeekBackward(LONG* canSeek) {
  return PASS_POSITION(CanSeekBackward(canSeek));
}

// `*result` is written on failure alone, so a caller that reads it after success must have set it
// beforehand.
ComObjectBase* NewSeekingPassThrough(IUnknown* outer, HRESULT* result) {
  auto* object = new (std::nothrow) SeekingPassThrough(outer);
  if (object == nullptr) *result = E_OUTOFMEMORY;
  return object;
}
