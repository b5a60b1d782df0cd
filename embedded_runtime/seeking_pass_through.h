// The runtime's seeking pass-through (CLSID_SeekingPassThru): a filter
// aggregates it on an output pin so that seeking and position requests made
// there reach the filter upstream.
#pragma once

#include <atomic>

#include "com/com_object_base.h"
#include "dispatch_not_implemented.h"
#include "media_seeking_forwarding.h"
#include "runtime/dshow.h"

// Each IMediaSeeking and IMediaPosition call goes to the same interface of
// the pin connected to the pin given to Init, looked up at the call: the
// peer's answer is returned unchanged. Without a peer the answer is
// VFW_E_NOT_CONNECTED, with a peer that offers no such interface E_NOTIMPL,
// and before Init E_UNEXPECTED. The IDispatch methods are E_NOTIMPL.
class SeekingPassThrough final : public ComObjectBase,
                                 public OwnerForwarding<ISeekingPassThru, SeekingPassThrough>,
                                 public MediaSeekingForwarding<SeekingPassThrough>,
                                 public OwnerForwarding<DispatchNotImplemented<IMediaPosition>, SeekingPassThrough> {
 public:
  explicit SeekingPassThrough(IUnknown* outer) : ComObjectBase(outer) {}

  HRESULT STDMETHODCALLTYPE InnerQueryInterface(REFIID riid, void** out) override;

  // Binds the object to `pin` (E_POINTER for null); a later Init binds it
  // anew. `supportRendering` is kept and changes nothing here.
  HRESULT STDMETHODCALLTYPE Init(BOOL supportRendering, IPin* pin) override;

  // IMediaSeeking comes from MediaSeekingForwarding, IDispatch from
  // DispatchNotImplemented; IMediaPosition:
  HRESULT STDMETHODCALLTYPE get_Duration(REFTIME* length) override;
  HRESULT STDMETHODCALLTYPE put_CurrentPosition(REFTIME time) override;
  HRESULT STDMETHODCALLTYPE get_CurrentPosition(REFTIME* time) override;
  HRESULT STDMETHODCALLTYPE get_StopTime(REFTIME* time) override;
  HRESULT STDMETHODCALLTYPE put_StopTime(REFTIME time) override;
  HRESULT STDMETHODCALLTYPE get_PrerollTime(REFTIME* time) override;
  HRESULT STDMETHODCALLTYPE put_PrerollTime(REFTIME time) override;
  HRESULT STDMETHODCALLTYPE put_Rate(double rate) override;
  HRESULT STDMETHODCALLTYPE get_Rate(double* rate) override;
  HRESULT STDMETHODCALLTYPE CanSeekForward(LONG* canSeek) override;
  HRESULT STDMETHODCALLTYPE CanSeekBackward(LONG* canSeek) override;

 private:
  // Calls `call` with the peer's `Interface`, or answers why there is none.
  template <class Interface, class Call>
  HRESULT Upstream(REFIID riid, const Call& call);
  // Every IMediaSeeking call, query or change, goes to the peer alone.
  friend class MediaSeekingForwarding<SeekingPassThrough>;
  HRESULT ForwardSeeking(SeekingCall call, const SeekingInvocation& invocation);
  // The same for IMediaPosition.
  template <class Call>
  HRESULT PassPosition(const Call& call) {
    return Upstream<IMediaPosition>(IID_IMediaPosition, call);
  }

  // The pin whose peer is asked. Borrowed, without a reference: it belongs
  // to the filter that aggregates this object (a reference would keep that
  // filter alive through its own pin for ever). Atomic: Init may rebind it
  // while another thread seeks.
  std::atomic<IPin*> pin{nullptr};
  std::atomic<bool> rendering{false};
};

// The class table's creation function.
ComObjectBase* NewSeekingPassThrough(IUnknown* outer, HRESULT* result);
