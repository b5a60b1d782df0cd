#include "filter_core/filter_base.h"

#include <cstring>
#include <new>

#include "com/interface_guard.h"
#include "filter_core/media_type_record.h"
#include "filter_core/pin_enumerator.h"
#include "module/self_registration.h"

FilterBase::FilterBase(IUnknown* outer, CriticalSectionLock* filterLock, const CLSID& filterClassId)
    : ComObjectBase(outer), classId(filterClassId), lock(filterLock) {}

// `graph` and `eventSink` were never counted and are left alone; `clock` and
// `name` give back what they hold.
FilterBase::~FilterBase() = default;

HRESULT FilterBase::InnerQueryInterface(REFIID riid, void** out) {
  if (out == nullptr) return E_POINTER;
  if (riid == IID_IBaseFilter || riid == IID_IMediaFilter || riid == IID_IPersist) {
    return ReturnInterface(static_cast<IBaseFilter*>(this), out);
  }
  if (riid == IID_IAMovieSetup) return ReturnInterface(static_cast<IAMovieSetup*>(this), out);
  return ComObjectBase::InnerQueryInterface(riid, out);
}

HRESULT FilterBase::CurrentStreamTime(REFERENCE_TIME* out) {
  if (out == nullptr) return E_POINTER;
  ComPtr<IReferenceClock> current;
  REFERENCE_TIME origin = 0;
  {
    ScopedLock guard(&leafLock);
    current = clock;
    origin = startTime;
  }
  // GetTime is called on the counted copy, outside the leaf lock.
  if (!current) return VFW_E_NO_CLOCK;
  const HRESULT hr = current->GetTime(out);
  if (FAILED(hr)) return hr;
  *out -= origin;
  return S_OK;
}

ComPtr<IFilterGraph> FilterBase::Graph() const {
  ScopedLock guard(&leafLock);
  // The AddRef happens inside the lock: once JoinFilterGraph has cleared
  // the pointer, no reader is left holding it uncounted.
  return ComPtr<IFilterGraph>(graph);
}

ComPtr<IReferenceClock> FilterBase::Clock() const {
  ScopedLock guard(&leafLock);
  return clock;
}

REFERENCE_TIME FilterBase::StreamStartTime() const {
  ScopedLock guard(&leafLock);
  return startTime;
}

LONG FilterBase::PinListVersion() {
  return pinListVersion;
}

const FilterSetupRecord* FilterBase::SetupRecord() {
  return nullptr;
}

HRESULT FilterBase::GetClassID(CLSID* out) {
  if (out == nullptr) return E_POINTER;
  *out = classId;
  return S_OK;
}

HRESULT FilterBase::BasePause() {
  ScopedLock guard(lock);
  if (state == State_Stopped) {
    const LONG count = PinCount();
    for (LONG position = 0; position < count; ++position) {
      FilterPin* const pin = PinAt(position);
      if (pin == nullptr || !pin->IsConnected()) continue;
      const HRESULT hr = pin->Activate();
      if (FAILED(hr)) return hr;
    }
  }
  state = State_Paused;
  return S_OK;
}

HRESULT FilterBase::Run(REFERENCE_TIME start) {
  // The derived Pause below takes this lock again on the same thread.
  ScopedLock guard(lock);
  {
    ScopedLock leaf(&leafLock);
    startTime = start;
  }
  if (state == State_Stopped) {
    // Through the interface, so the derived filter's Pause runs.
    const HRESULT hr = static_cast<IBaseFilter*>(this)->Pause();
    if (FAILED(hr)) return hr;
  }
  if (state != State_Running) {
    const LONG count = PinCount();
    for (LONG position = 0; position < count; ++position) {
      FilterPin* const pin = PinAt(position);
      if (pin == nullptr || !pin->IsConnected()) continue;
      const HRESULT hr = pin->OnRun(start);
      if (FAILED(hr)) return hr;
    }
  }
  state = State_Running;
  return S_OK;
}

HRESULT FilterBase::GetState(DWORD timeoutMs, FILTER_STATE* out) {
  static_cast<void>(timeoutMs);  // the state is never intermediate
  if (out == nullptr) return E_POINTER;
  *out = state;
  return S_OK;
}

HRESULT FilterBase::SetSyncSource(IReferenceClock* newClock) {
  ScopedLock guard(lock);
  // The new reference is taken before the old one is given back, so setting
  // the clock that is already set cannot destroy it; the old one goes after
  // the leaf lock is left.
  ComPtr<IReferenceClock> next(newClock);
  {
    ScopedLock leaf(&leafLock);
    clock.Swap(next);
  }
  return S_OK;
}

HRESULT FilterBase::GetSyncSource(IReferenceClock** out) {
  if (out == nullptr) return E_POINTER;
  ScopedLock guard(lock);
  // On return *out holds one reference for the caller, or is null.
  Clock().CopyTo(out);
  return S_OK;
}

HRESULT FilterBase::EnumPins(IEnumPins** out) {
  if (out == nullptr) return E_POINTER;
  return PinEnumerator::Create(this, nullptr, out);
}

HRESULT FilterBase::QueryFilterInfo(FILTER_INFO* out) {
  if (out == nullptr) return E_POINTER;
  ScopedLock leaf(&leafLock);
  CopyWideStringBounded(out->achName, name.get(), MAX_FILTER_NAME);
  // pGraph carries one reference for the caller, taken inside the lock so
  // that a JoinFilterGraph on another thread cannot end the graph's
  // membership between the read and the AddRef.
  out->pGraph = graph;
  if (graph != nullptr) graph->AddRef();
  return S_OK;
}

HRESULT FilterBase::JoinFilterGraph(IFilterGraph* newGraph, LPCWSTR newName) {
  ScopedLock guard(lock);
  std::unique_ptr<WCHAR[]> newCopy;
  if (newName != nullptr) {
    const size_t units = WideStringLength(newName) + 1;
    // Without memory the filter is simply nameless.
    newCopy.reset(new (std::nothrow) WCHAR[units]);
    if (newCopy) std::memcpy(newCopy.get(), newName, units * sizeof(WCHAR));
  }
  {
    ScopedLock leaf(&leafLock);
    graph = newGraph;
    name.swap(newCopy);
  }
  eventSink = nullptr;
  if (newGraph != nullptr) {
    ComPtr<IMediaEventSink> sink;
    // Held uncounted like the graph, whose part it is: the query's reference
    // is given back when `sink` goes.
    if (SUCCEEDED(newGraph->QueryInterface(IID_IMediaEventSink, sink.ReceiveVoid()))) eventSink = sink.Get();
  }
  // The previous name is freed here, outside the leaf lock.
  return S_OK;
}

HRESULT FilterBase::QueryVendorInfo(LPWSTR* out) {
  static_cast<void>(out);
  return E_NOTIMPL;
}

HRESULT FilterBase::Register() {
  const FilterSetupRecord* const record = SetupRecord();
  if (record == nullptr) return S_FALSE;
  return MovieSetupRegister(record, TRUE);
}

HRESULT FilterBase::Unregister() {
  const FilterSetupRecord* const record = SetupRecord();
  if (record == nullptr) return S_FALSE;
  return MovieSetupRegister(record, FALSE);
}

HRESULT FilterBase::RaiseEvent(LONG code, LONG_PTR param1, LONG_PTR param2) noexcept {
  IMediaEventSink* const sink = eventSink;
  if (sink == nullptr) return E_NOTIMPL;
  // The filter identifies itself as the one that completed; no reference is
  // added.
  if (code == EC_COMPLETE) param2 = reinterpret_cast<LONG_PTR>(static_cast<IBaseFilter*>(this));
  // Events are raised from inside interface calls (Receive, above all): a
  // sink that throws must not send the exception out through them.
  return GuardPeerCall([&] { return sink->Notify(code, param1, param2); });
}

HRESULT FilterBase::RequestReconnect(IPin* pin, const AM_MEDIA_TYPE* type) {
  const ComPtr<IFilterGraph> current = Graph();
  if (!current) return E_NOINTERFACE;
  ComPtr<IFilterGraph2> graph2;
  // A graph that answers S_OK without an interface offers none either.
  if (FAILED(current->QueryInterface(IID_IFilterGraph2, graph2.ReceiveVoid())) || !graph2) {
    return current->Reconnect(pin);
  }
  return graph2->ReconnectEx(pin, type);
}
