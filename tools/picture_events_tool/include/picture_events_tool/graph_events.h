// The graph's event queue as play reads it: each event with the sequence
// number the graph gave it, so events can be matched to frames.
#pragma once

#include <cstdint>
#include <memory>

#include "com/com_ptr.h"
#include "embedded_runtime/graph_event_sequence.h"
#include "runtime/dshow_interfaces.h"

namespace picture_events_tool {

struct GraphEvent {
  LONG code = 0;
  LONG_PTR param1 = 0;
  LONG_PTR param2 = 0;
  int64_t sequence = 0;
};

class GraphEventReader {
 public:
  // Throws ToolError when the graph offers no event queue or sequence.
  explicit GraphEventReader(IUnknown* graph);
  ~GraphEventReader();
  GraphEventReader(const GraphEventReader&) = delete;
  GraphEventReader& operator=(const GraphEventReader&) = delete;

  // The handle that is signalled while the queue holds events.
  HANDLE Handle() const { return handle; }
  // The graph's event sequence, for LastQueuedSequence on any thread; lives
  // as long as this reader.
  IGraphEventSequence* Sequence() const;
  // Takes the next event without waiting; false when the queue is empty.
  // The event's parameters are already freed.
  bool Next(GraphEvent& event);

 private:
  struct Interfaces;
  std::unique_ptr<Interfaces> interfaces;
  HANDLE handle = nullptr;
};

}  // namespace picture_events_tool
