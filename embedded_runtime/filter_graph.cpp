#include "filter_graph.h"

#include <new>
#include <system_error>

#include "com/interface_guard.h"
#include "com/pin_enumeration.h"
#include "filter_graph_internal.h"

using filter_graph_detail::BothEndsStopped;
using filter_graph_detail::OwnerOf;

// Construction cannot return an error, so `valid` is set as the last step, once the event queue is
// usable and the worker has started. NewFilterGraph asks Valid() before handing the graph out. The
// thread starts in the body, when the members it uses are already constructed.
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
    ScopedPlainLock hold(reconnectLock);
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
    ScopedPlainLock holdState(stateLock);
    visible.swap(visibleMembers);
  }
  clock.Reset();
}

HRESULT FilterGraph::InnerQueryInterface(REFIID riid, void** out) {
  if (out == nullptr) return E_POINTER;
  // IFilterGraph2 extends the other two, so one pointer serves all three.
  if (riid == IID_IFilterGraph || riid == IID_IGraphBuilder || riid == IID_IFilterGraph2) {
    return ReturnInterface(static_cast<IFilterGraph2*>(this), out);
  }
  // Several of the graph's interfaces derive from IDispatch; a request for it is answered through
  // IMediaControl, so the caller gets the same pointer every time.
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

void FilterGraph::EnterCall() {
  graphLock.Lock();
  ScopedPlainLock hold(reconnectLock);
  ++callsUnderWay;
}

// Reconnections run while graphLock is still held, so no other graph call sees a connection half
// remade.
void FilterGraph::LeaveCall() {
  RunReconnectionsLocked();
  graphLock.Unlock();
}

void FilterGraph::RunReconnectionsLocked() {
  for (;;) {
    std::vector<ReconnectRequest> batch;
    {
      ScopedPlainLock hold(reconnectLock);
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
      ScopedPlainLock hold(reconnectLock);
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
      ScopedPlainLock hold(reconnectLock);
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
      ScopedPlainLock hold(reconnectLock);
      pendingReconnections.push_back(std::move(request));
      wake = callsUnderWay == 0;
    }
    if (wake) reconnectAsked.notify_all();
    return S_OK;
  });
}

HRESULT FilterGraph::GetClassID(CLSID* classId) {
  if (classId == nullptr) return E_POINTER;
  *classId = CLSID_FilterGraph;
  return S_OK;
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
