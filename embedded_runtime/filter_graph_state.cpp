// The graph's state (Pause, Run, Stop, GetState), the order it reaches its
// filters in, and its clock.
#include "com/interface_guard.h"
#include "com/pin_enumeration.h"
#include "filter_graph.h"
#include "filter_graph_internal.h"

using filter_graph_detail::OwnerOf;
using filter_graph_detail::WaitTime;

namespace {

constexpr REFERENCE_TIME kStartDelay = 100000;  // 10 ms: time for the filters to start before the first sample is due

}  // namespace

// State -----------------------------------------------------------------------

std::vector<ComPtr<IBaseFilter>> FilterGraph::DownstreamFirstLocked(HRESULT* listed) const {
  if (listed != nullptr) *listed = S_OK;
  const size_t n = members.size();
  // downstream[i]: indices of the members that filter i feeds.
  std::vector<std::vector<size_t>> downstream(n);
  std::vector<IBaseFilter*> filters;
  for (const Member& member : members) filters.push_back(member.filter.Get());
  for (size_t i = 0; i < n; ++i) {
    const HRESULT hr = ForEachPinWithDirection(filters[i], [&](IPin* pin, PIN_DIRECTION direction) {
      if (direction != PINDIR_OUTPUT) return;
      ComPtr<IPin> peer;
      if (FAILED(pin->ConnectedTo(peer.Receive())) || !peer) return;
      ComPtr<IBaseFilter> peerOwner = OwnerOf(peer.Get());
      for (size_t j = 0; j < n; ++j) {
        if (filters[j] == peerOwner.Get() && j != i) downstream[i].push_back(j);
      }
    });
    if (FAILED(hr) && listed != nullptr && SUCCEEDED(*listed)) *listed = hr;
  }
  std::vector<bool> placed(n, false);
  std::vector<ComPtr<IBaseFilter>> order;
  while (order.size() < n) {
    bool progress = false;
    for (size_t i = 0; i < n; ++i) {
      if (placed[i]) continue;
      bool ready = true;
      for (size_t j : downstream[i]) ready = ready && placed[j];
      if (!ready) continue;
      placed[i] = true;
      order.push_back(members[i].filter);
      progress = true;
    }
    if (progress) continue;
    // A cycle: the rest in the order they were added.
    for (size_t i = 0; i < n; ++i) {
      if (!placed[i]) {
        placed[i] = true;
        order.push_back(members[i].filter);
      }
    }
  }
  return order;
}

std::vector<ComPtr<IBaseFilter>> FilterGraph::RenderersLocked(HRESULT* listed) const {
  std::vector<ComPtr<IBaseFilter>> renderers;
  if (listed != nullptr) *listed = S_OK;
  for (const Member& member : members) {
    bool input = false;
    bool output = false;
    const HRESULT hr = ForEachPinWithDirection(member.filter.Get(), [&](IPin*, PIN_DIRECTION direction) {
      (direction == PINDIR_INPUT ? input : output) = true;
    });
    if (FAILED(hr) && listed != nullptr && SUCCEEDED(*listed)) *listed = hr;
    if (input && !output) renderers.push_back(member.filter);
  }
  return renderers;
}

HRESULT FilterGraph::ChooseClockLocked() {
  if (clockChosen) return S_OK;
  clock.Reset();
  for (const Member& member : members) {
    if (SUCCEEDED(member.filter.QueryInto(IID_IReferenceClock, clock)) && clock) break;
  }
  if (!clock) {
    // Without the system clock the graph would run on none for good: the
    // caller fails, and the next start tries again.
    const HRESULT made =
        CoCreateInstance(CLSID_SystemClock, nullptr, CLSCTX_INPROC_SERVER, IID_IReferenceClock, clock.ReceiveVoid());
    if (FAILED(made)) return made;
    if (!clock) return E_POINTER;
  }
  clockChosen = true;
  for (const Member& member : members) member.filter->SetSyncSource(clock.Get());
  return S_OK;
}

REFERENCE_TIME FilterGraph::ClockTimeLocked() const {
  REFERENCE_TIME now = 0;
  if (clock && FAILED(clock->GetTime(&now))) now = 0;
  return now;
}
void FilterGraph::BeginTransitionLocked(FILTER_STATE target) {
  if (transitionDepth++ > 0) return;
  ScopedPlainLock hold(stateLock);
  inTransition = true;
  enteringState = target;
}

void FilterGraph::EndTransitionLocked() {
  if (--transitionDepth > 0) return;
  {
    ScopedPlainLock hold(stateLock);
    inTransition = false;
    visibleState = state;
  }
  stateChanged.notify_all();
}

// A state change of the application's: GetState sees it under way from
// its start to its end, whatever the changes it is made of.
class FilterGraph::Transition {
 public:
  Transition(FilterGraph* owner, FILTER_STATE target) REQUIRES(owner->graphLock) : graph(owner) {
    graph->BeginTransitionLocked(target);
  }
  ~Transition() NO_THREAD_SAFETY_ANALYSIS { graph->EndTransitionLocked(); }
  Transition(const Transition&) = delete;
  Transition& operator=(const Transition&) = delete;

 private:
  FilterGraph* graph;
};

HRESULT FilterGraph::PauseLocked() {
  if (state == State_Paused) return S_OK;
  if (state == State_Stopped) {
    // A reconnection asked for while stopped is done while the pins can
    // still let go of each other: once the filters run, they refuse.
    const HRESULT reconnected = ReconnectBeforeStartLocked();
    if (FAILED(reconnected)) return reconnected;
    const HRESULT chosen = ChooseClockLocked();
    if (FAILED(chosen)) return chosen;
    // The stream completes when every renderer has ended: a filter whose
    // pins cannot be listed may be one, so the start fails.
    HRESULT listed = S_OK;
    const std::vector<ComPtr<IBaseFilter>> renderers = RenderersLocked(&listed);
    if (FAILED(listed)) return listed;
    const HRESULT reset = ResetCompletion(&renderers);
    if (FAILED(reset)) return reset;
    hasRun = false;
  } else {
    pausedAt = ClockTimeLocked();
  }
  // Downstream first, so that no filter delivers to one still stopped: an
  // order that cannot be known (a filter's pins not listed) fails the change.
  HRESULT listed = S_OK;
  const std::vector<ComPtr<IBaseFilter>> order = DownstreamFirstLocked(&listed);
  if (FAILED(listed)) {
    (void)StopLocked();
    return listed;
  }
  HRESULT result = S_OK;
  for (const ComPtr<IBaseFilter>& filter : order) {
    const HRESULT hr = filter->Pause();
    if (FAILED(hr)) {
      (void)StopLocked();
      return hr;
    }
    if (hr != S_OK) result = S_FALSE;  // that filter completes its transition later
  }
  state = State_Paused;
  return result;
}

HRESULT FilterGraph::RunLocked(REFERENCE_TIME start) {
  if (state == State_Running) return S_OK;
  HRESULT result = S_OK;
  if (state == State_Stopped) {
    result = PauseLocked();
    if (FAILED(result)) return result;
  }
  HRESULT listed = S_OK;
  const std::vector<ComPtr<IBaseFilter>> order = DownstreamFirstLocked(&listed);
  if (FAILED(listed)) {
    (void)StopLocked();
    return listed;
  }
  for (const ComPtr<IBaseFilter>& filter : order) {
    const HRESULT hr = filter->Run(start);
    if (FAILED(hr)) {
      (void)StopLocked();
      return hr;
    }
    if (hr != S_OK) result = S_FALSE;
  }
  state = State_Running;
  startTime = start;
  hasRun = true;
  return result;
}

HRESULT FilterGraph::StopLocked() {
  HRESULT result = S_OK;
  // Every filter is stopped, even after one fails.
  for (const ComPtr<IBaseFilter>& filter : DownstreamFirstLocked()) {
    const HRESULT hr = filter->Stop();
    if (FAILED(hr) && SUCCEEDED(result)) result = hr;
  }
  state = State_Stopped;
  hasRun = false;
  static_cast<void>(ResetCompletion(nullptr));  // allocates nothing: cannot fail
  return result;
}

HRESULT FilterGraph::Run() {
  return GuardInterfaceCall([&]() -> HRESULT {
    GraphCall call(this);
    if (state == State_Running) return S_OK;
    Transition change(this, State_Running);
    if (state == State_Stopped) {
      const HRESULT hr = PauseLocked();
      if (FAILED(hr)) return hr;
    }
    REFERENCE_TIME start = 0;
    if (clock) {
      const REFERENCE_TIME now = ClockTimeLocked();
      // Resuming keeps the stream time where the pause left it.
      start = hasRun ? startTime + (now - pausedAt) : now + kStartDelay;
    }
    return RunLocked(start);
  });
}

HRESULT FilterGraph::Run(REFERENCE_TIME start) {
  return GuardInterfaceCall([&]() -> HRESULT {
    GraphCall call(this);
    Transition change(this, State_Running);
    return RunLocked(start);
  });
}

HRESULT FilterGraph::Pause() {
  return GuardInterfaceCall([&]() -> HRESULT {
    GraphCall call(this);
    Transition change(this, State_Paused);
    return PauseLocked();
  });
}

HRESULT FilterGraph::Stop() {
  return GuardInterfaceCall([&]() -> HRESULT {
    GraphCall call(this);
    Transition change(this, State_Stopped);
    return StopLocked();
  });
}

HRESULT FilterGraph::StopWhenReady() {
  return Stop();
}

HRESULT FilterGraph::GetState(DWORD timeoutMs, FILTER_STATE* out) {
  if (out == nullptr) return E_POINTER;
  const WaitDeadline deadline(timeoutMs);
  std::vector<ComPtr<IBaseFilter>> filters;
  HRESULT answer = S_OK;
  const HRESULT copied = GuardInterfaceCall([&]() -> HRESULT {
    // Never graphLock: a state change holds it while its filters take their
    // time, and the application asks exactly then.
    ScopedPlainLock hold(stateLock);
    while (inTransition && !deadline.Passed()) {
      if (deadline.Infinite()) {
        hold.Wait(stateChanged);
      } else {
        hold.WaitUntil(stateChanged, deadline.When());
      }
    }
    if (inTransition) {
      *out = enteringState;
      answer = VFW_S_STATE_INTERMEDIATE;
      return S_OK;
    }
    *out = visibleState;
    filters = visibleMembers;
    return S_OK;
  });
  if (FAILED(copied)) return copied;
  if (answer != S_OK) return answer;
  // Asked without any lock of the graph: a filter may wait up to the rest of
  // the time-out for its transition, while its streaming thread goes on
  // calling the graph.
  bool intermediate = false;
  bool cantCue = false;
  for (const ComPtr<IBaseFilter>& filter : filters) {
    FILTER_STATE filterState = State_Stopped;
    const HRESULT hr = filter->GetState(deadline.MillisecondsLeft(), &filterState);
    if (FAILED(hr)) return hr;
    if (hr == VFW_S_STATE_INTERMEDIATE) intermediate = true;
    if (hr == VFW_S_CANT_CUE) cantCue = true;
  }
  if (intermediate) return VFW_S_STATE_INTERMEDIATE;
  return cantCue ? VFW_S_CANT_CUE : S_OK;
}

HRESULT FilterGraph::GetState(LONG timeoutMs, OAFilterState* out) {
  if (out == nullptr) return E_POINTER;
  FILTER_STATE filterState = State_Stopped;
  const HRESULT hr = GetState(WaitTime(timeoutMs), &filterState);
  *out = filterState;
  return hr;
}

HRESULT FilterGraph::RenderFile(BSTR) {
  return E_NOTIMPL;
}
HRESULT FilterGraph::AddSourceFilter(BSTR, IDispatch** filter) {
  if (filter != nullptr) *filter = nullptr;
  return E_NOTIMPL;
}
HRESULT FilterGraph::get_FilterCollection(IDispatch** collection) {
  if (collection != nullptr) *collection = nullptr;
  return E_NOTIMPL;
}
HRESULT FilterGraph::get_RegFilterCollection(IDispatch** collection) {
  if (collection != nullptr) *collection = nullptr;
  return E_NOTIMPL;
}
HRESULT FilterGraph::SetSyncSource(IReferenceClock* newClock) {
  return GuardInterfaceCall([&]() -> HRESULT {
    GraphCall call(this);
    if (state != State_Stopped) return VFW_E_NOT_STOPPED;
    clock = ComPtr<IReferenceClock>(newClock);
    clockChosen = true;
    for (const Member& member : members) member.filter->SetSyncSource(newClock);
    return S_OK;
  });
}

HRESULT FilterGraph::SetDefaultSyncSource() {
  return GuardInterfaceCall([&]() -> HRESULT {
    GraphCall call(this);
    if (state != State_Stopped) return VFW_E_NOT_STOPPED;
    clockChosen = false;
    return ChooseClockLocked();
  });
}

HRESULT FilterGraph::GetSyncSource(IReferenceClock** out) {
  if (out == nullptr) return E_POINTER;
  ScopedLock hold(&graphLock);
  clock.CopyTo(out);
  return S_OK;
}
