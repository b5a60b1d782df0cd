#include "picture_events/picture_events_control.h"

#include "com/interface_guard.h"

HRESULT PictureEventsSwitch::EnableEvents() {
  return eventsEnabled.exchange(true) ? S_FALSE : S_OK;
}

HRESULT PictureEventsSwitch::DisableEvents() {
  return eventsEnabled.exchange(false) ? S_OK : S_FALSE;
}

HRESULT PictureEventsSwitch::TransformInPlace(IMediaSample* /*sample*/, IMediaEventSink* sink) const noexcept {
  if (!eventsEnabled.load()) return S_OK;
  if (sink == nullptr) return E_FAIL;
  // The sink queues the event; a failure it reports does not stop the
  // sample, but a sink that throws fails it.
  return GuardPeerCall([&] {
    static_cast<void>(sink->Notify(EC_PICTURE_EVENT, 0, 0));
    return S_OK;
  });
}
