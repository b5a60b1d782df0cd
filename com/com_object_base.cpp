/*
 * Implements the non-delegating IUnknown, whose own reference count, not the owner's, decides when
 * the object is deleted.
 */
#include "com/com_object_base.h"

LONG volatile ActiveObjectCount = 0;

HRESULT ReturnInterface(IUnknown* iface, void** out) {
  if (out == nullptr) return E_POINTER;
  *out = iface;
  iface->AddRef();
  return S_OK;
}

ComObjectBase::ComObjectBase(IUnknown* outer) : owner(outer != nullptr ? outer : AsUnknown(this)) {}

HRESULT ComObjectBase::InnerQueryInterface(REFIID riid, void** out) {
  if (out == nullptr) return E_POINTER;
  if (riid == IID_IUnknown) return ReturnInterface(AsUnknown(this), out);
  *out = nullptr;
  return E_NOINTERFACE;
}

ULONG ComObjectBase::InnerAddRef() {
  return referenceCount.Add();
}

ULONG ComObjectBase::InnerRelease() {
  ULONG remaining = 0;
  // When the count goes from 1 to 0 the object is gone, so the result is returned from a local.
  if (referenceCount.Drop(&remaining)) delete this;
  return remaining;
}
