/*
 * Answers seeking and position requests by passing them to the filter upstream of a bound pin.
 * Init stores the pin; later calls meet in Upstream, which finds the connected peer, asks it for
 * the wanted interface and runs the caller's function object on it. IMediaSeeking calls come in
 * through ForwardSeeking, IMediaPosition calls through PassPosition with a lambda that holds the
 * arguments. The peer is not cached between calls, so a pin that is connected anew needs no new
 * Init.
 */
#include "seeking_pass_through.h"

#include <new>

#include "com/com_ptr.h"

HRESULT SeekingPassThrough::InnerQueryInterface(REFIID riid, void** out) {
  if (out == nullptr) return E_POINTER;
  if (riid == IID_ISeekingPassThru) return ReturnInterface(static_cast<ISeekingPassThru*>(this), out);
  if (riid == IID_IMediaSeeking) return ReturnInterface(static_cast<IMediaSeeking*>(this), out);
  if (riid == IID_IMediaPosition || riid == IID_IDispatch) {
    // IMediaPosition derives from IDispatch, so one pointer serves both ids.
    return ReturnInterface(static_cast<IMediaPosition*>(this), out);
  }
  return ComObjectBase::InnerQueryInterface(riid, out);
}

HRESULT SeekingPassThrough::Init(BOOL supportRendering, IPin* bound) {
  if (bound == nullptr) return E_POINTER;
  rendering.store(supportRendering != FALSE, std::memory_order_relaxed);
  // The release store pairs with the acquire load in Upstream. A null pin has returned before this
  // point, so a failed Init leaves an earlier binding in place.
  pin.store(bound, std::memory_order_release);
  return S_OK;
}

template <class Interface, class Call>
HRESULT SeekingPassThrough::Upstream(REFIID riid, const Call& call) {
  IPin* const bound = pin.load(std::memory_order_acquire);
  if (bound == nullptr) return E_UNEXPECTED;
  // `peer` and `target` hold references until the call has returned, so a disconnect on another
  // thread cannot free the peer in the middle of it.
  ComPtr<IPin> peer;
  if (FAILED(bound->ConnectedTo(peer.Receive())) || !peer) return VFW_E_NOT_CONNECTED;
  ComPtr<Interface> target;
  if (FAILED(peer.QueryInto(riid, target)) || !target) return E_NOTIMPL;
  return call(target.Get());
}

HRESULT SeekingPassThrough::ForwardSeeking(SeekingCall, const SeekingInvocation& invocation) {
  return Upstream<IMediaSeeking>(IID_IMediaSeeking, invocation);
}

// The lambda runs before this method returns, so capturing by reference is enough. When Upstream
// finds no target, `length` is left unwritten.
HRESULT SeekingPassThrough::get_Duration(REFTIME* length) {
  return PassPosition([&](IMediaPosition* upstream) { return upstream->get_Duration(length); });
}
HRESULT SeekingPassThrough::put_CurrentPosition(REFTIME time) {
  return PassPosition([&](IMediaPosition* upstream) { return upstream->put_CurrentPosition(time); });
}
HRESULT SeekingPassThrough::get_CurrentPosition(REFTIME* time) {
  return PassPosition([&](IMediaPosition* upstream) { return upstream->get_CurrentPosition(time); });
}
HRESULT SeekingPassThrough::get_StopTime(REFTIME* time) {
  return PassPosition([&](IMediaPosition* upstream) { return upstream->get_StopTime(time); });
}
HRESULT SeekingPassThrough::put_StopTime(REFTIME time) {
  return PassPosition([&](IMediaPosition* upstream) { return upstream->put_StopTime(time); });
}
HRESULT SeekingPassThrough::get_PrerollTime(REFTIME* time) {
  return PassPosition([&](IMediaPosition* upstream) { return upstream->get_PrerollTime(time); });
}
HRESULT SeekingPassThrough::put_PrerollTime(REFTIME time) {
  return PassPosition([&](IMediaPosition* upstream) { return upstream->put_PrerollTime(time); });
}
HRESULT SeekingPassThrough::put_Rate(double rate) {
  return PassPosition([&](IMediaPosition* upstream) { return upstream->put_Rate(rate); });
}
HRESULT SeekingPassThrough::get_Rate(double* rate) {
  return PassPosition([&](IMediaPosition* upstream) { return upstream->get_Rate(rate); });
}
HRESULT SeekingPassThrough::CanSeekForward(LONG* canSeek) {
  return PassPosition([&](IMediaPosition* upstream) { return upstream->CanSeekForward(canSeek); });
}
HRESULT SeekingPassThrough::CanSeekBackward(LONG* canSeek) {
  return PassPosition([&](IMediaPosition* upstream) { return upstream->CanSeekBackward(canSeek); });
}

ComObjectBase* NewSeekingPassThrough(IUnknown* outer, HRESULT* result) {
  auto* object = new (std::nothrow) SeekingPassThrough(outer);
  // *result is written on failure alone; on success it keeps the caller's value.
  if (object == nullptr) *result = E_OUTOFMEMORY;
  return object;
}
