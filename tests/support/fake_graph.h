// A filter graph and its event sink that record what a filter asks of them.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <vector>

#include "platform/plain_lock.h"
#include "runtime/dshow.h"
#include "tests/support/counted_unknown.h"

// Records every Notify. Thread-safe, so streaming tests can wait for events
// with a bound instead of sleeping.
class FakeEventSink : public CountedInterface<IMediaEventSink, IID_IMediaEventSink> {
 public:
  struct Event {
    LONG code;
    LONG_PTR param1;
    LONG_PTR param2;
  };

  // Records the event, runs `onNotify` (when set) and answers
  // `notifyResult`; with `throws` set it throws std::runtime_error instead,
  // as a faulty sink might.
  HRESULT STDMETHODCALLTYPE Notify(LONG code, LONG_PTR param1, LONG_PTR param2) override;

  std::vector<Event> Events() const;
  // True once at least `count` events have arrived, false after `timeout`.
  bool WaitForEvents(size_t count, std::chrono::milliseconds timeout) const;

  HRESULT notifyResult = S_OK;
  bool throws = false;
  std::function<void(LONG code)> onNotify;

 private:
  mutable PlainLock eventsLock;
  mutable std::condition_variable arrived;
  std::vector<Event> events GUARDED_BY(eventsLock);
};

// IFilterGraph2 (so also IGraphBuilder and IFilterGraph). It answers
// IMediaEventSink with `sink` when one is given, and IFilterGraph2 only when
// `offersGraph2`. Reconnect and ReconnectEx are recorded; every other method
// is E_NOTIMPL. Single-threaded use.
class FakeGraph : public IFilterGraph2 {
 public:
  struct Reconnection {
    IPin* pin;
    const AM_MEDIA_TYPE* type;
    bool extended;  // ReconnectEx rather than Reconnect
  };

  FakeGraph(FakeEventSink* eventSink, bool offersGraph2) : sink(eventSink), graph2(offersGraph2) {}

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override;
  ULONG STDMETHODCALLTYPE AddRef() override { return counter.Add(); }
  ULONG STDMETHODCALLTYPE Release() override { return counter.Drop(); }

  HRESULT STDMETHODCALLTYPE AddFilter(IBaseFilter*, LPCWSTR) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE RemoveFilter(IBaseFilter*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE EnumFilters(IEnumFilters**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE FindFilterByName(LPCWSTR, IBaseFilter**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE ConnectDirect(IPin*, IPin*, const AM_MEDIA_TYPE*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE Reconnect(IPin* pin) override;
  HRESULT STDMETHODCALLTYPE Disconnect(IPin*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE SetDefaultSyncSource() override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE Connect(IPin*, IPin*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE Render(IPin*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE RenderFile(LPCWSTR, LPCWSTR) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE AddSourceFilter(LPCWSTR, LPCWSTR, IBaseFilter**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE SetLogFile(DWORD_PTR) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE Abort() override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE ShouldOperationContinue() override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE AddSourceFilterForMoniker(IMoniker*, IBindCtx*, LPCWSTR, IBaseFilter**) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE ReconnectEx(IPin* pin, const AM_MEDIA_TYPE* type) override;
  HRESULT STDMETHODCALLTYPE RenderEx(IPin*, DWORD, DWORD*) override { return E_NOTIMPL; }

  LONG Outstanding() const { return counter.Outstanding(); }

  // Does what a real graph does with the requests recorded so far, now that
  // the connection call that made them has returned: for each, the pin and
  // its peer are disconnected and the output side connects to the input side
  // again, with the requested type (copied first: it may point into a
  // connection that goes away) or, for Reconnect, with none. The first
  // failure is returned; the requests stay in `reconnections`.
  HRESULT PerformReconnections();

  // What Reconnect and ReconnectEx answer.
  HRESULT reconnectResult = S_OK;
  std::vector<Reconnection> reconnections;

 private:
  size_t performed = 0;
  ReferenceCounter counter;
  FakeEventSink* const sink;
  const bool graph2;
};
