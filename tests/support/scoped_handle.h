// A kernel object handle that a test owns: closed when the holder goes.
#pragma once

#include <utility>

#include "platform/kernel_api.h"

class ScopedHandle {
 public:
  explicit ScopedHandle(HANDLE owned) : handle_(owned) {}
  ~ScopedHandle() {
    if (handle_ != nullptr) CloseHandle(handle_);
  }
  ScopedHandle(const ScopedHandle&) = delete;
  ScopedHandle& operator=(const ScopedHandle&) = delete;
  ScopedHandle(ScopedHandle&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
  HANDLE get() const { return handle_; }
  // The handle as an advise takes it (IReferenceClock's event and semaphore).
  DWORD_PTR value() const { return reinterpret_cast<DWORD_PTR>(handle_); }

 private:
  HANDLE handle_;
};
