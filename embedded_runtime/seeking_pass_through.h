// The runtime's seeking pass-through (CLSID_SeekingPassThru): a filter
// aggregates it on an output pin so that seeking and position requests made
// there reach the filter upstream.
#pragma once

#include <atomic>

#include "com/com_object_base.h"
#include "runtime/dshow.h"

// Each IMediaSeeking and IMediaPosition call goes to the same interface of
// the pin connected to the pin given to Init, looked up at the call: the
// peer's answer is returned unchanged. Without a peer the answer is
// VFW_E_NOT_CONNECTED, with a peer that offers no such interface E_NOTIMPL,
// and before Init E_UNEXPECTED. The IDispatch methods are E_NOTIMPL.
class SeekingPassThrough final : public ComObjectBase,
                                 public OwnerForwarding<ISeekingPassThru, SeekingPassThrough>,
                                 public OwnerForwarding<IMediaSeeking, SeekingPassThrough>,
                                 public OwnerForwarding<IMediaPosition, SeekingPassThrough> {
 public:
  explicit SeekingPassThrough(IUnknown* outer) : ComObjectBase(outer) {}

  HRESULT STDMETHODCALLTYPE InnerQueryInterface(REFIID riid, void** out) override;

  // Binds the object to `pin` (E_POINTER for null); a later Init binds it
  // anew. `supportRendering` is kept and changes nothing here.
  HRESULT STDMETHODCALLTYPE Init(BOOL supportRendering, IPin* pin) override;

  HRESULT STDMETHODCALLTYPE GetCapabilities(DWORD* capabilities) override;
  HRESULT STDMETHODCALLTYPE CheckCapabilities(DWORD* capabilities) override;
  HRESULT STDMETHODCALLTYPE IsFormatSupported(const GUID* format) override;
  HRESULT STDMETHODCALLTYPE QueryPreferredFormat(GUID* format) override;
  HRESULT STDMETHODCALLTYPE GetTimeFormat(GUID* format) override;
  HRESULT STDMETHODCALLTYPE IsUsingTimeFormat(const GUID* format) override;
  HRESULT STDMETHODCALLTYPE SetTimeFormat(const GUID* format) override;
  HRESULT STDMETHODCALLTYPE GetDuration(LONGLONG* duration) override;
  HRESULT STDMETHODCALLTYPE GetStopPosition(LONGLONG* stop) override;
  HRESULT STDMETHODCALLTYPE GetCurrentPosition(LONGLONG* current) override;
  HRESULT STDMETHODCALLTYPE ConvertTimeFormat(LONGLONG* target, const GUID* targetFormat, LONGLONG source,
                                              const GUID* sourceFormat) override;
  HRESULT STDMETHODCALLTYPE SetPositions(LONGLONG* current, DWORD currentFlags, LONGLONG* stop,
                                         DWORD stopFlags) override;
  HRESULT STDMETHODCALLTYPE GetPositions(LONGLONG* current, LONGLONG* stop) override;
  HRESULT STDMETHODCALLTYPE GetAvailable(LONGLONG* earliest, LONGLONG* latest) override;
  HRESULT STDMETHODCALLTYPE SetRate(double rate) override;
  HRESULT STDMETHODCALLTYPE GetRate(double* rate) override;
  HRESULT STDMETHODCALLTYPE GetPreroll(LONGLONG* preroll) override;

  HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT* count) override;
  HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT index, LCID locale, ITypeInfo** info) override;
  HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID riid, LPOLESTR* names, UINT count, LCID locale, DISPID* ids) override;
  HRESULT STDMETHODCALLTYPE Invoke(DISPID id, REFIID riid, LCID locale, WORD flags, DISPPARAMS* params, VARIANT* result,
                                   EXCEPINFO* exception, UINT* argumentError) override;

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
  HRESULT Upstream(REFIID riid, Call call);

  // The pin whose peer is asked. Borrowed, without a reference: it belongs
  // to the filter that aggregates this object (a reference would keep that
  // filter alive through its own pin for ever). Atomic: Init may rebind it
  // while another thread seeks.
  std::atomic<IPin*> pin{nullptr};
  std::atomic<bool> rendering{false};
};

// The class table's creation function.
ComObjectBase* NewSeekingPassThrough(IUnknown* outer, HRESULT* result);
