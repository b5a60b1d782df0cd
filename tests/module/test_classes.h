// Test classes for class tables: an aggregatable object that counts its life
// and creation functions for every outcome the factory must handle.
#pragma once

#include <atomic>
#include <new>
#include <vector>

#include "com/com_object_base.h"
#include "module/factory_table.h"
#include "runtime/dshow_guids.h"
#include "runtime/dshow_interfaces.h"

class Gadget : public ComObjectBase, public OwnerForwarding<IPersist, Gadget> {
 public:
  static inline std::atomic<int> constructed{0};
  static inline std::atomic<int> destroyed{0};

  explicit Gadget(IUnknown* outer) : ComObjectBase(outer) { ++constructed; }
  ~Gadget() override { ++destroyed; }

  HRESULT STDMETHODCALLTYPE InnerQueryInterface(REFIID riid, void** out) override {
    if (out == nullptr) return E_POINTER;
    if (riid == IID_IPersist) return ReturnInterface(static_cast<IPersist*>(this), out);
    return ComObjectBase::InnerQueryInterface(riid, out);
  }
  HRESULT STDMETHODCALLTYPE GetClassID(CLSID* id) override {
    *id = GUID_NULL;
    return S_OK;
  }
  LONG Count() const { return referenceCount; }
};

inline ComObjectBase* CreateGadget(IUnknown* outer, HRESULT* result) {
  auto* gadget = new (std::nothrow) Gadget(outer);
  if (gadget == nullptr) *result = E_OUTOFMEMORY;
  return gadget;
}
// No object and no reason given.
inline ComObjectBase* CreateNothingQuietly(IUnknown*, HRESULT*) {
  return nullptr;
}
// No object, with a reason.
inline ComObjectBase* CreateNothingAborted(IUnknown*, HRESULT* result) {
  *result = E_ABORT;
  return nullptr;
}
// An object together with a failure.
inline ComObjectBase* CreateGadgetButFail(IUnknown* outer, HRESULT* result) {
  *result = E_ABORT;
  return new Gadget(outer);
}
// A creation function that lets an allocation failure escape.
inline ComObjectBase* CreateThrowing(IUnknown*, HRESULT*) {
  throw std::bad_alloc();
}

inline constexpr CLSID MakeTestClassId(uint32_t data1) {
  return {data1, 0x1111, 0x2222, {0x33, 0x33, 0x44, 0x44, 0x55, 0x55, 0x66, 0x66}};
}
