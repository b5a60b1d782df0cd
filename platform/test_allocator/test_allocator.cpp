// Replaces every form of the global operator new and delete in a program that
// links this library, so that the allocation failure switch reaches every C++
// heap allocation of the process: the program's, the platform library's and
// the modules' it loads. A throwing form that the switch fails throws
// std::bad_alloc, a nothrow form returns null.
//
// The replacements are exported (default visibility) so that the dynamic
// linker binds the shared libraries' calls to them too.
#include <cstdlib>
#include <new>

#include "platform/test_hooks.h"

#define PE_REPLACEMENT __attribute__((visibility("default")))

namespace {

void* AllocateRaw(std::size_t size, std::size_t alignment) {
  if (size == 0) size = 1;
  if (alignment <= alignof(std::max_align_t)) return std::malloc(size);
  if (alignment < sizeof(void*)) alignment = sizeof(void*);
  void* block = nullptr;
  return posix_memalign(&block, alignment, size) == 0 ? block : nullptr;
}

// The standard's loop: on a real shortage ask the new-handler for memory until
// it succeeds or there is no handler. A failure that the switch injects skips
// the handler, so that a test sees exactly the failures it asked for.
void* AllocateOrThrow(std::size_t size, std::size_t alignment) {
  if (PlatformAllocationShouldFail()) throw std::bad_alloc();
  for (;;) {
    if (void* block = AllocateRaw(size, alignment)) return block;
    std::new_handler handler = std::get_new_handler();
    if (handler == nullptr) throw std::bad_alloc();
    handler();
  }
}

void* AllocateOrNull(std::size_t size, std::size_t alignment) noexcept {
  try {
    return AllocateOrThrow(size, alignment);
  } catch (...) {
    return nullptr;
  }
}

constexpr std::size_t kDefault = alignof(std::max_align_t);

}  // namespace

// Named by the library's link options as undefined, so that the linker always
// takes this object, even when another library on the line already offers an
// operator new.
extern "C" const int PlatformTestAllocatorAnchor = 1;

PE_REPLACEMENT void* operator new(std::size_t size) {
  return AllocateOrThrow(size, kDefault);
}
PE_REPLACEMENT void* operator new[](std::size_t size) {
  return AllocateOrThrow(size, kDefault);
}
PE_REPLACEMENT void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  return AllocateOrNull(size, kDefault);
}
PE_REPLACEMENT void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  return AllocateOrNull(size, kDefault);
}
PE_REPLACEMENT void* operator new(std::size_t size, std::align_val_t alignment) {
  return AllocateOrThrow(size, static_cast<std::size_t>(alignment));
}
PE_REPLACEMENT void* operator new[](std::size_t size, std::align_val_t alignment) {
  return AllocateOrThrow(size, static_cast<std::size_t>(alignment));
}
PE_REPLACEMENT void* operator new(std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
  return AllocateOrNull(size, static_cast<std::size_t>(alignment));
}
PE_REPLACEMENT void* operator new[](std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
  return AllocateOrNull(size, static_cast<std::size_t>(alignment));
}

// Every block, aligned or not, comes from malloc or posix_memalign, so free
// releases each of them.
PE_REPLACEMENT void operator delete(void* block) noexcept {
  std::free(block);
}
PE_REPLACEMENT void operator delete[](void* block) noexcept {
  std::free(block);
}
PE_REPLACEMENT void operator delete(void* block, std::size_t) noexcept {
  std::free(block);
}
PE_REPLACEMENT void operator delete[](void* block, std::size_t) noexcept {
  std::free(block);
}
PE_REPLACEMENT void operator delete(void* block, const std::nothrow_t&) noexcept {
  std::free(block);
}
PE_REPLACEMENT void operator delete[](void* block, const std::nothrow_t&) noexcept {
  std::free(block);
}
PE_REPLACEMENT void operator delete(void* block, std::align_val_t) noexcept {
  std::free(block);
}
PE_REPLACEMENT void operator delete[](void* block, std::align_val_t) noexcept {
  std::free(block);
}
PE_REPLACEMENT void operator delete(void* block, std::size_t, std::align_val_t) noexcept {
  std::free(block);
}
PE_REPLACEMENT void operator delete[](void* block, std::size_t, std::align_val_t) noexcept {
  std::free(block);
}
PE_REPLACEMENT void operator delete(void* block, std::align_val_t, const std::nothrow_t&) noexcept {
  std::free(block);
}
PE_REPLACEMENT void operator delete[](void* block, std::align_val_t, const std::nothrow_t&) noexcept {
  std::free(block);
}
