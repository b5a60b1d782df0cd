// The owning smart pointer for COM references.
#pragma once

#include <utility>

#include "platform/com_api.h"

// Holds at most one counted reference. Copying adds a reference, destruction
// and Reset give it back; Attach adopts a reference the caller already owns,
// Detach hands the reference on. Receive() is the out-parameter adapter for
// calls that hand out a reference:
//   ComPtr<IPin> pin;
//   HRESULT hr = filter->FindPin(u"In", pin.Receive());
template <class T>
class ComPtr {
 public:
  ComPtr() = default;
  ComPtr(std::nullptr_t) {}
  // Adds a reference to `raw` (a borrowed pointer).
  explicit ComPtr(T* raw) : ptr(raw) {
    if (ptr != nullptr) ptr->AddRef();
  }
  ComPtr(const ComPtr& other) : ComPtr(other.ptr) {}
  ComPtr(ComPtr&& other) noexcept : ptr(std::exchange(other.ptr, nullptr)) {}
  ~ComPtr() { Reset(); }

  // NOLINTNEXTLINE(bugprone-unhandled-self-assignment): copy and swap: a self-assignment AddRefs before it Releases
  ComPtr& operator=(const ComPtr& other) {
    ComPtr(other).Swap(*this);
    return *this;
  }
  ComPtr& operator=(ComPtr&& other) noexcept {
    ComPtr(std::move(other)).Swap(*this);
    return *this;
  }
  ComPtr& operator=(std::nullptr_t) {
    Reset();
    return *this;
  }

  // Adopts a reference that the caller owns; no AddRef.
  static ComPtr Adopt(T* raw) {
    ComPtr result;
    result.ptr = raw;
    return result;
  }
  void Attach(T* raw) {
    Reset();
    ptr = raw;
  }
  // Gives up the reference without releasing it; the caller now owns it.
  [[nodiscard]] T* Detach() { return std::exchange(ptr, nullptr); }

  void Reset() {
    if (T* old = std::exchange(ptr, nullptr)) old->Release();
  }
  // Releases what is held and returns the slot for a call that writes one
  // reference into it.
  T** Receive() {
    Reset();
    return &ptr;
  }
  void** ReceiveVoid() { return reinterpret_cast<void**>(Receive()); }

  // Queries for another interface; the result holds its own reference.
  template <class U>
  HRESULT QueryInto(REFIID riid, ComPtr<U>& target) const {
    if (ptr == nullptr) return E_POINTER;
    return ptr->QueryInterface(riid, target.ReceiveVoid());
  }

  // Hands a new reference to an out-parameter (which must not be null).
  void CopyTo(T** out) const {
    *out = ptr;
    if (ptr != nullptr) ptr->AddRef();
  }

  T* Get() const { return ptr; }
  T* operator->() const { return ptr; }
  explicit operator bool() const { return ptr != nullptr; }
  void Swap(ComPtr& other) noexcept { std::swap(ptr, other.ptr); }

 private:
  T* ptr = nullptr;
};

template <class T>
bool operator==(const ComPtr<T>& a, const T* b) {
  return a.Get() == b;
}
template <class T>
bool operator!=(const ComPtr<T>& a, const T* b) {
  return a.Get() != b;
}
