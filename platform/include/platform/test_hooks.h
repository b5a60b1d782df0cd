// Failure switches for tests. Nothing in a shipped program calls these; they
// let a test reach every out-of-memory and registry failure path.
#pragma once

#include "platform/win_types.h"

// After `skip` further allocations succeed, the next `count` fail: task
// memory (CoTaskMemAlloc) and, in a program that links
// platform_test_allocator, every C++ heap allocation. count 0 switches the
// switch off.
PE_PLATFORM_API void WINAPI PlatformFailAllocations(LONG skip, LONG count);
// Consumes one step of the allocation switch: TRUE when this allocation is
// to fail.
PE_PLATFORM_API BOOL WINAPI PlatformAllocationShouldFail();
// How many allocations the switch has failed since it was last set.
PE_PLATFORM_API LONG WINAPI PlatformFailedAllocationCount();

// The same switch for the calling thread alone: after `skip` further
// allocations of this thread succeed, its next `count` fail; other threads'
// allocations neither count nor fail. Lets a test fail the Nth allocation of
// one thread's deterministic sequence while a graph's own threads run
// untouched. Every call (count 0 too) restarts the thread's counts below;
// count 0 switches the thread's failures off. A thread's allocation is one
// step of both switches: when either says fail, it fails.
PE_PLATFORM_API void WINAPI PlatformFailAllocationsOnThisThread(LONG skip, LONG count);
// Allocations the calling thread made, failed or not, since it last called
// PlatformFailAllocationsOnThisThread (since it started, if never). A test
// arms with count 0, runs its scenario once and reads how many allocations
// there are to fail.
PE_PLATFORM_API LONG WINAPI PlatformThreadAllocationCount();
// How many of those its own switch failed.
PE_PLATFORM_API LONG WINAPI PlatformThreadFailedAllocationCount();

// After `skip` further registry calls succeed, the next one fails with
// `error` (a Win32 error code). error ERROR_SUCCESS switches it off.
PE_PLATFORM_API void WINAPI PlatformFailRegistryCall(LONG skip, LONG error);
// TRUE while a failure that PlatformFailRegistryCall armed has not been
// taken yet: after an operation, FALSE tells a sweep that the operation
// reached the failing call, TRUE that it made fewer calls.
PE_PLATFORM_API BOOL WINAPI PlatformRegistryFailurePending();

// Puts the registry back to its state before first use: empties the tree
// in memory, closes every open key handle and forgets the backing file. The
// file itself is left as it is, so the next registry call reads
// PICTURE_EVENTS_REGISTRY again and, when that names a file, loads it: the
// registry is then empty only if it lives in memory or the file is.
PE_PLATFORM_API void WINAPI PlatformResetRegistry();

// Waits pending on the kernel object now; -1 for a handle that is not open.
// A wait that a signal has satisfied no longer counts, even before its
// thread has run again. Lets a test see that another thread has started to
// wait before it acts, without sleeping. Kernel object creation (CreateEventA,
// CreateSemaphoreA) also obeys the allocation switch.
PE_PLATFORM_API LONG WINAPI PlatformKernelWaiters(HANDLE object);
// Of those, the threads asleep now: past the short spin a wait may make
// before it sleeps, so that a signal has to wake them. -1 for a handle that
// is not open.
PE_PLATFORM_API LONG WINAPI PlatformKernelSleepingWaiters(HANDLE object);

// Called by the module loader after it has checked a module file through its
// descriptor and before it hands the file to the loader, with the path as
// given; null switches it off. Lets a test change the file at the path in
// between, without racing.
using PlatformModuleCheckedHook = void(WINAPI*)(LPCSTR path);
PE_PLATFORM_API void WINAPI PlatformSetModuleCheckedHook(PlatformModuleCheckedHook hook);
