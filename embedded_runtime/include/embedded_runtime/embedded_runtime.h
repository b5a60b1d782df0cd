// The embedded DirectShow runtime's entry: what a program or test calls to
// make sure the runtime is loaded and its classes are registered.
#pragma once

#include <cstdint>

#include "platform/win_types.h"

#define PE_EMBEDDED_RUNTIME_API extern "C" __attribute__((visibility("default")))

// TRUE once every class of the runtime is registered with the COM runtime
// (done when the library is loaded). Calling it also makes the linker keep
// the library, so a program that calls it always has the runtime.
PE_EMBEDDED_RUNTIME_API BOOL WINAPI EmbeddedRuntimeRegistered();

// For tests: TRUE while the timer thread that serves the system clocks'
// advises runs. It starts with the first advise and stops when the last
// system clock is released.
PE_EMBEDDED_RUNTIME_API BOOL WINAPI EmbeddedClockThreadRunning();

// For tests: how often that thread was woken and found nothing to do (no
// advise due and none sooner than the one it waited for), since the process
// started. Only an advise due sooner than the one it waits for wakes it.
PE_EMBEDDED_RUNTIME_API int64_t WINAPI EmbeddedClockThreadIdleWakeUps();

// The most memory one pool of the runtime's memory allocator may cost: its
// buffers with their prefixes and alignment, and the sample object and
// bookkeeping of each. SetProperties answers E_OUTOFMEMORY for a pool that
// would cost more, rather than let Commit exhaust the process.
constexpr uint64_t kEmbeddedAllocatorPoolLimit = uint64_t{1} << 30;  // 1 GiB
