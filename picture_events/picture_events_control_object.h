// The object that the picture events row creates until the complete filter
// takes its place: the event switch and its control interface on
// ComObjectBase, aggregatable like every object of the module.
#pragma once

#include "com/com_object_base.h"
#include "picture_events/picture_events_control.h"

class PictureEventsControlObject : public ComObjectBase,
                                   public OwnerForwarding<IPictureEventsControl, PictureEventsControlObject> {
 public:
  explicit PictureEventsControlObject(IUnknown* outer) : ComObjectBase(outer) {}

  // IID_IPictureEventsControl here; everything else goes to ComObjectBase.
  HRESULT STDMETHODCALLTYPE InnerQueryInterface(REFIID riid, void** out) override;

  HRESULT STDMETHODCALLTYPE EnableEvents() override { return events.EnableEvents(); }
  HRESULT STDMETHODCALLTYPE DisableEvents() override { return events.DisableEvents(); }

  // The per-sample rule against the object's current event sink.
  HRESULT TransformInPlace(IMediaSample* sample) { return events.TransformInPlace(sample, EventSink()); }

  // The event sink, held without a reference (its graph holds this object).
  // Set and read by the application thread in this object's one use; the
  // complete filter keeps it under its filter lock instead.
  IMediaEventSink* EventSink() const { return eventSink; }
  void SetEventSink(IMediaEventSink* sink) { eventSink = sink; }

 private:
  PictureEventsSwitch events;
  IMediaEventSink* eventSink = nullptr;
};

// The row's creation function: a new object with count 0, or null with
// E_OUTOFMEMORY stored through `result`.
ComObjectBase* CreatePictureEventsControlObject(IUnknown* outer, HRESULT* result);
