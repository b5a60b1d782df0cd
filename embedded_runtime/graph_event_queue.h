// The filter graph's queue of events for the application: a growable ring,
// so that once it has grown to its working size queuing allocates nothing,
// and that never loses an event while memory lasts.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>

#include "annotated_mutex.h"
#include "runtime/dshow.h"

struct QueuedGraphEvent {
  LONG code;
  LONG_PTR param1;
  LONG_PTR param2;
  LONGLONG sequence;
};

class GraphEventQueue {
 public:
  // The ring starts with room for `initialCapacity` events (at least 2) and
  // doubles whenever only its reserved slot is left.
  explicit GraphEventQueue(size_t initialCapacity = 256);
  ~GraphEventQueue();
  GraphEventQueue(const GraphEventQueue&) = delete;
  GraphEventQueue& operator=(const GraphEventQueue&) = delete;

  // FALSE when the ring or the event handle could not be made.
  bool Valid() {
    MutexGuard hold(lock);
    return handle != nullptr && ring != nullptr;
  }

  // Queues an event with the next sequence number. Called on streaming
  // threads inside their locks: it holds the queue's lock only to store the
  // event, and allocates only when the ring must grow. When growing fails,
  // the event is dropped and counted, and the first drop of a shortage puts
  // EC_ERRORABORT (E_OUTOFMEMORY) in the slot kept free for it, so the
  // application learns of it. The shortage ends when the ring next grows.
  void Push(LONG code, LONG_PTR param1, LONG_PTR param2);

  // Takes the oldest event off the queue, waiting up to timeoutMs (0 polls,
  // INFINITE waits). FALSE when none came in time.
  bool Pop(QueuedGraphEvent* event, DWORD timeoutMs);

  // The manual-reset event that is signalled while the queue holds events.
  HANDLE Handle() const { return handle; }
  // Sequence number of the last event queued; read without the lock.
  LONGLONG LastSequence() const { return lastSequence.load(std::memory_order_acquire); }
  LONGLONG Dropped() const { return dropped.load(std::memory_order_relaxed); }

 private:
  [[nodiscard]] bool GrowLocked() REQUIRES(lock);
  void StoreLocked(LONG code, LONG_PTR param1, LONG_PTR param2) REQUIRES(lock);

  // Guards the ring and its indices. A leaf: nothing else is taken while it
  // is held except the platform's event handle calls.
  AnnotatedMutex lock;
  std::condition_variable arrived;
  std::unique_ptr<QueuedGraphEvent[]> ring GUARDED_BY(lock);
  size_t capacity GUARDED_BY(lock) = 0;
  size_t head GUARDED_BY(lock) = 0;  // index of the oldest event
  size_t count GUARDED_BY(lock) = 0;
  bool shortageReported GUARDED_BY(lock) = false;
  std::atomic<LONGLONG> lastSequence{0};
  std::atomic<LONGLONG> dropped{0};
  // Made once by the constructor, closed by the destructor.
  HANDLE const handle;
};
