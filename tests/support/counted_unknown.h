// Counted test doubles: COM objects that live on the test's stack (or as
// members) and count every AddRef and Release, so a test can end by checking
// that every reference it caused was given back.
#pragma once

#include <atomic>

#include "platform/com_api.h"

// The counting part of a fake. `Outstanding()` is the number of references
// added and not yet released; a fake starts with none (the test's own use of
// the object is not counted).
class ReferenceCounter {
 public:
  ULONG Add() { return static_cast<ULONG>(++addRefs - releases + 1); }
  ULONG Drop() { return static_cast<ULONG>(addRefs - ++releases + 1); }
  LONG Outstanding() const { return addRefs - releases; }
  LONG AddRefs() const { return addRefs; }
  LONG Releases() const { return releases; }

 private:
  std::atomic<LONG> addRefs{0};
  std::atomic<LONG> releases{0};
};

// The IUnknown part of a counted fake that answers one interface: IUnknown
// and `kId` give `Interface` (with a reference added), anything else is
// E_NOINTERFACE with null written. A fake derives from it and implements
// `Interface`'s own methods.
template <class Interface, const IID& kId>
class CountedInterface : public Interface {
 public:
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
    if (out == nullptr) return E_POINTER;
    if (riid != IID_IUnknown && riid != kId) {
      *out = nullptr;
      return E_NOINTERFACE;
    }
    *out = static_cast<Interface*>(this);
    this->AddRef();
    return S_OK;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return counter.Add(); }
  ULONG STDMETHODCALLTYPE Release() override { return counter.Drop(); }

  LONG Outstanding() const { return counter.Outstanding(); }

 private:
  ReferenceCounter counter;
};

// A plain IUnknown, for AM_MEDIA_TYPE::pUnk and other opaque references.
class CountedUnknown : public CountedInterface<IUnknown, IID_IUnknown> {};
