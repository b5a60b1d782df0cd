// The per-picture event switch and the per-sample rule, independent of the
// filter that carries them: the filter holds one PictureEventsSwitch and
// hands it the event sink that it holds while it is in a graph.
#pragma once

#include <atomic>

#include "picture_events/picture_events_ids.h"
#include "runtime/dshow_interfaces.h"

class PictureEventsSwitch {
 public:
  // Called on any application thread; take no lock and never wait for a
  // sample in progress. Each is one atomic exchange; S_OK when it changed
  // the flag, S_FALSE when the flag already had that value.
  HRESULT EnableEvents();
  HRESULT DisableEvents();
  bool EventsEnabled() const { return eventsEnabled.load(); }

  // The per-sample rule, on the streaming thread (inside the filter's
  // streaming lock). `sink` is the owner's current event sink, held there
  // without a reference, or null. With events off: S_OK and nothing else.
  // With events on: E_FAIL without a sink; otherwise one
  // Notify(EC_PICTURE_EVENT, 0, 0), whose result is disregarded, and S_OK;
  // E_FAIL when Notify throws (the exception goes no further). The sample is
  // neither read nor changed.
  HRESULT TransformInPlace(IMediaSample* sample, IMediaEventSink* sink) const noexcept;
  // The same rule with the sink looked up through `currentSink` (a callable
  // returning the IMediaEventSink pointer or null) only once the flag says
  // events are on, so a sample with events off costs one atomic load.
  template <class SinkSource>
  HRESULT TransformInPlaceFrom(IMediaSample* sample, SinkSource&& currentSink) const noexcept {
    if (!eventsEnabled.load()) return S_OK;
    return TransformInPlace(sample, currentSink());
  }

 private:
  // Atomic: written by the control operations, read once per sample.
  std::atomic<bool> eventsEnabled{false};
};
