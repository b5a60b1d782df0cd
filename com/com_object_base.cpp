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

// The re-read is a plain read: under concurrent calls the number returned is
// only a snapshot, and nothing acts on it.
ULONG ComObjectBase::InnerAddRef() {
  InterlockedIncrement(&referenceCount);
  const LONG now = referenceCount;
  return now < 1 ? 1u : static_cast<ULONG>(now);
}

ULONG ComObjectBase::InnerRelease() {
  if (InterlockedDecrement(&referenceCount) == 0) {
    // Raise the count to 1 before destruction, so that an AddRef/Release pair
    // made by a destructor (handing `this` to a helper, say) moves it 1 -> 2
    // -> 1 and cannot destroy the object a second time.
    referenceCount = 1;
    delete this;
    return 0;
  }
  const LONG now = referenceCount;
  return now < 1 ? 1u : static_cast<ULONG>(now);
}
