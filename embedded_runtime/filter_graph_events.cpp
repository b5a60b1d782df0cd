// The graph's events: the filters' sink, the application's queue, and the
// completion of the stream when every renderer has ended.
#include <iterator>

#include "com/interface_guard.h"
#include "filter_graph.h"
#include "filter_graph_internal.h"

using filter_graph_detail::WaitTime;

HRESULT FilterGraph::ResetCompletion(const std::vector<ComPtr<IBaseFilter>>* renderers) {
  std::vector<LONG_PTR> counted;
  if (renderers != nullptr) {
    // Room for every renderer now, so that Notify never allocates. Without
    // it no renderer's end could be counted and the stream would never
    // complete: the start fails instead.
    const HRESULT made = GuardInterfaceCall([&]() -> HRESULT {
      counted.reserve(renderers->size());
      for (const ComPtr<IBaseFilter>& renderer : *renderers) {
        counted.push_back(reinterpret_cast<LONG_PTR>(renderer.Get()));
      }
      ScopedPlainLock hold(completionLock);
      completedRenderers.reserve(counted.size());
      return S_OK;
    });
    if (FAILED(made)) return made;
  }
  ScopedPlainLock hold(completionLock);
  if (renderers != nullptr) countedRenderers.swap(counted);
  completedRenderers.clear();
  unnamedEnds = 0;
  completionStatus = S_OK;
  completionQueued = false;
  return S_OK;
}

void FilterGraph::RecountRenderersLocked() {
  std::vector<ComPtr<IBaseFilter>> now;
  const HRESULT listed = GuardInterfaceCall([&]() -> HRESULT {
    graphLock.AssertHeld();  // held by the caller; the analysis does not see it in here
    now = RenderersLocked();
    return S_OK;
  });
  if (FAILED(listed)) return;  // the count stays as it was: at worst the stream completes later
  auto present = [&](LONG_PTR sender) {
    for (const ComPtr<IBaseFilter>& renderer : now) {
      if (reinterpret_cast<LONG_PTR>(renderer.Get()) == sender) return true;
    }
    return false;
  };
  ScopedPlainLock hold(completionLock);
  // Only ever fewer: a renderer that joined since the start counts from the
  // next one.
  for (auto it = countedRenderers.begin(); it != countedRenderers.end();) {
    it = present(*it) ? std::next(it) : countedRenderers.erase(it);
  }
  for (auto it = completedRenderers.begin(); it != completedRenderers.end();) {
    it = present(*it) ? std::next(it) : completedRenderers.erase(it);
  }
  CompleteIfAllEndedLocked();
}

void FilterGraph::CompleteIfAllEndedLocked() {
  if (completionQueued || !defaultCompletion) return;
  const size_t ended = completedRenderers.size() + static_cast<size_t>(unnamedEnds);
  // Nothing has ended yet: nothing to say, even when no renderer is left.
  if (ended == 0 || ended < countedRenderers.size()) return;
  completionQueued = true;
  events.Push(EC_COMPLETE, completionStatus, 0);
}
// Events ----------------------------------------------------------------------

HRESULT FilterGraph::Notify(LONG code, LONG_PTR param1, LONG_PTR param2) {
  if (code == EC_COMPLETE) {
    ScopedPlainLock hold(completionLock);
    if (defaultCompletion) {
      // One EC_COMPLETE for the application, once every renderer counted
      // has sent its own (param2 names the sender; each counts once, and a
      // sender not counted, such as a renderer that joined while running,
      // not at all). A sender without a name counts as one renderer.
      if (completionQueued) return S_OK;
      if (param2 == 0) {
        ++unnamedEnds;
      } else {
        bool counted = countedRenderers.empty();  // no renderer: any end completes
        for (LONG_PTR renderer : countedRenderers) counted = counted || renderer == param2;
        for (LONG_PTR sender : completedRenderers) counted = counted && sender != param2;
        if (!counted) return S_OK;
        if (completedRenderers.size() < completedRenderers.capacity()) {
          completedRenderers.push_back(param2);
        } else {
          ++unnamedEnds;  // beyond the room made at the start: still one end
        }
      }
      if (FAILED(static_cast<HRESULT>(param1)) && SUCCEEDED(completionStatus)) {
        completionStatus = static_cast<HRESULT>(param1);
      }
      CompleteIfAllEndedLocked();
      return S_OK;
    }
  }
  events.Push(code, param1, param2);
  return S_OK;
}

HRESULT FilterGraph::GetEventHandle(OAEVENT* handle) {
  if (handle == nullptr) return E_POINTER;
  *handle = reinterpret_cast<OAEVENT>(events.Handle());
  return S_OK;
}

HRESULT FilterGraph::GetEventWithSequence(LONG* code, LONG_PTR* param1, LONG_PTR* param2, LONGLONG* sequence,
                                          LONG timeoutMs) {
  if (code == nullptr || param1 == nullptr || param2 == nullptr) return E_POINTER;
  QueuedGraphEvent event{};
  if (!events.PopBefore(&event, WaitDeadline(WaitTime(timeoutMs)))) {
    *code = 0;
    *param1 = 0;
    *param2 = 0;
    if (sequence != nullptr) *sequence = 0;
    return E_ABORT;
  }
  *code = event.code;
  *param1 = event.param1;
  *param2 = event.param2;
  if (sequence != nullptr) *sequence = event.sequence;
  return S_OK;
}

HRESULT FilterGraph::GetEvent(LONG* code, LONG_PTR* param1, LONG_PTR* param2, LONG timeoutMs) {
  return GetEventWithSequence(code, param1, param2, nullptr, timeoutMs);
}

HRESULT FilterGraph::WaitForCompletion(LONG timeoutMs, LONG* code) {
  if (code == nullptr) return E_POINTER;
  *code = 0;
  {
    // Not graphLock, which a state change holds for as long as its filters
    // take: a time-out of 0 must answer at once. A graph on its way to
    // Running counts as running.
    ScopedPlainLock hold(stateLock);
    const FILTER_STATE now = inTransition ? enteringState : visibleState;
    if (now != State_Running) return VFW_E_WRONG_STATE;
  }
  // One deadline for the whole wait, however many other events come first.
  const WaitDeadline deadline(WaitTime(timeoutMs));
  for (;;) {
    QueuedGraphEvent event{};
    if (!events.PopBefore(&event, deadline)) return E_ABORT;
    if (event.code == EC_COMPLETE || event.code == EC_ERRORABORT || event.code == EC_USERABORT) {
      *code = event.code;
      return S_OK;
    }
  }
}

HRESULT FilterGraph::CancelDefaultHandling(LONG code) {
  if (code != EC_COMPLETE) return E_INVALIDARG;
  ScopedPlainLock hold(completionLock);
  defaultCompletion = false;
  return S_OK;
}

HRESULT FilterGraph::RestoreDefaultHandling(LONG code) {
  if (code != EC_COMPLETE) return E_INVALIDARG;
  ScopedPlainLock hold(completionLock);
  defaultCompletion = true;
  return S_OK;
}

HRESULT FilterGraph::FreeEventParams(LONG, LONG_PTR, LONG_PTR) {
  return S_OK;
}

LONGLONG FilterGraph::LastQueuedSequence() {
  return events.LastSequence();
}

HRESULT FilterGraph::GetDroppedEventCount(LONGLONG* dropped) {
  if (dropped == nullptr) return E_POINTER;
  *dropped = events.Dropped();
  return S_OK;
}
