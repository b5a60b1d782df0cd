// The module's one filter: an in-place transform filter that puts no
// condition of its own on media types, passes every sample on unchanged and,
// while switched on through IPictureEventsControl, raises EC_PICTURE_EVENT
// for each sample before it goes downstream.
#pragma once

#include "com/com_object_base.h"
#include "picture_events/picture_events_control.h"
#include "picture_events/picture_events_ids.h"
#include "transform/in_place_filter_base.h"

class PictureEventsFilter final : public InPlaceFilterBase,
                                  public OwnerForwarding<IPictureEventsControl, PictureEventsFilter> {
 public:
  // `outer` is the aggregating object or null. Declares that it modifies
  // sample data (it never does), so a read-only upstream allocator is never
  // shared with the downstream filter. Cannot fail.
  explicit PictureEventsFilter(IUnknown* outer);

  // The control interface here; everything else goes to the filter base.
  HRESULT STDMETHODCALLTYPE InnerQueryInterface(REFIID riid, void** out) override;

  // Any thread; no lock taken, so they never wait for a sample in progress.
  HRESULT STDMETHODCALLTYPE EnableEvents() override { return events.EnableEvents(); }
  HRESULT STDMETHODCALLTYPE DisableEvents() override { return events.DisableEvents(); }

  // Every media type: the downstream filter decides what passes.
  HRESULT AcceptsInputType(const AM_MEDIA_TYPE* type) override;
  // The per-sample rule against the filter base's event sink, on the
  // streaming thread under receiveLock. The sample is neither read nor
  // changed. Defined here, for the sample path below.
  HRESULT TransformInPlace(IMediaSample* sample) override {
    return events.TransformInPlaceFrom(sample, [this] { return eventSink.load(); });
  }
  // The filter base's sample path, unchanged, run as this class: nothing on
  // it but TransformInPlace is replaced, so that is called directly.
  HRESULT ReceiveSample(IMediaSample* sample) override { return ReceiveSampleAs(this, sample); }
  // The filter base's pins, the input pin's Receive made for this class
  // (InPlaceStreamingInputPin): with the two above, the whole sample path
  // is one function.
  PinBase* PinAt(LONG position) override;

 private:
  // Holds the atomic `eventsEnabled` flag (false for a new filter): written
  // by the control operations on any thread, read once per sample.
  PictureEventsSwitch events;
};

// The class table's creation function: a new filter with reference count 0,
// or null with E_OUTOFMEMORY stored through `result`.
ComObjectBase* CreatePictureEventsFilter(IUnknown* outer, HRESULT* result);
