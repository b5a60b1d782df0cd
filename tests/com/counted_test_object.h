// An aggregatable test object with one interface beside its inner unknown
// (IPersist) that counts its constructions and destructions, so a test can
// end by checking that every object it caused is gone.
#pragma once

#include <atomic>

#include "com/com_object_base.h"
#include "runtime/dshow_guids.h"
#include "runtime/dshow_interfaces.h"

class Widget : public ComObjectBase, public OwnerForwarding<IPersist, Widget> {
 public:
  static inline std::atomic<int> constructed{0};
  static inline std::atomic<int> destroyed{0};

  explicit Widget(IUnknown* outer) : ComObjectBase(outer) { ++constructed; }
  ~Widget() override {
    ++destroyed;
    if (countSeenInDestructor != nullptr) {
      // A destructor that hands `this` to a helper: the pair must not
      // destroy the object a second time.
      countSeenInDestructor[0] = referenceCount.Value();
      InnerAddRef();
      countSeenInDestructor[1] = referenceCount.Value();
      InnerRelease();
      countSeenInDestructor[2] = referenceCount.Value();
    }
  }

  HRESULT STDMETHODCALLTYPE InnerQueryInterface(REFIID riid, void** out) override {
    if (out == nullptr) return E_POINTER;
    if (riid == IID_IPersist) return ReturnInterface(static_cast<IPersist*>(this), out);
    return ComObjectBase::InnerQueryInterface(riid, out);
  }
  HRESULT STDMETHODCALLTYPE GetClassID(CLSID* id) override {
    *id = GUID_NULL;
    return S_OK;
  }

  LONG Count() const { return referenceCount.Value(); }
  IPersist* Persist() { return this; }

  // When set, the destructor records the count before, during and after an
  // AddRef/Release pair (three entries).
  LONG* countSeenInDestructor = nullptr;
};
