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

PLATFORM_API void WINAPI InitializeCriticalSection(LPCRITICAL_SECTION section);
PLATFORM_API void WINAPI EnterCriticalSection(LPCRITICAL_SECTION section);
PLATFORM_API void WINAPI LeaveCriticalSection(LPCRITICAL_SECTION section);
PLATFORM_API void WINAPI DeleteCriticalSection(LPCRITICAL_SECTION section);

// Atomic; each returns the new value.
PLATFORM_API LONG WINAPI InterlockedIncrement(LONG volatile* target);
PLATFORM_API LONG WINAPI InterlockedDecrement(LONG volatile* target);

PLATFORM_API BOOL WINAPI DisableThreadLibraryCalls(HMODULE module);
PLATFORM_API DWORD WINAPI GetModuleFileNameA(HMODULE module, LPSTR buffer, DWORD capacity);

// The "ANSI" code page of this layer is UTF-8.
constexpr UINT CP_ACP = 0;
constexpr UINT CP_UTF8 = 65001;
constexpr DWORD MB_ERR_INVALID_CHARS = 0x8;

PLATFORM_API int WINAPI MultiByteToWideChar(UINT codePage, DWORD flags, LPCSTR source, int sourceLength, LPWSTR target,
                                            int targetCapacity);
PLATFORM_API int WINAPI WideCharToMultiByte(UINT codePage, DWORD flags, LPCWSTR source, int sourceLength, LPSTR target,
                                            int targetCapacity, LPCSTR defaultChar, BOOL* usedDefaultChar);
PLATFORM_API int WINAPI lstrlenA(LPCSTR text);
PLATFORM_API DWORD WINAPI GetLastError();
PLATFORM_API void WINAPI SetLastError(DWORD error);

// Writes at most 1024 bytes, terminator included, as Win32 does. Variadic,
// so it has the C calling convention on every target.
PLATFORM_API int wsprintfA(LPSTR buffer, LPCSTR format, ...);
