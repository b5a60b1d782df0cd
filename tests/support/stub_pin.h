// A counted IPin that stands as a peer: it answers QueryDirection with
// `direction` and every other pin method with E_NOTIMPL.
#pragma once

#include "runtime/dshow.h"
#include "tests/support/counted_unknown.h"

// Lets a test give the code under test a peer pin without building a filter or a graph. The
// refusing methods write nothing to their out parameters, so a caller must go by the HRESULT and
// not read what it passed in. Counting and the IUnknown side are left to the CountedInterface
// base.
class StubPin : public CountedInterface<IPin, IID_IPin> {
 public:
  // Output by default, the direction that the peer of an input pin has.
  explicit StubPin(PIN_DIRECTION pinDirection = PINDIR_OUTPUT) : direction(pinDirection) {}

  HRESULT STDMETHODCALLTYPE Connect(IPin*, const AM_MEDIA_TYPE*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE ReceiveConnection(IPin*, const AM_MEDIA_TYPE*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE Disconnect() override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE ConnectedTo(IPin**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE ConnectionMediaType(AM_MEDIA_TYPE*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE QueryPinInfo(PIN_INFO*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE QueryDirection(PIN_DIRECTION* out) override {
    // A null out is refused before the write below can go through it.
    if (out == nullptr) return E_POINTER;
    *out = direction;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE QueryId(LPWSTR*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE QueryAccept(const AM_MEDIA_TYPE*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE EnumMediaTypes(IEnumMediaTypes**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE QueryInternalConnections(IPin**, ULONG*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE EndOfStream() override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE BeginFlush() override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE EndFlush() override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE NewSegment(REFERENCE_TIME, REFERENCE_TIME, double) override { return E_NOTIMPL; }

  // Public and read at each call, so a test can change the answer between two calls.
  PIN_DIRECTION direction;
};
