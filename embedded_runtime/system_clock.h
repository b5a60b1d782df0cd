// The system clock (CLSID_SystemClock): IReferenceClock on the platform's
// monotonic clock, in 100 ns units, with its advises served by the runtime's
// one timer thread.
#pragma once

#include <atomic>

#include "com/com_object_base.h"
#include "runtime/dshow.h"

// Known only inside the runtime: a wait for a time of the system clock that
// the waiting thread times itself. A renderer waiting for each sample's time
// this way wakes once per sample, where an advise also wakes the timer
// thread twice (once to take the advise, once to signal it). Answered by
// the system clock through QueryInterface.
inline constexpr IID IID_ISystemClockWait = {
    0x8E38A08F, 0x7D27, 0x4833, {0xB6, 0x4B, 0x9C, 0xD9, 0xFF, 0xC0, 0x25, 0x97}};

struct ISystemClockWait : IUnknown {
  // Waits until the clock reaches `due` or `interrupt` (an auto-reset
  // platform event) is signalled, whichever comes first, and never returns
  // before either. S_OK: the time came (at once when it has passed).
  // S_FALSE: the event came first, and the wait took its signal.
  virtual HRESULT STDMETHODCALLTYPE WaitUntil(REFERENCE_TIME due, HANDLE interrupt) = 0;
};

// Aggregatable. Every method may be called from any thread; the clock keeps
// no lock of its own (the scheduler guards the advises).
class SystemClock : public ComObjectBase,
                    public OwnerForwarding<IReferenceClock, SystemClock>,
                    public OwnerForwarding<ISystemClockWait, SystemClock> {
 public:
  explicit SystemClock(IUnknown* outer);
  ~SystemClock() override;

  HRESULT STDMETHODCALLTYPE InnerQueryInterface(REFIID riid, void** out) override;

  // Never less than a time this clock handed out before.
  HRESULT STDMETHODCALLTYPE GetTime(REFERENCE_TIME* time) override;
  // Signals `event` (a platform event handle) once, when the clock reaches
  // baseTime + streamTime (at once when that has passed). E_POINTER for a
  // null cookie, E_INVALIDARG for a null handle or a sum beyond the range
  // of REFERENCE_TIME.
  HRESULT STDMETHODCALLTYPE AdviseTime(REFERENCE_TIME baseTime, REFERENCE_TIME streamTime, HEVENT event,
                                       DWORD_PTR* cookie) override;
  // Releases `semaphore` once at startTime and once every `period` after.
  // E_POINTER for a null cookie, E_INVALIDARG for a null handle or a period
  // that is not positive.
  HRESULT STDMETHODCALLTYPE AdvisePeriodic(REFERENCE_TIME startTime, REFERENCE_TIME period, HSEMAPHORE semaphore,
                                           DWORD_PTR* cookie) override;
  // S_OK: cancelled, nothing more is signalled for it. S_FALSE: not a
  // pending advise of this clock.
  HRESULT STDMETHODCALLTYPE Unadvise(DWORD_PTR cookie) override;

  // ISystemClockWait
  HRESULT STDMETHODCALLTYPE WaitUntil(REFERENCE_TIME due, HANDLE interrupt) override;

 private:
  // The latest time handed out; atomic.
  std::atomic<REFERENCE_TIME> lastTime{0};
};

ComObjectBase* NewSystemClock(IUnknown* outer, HRESULT* result);
