// A kernel object handle that a test owns: closed when the holder goes.
#pragma once

#include <utility>

#include "platform/kernel_api.h"

class ScopedHandle {
 public:
  explicit ScopedHandle(HANDLE owned) : handle(owned) {}
  ~ScopedHandle() {
    if (handle != nullptr) CloseHandle(handle);
  }
  ScopedHandle(const ScopedHandle&) = delete;
  ScopedHandle& operator=(const ScopedHandle&) = delete;
  ScopedHandle(ScopedHandle&& other) noexcept : handle(std::exchange(other.handle, nullptr)) {}
  HANDLE Get() const { return handle; }
  // The handle as an advise takes it (IReferenceClock's event and semaphore).
  DWORD_PTR Value() const { return reinterpret_cast<DWORD_PTR>(handle); }

 private:
  HANDLE handle;
};
