#include "system_clock.h"

#include <new>

#include "advise_scheduler.h"
#include "com/interface_guard.h"
#include "embedded_runtime/embedded_runtime.h"
#include "platform/kernel_api.h"

SystemClock::SystemClock(IUnknown* outer) : ComObjectBase(outer) {
  AdviseScheduler::Instance().Join();
}

SystemClock::~SystemClock() {
  // Cancels what is still pending, so no handle is signalled for a clock
  // that is gone, and stops the thread when this was the last clock.
  AdviseScheduler::Instance().Leave(this);
}

HRESULT SystemClock::InnerQueryInterface(REFIID riid, void** out) {
  if (out == nullptr) return E_POINTER;
  if (riid == IID_IReferenceClock) return ReturnInterface(static_cast<IReferenceClock*>(this), out);
  if (riid == IID_ISystemClockWait) return ReturnInterface(static_cast<ISystemClockWait*>(this), out);
  return ComObjectBase::InnerQueryInterface(riid, out);
}

HRESULT SystemClock::GetTime(REFERENCE_TIME* time) {
  if (time == nullptr) return E_POINTER;
  // The platform clock is monotonic already; the maximum also holds across
  // threads that read it at nearly the same moment.
  REFERENCE_TIME now = MonotonicReferenceTime();
  REFERENCE_TIME last = lastTime.load();
  while (now > last && !lastTime.compare_exchange_weak(last, now)) {
  }
  *time = now > last ? now : last;
  return S_OK;
}

HRESULT SystemClock::AdviseTime(REFERENCE_TIME baseTime, REFERENCE_TIME streamTime, HEVENT event, DWORD_PTR* cookie) {
  if (cookie == nullptr) return E_POINTER;
  *cookie = 0;
  if (event == 0) return E_INVALIDARG;
  REFERENCE_TIME due = 0;
  if (__builtin_add_overflow(baseTime, streamTime, &due)) return E_INVALIDARG;
  return AdviseScheduler::Instance().Schedule(this, due, 0, reinterpret_cast<HANDLE>(event), cookie);
}

HRESULT SystemClock::AdvisePeriodic(REFERENCE_TIME startTime, REFERENCE_TIME period, HSEMAPHORE semaphore,
                                    DWORD_PTR* cookie) {
  if (cookie == nullptr) return E_POINTER;
  *cookie = 0;
  if (semaphore == 0 || period <= 0) return E_INVALIDARG;
  return AdviseScheduler::Instance().Schedule(this, startTime, period, reinterpret_cast<HANDLE>(semaphore), cookie);
}

HRESULT SystemClock::Unadvise(DWORD_PTR cookie) {
  return AdviseScheduler::Instance().Cancel(this, cookie);
}

HRESULT SystemClock::WaitUntil(REFERENCE_TIME due, HANDLE interrupt) {
  // The same time the scheduler fires advises by, in steps of at most an
  // hour so that no time-out overflows; each step rounded up to the next
  // millisecond, as the scheduler's waits are, so the time has come when a
  // step times out.
  constexpr REFERENCE_TIME kUnitsPerMs = 10'000;
  constexpr REFERENCE_TIME kLongestStep = 3600LL * 1000 * kUnitsPerMs;
  for (;;) {
    const REFERENCE_TIME now = MonotonicReferenceTime();
    if (now >= due) return S_OK;
    const REFERENCE_TIME step = due - now < kLongestStep ? due - now : kLongestStep;
    const DWORD result = WaitForSingleObject(interrupt, static_cast<DWORD>((step + kUnitsPerMs - 1) / kUnitsPerMs));
    if (result == WAIT_OBJECT_0) return S_FALSE;
    if (result != WAIT_TIMEOUT) return E_INVALIDARG;
  }
}

ComObjectBase* NewSystemClock(IUnknown* outer, HRESULT* result) {
  SystemClock* clock = nullptr;
  const HRESULT made = GuardInterfaceCall([&]() -> HRESULT {
    clock = new SystemClock(outer);
    return S_OK;
  });
  if (FAILED(made)) *result = made;
  return clock;
}

PE_EMBEDDED_RUNTIME_API BOOL WINAPI EmbeddedClockThreadRunning() {
  return AdviseScheduler::Instance().Running() ? TRUE : FALSE;
}

PE_EMBEDDED_RUNTIME_API int64_t WINAPI EmbeddedClockThreadIdleWakeUps() {
  return AdviseScheduler::Instance().IdleWakeUps();
}
