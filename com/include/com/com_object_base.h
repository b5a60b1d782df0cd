// The base of every aggregatable object: owner, own reference count and the
// non-delegating IUnknown.
#pragma once

#include "com/counted_object.h"
#include "com/reference_count.h"
#include "platform/com_api.h"

// The object's own, non-delegating IUnknown. It has IUnknown's shape, so a
// pointer to it stands wherever an IUnknown pointer is expected (AsUnknown).
struct IInnerUnknown {
  virtual HRESULT STDMETHODCALLTYPE InnerQueryInterface(REFIID riid, void** out) = 0;
  virtual ULONG STDMETHODCALLTYPE InnerAddRef() = 0;
  virtual ULONG STDMETHODCALLTYPE InnerRelease() = 0;
};

// Views an IInnerUnknown as the IUnknown that it is shaped like. The two are
// unrelated types with one vtable layout, which is what every client relies
// on; but an optimiser that knows the object's dynamic type would find no
// IUnknown at that address and may treat a call through it as unreachable.
// Passing the pointer through a volatile hides where it came from, so calls
// through it are made as a client's are: through the vtable.
inline IUnknown* AsUnknown(IInnerUnknown* inner) {
  IUnknown* volatile opaque = reinterpret_cast<IUnknown*>(inner);
  return opaque;
}

// Hands out an interface pointer: stores `iface` (already adjusted to the
// interface asked for, never null) in *out and adds the reference through
// that same interface, so it lands wherever the interface counts: for an
// aggregated object's interfaces, on the owner.
[[nodiscard]] HRESULT ReturnInterface(IUnknown* iface, void** out);

// Every COM interface of a derived class other than IInnerUnknown answers
// QueryInterface, AddRef and Release by forwarding to Owner(): the
// aggregating object when aggregated, else this object's own IInnerUnknown.
// That keeps one identity and one count for the whole aggregate; only the
// IInnerUnknown part acts on referenceCount directly.
//
// Every object starts on a cache line of its own and fills whole lines:
// the objects of independent streams are made one after another by the same
// thread, and their counts and locks, written for every sample on each
// stream's own thread, must not share a line with another stream's.
class alignas(64) ComObjectBase : public IInnerUnknown, public CountedObject {
 public:
  // `outer` is the aggregating object's IUnknown, or null for a standalone
  // object (which is then its own owner). The count starts at 0: the creator
  // takes the first reference.
  explicit ComObjectBase(IUnknown* outer);
  virtual ~ComObjectBase() = default;

  // IID_IUnknown yields the IInnerUnknown at every level of a derived chain,
  // aggregated or not; every other id here is E_NOINTERFACE.
  HRESULT STDMETHODCALLTYPE InnerQueryInterface(REFIID riid, void** out) override;
  ULONG STDMETHODCALLTYPE InnerAddRef() override;
  ULONG STDMETHODCALLTYPE InnerRelease() override;

  // The controlling IUnknown; no reference is added.
  IUnknown* Owner() const { return owner; }

 protected:
  // Set once at construction; never reference counted (the owner outlives
  // the aggregated object, or is the object itself).
  IUnknown* const owner;
  // The object's own count.
  ReferenceCount referenceCount{0};
};

// The three IUnknown methods of one interface of a ComObjectBase-derived
// class, forwarded to the object's owner. Use as a base in place of the bare
// interface: `class FilterBase : public ComObjectBase,
// public OwnerForwarding<IBaseFilter, FilterBase>`.
template <class Interface, class Object>
class OwnerForwarding : public Interface {
 public:
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
    return Self()->Owner()->QueryInterface(riid, out);
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return Self()->Owner()->AddRef(); }
  ULONG STDMETHODCALLTYPE Release() override { return Self()->Owner()->Release(); }

 private:
  Object* Self() { return static_cast<Object*>(this); }
};
