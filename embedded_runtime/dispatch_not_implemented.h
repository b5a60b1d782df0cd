// The IDispatch part of a dual interface for objects of the runtime that
// offer no automation: every method answers E_NOTIMPL and touches nothing.
#pragma once

#include "runtime/dshow.h"

// Derive from it in place of `Interface` (an interface derived from
// IDispatch): `OwnerForwarding<DispatchNotImplemented<IMediaControl>, X>`.
template <class Interface>
class DispatchNotImplemented : public Interface {
 public:
  HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) override {
    return E_NOTIMPL;
  }
};
