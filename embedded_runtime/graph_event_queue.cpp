#include "graph_event_queue.h"

#include <algorithm>
#include <new>

#include "platform/kernel_api.h"

GraphEventQueue::GraphEventQueue(size_t initialCapacity) : handle(CreateEventA(nullptr, TRUE, FALSE, nullptr)) {
  MutexGuard hold(lock);
  capacity = std::max<size_t>(initialCapacity, 2);
  ring.reset(new (std::nothrow) QueuedGraphEvent[capacity]);
  if (ring == nullptr) capacity = 0;
}

GraphEventQueue::~GraphEventQueue() {
  if (handle != nullptr) CloseHandle(handle);
}

bool GraphEventQueue::GrowLocked() {
  const size_t grown = capacity * 2;
  std::unique_ptr<QueuedGraphEvent[]> larger(new (std::nothrow) QueuedGraphEvent[grown]);
  if (larger == nullptr) return false;
  for (size_t i = 0; i < count; ++i) larger[i] = ring[(head + i) % capacity];
  ring = std::move(larger);
  capacity = grown;
  head = 0;
  return true;
}

void GraphEventQueue::StoreLocked(LONG code, LONG_PTR param1, LONG_PTR param2) {
  const LONGLONG sequence = lastSequence.load(std::memory_order_relaxed) + 1;
  ring[(head + count) % capacity] = {code, param1, param2, sequence};
  ++count;
  lastSequence.store(sequence, std::memory_order_release);
  if (count == 1) SetEvent(handle);
}

void GraphEventQueue::Push(LONG code, LONG_PTR param1, LONG_PTR param2) {
  {
    MutexGuard hold(lock);
    if (ring == nullptr) {
      dropped.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    // One slot is always kept free for the report of a shortage.
    if (count + 1 >= capacity) {
      if (GrowLocked()) {
        shortageReported = false;
      } else {
        dropped.fetch_add(1, std::memory_order_relaxed);
        if (shortageReported) return;
        shortageReported = true;
        code = EC_ERRORABORT;
        param1 = E_OUTOFMEMORY;
        param2 = 0;
      }
    }
    StoreLocked(code, param1, param2);
  }
  arrived.notify_all();
}

bool GraphEventQueue::Pop(QueuedGraphEvent* event, DWORD timeoutMs) {
  MutexGuard hold(lock);
  if (timeoutMs == INFINITE) {
    while (count == 0) hold.Wait(arrived);
  } else {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (count == 0) {
      if (!hold.WaitUntil(arrived, deadline) && count == 0) return false;
    }
  }
  *event = ring[head];
  head = (head + 1) % capacity;
  --count;
  if (count == 0) ResetEvent(handle);
  return true;
}
