#include "graph_event_queue.h"

#include <algorithm>
#include <new>

namespace {

// Slots ahead of the one written whose line is asked for, for writing: four
// lines of two events. The consumer has read those lines on the ring's last
// lap, so a store to them would wait for the consumer's copy to be
// invalidated, and the next locked operation (the producers' lock, or the
// streaming thread's own) for that store.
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

GraphEventQueue::Segment::Segment(size_t slotCount) : capacity(slotCount), slots(new (std::nothrow) Slot[slotCount]) {}

GraphEventQueue::GraphEventQueue(size_t initialCapacity) : handle(CreateEventA(nullptr, TRUE, FALSE, nullptr)) {
  std::unique_ptr<Segment> first(new (std::nothrow) Segment(PowerOfTwoAtLeast(initialCapacity)));
  if (first != nullptr && first->slots == nullptr) first.reset();
  // The consumer starts out waiting for the first event, with the handle down.
  if (first != nullptr) first->slots[0].sequence.store(kWaiting, std::memory_order_relaxed);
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
  ProducerGuard hold(lock);
  Segment* segment = writeSegment;
  if (segment == nullptr) {
    dropped.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  uint64_t tail = segment->tail.load(std::memory_order_relaxed);
  bool consumerWaits = false;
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
      // consumer moves over once it reaches the slot marked here, where
      // the next event would have gone. A consumer waiting there is woken
      // as if the event had gone there.
      segment->next.store(grown.get(), std::memory_order_release);
      consumerWaits = segment->slots[tail & (segment->capacity - 1)].sequence.exchange(kMoved) == kWaiting;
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
  Slot& slot = segment->slots[tail & mask];
  slot.code = code;
  slot.param1 = param1;
  slot.param2 = param2;
  // Publishes the event, and says in the same step whether the consumer had
  // found the queue empty here and is waiting for this slot.
  if (slot.sequence.exchange(sequence) == kWaiting) consumerWaits = true;
  // The slots ahead are asked for now, so that their stores do not wait.
  PrefetchForWrite(&segment->slots[(tail + kPrefetchAhead) & mask]);
  segment->tail.store(tail + 1, std::memory_order_relaxed);
  lastSequence.store(sequence, std::memory_order_release);
  if (consumerWaits) SignalLocked(segment->slots[(tail + 1) & mask]);
}

void GraphEventQueue::SignalLocked(const Slot& after) {
  ScopedPlainLock hold(handleLock);
  if (signalled.load(std::memory_order_relaxed)) return;
  // The consumer may already have taken the event and found the queue empty
  // again, at the slot after it: it then waits there, and the handle stays
  // down. The flag goes up before the look, against the consumer's mark and
  // its look at the flag after it: either this look sees the mark, or that
  // consumer sees the flag up and takes the handle down again, under
  // handleLock, so after this set.
  signalled.store(true);
  if (after.sequence.load() == kWaiting) {
    signalled.store(false, std::memory_order_relaxed);
    return;
  }
  SetEvent(handle);
}

bool GraphEventQueue::ReadyLocked() {
  for (Segment* segment = readSegment; segment != nullptr; segment = readSegment) {
    const uint64_t head = segment->head.load(std::memory_order_relaxed);
    const LONGLONG found = segment->slots[head & (segment->capacity - 1)].sequence.load(std::memory_order_acquire);
    if (found == expected) return true;
    if (found != kMoved) return false;
    // The producers went on in the next ring; this one is done.
    readSegment = segment->next.load(std::memory_order_acquire);
    delete segment;
  }
  return false;
}

bool GraphEventQueue::TakeLocked(QueuedGraphEvent* event) {
  if (!ReadyLocked()) return false;
  Segment* const segment = readSegment;
  const uint64_t head = segment->head.load(std::memory_order_relaxed);
  const Slot& slot = segment->slots[head & (segment->capacity - 1)];
  *event = {slot.code, slot.param1, slot.param2, expected};
  ++expected;
  // Gives the slot back to the producers: read before this store.
  segment->head.store(head + 1, std::memory_order_release);
  takenCount.store(takenCount.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  return true;
}

bool GraphEventQueue::WaitOrResetLocked() {
  for (;;) {
    if (ReadyLocked()) return true;
    Segment* const segment = readSegment;
    if (segment == nullptr) return false;
    Slot& slot = segment->slots[segment->head.load(std::memory_order_relaxed) & (segment->capacity - 1)];
    LONGLONG found = slot.sequence.load(std::memory_order_acquire);
    if (found == expected || found == kMoved) continue;
    // Marks the slot the next event goes to: the producer that writes it
    // sees the mark and sets the handle. Fails only when that producer came
    // first.
    if (found != kWaiting && !slot.sequence.compare_exchange_strong(found, kWaiting)) continue;
    break;
  }
  // Against the flag's raising in SignalLocked (see there).
  if (!signalled.load()) return false;
  ScopedPlainLock hold(handleLock);
  if (!signalled.load(std::memory_order_relaxed)) return false;
  // A producer that wrote the slot since, and found the handle up, left it
  // as it was: its event is there now, seen through handleLock.
  if (ReadyLocked()) return true;
  // An event that comes from here on finds the mark and sets the handle
  // again, after this.
  signalled.store(false, std::memory_order_relaxed);
  ResetEvent(handle);
  return false;
}

bool GraphEventQueue::PopBefore(QueuedGraphEvent* event, const WaitDeadline& deadline) {
  // A poll of a queue that holds nothing, as a host that polls after every
  // sample makes it, takes no lock: with the handle down, every event whose
  // Push has finished has been taken (the handle comes down only while the
  // consumer waits at the slot of the next event, and the Push that writes
  // that slot sets it before it returns).
  if (deadline.Poll() && !signalled.load(std::memory_order_acquire)) return false;
  for (;;) {
    {
      ScopedPlainLock take(consumerLock);
      const bool taken = TakeLocked(event);
      // The handle goes down with the queue's last event, and after a look
      // that found the queue empty with the handle up. An event that came
      // meanwhile is taken now.
      const bool ready = WaitOrResetLocked();
      if (taken) return true;
      if (ready) continue;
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
