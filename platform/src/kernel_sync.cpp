// Critical sections, interlocked counters, the thread's last error and the
// loader notification switch.
#include <mutex>
#include <new>

#include "platform/kernel_api.h"

namespace {

// A critical section is re-entrant: the owning thread may enter again and
// must leave once per entry, which is exactly a recursive mutex.
using SectionState = std::recursive_mutex;
static_assert(sizeof(SectionState) <= sizeof(CRITICAL_SECTION::opaque), "the lock state fits the opaque storage");
static_assert(alignof(SectionState) <= alignof(CRITICAL_SECTION), "the opaque storage is aligned for the lock state");

SectionState* StateOf(LPCRITICAL_SECTION section) {
  return std::launder(reinterpret_cast<SectionState*>(section->opaque));
}

// The error of the last failing platform call, per thread.
thread_local DWORD lastError = ERROR_SUCCESS;

}  // namespace

PE_PLATFORM_API void WINAPI InitializeCriticalSection(LPCRITICAL_SECTION section) {
  if (section == nullptr) return;
  try {
    new (section->opaque) SectionState();
  } catch (...) {
    // std::recursive_mutex's constructor does not throw on this platform;
    // nothing can be reported through a void function anyway.
  }
}

PE_PLATFORM_API void WINAPI EnterCriticalSection(LPCRITICAL_SECTION section) {
  if (section == nullptr) return;
  try {
    StateOf(section)->lock();
  } catch (...) {
    // lock() throws only for a broken mutex or when the recursion limit is
    // exceeded; the call has no way to report it.
  }
}

PE_PLATFORM_API void WINAPI LeaveCriticalSection(LPCRITICAL_SECTION section) {
  if (section == nullptr) return;
  try {
    StateOf(section)->unlock();
  } catch (...) {
  }
}

PE_PLATFORM_API void WINAPI DeleteCriticalSection(LPCRITICAL_SECTION section) {
  if (section == nullptr) return;
  try {
    StateOf(section)->~SectionState();
  } catch (...) {
  }
}

PE_PLATFORM_API LONG WINAPI InterlockedIncrement(LONG volatile* target) {
  return __atomic_add_fetch(target, 1, __ATOMIC_SEQ_CST);
}

PE_PLATFORM_API LONG WINAPI InterlockedDecrement(LONG volatile* target) {
  return __atomic_sub_fetch(target, 1, __ATOMIC_SEQ_CST);
}

PE_PLATFORM_API DWORD WINAPI GetLastError() {
  return lastError;
}

PE_PLATFORM_API void WINAPI SetLastError(DWORD error) {
  lastError = error;
}

// There are no per-thread loader notifications here to switch off; the call
// only checks its handle.
PE_PLATFORM_API BOOL WINAPI DisableThreadLibraryCalls(HMODULE module) {
  if (module == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  return TRUE;
}
