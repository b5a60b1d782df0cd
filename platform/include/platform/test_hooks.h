// Failure switches for tests. Nothing in a shipped program calls these; they
// let a test reach every out-of-memory and registry failure path.
#pragma once

#include "platform/win_types.h"

// After `skip` further allocations succeed, the next `count` fail: task
// memory (CoTaskMemAlloc) and, in a program that links
// platform_test_allocator, every C++ heap allocation. count 0 switches the
// switch off.
PLATFORM_API void WINAPI PlatformFailAllocations(LONG skip, LONG count);
// Consumes one step of the allocation switch: TRUE when this allocation is
// to fail.
PLATFORM_API BOOL WINAPI PlatformAllocationShouldFail();
// How many allocations the switch has failed since it was last set.
PLATFORM_API LONG WINAPI PlatformFailedAllocationCount();

// After `skip` further registry calls succeed, the next one fails with
// `error` (a Win32 error code). error ERROR_SUCCESS switches it off.
PLATFORM_API void WINAPI PlatformFailRegistryCall(LONG skip, LONG error);

// Puts the registry back to its state before first use: empties the tree
// in memory, closes every open key handle and forgets the backing file. The
// file itself is left as it is, so the next registry call reads
// PICTURE_EVENTS_REGISTRY again and, when that names a file, loads it: the
// registry is then empty only if it lives in memory or the file is.
PLATFORM_API void WINAPI PlatformResetRegistry();

// Threads blocked in a wait on the kernel object now; -1 for a handle that is
// not open. Lets a test see that another thread has started to wait before it
// acts, without sleeping. Kernel object creation (CreateEventA,
// CreateSemaphoreA) also obeys the allocation switch.
PLATFORM_API LONG WINAPI PlatformKernelWaiters(HANDLE object);
