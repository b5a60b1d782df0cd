/*
 * Notify stores each event under a lock and wakes waiting threads, while the graph only queues
 * reconnect requests. PerformReconnections replays that queue later, so a test calls it once the
 * connection call that queued them has returned.
 */
#include "tests/support/fake_graph.h"

#include <stdexcept>

#include "com/com_ptr.h"
#include "platform/plain_lock.h"

HRESULT FakeEventSink::Notify(LONG code, LONG_PTR param1, LONG_PTR param2) {
  {
    ScopedPlainLock guard(eventsLock);
    events.push_back({code, param1, param2});
  }
  // The lock is already released here, so onNotify can call Events() without deadlocking, and an
  // event is recorded even when the sink then throws.
  arrived.notify_all();
  if (onNotify) onNotify(code);
  if (throws) throw std::runtime_error("event sink fault");
  return notifyResult;
}

std::vector<FakeEventSink::Event> FakeEventSink::Events() const {
  ScopedPlainLock guard(eventsLock);
  return events;
}

bool FakeEventSink::WaitForEvents(size_t count, std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  ScopedPlainLock guard(eventsLock);
  while (events.size() < count) {
    // Counts once more on timeout, since the last event may arrive right at the deadline.
    if (!guard.WaitUntil(arrived, deadline)) return events.size() >= count;
  }
  return true;
}

HRESULT FakeGraph::QueryInterface(REFIID riid, void** out) {
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  if (riid == IID_IMediaEventSink) {
    if (sink == nullptr) return E_NOINTERFACE;
    // The reference lands on the sink's own counter, not the graph's.
    return sink->QueryInterface(riid, out);
  }
  if (riid == IID_IUnknown || riid == IID_IFilterGraph ||
      (graph2 && (riid == IID_IGraphBuilder || riid == IID_IFilterGraph2))) {
    *out = static_cast<IFilterGraph2*>(this);
    AddRef();
    return S_OK;
  }
  return E_NOINTERFACE;
}

HRESULT FakeGraph::Reconnect(IPin* pin) {
  reconnections.push_back({pin, nullptr, false});
  return reconnectResult;
}

HRESULT FakeGraph::ReconnectEx(IPin* pin, const AM_MEDIA_TYPE* type) {
  reconnections.push_back({pin, type, true});
  return reconnectResult;
}

HRESULT FakeGraph::PerformReconnections() {
  while (performed < reconnections.size()) {
    // Copied because the calls below may queue more requests and reallocate the vector. The index
    // advances first, so a failed request is not retried: if request 0 fails, the next call starts
    // at 1.
    const Reconnection request = reconnections[performed++];
    // A plain copy is enough for the types the tests reconnect with, which
    // carry no format block.
    AM_MEDIA_TYPE type{};
    if (request.type != nullptr) type = *request.type;
    if (type.cbFormat != 0) return E_NOTIMPL;
    type.pbFormat = nullptr;
    type.pUnk = nullptr;

    // Holds the peer across both Disconnect calls, which drop the pins' references to each other.
    ComPtr<IPin> peer;
    HRESULT hr = request.pin->ConnectedTo(peer.Receive());
    if (FAILED(hr)) return hr;
    PIN_DIRECTION direction = PINDIR_INPUT;
    hr = request.pin->QueryDirection(&direction);
    if (FAILED(hr)) return hr;
    hr = request.pin->Disconnect();
    if (FAILED(hr)) return hr;
    hr = peer->Disconnect();
    if (FAILED(hr)) return hr;
    IPin* const output = direction == PINDIR_OUTPUT ? request.pin : peer.Get();
    IPin* const input = direction == PINDIR_OUTPUT ? peer.Get() : request.pin;
    hr = output->Connect(input, request.type != nullptr ? &type : nullptr);
    if (FAILED(hr)) return hr;
  }
  return S_OK;
}
