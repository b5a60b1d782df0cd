// The one reference count of the system's objects: the object base, the
// class factory and the enumerators all count with it.
#pragma once

#include "platform/kernel_api.h"

// Called when a Release finds no reference to give back. Debug builds stop
// the process there with a message: the caller released what it never held.
// Other builds return, and the count stays at 0.
void ReportUnmatchedRelease();

// An interlocked count; any thread may add and drop references. It has the
// size and alignment of a LONG, so it takes a LONG's place in a class whose
// field order is published.
class ReferenceCount {
 public:
  explicit constexpr ReferenceCount(LONG initial) : count(initial) {}
  ReferenceCount(const ReferenceCount&) = delete;
  ReferenceCount& operator=(const ReferenceCount&) = delete;

  // One reference more; the count after it (a snapshot when other threads
  // count too, never below 1).
  ULONG Add() { return Snapshot(InterlockedIncrement(&count)); }

  // One reference less. True when that was the last one: the caller then
  // destroys the object, and the count already stands at 1 again, so that
  // an AddRef/Release pair made during the destruction (a destructor handing
  // `this` to a helper, say) moves it 1 -> 2 -> 1 and cannot destroy the
  // object a second time. *remaining is the count to return from Release:
  // 0 for the last reference, else the count after it. A Release with no
  // reference to give back destroys nothing: ReportUnmatchedRelease, the
  // count stays 0 and *remaining is 0.
  [[nodiscard]] bool Drop(ULONG* remaining) {
    const LONG now = InterlockedDecrement(&count);
    if (now == 0) {
      // Stabilised before the caller deletes; the object is gone after that,
      // so nothing reads this store but the destructor's own pairs.
      __atomic_store_n(&count, 1, __ATOMIC_RELAXED);
      *remaining = 0;
      return true;
    }
    if (now < 0) {
      InterlockedIncrement(&count);
      ReportUnmatchedRelease();
      *remaining = 0;
      return false;
    }
    *remaining = Snapshot(now);
    return false;
  }

  // Drop for an object that the last Release hands back to its pool rather
  // than destroys (a pooled media sample): the same, except that the count
  // stays at 0, ready for the next hand-out.
  [[nodiscard]] bool DropForReuse(ULONG* remaining) {
    const LONG now = InterlockedDecrement(&count);
    if (now < 0) {
      InterlockedIncrement(&count);
      ReportUnmatchedRelease();
      *remaining = 0;
      return false;
    }
    *remaining = now == 0 ? 0u : static_cast<ULONG>(now);
    return now == 0;
  }

  // The count as it stands now: a snapshot, read atomically (acquire, so a
  // thread that sees 0 also sees what the last holder wrote before its
  // Release).
  LONG Value() const { return __atomic_load_n(&count, __ATOMIC_ACQUIRE); }

 private:
  static ULONG Snapshot(LONG value) { return value < 1 ? 1u : static_cast<ULONG>(value); }

  LONG volatile count;
};
static_assert(sizeof(ReferenceCount) == sizeof(LONG), "a count takes a LONG's place");
static_assert(alignof(ReferenceCount) == alignof(LONG), "a count takes a LONG's place");
