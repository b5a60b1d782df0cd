// A reference clock whose time the test moves: AdviseTime requests are kept
// until the time passes them, so a test drives a renderer on the clock frame
// by frame without sleeping.
#pragma once

#include <chrono>
#include <condition_variable>
#include <vector>

#include "platform/kernel_api.h"
#include "platform/plain_lock.h"
#include "runtime/dshow.h"
#include "tests/support/counted_unknown.h"

class ManualClock : public CountedInterface<IReferenceClock, IID_IReferenceClock> {
 public:
  struct Advise {
    DWORD_PTR cookie;
    REFERENCE_TIME due;
    HANDLE event;
  };

  HRESULT STDMETHODCALLTYPE GetTime(REFERENCE_TIME* time) override {
    if (time == nullptr) return E_POINTER;
    ScopedPlainLock guard(adviseLock);
    *time = now;
    return S_OK;
  }
  // Signals at once when already due, as a real clock does.
  HRESULT STDMETHODCALLTYPE AdviseTime(REFERENCE_TIME base, REFERENCE_TIME stream, HEVENT event,
                                       DWORD_PTR* cookie) override {
    if (cookie == nullptr) return E_POINTER;
    ScopedPlainLock guard(adviseLock);
    *cookie = ++lastCookie;
    requested.push_back(base + stream);
    if (base + stream <= now) {
      SetEvent(reinterpret_cast<HANDLE>(event));
    } else {
      pending.push_back({*cookie, base + stream, reinterpret_cast<HANDLE>(event)});
    }
    changed.notify_all();
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE AdvisePeriodic(REFERENCE_TIME, REFERENCE_TIME, HSEMAPHORE, DWORD_PTR*) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE Unadvise(DWORD_PTR cookie) override {
    ScopedPlainLock guard(adviseLock);
    for (auto it = pending.begin(); it != pending.end(); ++it) {
      if (it->cookie == cookie) {
        pending.erase(it);
        return S_OK;
      }
    }
    return S_FALSE;
  }

  // Moves the time on and signals every advise now due.
  void AdvanceTo(REFERENCE_TIME time) {
    ScopedPlainLock guard(adviseLock);
    now = time;
    for (auto it = pending.begin(); it != pending.end();) {
      if (it->due <= now) {
        SetEvent(it->event);
        it = pending.erase(it);
      } else {
        ++it;
      }
    }
  }
  // Waits until an advise is pending; its due time, or -1 after `timeout`.
  REFERENCE_TIME WaitForPendingAdvise(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    ScopedPlainLock guard(adviseLock);
    while (pending.empty()) {
      if (!guard.WaitUntil(changed, deadline) && pending.empty()) return -1;
    }
    return pending.front().due;
  }
  std::vector<REFERENCE_TIME> Requested() {
    ScopedPlainLock guard(adviseLock);
    return requested;
  }
  size_t Pending() {
    ScopedPlainLock guard(adviseLock);
    return pending.size();
  }

 private:
  PlainLock adviseLock;
  std::condition_variable changed;
  REFERENCE_TIME now GUARDED_BY(adviseLock) = 0;
  DWORD_PTR lastCookie GUARDED_BY(adviseLock) = 0;
  std::vector<Advise> pending GUARDED_BY(adviseLock);
  std::vector<REFERENCE_TIME> requested GUARDED_BY(adviseLock);
};
