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

namespace {

// The count as it stands now. Under concurrent calls it is only a snapshot,
// and nothing acts on it; the read is atomic (relaxed) so that it does not
// race with the interlocked changes of other threads.
ULONG CountSnapshot(const LONG volatile* count) {
  const LONG now = __atomic_load_n(count, __ATOMIC_RELAXED);
  return now < 1 ? 1u : static_cast<ULONG>(now);
}

}  // namespace

ULONG ComObjectBase::InnerAddRef() {
  InterlockedIncrement(&referenceCount);
  return CountSnapshot(&referenceCount);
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
  return CountSnapshot(&referenceCount);
}
