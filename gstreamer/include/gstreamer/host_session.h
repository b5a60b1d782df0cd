// The COM side of the GStreamer element, free of GLib: a host filter with
// one output pin (feeds the hosted filter's input) and one input pin (takes
// what the hosted filter delivers), an allocator whose samples wrap memory
// the element hands in, and `HostSession`, which puts the hosted filter, the
// host filter and the embedded runtime's filter graph together and drives
// them as an application does: CoCreateInstance by CLSID, IFilterGraph,
// IMediaControl, IMediaEvent.
#pragma once

#include <memory>

#include "com/com_ptr.h"
#include "gstreamer/host_allocator.h"
#include "gstreamer/host_filter.h"
#include "picture_events/picture_events_ids.h"
#include "runtime/dshow.h"

namespace gst_host {

// A graph event taken off the graph's queue.
struct HostEvent {
  LONG code = 0;
  LONG_PTR param1 = 0;
  LONG_PTR param2 = 0;
};

// The hosted filter in its small graph. Not thread-safe by itself: the
// element calls the control methods under its own lock and the streaming
// ones from its streaming thread.
class HostSession {
 public:
  // Creates the hosted filter by CLSID (REGDB_E_CLASSNOTREG when the
  // registry does not know it), the graph and the host filter, and adds
  // both filters to the graph. The hosted filter must have one input and
  // one output pin (VFW_E_NOT_FOUND otherwise).
  static HRESULT Create(const CLSID& clsid, HostSink* sink, std::unique_ptr<HostSession>* out) noexcept;
  ~HostSession();
  HostSession(const HostSession&) = delete;
  HostSession& operator=(const HostSession&) = delete;

  // Connects host output → filter input and filter output → host input
  // with `type`, while the graph is stopped.
  HRESULT Connect(const AM_MEDIA_TYPE& type, bool readOnly);
  HRESULT Disconnect();
  bool Connected() const { return connected; }
  // Whether both of the hosted filter's pins use the host allocator (no
  // copy inside the filter), as the host pins' own fields said when the
  // connection was made. Calls no pin: logging it changes nothing.
  bool SharesHostAllocator() const { return sharesHostAllocator; }
  // The type of the stream from now on (for the host pins' checks).
  HRESULT SetCurrentType(const AM_MEDIA_TYPE& type);

  // IMediaControl.
  HRESULT Run();
  HRESULT Pause();
  HRESULT Stop();

  // Streaming thread: one sample through the filter; `sample` is a
  // wrapper made by Allocator()->Wrap.
  HRESULT Deliver(HostSample* sample);
  HRESULT EndOfStream();
  HRESULT NewSegment(REFERENCE_TIME start, REFERENCE_TIME stop, double rate);
  // Any thread (GStreamer's flush-start comes from the seeking thread).
  HRESULT BeginFlush();
  HRESULT EndFlush();

  // Takes the next graph event off the queue without waiting; false when
  // there is none. The parameters are freed already.
  bool NextEvent(HostEvent* event);

  // IPictureEventsControl of the filter, or null when it has none.
  IPictureEventsControl* EventsControl() const { return eventsControl.Get(); }
  HostAllocator* Allocator() const { return allocator.Get(); }

 private:
  HostSession() = default;

  ComPtr<IBaseFilter> filter;
  ComPtr<IPictureEventsControl> eventsControl;
  ComPtr<IGraphBuilder> graph;
  ComPtr<IMediaControl> control;
  ComPtr<IMediaEvent> events;
  ComPtr<HostAllocator> allocator;
  ComPtr<IBaseFilter> hostFilter;
  HostFilter* host = nullptr;  // the object behind hostFilter
  ComPtr<IPin> filterIn;
  ComPtr<IPin> filterOut;
  bool connected = false;
  bool sharesHostAllocator = false;
};

}  // namespace gst_host
