#include "picture_events_tool/graph_events.h"

#include <fmt/core.h>

#include "embedded_runtime/graph_event_sequence.h"
#include "picture_events_tool/hresult_text.h"
#include "picture_events_tool/tool_error.h"
#include "runtime/dshow_guids.h"

namespace picture_events_tool {

struct GraphEventReader::Interfaces {
  ComPtr<IMediaEvent> events;
  ComPtr<IGraphEventSequence> sequence;
};

GraphEventReader::GraphEventReader(IUnknown* graph) : interfaces(std::make_unique<Interfaces>()) {
  HRESULT hr = graph->QueryInterface(IID_IMediaEvent, interfaces->events.ReceiveVoid());
  if (FAILED(hr)) throw ToolError(kExitFailed, fmt::format("the graph has no IMediaEvent: {}", HresultText(hr)));
  hr = graph->QueryInterface(IID_IGraphEventSequence, interfaces->sequence.ReceiveVoid());
  if (FAILED(hr)) {
    throw ToolError(kExitFailed, fmt::format("the graph has no event sequence: {}", HresultText(hr)));
  }
  OAEVENT eventHandle = 0;
  hr = interfaces->events->GetEventHandle(&eventHandle);
  if (FAILED(hr) || eventHandle == 0) {
    throw ToolError(kExitFailed, fmt::format("GetEventHandle failed: {}", HresultText(hr)));
  }
  handle = reinterpret_cast<HANDLE>(eventHandle);  // the graph's own handle: not closed here
}

// Defaulted here, where Interfaces is complete, because unique_ptr cannot delete an incomplete
// type.
GraphEventReader::~GraphEventReader() = default;

IGraphEventSequence* GraphEventReader::Sequence() const {
  return interfaces->sequence.Get();
}

bool GraphEventReader::Next(GraphEvent& event) {
  LONGLONG number = 0;
  if (interfaces->sequence->GetEventWithSequence(&event.code, &event.param1, &event.param2, &number, 0) != S_OK) {
    return false;
  }
  event.sequence = number;
  interfaces->events->FreeEventParams(event.code, event.param1, event.param2);
  return true;
}

}  // namespace picture_events_tool
