// The memory allocator that a pin makes for itself when its peer offers none.
#pragma once

#include "runtime/dshow.h"

// Creates the runtime's memory allocator (CLSID_MemoryAllocator) through the
// COM runtime. CoCreateInstance's result is returned unchanged; on success
// *out holds one reference to an allocator that is uncommitted and has no
// properties yet, on failure it is null.
[[nodiscard]] HRESULT CreateDefaultAllocator(IMemAllocator** out);
