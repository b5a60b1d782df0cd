/*
 * Creates the allocator through CoCreateInstance, so COM must be initialised before the call.
 */
#include "pins/default_allocator.h"

HRESULT CreateDefaultAllocator(IMemAllocator** out) {
  if (out == nullptr) return E_POINTER;
  return CoCreateInstance(CLSID_MemoryAllocator, nullptr, CLSCTX_INPROC_SERVER, IID_IMemAllocator,
                          reinterpret_cast<void**>(out));
}
