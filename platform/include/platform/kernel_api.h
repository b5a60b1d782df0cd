// Kernel services of the platform layer under their Win32 names.
#pragma once

#include "platform/win_types.h"

// Opaque storage for a re-entrant lock. Its size is this layer's own choice
// (callers only ever pass its address); the implementation checks that its
// state fits.
struct CRITICAL_SECTION {
  alignas(8) unsigned char opaque[64];
};
using LPCRITICAL_SECTION = CRITICAL_SECTION*;

PE_PLATFORM_API void WINAPI InitializeCriticalSection(LPCRITICAL_SECTION section);
PE_PLATFORM_API void WINAPI EnterCriticalSection(LPCRITICAL_SECTION section);
PE_PLATFORM_API void WINAPI LeaveCriticalSection(LPCRITICAL_SECTION section);
PE_PLATFORM_API void WINAPI DeleteCriticalSection(LPCRITICAL_SECTION section);

// Atomic; each returns the new value.
PE_PLATFORM_API LONG WINAPI InterlockedIncrement(LONG volatile* target);
PE_PLATFORM_API LONG WINAPI InterlockedDecrement(LONG volatile* target);

PE_PLATFORM_API BOOL WINAPI DisableThreadLibraryCalls(HMODULE module);
PE_PLATFORM_API DWORD WINAPI GetModuleFileNameA(HMODULE module, LPSTR buffer, DWORD capacity);

// The "ANSI" code page of this layer is UTF-8.
constexpr UINT CP_ACP = 0;
constexpr UINT CP_UTF8 = 65001;
constexpr DWORD MB_ERR_INVALID_CHARS = 0x8;

PE_PLATFORM_API int WINAPI MultiByteToWideChar(UINT codePage, DWORD flags, LPCSTR source, int sourceLength,
                                               LPWSTR target, int targetCapacity);
PE_PLATFORM_API int WINAPI WideCharToMultiByte(UINT codePage, DWORD flags, LPCWSTR source, int sourceLength,
                                               LPSTR target, int targetCapacity, LPCSTR defaultChar,
                                               BOOL* usedDefaultChar);
PE_PLATFORM_API int WINAPI lstrlenA(LPCSTR text);
PE_PLATFORM_API DWORD WINAPI GetLastError();
PE_PLATFORM_API void WINAPI SetLastError(DWORD error);

// Writes at most 1024 bytes, terminator included, as Win32 does. Variadic,
// so it has the C calling convention on every target.
PE_PLATFORM_API int wsprintfA(LPSTR buffer, LPCSTR format, ...);

// Kernel objects: events and semaphores, waited on by handle. A HANDLE that
// no Create call returned, or one already closed, is refused with
// ERROR_INVALID_HANDLE. Names (shared, named objects) are not supported.
constexpr DWORD WAIT_OBJECT_0 = 0;
constexpr DWORD WAIT_ABANDONED = 0x80;
constexpr DWORD WAIT_TIMEOUT = 0x102;
constexpr DWORD WAIT_FAILED = 0xFFFFFFFFu;
constexpr DWORD INFINITE = 0xFFFFFFFFu;
// The most handles one WaitForMultipleObjects call takes.
constexpr DWORD MAXIMUM_WAIT_OBJECTS = 64;
constexpr LONG ERROR_NOT_SUPPORTED = 50;
constexpr LONG ERROR_TOO_MANY_POSTS = 298;

// Null on failure (the last error says why).
PE_PLATFORM_API HANDLE WINAPI CreateEventA(void* attributes, BOOL manualReset, BOOL initialState, LPCSTR name);
PE_PLATFORM_API BOOL WINAPI SetEvent(HANDLE event);
PE_PLATFORM_API BOOL WINAPI ResetEvent(HANDLE event);
// 0 <= initialCount <= maximumCount, maximumCount > 0.
PE_PLATFORM_API HANDLE WINAPI CreateSemaphoreA(void* attributes, LONG initialCount, LONG maximumCount, LPCSTR name);
// Adds releaseCount (> 0) unless that would pass the maximum
// (ERROR_TOO_MANY_POSTS, count unchanged). previousCount may be null.
PE_PLATFORM_API BOOL WINAPI ReleaseSemaphore(HANDLE semaphore, LONG releaseCount, LONG* previousCount);
// WAIT_OBJECT_0, WAIT_TIMEOUT or WAIT_FAILED. A time-out of 0 polls,
// INFINITE waits for ever; any other lasts at least that many milliseconds
// of the monotonic clock unless the wait is satisfied first.
//
// A signal goes, when SetEvent or ReleaseSemaphore gives it, to the waits it
// satisfies at that moment, in the order they began: a manual-reset event
// releases every wait on it (a ResetEvent right after takes nothing back
// from them), an auto-reset event releases one wait or stays signalled for
// the next, ReleaseSemaphore(n) releases up to n waits and keeps the rest of
// the count, and a wait for all takes nothing until every one of its objects
// is signalled. SetEvent on a signalled event changes nothing.
//
// A wait on an object signalled every few microseconds spins a little
// before it sleeps; one on an object signalled less often sleeps at once.
// PICTURE_EVENTS_WAIT_SPIN=off never spins, =always spins before every sleep
// (for benchmarks: only the CPU a wait uses and how soon it wakes change).
PE_PLATFORM_API DWORD WINAPI WaitForSingleObject(HANDLE object, DWORD milliseconds);
// Wait for any: WAIT_OBJECT_0 + the lowest index of a signalled handle, whose
// signal alone is taken. Wait for all: WAIT_OBJECT_0 once every handle is
// signalled at the same moment; all their signals are taken together. 1 to
// MAXIMUM_WAIT_OBJECTS handles; a handle twice in one wait-all is refused
// (ERROR_INVALID_PARAMETER).
PE_PLATFORM_API DWORD WINAPI WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL waitAll,
                                                    DWORD milliseconds);
// The handle is invalid from here on; a thread still waiting on it keeps
// waiting on the object until its own wait ends.
PE_PLATFORM_API BOOL WINAPI CloseHandle(HANDLE object);
// 0 gives up the rest of the time slice; INFINITE never returns.
PE_PLATFORM_API void WINAPI Sleep(DWORD milliseconds);
