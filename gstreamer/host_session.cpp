/*
 * Hosts one DirectShow filter, named by CLSID, in a private filter graph, between the output and
 * input pins of a host filter. Create builds the whole arrangement, and Connect then joins the
 * pins in both directions. Samples, segments, flushes and end of stream enter through the host's
 * output pin, pass through the hosted filter and come back at the host's input pin, while Run,
 * Pause and Stop go to the graph. Connect needs a session made by Create, and the streaming calls
 * need its connections.
 */
#include "gstreamer/host_session.h"

#include <new>

#include "com/interface_guard.h"
#include "com/pin_enumeration.h"
#include "gstreamer/video_media_type.h"
#include "platform/com_api.h"

namespace gst_host {

namespace {

// The filter's only pin of `direction`, or null when it has not exactly one.
ComPtr<IPin> OnlyPin(IBaseFilter* filter, PIN_DIRECTION direction) {
  ComPtr<IPin> found;
  int count = 0;
  // The count decides, not the pointer: with two outputs `found` holds the last one, but count is
  // 2 and the caller gets null.
  ForEachPinWithDirection(filter, [&](IPin* pin, PIN_DIRECTION its) {
    if (its != direction) return;
    ++count;
    found = ComPtr<IPin>(pin);
  });
  if (count != 1) return {};
  return found;
}

}  // namespace

HRESULT HostSession::Create(const CLSID& clsid, HostSink* sink, std::unique_ptr<HostSession>* out) noexcept {
  return GuardInterfaceCall([&]() -> HRESULT {
    if (out == nullptr || sink == nullptr) return E_POINTER;
    // Any session the caller still held is destroyed first, so *out stays empty on each failure
    // below. The new one is moved there only once complete; until then an early return destroys
    // the partial session, which is why the destructor tests its pointers.
    out->reset();
    std::unique_ptr<HostSession> session(new (std::nothrow) HostSession());
    if (!session) return E_OUTOFMEMORY;
    HRESULT hr = CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter, session->filter.ReceiveVoid());
    if (FAILED(hr)) return hr;
    // This interface is optional: without it the session still works and EventsControl returns
    // null.
    if (FAILED(session->filter->QueryInterface(IID_IPictureEventsControl, session->eventsControl.ReceiveVoid()))) {
      session->eventsControl.Reset();
    }
    session->filterIn = OnlyPin(session->filter.Get(), PINDIR_INPUT);
    session->filterOut = OnlyPin(session->filter.Get(), PINDIR_OUTPUT);
    if (!session->filterIn || !session->filterOut) return VFW_E_NOT_FOUND;

    hr = CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC_SERVER, IID_IGraphBuilder,
                          session->graph.ReceiveVoid());
    if (FAILED(hr)) return hr;
    hr = session->graph->QueryInterface(IID_IMediaControl, session->control.ReceiveVoid());
    if (FAILED(hr)) return hr;
    hr = session->graph->QueryInterface(IID_IMediaEvent, session->events.ReceiveVoid());
    if (FAILED(hr)) return hr;
    // No clock: GStreamer's sinks keep time; the hosted filter streams as
    // fast as its samples come.
    ComPtr<IMediaFilter> graphFilter;
    if (SUCCEEDED(session->graph->QueryInterface(IID_IMediaFilter, graphFilter.ReceiveVoid())) && graphFilter) {
      static_cast<void>(graphFilter->SetSyncSource(nullptr));
    }

    auto* hostAllocator = new (std::nothrow) HostAllocator();
    if (hostAllocator == nullptr) return E_OUTOFMEMORY;
    session->allocator = ComPtr<HostAllocator>(hostAllocator);
    auto* outputAllocator = new (std::nothrow) HostAllocator();
    if (outputAllocator == nullptr) return E_OUTOFMEMORY;
    // This reference lasts until the end of the call, so the second allocator is released if the
    // HostFilter cannot be made.
    const ComPtr<HostAllocator> outputAllocatorHeld(outputAllocator);
    auto* const made = new (std::nothrow) HostFilter(hostAllocator, outputAllocator, sink);
    if (made == nullptr) return E_OUTOFMEMORY;
    session->hostFilter = ComPtr<IBaseFilter>(made->BaseFilterInterface());
    session->host = made;
    if (made->Output() == nullptr) return E_OUTOFMEMORY;

    hr = session->graph->AddFilter(session->hostFilter.Get(), u"GStreamer host");
    if (FAILED(hr)) return hr;
    hr = session->graph->AddFilter(session->filter.Get(), u"Hosted filter");
    if (FAILED(hr)) return hr;
    *out = std::move(session);
    return S_OK;
  });
}

HostSession::~HostSession() {
  // Streaming has to end before the pins come apart, since a filter refuses to disconnect a pin
  // while it is not stopped.
  if (control) static_cast<void>(control->Stop());
  static_cast<void>(Disconnect());
  if (graph) {
    if (filter) static_cast<void>(graph->RemoveFilter(filter.Get()));
    if (hostFilter) static_cast<void>(graph->RemoveFilter(hostFilter.Get()));
  }
}

HRESULT HostSession::Connect(const AM_MEDIA_TYPE& type, bool readOnly) {
  host->SetOfferReadOnly(readOnly);
  // The type and the minimum buffer size must be in place before the pins negotiate, because the
  // host pins check against that type.
  HRESULT hr = SetCurrentType(type);
  if (FAILED(hr)) return hr;
  hr = graph->ConnectDirect(host->Output(), filterIn.Get(), &type);
  if (FAILED(hr)) return hr;
  hr = graph->ConnectDirect(filterOut.Get(), host->Input(), nullptr);
  if (FAILED(hr)) {
    // The first connection already stands here, so it is undone to leave no half-connected graph.
    static_cast<void>(Disconnect());
    return hr;
  }
  connected = true;
  // The host pins hold what the filter's pins agreed with them: reading
  // their fields asks the filter nothing (its GetAllocator would make the
  // in-place filter take the downstream allocator and so copy).
  IMemAllocator* const own = static_cast<IMemAllocator*>(allocator.Get());
  // The input pin offers the second allocator, so both pins hold `own` only if the hosted filter
  // passed its upstream allocator on.
  sharesHostAllocator = host->Output()->allocator.Get() == own && host->Input()->allocator.Get() == own;
  return S_OK;
}

HRESULT HostSession::Disconnect() {
  if (!graph) return S_OK;
  connected = false;
  sharesHostAllocator = false;
  // The graph's Disconnect breaks one end only, so each connection takes two calls. Results are
  // ignored, which lets this run on a session that is partly connected or not connected at all.
  if (filterOut) static_cast<void>(graph->Disconnect(filterOut.Get()));
  if (host != nullptr) static_cast<void>(graph->Disconnect(host->Input()));
  if (filterIn) static_cast<void>(graph->Disconnect(filterIn.Get()));
  if (host != nullptr) static_cast<void>(graph->Disconnect(host->Output()));
  return S_OK;
}

HRESULT HostSession::SetCurrentType(const AM_MEDIA_TYPE& type) {
  VideoDescription video;
  VideoFrameLayout layout{};
  // A type that cannot be described as a packed layout leaves the earlier minimum unchanged;
  // whether it is acceptable is left to the host filter's answer below.
  if (VideoFromMediaType(type, &video) && DescribePackedLayout(video, &layout, nullptr)) {
    host->OutputAllocator()->SetMinimumBufferSize(static_cast<LONG>(layout.frameBytes));
  }
  return host->SetCurrentType(type);
}

HRESULT HostSession::Run() {
  // `control` needs no test here or below, as Create hands out no session without it.
  return control->Run();
}

HRESULT HostSession::Pause() {
  return control->Pause();
}

HRESULT HostSession::Stop() {
  return control->Stop();
}

HRESULT HostSession::Deliver(HostSample* sample) {
  host->SetSampleInFlight(sample);
  const HRESULT hr = host->Output()->DeliverSample(sample);
  // Cleared whatever the result: samples are pooled and reused, so a stale pointer could match a
  // later sample at the same address.
  host->SetSampleInFlight(nullptr);
  return hr;
}

HRESULT HostSession::EndOfStream() {
  return host->Output()->SendEndOfStream();
}

HRESULT HostSession::NewSegment(REFERENCE_TIME start, REFERENCE_TIME stop, double rate) {
  return host->Output()->SendNewSegment(start, stop, rate);
}

HRESULT HostSession::BeginFlush() {
  return host->Output()->SendBeginFlush();
}

HRESULT HostSession::EndFlush() {
  return host->Output()->SendEndFlush();
}

bool HostSession::NextEvent(HostEvent* event) {
  LONG code = 0;
  LONG_PTR param1 = 0;
  LONG_PTR param2 = 0;
  // A timeout of 0 makes an empty queue return at once with a failure code, and `event` is then
  // left untouched.
  if (events->GetEvent(&code, &param1, &param2, 0) != S_OK) return false;
  event->code = code;
  event->param1 = param1;
  event->param2 = param2;
  // Freed after the copy, so a parameter that was a string or an interface pointer must not be
  // dereferenced by the caller; plain numbers stay valid.
  static_cast<void>(events->FreeEventParams(code, param1, param2));
  return true;
}

}  // namespace gst_host
