#include "filter_graph.h"

#include <cmath>
#include <new>
#include <stdexcept>
#include <system_error>

#include "com/interface_guard.h"
#include "com/pin_enumeration.h"

namespace {

// The filter that owns `pin`, with a reference, or null.
ComPtr<IBaseFilter> OwnerOf(IPin* pin) {
  PIN_INFO info{};
  if (FAILED(pin->QueryPinInfo(&info))) return nullptr;
  return ComPtr<IBaseFilter>::Adopt(info.pFilter);
}

// VFW_E_NOT_STOPPED when the filter of `pin` or of `peer` (may be null)
// says it is not stopped, or is on its way out of Stopped; S_OK otherwise,
// and for a filter that cannot say.
HRESULT BothEndsStopped(IPin* pin, IPin* peer) {
  for (IPin* end : {pin, peer}) {
    if (end == nullptr) continue;
    ComPtr<IBaseFilter> filter = OwnerOf(end);
    if (!filter) continue;
    FILTER_STATE state = State_Stopped;
    if (SUCCEEDED(filter->GetState(0, &state)) && state != State_Stopped) return VFW_E_NOT_STOPPED;
  }
  return S_OK;
}

// Snapshot enumerator of the graph's filters.
class FilterEnumerator final : public ComObjectBase, public OwnerForwarding<IEnumFilters, FilterEnumerator> {
 public:
  explicit FilterEnumerator(std::vector<ComPtr<IBaseFilter>> snapshot, size_t at = 0)
      : ComObjectBase(nullptr), filters(std::move(snapshot)), position(at) {}

  HRESULT STDMETHODCALLTYPE InnerQueryInterface(REFIID riid, void** out) override {
    if (out == nullptr) return E_POINTER;
    if (riid == IID_IEnumFilters) return ReturnInterface(static_cast<IEnumFilters*>(this), out);
    return ComObjectBase::InnerQueryInterface(riid, out);
  }
  HRESULT STDMETHODCALLTYPE Next(ULONG count, IBaseFilter** out, ULONG* fetched) override {
    if (out == nullptr || (count > 1 && fetched == nullptr)) return E_POINTER;
    MutexGuard hold(lock);
    ULONG n = 0;
    while (n < count && position < filters.size()) filters[position++].CopyTo(&out[n++]);
    if (fetched != nullptr) *fetched = n;
    return n == count ? S_OK : S_FALSE;
  }
  HRESULT STDMETHODCALLTYPE Skip(ULONG count) override {
    MutexGuard hold(lock);
    const size_t left = filters.size() - position;
    if (count > left) {
      position = filters.size();
      return S_FALSE;
    }
    position += count;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Reset() override {
    MutexGuard hold(lock);
    position = 0;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Clone(IEnumFilters** out) override;

 private:
  const std::vector<ComPtr<IBaseFilter>> filters;
  AnnotatedMutex lock;  // guards position; a leaf
  size_t position GUARDED_BY(lock);
};

HRESULT NewEnumerator(std::vector<ComPtr<IBaseFilter>> filters, size_t at, IEnumFilters** out) {
  return GuardInterfaceCall([&]() -> HRESULT {
    auto* enumerator = new FilterEnumerator(std::move(filters), at);
    return enumerator->InnerQueryInterface(IID_IEnumFilters, reinterpret_cast<void**>(out));
  });
}

HRESULT FilterEnumerator::Clone(IEnumFilters** out) {
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  size_t at = 0;
  {
    MutexGuard hold(lock);
    at = position;
  }
  return GuardInterfaceCall([&]() -> HRESULT { return NewEnumerator(filters, at, out); });
}

constexpr REFERENCE_TIME kStartDelay = 100000;  // 10 ms: time for the filters to start before the first sample is due
constexpr double kUnitsPerSecond = 10000000.0;

DWORD WaitTime(LONG timeoutMs) {
  return timeoutMs < 0 ? INFINITE : static_cast<DWORD>(timeoutMs);
}

}  // namespace

FilterGraph::FilterGraph(IUnknown* outer) : ComObjectBase(outer) {
  if (!events.Valid()) return;
  try {
    worker = std::thread([this] { WorkerLoop(); });
  } catch (const std::system_error&) {
    return;
  }
  valid = true;
}

FilterGraph::~FilterGraph() {
  {
    MutexGuard hold(reconnectLock);
    stopping = true;
    pendingReconnections.clear();
  }
  reconnectAsked.notify_all();
  if (worker.joinable()) worker.join();

  // The filters keep the graph without a reference, and connected pins keep
  // each other: stop, disconnect and release every member.
  ScopedLock hold(&graphLock);
  if (state != State_Stopped) (void)StopLocked();
  for (const Member& member : members) {
    ForEachPinWithDirection(member.filter.Get(), [](IPin* pin, PIN_DIRECTION) {
      ComPtr<IPin> peer;
      if (SUCCEEDED(pin->ConnectedTo(peer.Receive())) && peer) peer->Disconnect();
      pin->Disconnect();
    });
  }
  for (const Member& member : members) {
    member.filter->SetSyncSource(nullptr);
    member.filter->JoinFilterGraph(nullptr, nullptr);
  }
  members.clear();
  std::vector<ComPtr<IBaseFilter>> visible;
  {
    MutexGuard holdState(stateLock);
    visible.swap(visibleMembers);
  }
  clock.Reset();
}

HRESULT FilterGraph::InnerQueryInterface(REFIID riid, void** out) {
  if (out == nullptr) return E_POINTER;
  if (riid == IID_IFilterGraph || riid == IID_IGraphBuilder || riid == IID_IFilterGraph2) {
    return ReturnInterface(static_cast<IFilterGraph2*>(this), out);
  }
  if (riid == IID_IMediaControl || riid == IID_IDispatch)
    return ReturnInterface(static_cast<IMediaControl*>(this), out);
  if (riid == IID_IMediaEvent) return ReturnInterface(static_cast<IMediaEvent*>(this), out);
  if (riid == IID_IMediaEventSink) return ReturnInterface(static_cast<IMediaEventSink*>(this), out);
  if (riid == IID_IMediaFilter || riid == IID_IPersist) return ReturnInterface(static_cast<IMediaFilter*>(this), out);
  if (riid == IID_IMediaSeeking) return ReturnInterface(static_cast<IMediaSeeking*>(this), out);
  if (riid == IID_IMediaPosition) return ReturnInterface(static_cast<IMediaPosition*>(this), out);
  if (riid == IID_IGraphEventSequence) return ReturnInterface(static_cast<IGraphEventSequence*>(this), out);
  return ComObjectBase::InnerQueryInterface(riid, out);
}

// Graph calls and deferred reconnection ---------------------------------------

class SCOPED_CAPABILITY FilterGraph::GraphCall {
 public:
  explicit GraphCall(FilterGraph* graph) ACQUIRE(graph->graphLock) : graph_(graph) { graph_->EnterCall(); }
  ~GraphCall() RELEASE() { graph_->LeaveCall(); }
  GraphCall(const GraphCall&) = delete;
  GraphCall& operator=(const GraphCall&) = delete;

 private:
  FilterGraph* graph_;
};

void FilterGraph::EnterCall() {
  graphLock.Lock();
  MutexGuard hold(reconnectLock);
  ++callsUnderWay;
}

void FilterGraph::LeaveCall() {
  RunReconnectionsLocked();
  graphLock.Unlock();
}

void FilterGraph::RunReconnectionsLocked() {
  for (;;) {
    std::vector<ReconnectRequest> batch;
    {
      MutexGuard hold(reconnectLock);
      // Only the outermost call reconnects: a nested one returns to a call
      // that is itself still under way.
      if (callsUnderWay != 1 || pendingReconnections.empty()) {
        --callsUnderWay;
        return;
      }
      batch.swap(pendingReconnections);
    }
    for (ReconnectRequest& request : batch) ReconnectNowLocked(request.pin.Get(), request.type.get());
  }
}

HRESULT FilterGraph::ReconnectBeforeStartLocked() {
  HRESULT result = S_OK;
  for (;;) {
    std::vector<ReconnectRequest> batch;
    {
      MutexGuard hold(reconnectLock);
      // A nested call leaves them to the call it returns to, as at the end
      // of a call.
      if (callsUnderWay != 1 || pendingReconnections.empty()) break;
      batch.swap(pendingReconnections);
    }
    for (ReconnectRequest& request : batch) {
      const HRESULT hr = ReconnectNowLocked(request.pin.Get(), request.type.get());
      if (FAILED(hr) && SUCCEEDED(result)) result = hr;
    }
  }
  return result;
}

HRESULT FilterGraph::ReconnectNowLocked(IPin* pin, const AM_MEDIA_TYPE* type) {
  ComPtr<IBaseFilter> pinOwner = OwnerOf(pin);
  if (!pinOwner || !ContainsLocked(pinOwner.Get())) return S_OK;  // its filter left the graph meanwhile
  ComPtr<IPin> peer;
  if (FAILED(pin->ConnectedTo(peer.Receive())) || !peer) return S_OK;  // nothing left to reconnect
  PIN_DIRECTION direction = PINDIR_INPUT;
  HRESULT hr = pin->QueryDirection(&direction);
  if (SUCCEEDED(hr)) {
    IPin* const out = direction == PINDIR_OUTPUT ? pin : peer.Get();
    IPin* const in = direction == PINDIR_OUTPUT ? peer.Get() : pin;
    // A filter started on its own since the request keeps its pins: they
    // would refuse to let go, and the new connection would fail on them.
    hr = BothEndsStopped(pin, peer.Get());
    if (SUCCEEDED(hr)) {
      out->Disconnect();
      in->Disconnect();
      hr = out->Connect(in, type);
      if (SUCCEEDED(hr)) return hr;
      // Never half-connected: both ends are left free.
      out->Disconnect();
      in->Disconnect();
    }
  }
  events.Push(EC_ERRORABORT, hr, 0);
  return hr;
}

void FilterGraph::WorkerLoop() {
  // The pins it reconnects may create objects (an input pin its default
  // allocator), so the thread is a COM thread like any other.
  const bool comReady = SUCCEEDED(CoInitialize(nullptr));
  struct ComThread {
    bool ready;
    ~ComThread() {
      if (ready) CoUninitialize();
    }
  } comThread{comReady};
  for (;;) {
    {
      MutexGuard hold(reconnectLock);
      while (!stopping && (pendingReconnections.empty() || callsUnderWay > 0)) hold.Wait(reconnectAsked);
      if (stopping) return;
    }
    GraphCall call(this);
  }
}

HRESULT FilterGraph::Reconnect(IPin* pin) {
  return ReconnectEx(pin, nullptr);
}

HRESULT FilterGraph::ReconnectEx(IPin* pin, const AM_MEDIA_TYPE* type) {
  if (pin == nullptr) return E_POINTER;
  // Running pins refuse to disconnect: said now, rather than as an abort
  // from the graph's thread later. Only the two filters matter, so a chain
  // stopped inside a running graph still reconnects.
  {
    ComPtr<IPin> peer;
    if (FAILED(pin->ConnectedTo(peer.Receive()))) peer.Reset();
    const HRESULT stopped = BothEndsStopped(pin, peer.Get());
    if (FAILED(stopped)) return stopped;
  }
  return GuardInterfaceCall([&]() -> HRESULT {
    ReconnectRequest request;
    request.pin = ComPtr<IPin>(pin);
    if (type != nullptr) {
      request.type = std::make_unique<MediaTypeRecord>();
      const HRESULT hr = request.type->AssignFrom(*type);
      if (FAILED(hr)) return hr;
    }
    bool wake = false;
    {
      MutexGuard hold(reconnectLock);
      pendingReconnections.push_back(std::move(request));
      wake = callsUnderWay == 0;
    }
    if (wake) reconnectAsked.notify_all();
    return S_OK;
  });
}

// Membership ------------------------------------------------------------------

bool FilterGraph::ContainsLocked(IBaseFilter* filter) const {
  for (const Member& member : members) {
    if (member.filter.Get() == filter) return true;
  }
  return false;
}

bool FilterGraph::NameTakenLocked(const std::u16string& name) const {
  for (const Member& member : members) {
    if (member.name == name) return true;
  }
  return false;
}

HRESULT FilterGraph::AddFilter(IBaseFilter* filter, LPCWSTR name) {
  if (filter == nullptr) return E_POINTER;
  return GuardInterfaceCall([&]() -> HRESULT {
    GraphCall call(this);
    if (ContainsLocked(filter)) return E_INVALIDARG;
    // A name is kept as given when it fits FILTER_INFO (with its
    // terminator) and is free; otherwise it is cut so that a suffix fits
    // too.
    constexpr size_t kLongestName = MAX_FILTER_NAME - 1;
    const std::u16string given = name != nullptr ? std::u16string(name) : std::u16string(u"Filter");
    std::u16string unique = given;
    bool renamed = false;
    if (name == nullptr || given.size() > kLongestName || NameTakenLocked(given)) {
      renamed = name != nullptr;
      do {
        std::u16string suffix = u" ";
        for (char c : std::to_string(++nameCounter % 10000)) suffix += static_cast<char16_t>(c);
        unique = given.substr(0, kLongestName - suffix.size()) + suffix;
      } while (NameTakenLocked(unique));
    }
    {
      // Room first, so that a filter once joined is surely listed for GetState.
      MutexGuard hold(stateLock);
      visibleMembers.reserve(visibleMembers.size() + 1);
    }
    members.push_back({ComPtr<IBaseFilter>(filter), unique});
    const HRESULT hr = filter->JoinFilterGraph(static_cast<IFilterGraph2*>(this), unique.c_str());
    if (FAILED(hr)) {
      members.pop_back();
      return hr;
    }
    {
      MutexGuard hold(stateLock);
      visibleMembers.push_back(ComPtr<IBaseFilter>(filter));  // within the room made
    }
    if (clock) filter->SetSyncSource(clock.Get());
    return renamed ? VFW_S_DUPLICATE_NAME : S_OK;
  });
}

HRESULT FilterGraph::RemoveFilter(IBaseFilter* filter) {
  if (filter == nullptr) return E_POINTER;
  return GuardInterfaceCall([&]() -> HRESULT {
    GraphCall call(this);
    auto it = members.begin();
    while (it != members.end() && it->filter.Get() != filter) ++it;
    if (it == members.end()) return VFW_E_NOT_FOUND;
    // Each connection as both ends: a running neighbour would keep its end
    // of it, so one that is not stopped stops the removal before anything
    // changes.
    std::vector<std::pair<ComPtr<IPin>, ComPtr<IPin>>> connections;
    HRESULT hr = ForEachPinWithDirection(filter, [&](IPin* pin, PIN_DIRECTION) {
      ComPtr<IPin> peer;
      if (SUCCEEDED(pin->ConnectedTo(peer.Receive())) && peer) connections.emplace_back(ComPtr<IPin>(pin), peer);
    });
    if (FAILED(hr)) return hr;
    for (const auto& connection : connections) {
      ComPtr<IBaseFilter> neighbour = OwnerOf(connection.second.Get());
      if (neighbour.Get() == filter) continue;
      hr = BothEndsStopped(connection.second.Get(), nullptr);
      if (FAILED(hr)) return hr;
    }
    hr = filter->Stop();
    if (FAILED(hr)) return hr;
    for (const auto& connection : connections) {
      hr = connection.second->Disconnect();
      if (FAILED(hr)) return hr;
      hr = connection.first->Disconnect();
      if (FAILED(hr)) return hr;
    }
    filter->SetSyncSource(nullptr);
    filter->JoinFilterGraph(nullptr, nullptr);
    // Released outside the state's lock: the last reference may go with it.
    ComPtr<IBaseFilter> leaving = std::move(it->filter);
    members.erase(it);
    {
      MutexGuard hold(stateLock);
      for (auto visible = visibleMembers.begin(); visible != visibleMembers.end(); ++visible) {
        if (visible->Get() == filter) {
          leaving.Swap(*visible);
          visibleMembers.erase(visible);
          break;
        }
      }
    }
    RecountRenderersLocked();
    return S_OK;
  });
}

HRESULT FilterGraph::EnumFilters(IEnumFilters** out) {
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  return GuardInterfaceCall([&]() -> HRESULT {
    std::vector<ComPtr<IBaseFilter>> snapshot;
    {
      ScopedLock hold(&graphLock);
      for (const Member& member : members) snapshot.push_back(member.filter);
    }
    return NewEnumerator(std::move(snapshot), 0, out);
  });
}

HRESULT FilterGraph::FindFilterByName(LPCWSTR name, IBaseFilter** out) {
  if (name == nullptr || out == nullptr) return E_POINTER;
  *out = nullptr;
  ScopedLock hold(&graphLock);
  for (const Member& member : members) {
    if (CompareWideStrings(member.name.c_str(), name) == 0) {
      member.filter.CopyTo(out);
      return S_OK;
    }
  }
  return VFW_E_NOT_FOUND;
}

// Connections -----------------------------------------------------------------

HRESULT FilterGraph::PinInGraphLocked(IPin* pin, PIN_DIRECTION want) const {
  ComPtr<IBaseFilter> pinOwner = OwnerOf(pin);
  if (!pinOwner || !ContainsLocked(pinOwner.Get())) return VFW_E_NOT_IN_GRAPH;
  PIN_DIRECTION direction = PINDIR_INPUT;
  const HRESULT hr = pin->QueryDirection(&direction);
  if (FAILED(hr)) return hr;
  return direction == want ? S_OK : VFW_E_INVALID_DIRECTION;
}

HRESULT FilterGraph::ConnectDirect(IPin* out, IPin* in, const AM_MEDIA_TYPE* type) {
  return ConnectPins(out, in, type, PinRefusal::kAsAnswered);
}

HRESULT FilterGraph::Connect(IPin* out, IPin* in) {
  // No intermediate filters are tried: pins that will not take each other
  // cannot be connected.
  return ConnectPins(out, in, nullptr, PinRefusal::kCannotConnect);
}

HRESULT FilterGraph::ConnectPins(IPin* out, IPin* in, const AM_MEDIA_TYPE* type, PinRefusal refusal) {
  if (out == nullptr || in == nullptr) return E_POINTER;
  return GuardInterfaceCall([&]() -> HRESULT {
    GraphCall call(this);
    if (state != State_Stopped) return VFW_E_NOT_STOPPED;
    HRESULT hr = PinInGraphLocked(out, PINDIR_OUTPUT);
    if (FAILED(hr)) return hr;
    hr = PinInGraphLocked(in, PINDIR_INPUT);
    if (FAILED(hr)) return hr;
    hr = out->Connect(in, type);
    // A filter may add pins as it connects: it may no longer be a renderer.
    if (SUCCEEDED(hr)) RecountRenderersLocked();
    // Running out of memory and a pin already taken say so as they are.
    if (refusal == PinRefusal::kCannotConnect && FAILED(hr) && hr != E_OUTOFMEMORY && hr != VFW_E_ALREADY_CONNECTED) {
      return VFW_E_CANNOT_CONNECT;
    }
    return hr;
  });
}

HRESULT FilterGraph::Disconnect(IPin* pin) {
  if (pin == nullptr) return E_POINTER;
  return GuardInterfaceCall([&]() -> HRESULT {
    GraphCall call(this);
    const HRESULT hr = pin->Disconnect();
    if (SUCCEEDED(hr)) RecountRenderersLocked();
    return hr;
  });
}

HRESULT FilterGraph::Render(IPin*) {
  return E_NOTIMPL;
}
HRESULT FilterGraph::RenderFile(LPCWSTR, LPCWSTR) {
  return E_NOTIMPL;
}
HRESULT FilterGraph::AddSourceFilter(LPCWSTR, LPCWSTR, IBaseFilter** filter) {
  if (filter != nullptr) *filter = nullptr;
  return E_NOTIMPL;
}
HRESULT FilterGraph::SetLogFile(DWORD_PTR) {
  return S_OK;
}
HRESULT FilterGraph::Abort() {
  return S_OK;
}
HRESULT FilterGraph::ShouldOperationContinue() {
  return S_OK;
}
HRESULT FilterGraph::AddSourceFilterForMoniker(IMoniker*, IBindCtx*, LPCWSTR, IBaseFilter** filter) {
  if (filter != nullptr) *filter = nullptr;
  return E_NOTIMPL;
}
HRESULT FilterGraph::RenderEx(IPin*, DWORD, DWORD*) {
  return E_NOTIMPL;
}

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
      MutexGuard hold(completionLock);
      completedRenderers.reserve(counted.size());
      return S_OK;
    });
    if (FAILED(made)) return made;
  }
  MutexGuard hold(completionLock);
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
  MutexGuard hold(completionLock);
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

void FilterGraph::BeginTransitionLocked(FILTER_STATE target) {
  if (transitionDepth++ > 0) return;
  MutexGuard hold(stateLock);
  inTransition = true;
  enteringState = target;
}

void FilterGraph::EndTransitionLocked() {
  if (--transitionDepth > 0) return;
  {
    MutexGuard hold(stateLock);
    inTransition = false;
    visibleState = state;
  }
  stateChanged.notify_all();
}

// A state change of the application's: GetState sees it under way from
// its start to its end, whatever the changes it is made of.
class FilterGraph::Transition {
 public:
  Transition(FilterGraph* graph, FILTER_STATE target) REQUIRES(graph->graphLock) : graph_(graph) {
    graph_->BeginTransitionLocked(target);
  }
  ~Transition() NO_THREAD_SAFETY_ANALYSIS { graph_->EndTransitionLocked(); }
  Transition(const Transition&) = delete;
  Transition& operator=(const Transition&) = delete;

 private:
  FilterGraph* graph_;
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
    MutexGuard hold(stateLock);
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

HRESULT FilterGraph::GetClassID(CLSID* classId) {
  if (classId == nullptr) return E_POINTER;
  *classId = CLSID_FilterGraph;
  return S_OK;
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

// Events ----------------------------------------------------------------------

HRESULT FilterGraph::Notify(LONG code, LONG_PTR param1, LONG_PTR param2) {
  if (code == EC_COMPLETE) {
    MutexGuard hold(completionLock);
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
    MutexGuard hold(stateLock);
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
  MutexGuard hold(completionLock);
  defaultCompletion = false;
  return S_OK;
}

HRESULT FilterGraph::RestoreDefaultHandling(LONG code) {
  if (code != EC_COMPLETE) return E_INVALIDARG;
  MutexGuard hold(completionLock);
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

// Seeking ---------------------------------------------------------------------

HRESULT FilterGraph::ForwardSeeking(SeekingCall call, const SeekingInvocation& invocation) {
  std::vector<ComPtr<IMediaSeeking>> targets;
  const HRESULT listed = GuardInterfaceCall([&]() -> HRESULT {
    ScopedLock hold(&graphLock);
    for (const ComPtr<IBaseFilter>& renderer : RenderersLocked()) {
      ForEachPinWithDirection(renderer.Get(), [&](IPin* pin, PIN_DIRECTION direction) {
        if (direction != PINDIR_INPUT) return;
        ComPtr<IMediaSeeking> seeking;
        if (SUCCEEDED(pin->QueryInterface(IID_IMediaSeeking, seeking.ReceiveVoid())) && seeking) {
          targets.push_back(seeking);
        }
      });
    }
    return S_OK;
  });
  if (FAILED(listed)) return listed;
  if (targets.empty()) return E_NOTIMPL;
  // Called without the graph's lock: a seek flushes the streaming threads,
  // which may be inside the graph's event calls.
  HRESULT result = E_NOTIMPL;
  for (const ComPtr<IMediaSeeking>& seeking : targets) {
    const HRESULT hr = invocation(seeking.Get());
    // A query takes the first answer; a change stops at the first failure.
    if (call == SeekingCall::kChange ? FAILED(hr) : SUCCEEDED(hr)) return hr;
    result = hr;
  }
  return result;
}

HRESULT FilterGraph::SetPositions(LONGLONG* current, DWORD currentFlags, LONGLONG* stop, DWORD stopFlags) {
  // A new current position starts the stream again: every renderer ends it
  // anew before the graph says it is complete. Forgotten before the seek, not
  // after it: a short new stream may end before the seek has come back, and
  // that end belongs to the new stream.
  if ((currentFlags & AM_SEEKING_PositioningBitsMask) != 0) static_cast<void>(ResetCompletion(nullptr));
  return MediaSeekingForwarding<FilterGraph>::SetPositions(current, currentFlags, stop, stopFlags);
}

// IMediaPosition, in seconds --------------------------------------------------

namespace {
LONGLONG ToUnits(REFTIME seconds) {
  return static_cast<LONGLONG>(std::llround(seconds * kUnitsPerSecond));
}
REFTIME ToSeconds(LONGLONG units) {
  return static_cast<REFTIME>(units) / kUnitsPerSecond;
}
// Asks `get` for a time in media units and answers it in seconds.
template <class Get>
HRESULT InSeconds(REFTIME* seconds, Get get) {
  if (seconds == nullptr) return E_POINTER;
  LONGLONG units = 0;
  const HRESULT hr = get(&units);
  if (SUCCEEDED(hr)) *seconds = ToSeconds(units);
  return hr;
}
}  // namespace

HRESULT FilterGraph::get_Duration(REFTIME* length) {
  return InSeconds(length, [this](LONGLONG* units) { return GetDuration(units); });
}
HRESULT FilterGraph::put_CurrentPosition(REFTIME time) {
  LONGLONG units = ToUnits(time);
  return SetPositions(&units, AM_SEEKING_AbsolutePositioning, nullptr, AM_SEEKING_NoPositioning);
}
HRESULT FilterGraph::get_CurrentPosition(REFTIME* time) {
  return InSeconds(time, [this](LONGLONG* units) { return GetCurrentPosition(units); });
}
HRESULT FilterGraph::get_StopTime(REFTIME* time) {
  return InSeconds(time, [this](LONGLONG* units) { return GetStopPosition(units); });
}
HRESULT FilterGraph::put_StopTime(REFTIME time) {
  LONGLONG units = ToUnits(time);
  return SetPositions(nullptr, AM_SEEKING_NoPositioning, &units, AM_SEEKING_AbsolutePositioning);
}
HRESULT FilterGraph::get_PrerollTime(REFTIME* time) {
  return InSeconds(time, [this](LONGLONG* units) { return GetPreroll(units); });
}
HRESULT FilterGraph::put_PrerollTime(REFTIME) {
  return E_NOTIMPL;
}
HRESULT FilterGraph::put_Rate(double rate) {
  return SetRate(rate);
}
HRESULT FilterGraph::get_Rate(double* rate) {
  return GetRate(rate);
}
HRESULT FilterGraph::CanSeekForward(LONG* canSeek) {
  if (canSeek == nullptr) return E_POINTER;
  DWORD capabilities = 0;
  const HRESULT hr = GetCapabilities(&capabilities);
  *canSeek = SUCCEEDED(hr) && (capabilities & AM_SEEKING_CanSeekForwards) != 0 ? -1 : 0;
  return SUCCEEDED(hr) ? S_OK : hr;
}
HRESULT FilterGraph::CanSeekBackward(LONG* canSeek) {
  if (canSeek == nullptr) return E_POINTER;
  DWORD capabilities = 0;
  const HRESULT hr = GetCapabilities(&capabilities);
  *canSeek = SUCCEEDED(hr) && (capabilities & AM_SEEKING_CanSeekBackwards) != 0 ? -1 : 0;
  return SUCCEEDED(hr) ? S_OK : hr;
}

ComObjectBase* NewFilterGraph(IUnknown* outer, HRESULT* result) {
  auto* graph = new (std::nothrow) FilterGraph(outer);
  if (graph == nullptr) {
    *result = E_OUTOFMEMORY;
    return nullptr;
  }
  if (!graph->Valid()) {
    delete graph;
    *result = E_OUTOFMEMORY;
    return nullptr;
  }
  return graph;
}
