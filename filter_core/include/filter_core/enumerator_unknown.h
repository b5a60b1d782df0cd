// The IUnknown part shared by the plain enumerators: QueryInterface,
// AddRef and Release of an object that is never aggregated and does not
// count towards the module's live objects.
#pragma once

#include "com/com_object_base.h"
#include "com/reference_count.h"
#include "platform/com_api.h"
#include "platform/kernel_api.h"

// Base of an enumerator `Derived` that implements `Interface` (identified by
// `interfaceId`) directly. It holds no field: the reference count is
// Derived's own `referenceCount` (a ReferenceCount starting at 1, declared
// where the class's published field order puts it), so the base adds only
// behaviour. The virtual destructor comes after the interface's methods, so
// the vtable is the interface's followed by the destructor.
template <class Interface, const IID& interfaceId, class Derived>
class EnumeratorUnknown : public Interface {
 public:
  // The enumerator's interface or IUnknown (the same pointer); anything else
  // writes null and answers E_NOINTERFACE.
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
    if (out == nullptr) return E_POINTER;
    if (riid == interfaceId || riid == IID_IUnknown) return ReturnInterface(this, out);
    *out = nullptr;
    return E_NOINTERFACE;
  }
  // Interlocked, so references may be added and given back on any thread.
  ULONG STDMETHODCALLTYPE AddRef() override { return Self()->referenceCount.Add(); }
  // The last reference destroys the enumerator (ReferenceCount::Drop).
  ULONG STDMETHODCALLTYPE Release() override {
    ULONG remaining = 0;
    if (Self()->referenceCount.Drop(&remaining)) delete this;
    return remaining;
  }

  virtual ~EnumeratorUnknown() = default;

 protected:
  EnumeratorUnknown() = default;
  EnumeratorUnknown(const EnumeratorUnknown&) = delete;
  EnumeratorUnknown& operator=(const EnumeratorUnknown&) = delete;

 private:
  Derived* Self() { return static_cast<Derived*>(this); }
};
