#include "graph_event_queue.h"

#include <algorithm>
#include <new>

namespace {

// Slots ahead of the one written whose line is asked for, for writing: four
// lines of two events. The consumer has read those lines on the ring's last
// lap, so a store to them would wait for the consumer's copy to be
// invalidated, and the fence after the store for that store.
constexpr uint64_t kPrefetchAhead = 8;

void PrefetchForWrite(const void* address) {
#if defined(__GNUC__)
  __builtin_prefetch(address, 1);
#else
  static_cast<void>(address);
#endif
}

size_t PowerOfTwoAtLeast(size_t wanted) {
  size_t size = 2;
  while (size < wanted) size *= 2;
  return size;
}

}  // namespace

GraphEventQueue::Segment::Segment(size_t slotCount)
    : capacity(slotCount), slots(new (std::nothrow) QueuedGraphEvent[slotCount]) {}

GraphEventQueue::GraphEventQueue(size_t initialCapacity) : handle(CreateEventA(nullptr, TRUE, FALSE, nullptr)) {
  std::unique_ptr<Segment> first(new (std::nothrow) Segment(PowerOfTwoAtLeast(initialCapacity)));
  if (first != nullptr && first->slots == nullptr) first.reset();
  ScopedPlainLock consumer(consumerLock);
  ProducerGuard producers(lock);
  readSegment = writeSegment = first.release();
}

GraphEventQueue::~GraphEventQueue() {
  ScopedPlainLock consumer(consumerLock);
  for (Segment* segment = readSegment; segment != nullptr;) {
    Segment* const next = segment->next.load(std::memory_order_relaxed);
    delete segment;
    segment = next;
  }
  if (handle != nullptr) CloseHandle(handle);
}

void GraphEventQueue::Push(LONG code, LONG_PTR param1, LONG_PTR param2) {
  {
    ProducerGuard hold(lock);
    Segment* segment = writeSegment;
    if (segment == nullptr) {
      dropped.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    uint64_t tail = segment->tail.load(std::memory_order_relaxed);
    // One slot is always kept free for the report of a shortage.
    if (tail - segment->knownHead.load(std::memory_order_relaxed) + 1 >= segment->capacity) {
      segment->knownHead.store(segment->head.load(std::memory_order_acquire), std::memory_order_relaxed);
    }
    if (tail - segment->knownHead.load(std::memory_order_relaxed) + 1 >= segment->capacity) {
      const auto queued = static_cast<uint64_t>(lastSequence.load(std::memory_order_relaxed)) -
                          takenCount.load(std::memory_order_relaxed);
      const size_t size = PowerOfTwoAtLeast(std::max<uint64_t>(segment->capacity, queued + 1) * 2);
      std::unique_ptr<Segment> grown(new (std::nothrow) Segment(size));
      if (grown != nullptr && grown->slots != nullptr) {
        shortageReported = false;
        // From here on the producers write only into the new ring; the
        // consumer moves over once it has emptied this one.
        segment->next.store(grown.get(), std::memory_order_release);
        writeSegment = segment = grown.release();
        tail = 0;
      } else {
        dropped.fetch_add(1, std::memory_order_relaxed);
        if (shortageReported) return;
        shortageReported = true;
        code = EC_ERRORABORT;
        param1 = E_OUTOFMEMORY;
        param2 = 0;
      }
    }
    const LONGLONG sequence = lastSequence.load(std::memory_order_relaxed) + 1;
    const size_t mask = segment->capacity - 1;
    segment->slots[tail & mask] = {code, param1, param2, sequence};
    // The slots ahead are asked for now, so that their stores do not wait.
    PrefetchForWrite(&segment->slots[(tail + kPrefetchAhead) & mask]);
    segment->tail.store(tail + 1, std::memory_order_release);
    lastSequence.store(sequence, std::memory_order_release);
  }
  // Against the consumer's fence in ResetIfEmptyLocked, between its store
  // of `signalled` and its read of `tail`: at least one side sees the
  // other's store, so an event is never left behind a reset handle.
  std::atomic_thread_fence(std::memory_order_seq_cst);
  if (!signalled.load(std::memory_order_relaxed)) Signal();
}

void GraphEventQueue::Signal() {
  ScopedPlainLock hold(handleLock);
  if (signalled.load(std::memory_order_relaxed)) return;
  signalled.store(true, std::memory_order_relaxed);
  SetEvent(handle);
}

bool GraphEventQueue::TakeLocked(QueuedGraphEvent* event) {
  Segment* segment = readSegment;
  if (segment == nullptr) return false;
  for (;;) {
    const uint64_t head = segment->head.load(std::memory_order_relaxed);
    if (head == knownTail) knownTail = segment->tail.load(std::memory_order_acquire);
    if (head != knownTail) {
      *event = segment->slots[head & (segment->capacity - 1)];
      segment->head.store(head + 1, std::memory_order_release);
      takenCount.store(takenCount.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
      return true;
    }
    Segment* const next = segment->next.load(std::memory_order_acquire);
    if (next == nullptr) return false;
    // The producers wrote this ring's last event before they linked the
    // next one: read its position once more before leaving it.
    knownTail = segment->tail.load(std::memory_order_acquire);
    if (head != knownTail) continue;
    readSegment = next;
    delete segment;
    segment = next;
    knownTail = 0;
  }
}

bool GraphEventQueue::EmptyLocked() {
  const Segment* const segment = readSegment;
  if (segment == nullptr) return true;
  knownTail = segment->tail.load(std::memory_order_acquire);
  return segment->head.load(std::memory_order_relaxed) == knownTail &&
         segment->next.load(std::memory_order_acquire) == nullptr;
}

void GraphEventQueue::ResetIfEmptyLocked() {
  ScopedPlainLock hold(handleLock);
  if (!signalled.load(std::memory_order_relaxed)) return;
  signalled.store(false, std::memory_order_relaxed);
  // Against the producers' fence in Push (see there).
  std::atomic_thread_fence(std::memory_order_seq_cst);
  if (!EmptyLocked()) {
    signalled.store(true, std::memory_order_relaxed);
    return;
  }
  ResetEvent(handle);
}

bool GraphEventQueue::PopBefore(QueuedGraphEvent* event, const WaitDeadline& deadline) {
  // A poll of a queue that holds nothing, as a host that polls after every
  // sample makes it, takes no lock: every event queued so far (the
  // producers' count, stored after the event) has been taken, and with the
  // handle down there is nothing to reset either. An event whose Push
  // finished before this poll began is counted in `queued`.
  if (deadline.Poll() && !signalled.load(std::memory_order_acquire)) {
    const auto queued = static_cast<uint64_t>(lastSequence.load(std::memory_order_acquire));
    if (takenCount.load(std::memory_order_acquire) >= queued) return false;
  }
  for (;;) {
    {
      ScopedPlainLock take(consumerLock);
      const bool taken = TakeLocked(event);
      // The handle goes down with the queue's last event (the producers'
      // position is read again only once every known event is taken), and
      // after a poll that found the queue empty.
      if (signalled.load(std::memory_order_relaxed) && readSegment != nullptr &&
          readSegment->head.load(std::memory_order_relaxed) == knownTail && EmptyLocked()) {
        ResetIfEmptyLocked();
      }
      if (taken) return true;
    }
    if (deadline.Passed()) return false;
    // Without the consumer's lock, so that another consumer's poll is not
    // held up; another consumer may take the event first. A wait that ends
    // before the deadline (another consumer took the event, or the wait
    // came back early) goes round again: only the deadline ends it.
    const DWORD waited = WaitForSingleObject(handle, deadline.MillisecondsLeft());
    if (waited != WAIT_OBJECT_0 && waited != WAIT_TIMEOUT) return false;
  }
}
