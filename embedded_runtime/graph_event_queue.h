// The filter graph's queue of events for the application: a growable ring,
// so that once it has grown to its working size queuing allocates nothing,
// and that never loses an event while memory lasts.
//
// Producers (filters, on their streaming threads) take turns under a lock of
// their own that the consumer (the application) never takes. Each event goes
// into a slot that carries its sequence number, stored last: the consumer
// finds the next event by the number it expects, so it reads no position of
// the producers', and a push writes no line the consumer reads but the
// slot's.
//
// The event handle is set exactly while events wait. A consumer that finds
// the queue empty marks the slot the next event goes to, and only then takes
// the handle down; the producer stores its event's number with an exchange,
// which tells it in the same step whether the consumer is waiting there, and
// only then does it set the handle. A stream whose events are taken in runs
// therefore pays one lock and one exchange per event, and touches the handle
// once per run.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <thread>

#include "plain_lock.h"
#include "platform/kernel_api.h"
#include "runtime/dshow.h"

// The end of a wait of a number of milliseconds (0 polls, INFINITE waits
// for ever), on the monotonic clock from the moment it is made. A wait for
// it ends only once it has passed: whatever the waits it is made of return,
// the time asked is always waited in full.
class WaitDeadline {
 public:
  using Clock = std::chrono::steady_clock;

  explicit WaitDeadline(DWORD timeoutMs)
      : infinite(timeoutMs == INFINITE),
        poll(timeoutMs == 0),
        // A poll or an endless wait reads no clock.
        when(infinite || poll ? Clock::time_point{} : Clock::now() + std::chrono::milliseconds(timeoutMs)) {}

  bool Infinite() const { return infinite; }
  bool Poll() const { return poll; }
  bool Passed() const { return !infinite && (poll || Clock::now() >= when); }
  Clock::time_point When() const { return when; }
  // The time left in whole milliseconds, rounded up, so that a wait for it
  // does not end before the deadline: INFINITE for an endless wait, 0 once
  // passed.
  DWORD MillisecondsLeft() const {
    if (infinite) return INFINITE;
    if (poll) return 0;
    const auto left = when - Clock::now();
    if (left <= Clock::duration::zero()) return 0;
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    // Never INFINITE by rounding: the longest finite wait is one below it.
    return ms >= static_cast<int64_t>(INFINITE) ? INFINITE - 1 : static_cast<DWORD>(ms);
  }

 private:
  bool infinite;
  bool poll;
  Clock::time_point when;
};

struct QueuedGraphEvent {
  LONG code;
  LONG_PTR param1;
  LONG_PTR param2;
  LONGLONG sequence;
};

// The producers' lock: a flag taken with one exchange and given back with a
// store, the cheapest lock there is for a section of a few stores (and,
// rarely, an allocation). A thread that finds it taken spins a little on
// reads of the flag, then yields.
class CAPABILITY("mutex") ProducerLock {
 public:
  void Lock() ACQUIRE() {
    for (int attempt = 0; taken.exchange(true, std::memory_order_acquire); ++attempt) {
      while (taken.load(std::memory_order_relaxed)) {
        if (++attempt > 64) std::this_thread::yield();
      }
    }
  }
  void Unlock() RELEASE() { taken.store(false, std::memory_order_release); }

 private:
  std::atomic<bool> taken{false};
};

class SCOPED_CAPABILITY ProducerGuard {
 public:
  explicit ProducerGuard(ProducerLock& held) ACQUIRE(held) : lock(held) { lock.Lock(); }
  ~ProducerGuard() RELEASE() { lock.Unlock(); }
  ProducerGuard(const ProducerGuard&) = delete;
  ProducerGuard& operator=(const ProducerGuard&) = delete;

 private:
  ProducerLock& lock;
};

class GraphEventQueue {
 public:
  // The ring starts with room for `initialCapacity` events (at least 2,
  // rounded up to a power of two). Whenever only its reserved slot is left,
  // the producers go on in a ring twice as large, and at least twice what
  // the queue holds, so that the ring the consumer ends up in holds the
  // working size.
  explicit GraphEventQueue(size_t initialCapacity = 256);
  ~GraphEventQueue();
  GraphEventQueue(const GraphEventQueue&) = delete;
  GraphEventQueue& operator=(const GraphEventQueue&) = delete;

  // FALSE when the ring or the event handle could not be made.
  bool Valid() {
    ProducerGuard hold(lock);
    return handle != nullptr && writeSegment != nullptr;
  }

  // Queues an event with the next sequence number. Called on streaming
  // threads inside their locks: it holds the producers' lock only to store
  // the event (and, when the queue was empty, to set the handle), and
  // allocates only when the ring must grow. When growing fails, the event is
  // dropped and counted, and the first drop of a shortage puts EC_ERRORABORT
  // (E_OUTOFMEMORY) in the slot kept free for it, so the application learns
  // of it. The shortage ends when the ring next grows.
  void Push(LONG code, LONG_PTR param1, LONG_PTR param2);

  // Takes the oldest event off the queue, waiting on the event handle until
  // `deadline` has passed (never less). FALSE when none came in time. Any
  // number of consumers; one that waits does not hold up another's poll.
  // When it returns, the handle is down if the queue was found empty and no
  // push has begun since.
  bool PopBefore(QueuedGraphEvent* event, const WaitDeadline& deadline);
  // The same, waiting up to timeoutMs (0 polls, INFINITE waits).
  bool Pop(QueuedGraphEvent* event, DWORD timeoutMs) { return PopBefore(event, WaitDeadline(timeoutMs)); }

  // The manual-reset event that is signalled while the queue holds events:
  // set by the Push whose event a consumer that found the queue empty waits
  // for, reset by the Pop that empties the queue or finds it empty.
  HANDLE Handle() const { return handle; }
  // Sequence number of the last event queued; read without the lock.
  LONGLONG LastSequence() const { return lastSequence.load(std::memory_order_acquire); }
  LONGLONG Dropped() const { return dropped.load(std::memory_order_relaxed); }

 private:
  // A queued event and its sequence number, stored after the event by the
  // producer: the consumer takes the slot once the number is the one it
  // expects. A slot not written yet holds 0, a number one lap old, or one of
  // the marks below, never the number expected (numbers start at 1).
  struct Slot {
    LONG code;
    LONG_PTR param1;
    LONG_PTR param2;
    std::atomic<LONGLONG> sequence{0};
  };
  // The consumer found the queue empty and waits for this slot's event.
  static constexpr LONGLONG kWaiting = -1;
  // The producers went on in the next ring where this slot's event would
  // have gone.
  static constexpr LONGLONG kMoved = -2;

  // One ring. When it is full, the producers go on in a new one twice its
  // size, linked from this one, and mark the slot after their last event
  // here as moved; the consumer frees this one once it reaches that mark.
  struct Segment {
    explicit Segment(size_t slotCount);
    const size_t capacity;  // a power of two
    const std::unique_ptr<Slot[]> slots;
    // Events taken: stored by the consumer holding `consumerLock`, read by
    // the producers only when the ring looks full. On a line of its own.
    alignas(64) std::atomic<uint64_t> head{0};
    // The producers' side, used under `lock` only (relaxed): events written,
    // and `head` as they last read it, read again only when the ring looks
    // full, so that they do not pull the consumer's line over for every
    // event.
    alignas(64) std::atomic<uint64_t> tail{0};
    std::atomic<uint64_t> knownHead{0};
    // The segment the producers went on in; set once, before the moved
    // mark.
    std::atomic<Segment*> next{nullptr};
  };

  // The next event, or FALSE when the queue is empty. Never waits.
  bool TakeLocked(QueuedGraphEvent* event) REQUIRES(consumerLock);
  // Whether the next event is there, leaving behind rings that are done.
  bool ReadyLocked() REQUIRES(consumerLock);
  // TRUE when the next event is there. Otherwise marks its slot as waited
  // for and takes the handle down.
  bool WaitOrResetLocked() REQUIRES(consumerLock);
  // Sets the handle for an event that a consumer waited for, unless that
  // consumer has already taken it and waits at the slot `after` it.
  void SignalLocked(const Slot& after) REQUIRES(lock);

  // The consumer's side, on lines of its own. Order: consumerLock, or the
  // producers' `lock`, before handleLock.
  alignas(64) PlainLock consumerLock;
  Segment* readSegment GUARDED_BY(consumerLock) = nullptr;
  LONGLONG expected GUARDED_BY(consumerLock) = 1;  // the next event's number
  // Events taken off, counted by the consumer (under consumerLock); the
  // producers read it only when the ring grows.
  std::atomic<uint64_t> takenCount{0};

  // The producers' side, on lines of its own.
  alignas(64) ProducerLock lock;
  Segment* writeSegment GUARDED_BY(lock) = nullptr;
  bool shortageReported GUARDED_BY(lock) = false;
  std::atomic<LONGLONG> lastSequence{0};
  std::atomic<LONGLONG> dropped{0};

  // Whether the handle is set: changed only under handleLock, together with
  // the handle. A poll reads it without the lock: written only when the
  // queue goes from empty to not and back, it sits on a line that only the
  // never written handle shares.
  alignas(64) std::atomic<bool> signalled{false};
  // Made once by the constructor, closed by the destructor.
  HANDLE const handle;
  // Orders the changes of `signalled` with those of the handle; taken only
  // when the queue goes from empty to not and back.
  alignas(64) PlainLock handleLock;
};
