// What the graph's source files share: the graph call that holds graphLock
// and the small helpers more than one concern uses.
#pragma once

#include "com/com_ptr.h"
#include "filter_graph.h"
#include "runtime/dshow.h"

class SCOPED_CAPABILITY FilterGraph::GraphCall {
 public:
  explicit GraphCall(FilterGraph* owner) ACQUIRE(owner->graphLock) : graph(owner) { graph->EnterCall(); }
  ~GraphCall() RELEASE() { graph->LeaveCall(); }
  GraphCall(const GraphCall&) = delete;
  GraphCall& operator=(const GraphCall&) = delete;

 private:
  FilterGraph* graph;
};

namespace filter_graph_detail {

// The filter that owns `pin`, with a reference, or null.
inline ComPtr<IBaseFilter> OwnerOf(IPin* pin) {
  PIN_INFO info{};
  if (FAILED(pin->QueryPinInfo(&info))) return nullptr;
  return ComPtr<IBaseFilter>::Adopt(info.pFilter);
}

// VFW_E_NOT_STOPPED when the filter of `pin` or of `peer` (may be null)
// says it is not stopped, or is on its way out of Stopped; S_OK otherwise,
// and for a filter that cannot say.
inline HRESULT BothEndsStopped(IPin* pin, IPin* peer) {
  for (IPin* end : {pin, peer}) {
    if (end == nullptr) continue;
    ComPtr<IBaseFilter> filter = OwnerOf(end);
    if (!filter) continue;
    FILTER_STATE state = State_Stopped;
    if (SUCCEEDED(filter->GetState(0, &state)) && state != State_Stopped) return VFW_E_NOT_STOPPED;
  }
  return S_OK;
}

inline DWORD WaitTime(LONG timeoutMs) {
  return timeoutMs < 0 ? INFINITE : static_cast<DWORD>(timeoutMs);
}

}  // namespace filter_graph_detail
