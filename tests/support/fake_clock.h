// A reference clock whose time the test sets.
#pragma once

#include "runtime/dshow.h"
#include "tests/support/counted_unknown.h"

class FakeClock : public CountedInterface<IReferenceClock, IID_IReferenceClock> {
 public:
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

  REFERENCE_TIME now = 0;
  HRESULT getTimeResult = S_OK;
};
