// A counted upstream (output) pin for input pin tests: IPin, and
// IQualityControl when asked for, recording every Notify and SetSink. The
// IPin methods answer QueryDirection with PINDIR_OUTPUT, ConnectedTo with
// VFW_E_NOT_CONNECTED, QueryAccept and EnumMediaTypes with switches (E_NOTIMPL
// unless a test sets them, for filters that ask upstream about types) and the
// rest with E_NOTIMPL (an input pin never calls them).
#pragma once

#include <atomic>
#include <functional>
#include <vector>

#include "runtime/dshow.h"
#include "tests/support/counted_unknown.h"

class FakeOutputPin final : public IPin, public IQualityControl {
 public:
  struct Notice {
    IBaseFilter* sender;
    Quality quality;
  };

  // `withQualityControl`: QueryInterface answers IID_IQualityControl.
  explicit FakeOutputPin(bool withQualityControl = true) : offersQualityControl(withQualityControl) {}

  // One count for both interfaces, as for a single object.
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override;
  ULONG STDMETHODCALLTYPE AddRef() override { return counter.Add(); }
  ULONG STDMETHODCALLTYPE Release() override { return counter.Drop(); }

  HRESULT STDMETHODCALLTYPE Connect(IPin*, const AM_MEDIA_TYPE*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE ReceiveConnection(IPin*, const AM_MEDIA_TYPE*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE Disconnect() override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE ConnectedTo(IPin** out) override;
  HRESULT STDMETHODCALLTYPE ConnectionMediaType(AM_MEDIA_TYPE*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE QueryPinInfo(PIN_INFO*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE QueryDirection(PIN_DIRECTION* out) override;
  HRESULT STDMETHODCALLTYPE QueryId(LPWSTR*) override { return E_NOTIMPL; }
  // Counted; answers `acceptResult`.
  HRESULT STDMETHODCALLTYPE QueryAccept(const AM_MEDIA_TYPE*) override;
  // Counted; answers `enumResult` (a failure) and writes null.
  HRESULT STDMETHODCALLTYPE EnumMediaTypes(IEnumMediaTypes** out) override;
  HRESULT STDMETHODCALLTYPE QueryInternalConnections(IPin**, ULONG*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE EndOfStream() override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE BeginFlush() override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE EndFlush() override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE NewSegment(REFERENCE_TIME, REFERENCE_TIME, double) override { return E_NOTIMPL; }

  // IQualityControl: records the notice and answers `notifyResult`, or
  // throws std::runtime_error with `throws` set, as a faulty pin might.
  HRESULT STDMETHODCALLTYPE Notify(IBaseFilter* sender, Quality quality) override;
  HRESULT STDMETHODCALLTYPE SetSink(IQualityControl* sink) override;

  LONG Outstanding() const { return counter.Outstanding(); }

  const bool offersQualityControl;
  HRESULT notifyResult = S_OK;
  bool throws = false;
  HRESULT acceptResult = E_NOTIMPL;
  HRESULT enumResult = E_NOTIMPL;
  // Runs inside QueryInterface for IID_IQualityControl, before the
  // reference is added, when set.
  std::function<void()> inQualityControlQuery;
  // Atomic: a filter may ask its upstream pin about types from any thread.
  std::atomic<int> acceptCalls{0};
  int enumCalls = 0;
  std::vector<Notice> notices;
  std::vector<IQualityControl*> sinks;

 private:
  ReferenceCounter counter;
};
