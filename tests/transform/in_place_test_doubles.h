// An upstream (output) pin for the in-place filter's tests, which ask the
// upstream pin about types: QueryAccept and EnumMediaTypes answer switches
// and are counted. Every other IPin method is E_NOTIMPL.
#pragma once

#include <string>
#include <utility>

#include "runtime/dshow.h"
#include "tests/support/counted_unknown.h"
#include "tests/support/fake_allocator.h"

namespace in_place_test {

class UpstreamPin final : public IPin {
 public:
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
    if (out == nullptr) return E_POINTER;
    if (riid != IID_IUnknown && riid != IID_IPin) {
      *out = nullptr;
      return E_NOINTERFACE;
    }
    *out = static_cast<IPin*>(this);
    AddRef();
    return S_OK;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return counter.Add(); }
  ULONG STDMETHODCALLTYPE Release() override { return counter.Drop(); }

  HRESULT STDMETHODCALLTYPE Connect(IPin*, const AM_MEDIA_TYPE*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE ReceiveConnection(IPin*, const AM_MEDIA_TYPE*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE Disconnect() override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE ConnectedTo(IPin** out) override {
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    return VFW_E_NOT_CONNECTED;
  }
  HRESULT STDMETHODCALLTYPE ConnectionMediaType(AM_MEDIA_TYPE*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE QueryPinInfo(PIN_INFO*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE QueryDirection(PIN_DIRECTION* out) override {
    if (out == nullptr) return E_POINTER;
    *out = PINDIR_OUTPUT;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE QueryId(LPWSTR*) override { return E_NOTIMPL; }
  // Counted; answers `acceptResult`.
  HRESULT STDMETHODCALLTYPE QueryAccept(const AM_MEDIA_TYPE*) override {
    ++acceptCalls;
    return acceptResult;
  }
  // Counted; answers `enumResult` (a failure) and writes null.
  HRESULT STDMETHODCALLTYPE EnumMediaTypes(IEnumMediaTypes** out) override {
    ++enumCalls;
    if (out != nullptr) *out = nullptr;
    return enumResult;
  }
  HRESULT STDMETHODCALLTYPE QueryInternalConnections(IPin**, ULONG*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE EndOfStream() override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE BeginFlush() override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE EndFlush() override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE NewSegment(REFERENCE_TIME, REFERENCE_TIME, double) override { return E_NOTIMPL; }

  LONG Outstanding() const { return counter.Outstanding(); }

  HRESULT acceptResult = S_OK;
  HRESULT enumResult = E_NOTIMPL;
  int acceptCalls = 0;
  int enumCalls = 0;

 private:
  ReferenceCounter counter;
};

// A FakeAllocator whose GetProperties can be made to fail, for the paths that
// size one allocator after another.
class PropertiesAllocator final : public FakeAllocator {
 public:
  explicit PropertiesAllocator(std::string fakeName) : FakeAllocator(std::move(fakeName)) {}
  // `getPropertiesResult` when it is a failure (nothing written), else the
  // fake's own answer.
  HRESULT STDMETHODCALLTYPE GetProperties(ALLOCATOR_PROPERTIES* out) override {
    if (FAILED(getPropertiesResult)) return getPropertiesResult;
    return FakeAllocator::GetProperties(out);
  }

  HRESULT getPropertiesResult = S_OK;
};

}  // namespace in_place_test
