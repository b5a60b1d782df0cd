// Built while the embedded runtime offers neither the graph's event sequence
// nor the mapper's listing: play and filters then say so and fail.
#include "picture_events_tool/filter_registrations_view.h"
#include "picture_events_tool/graph_events.h"
#include "picture_events_tool/tool_error.h"

namespace picture_events_tool {

struct GraphEventReader::Interfaces {};

GraphEventReader::GraphEventReader(IUnknown*) {
  throw ToolError(kExitFailed, "this build's embedded runtime has no event sequence on its graph");
}
GraphEventReader::~GraphEventReader() = default;
bool GraphEventReader::Next(GraphEvent&) {
  return false;
}

std::vector<RegisteredFilter> ListRegisteredFilters() {
  throw ToolError(kExitFailed, "this build's embedded runtime has no listing of registered filters");
}

}  // namespace picture_events_tool
