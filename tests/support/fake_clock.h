// A reference clock whose time the test sets.
#pragma once

#include "runtime/dshow.h"
#include "tests/support/counted_unknown.h"

class FakeClock : public IReferenceClock {
 public:
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
    if (out == nullptr) return E_POINTER;
    if (riid != IID_IUnknown && riid != IID_IReferenceClock) {
      *out = nullptr;
      return E_NOINTERFACE;
    }
    *out = static_cast<IReferenceClock*>(this);
    AddRef();
    return S_OK;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return counter.Add(); }
  ULONG STDMETHODCALLTYPE Release() override { return counter.Drop(); }

  // Writes `now` and answers `getTimeResult`; on a failure nothing is
  // written.
  HRESULT STDMETHODCALLTYPE GetTime(REFERENCE_TIME* time) override {
    if (time == nullptr) return E_POINTER;
    if (SUCCEEDED(getTimeResult)) *time = now;
    return getTimeResult;
  }
  HRESULT STDMETHODCALLTYPE AdviseTime(REFERENCE_TIME, REFERENCE_TIME, HEVENT, DWORD_PTR*) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE AdvisePeriodic(REFERENCE_TIME, REFERENCE_TIME, HSEMAPHORE, DWORD_PTR*) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE Unadvise(DWORD_PTR) override { return E_NOTIMPL; }

  LONG Outstanding() const { return counter.Outstanding(); }

  REFERENCE_TIME now = 0;
  HRESULT getTimeResult = S_OK;

 private:
  ReferenceCounter counter;
};
