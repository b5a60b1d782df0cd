// The transform filter whose output type is its input type and which works
// on each sample in place: the sample that arrives is handed to
// TransformInPlace and delivered as the same sample, without a copy, as long
// as both pins use one allocator. Its pins are built to make that the normal
// case: the input pin offers upstream the downstream allocator and passes
// upstream's choice on, both pins answer type questions by asking the pin on
// the other side, and a completed connection on one side reconnects the
// other with the agreed type.
//
// Copy mode (the two pins' allocators are different objects) is never stored;
// it is tested at each use. It happens when upstream's allocator is read-only
// and the filter modifies data.
#pragma once

#include <atomic>
#include <new>
#include <type_traits>

#include "com/com_ptr.h"
#include "filter_core/media_type_record.h"
#include "runtime/dshow.h"
#include "transform/in_place_filter_input_pin.h"
#include "transform/transform_filter_base.h"

class InPlaceFilterOutputPin;

class InPlaceFilterBase : public TransformFilterBase {
 public:
  // `outer` is the aggregating object or null. No pins yet. Cannot fail.
  InPlaceFilterBase(IUnknown* outer, const CLSID& filterClassId, bool modifiesData);
  ~InPlaceFilterBase() override = default;
  InPlaceFilterBase(const InPlaceFilterBase&) = delete;
  InPlaceFilterBase& operator=(const InPlaceFilterBase&) = delete;

  // Required hook, after the transform filter's. Called once for every
  // sample of the media stream, on the upstream streaming thread under
  // receiveLock, with the sample that will be delivered (the arriving one,
  // or its copy in copy mode). It may change the data in place; it does not
  // release the sample and keeps it only by adding its own reference.
  // S_OK: delivered downstream. S_FALSE: dropped (sampleSkipped is set and
  // EC_QUALITY_CHANGE raised once per Pause cycle), upstream gets S_OK.
  // A failure, or any other success code, is returned upstream and nothing
  // is delivered.
  virtual HRESULT TransformInPlace(IMediaSample* sample) = 0;

  // Creates "Input" and "Output" together on first demand; when the output
  // pin cannot be made the input pin is deleted again and every index
  // answers null (the next call tries again). Null for positions other than
  // 0 and 1, though the pins are made all the same. Any thread: the pins are
  // made under filterLock, and once they exist no lock is taken (streaming
  // threads ask too).
  PinBase* PinAt(LONG position) override;

  // The output type is the input type: always S_OK.
  HRESULT AcceptsTransform(const AM_MEDIA_TYPE* input, const AM_MEDIA_TYPE* output) override;
  // Sizes the output allocator after the input pin's allocator: at least as
  // many, as large and as aligned buffers, else E_FAIL. GetProperties and
  // SetProperties failures are returned. Under filterLock.
  HRESULT SizeOutputBuffers(IMemAllocator* allocator, ALLOCATOR_PROPERTIES* request) REQUIRES(filterLock) override;
  // The pins enumerate their peers' types instead: always E_UNEXPECTED.
  HRESULT ProposeOutputType(LONG position, MediaTypeRecord* type) override;
  // VFW_E_NOT_IN_GRAPH outside a graph. The output side completing always
  // asks the graph to reconnect a connected input pin with the output type;
  // the input side completing asks to reconnect a connected output pin only
  // when the two connection types differ. The request's result is returned.
  // Under filterLock.
  HRESULT OnConnectionComplete(PIN_DIRECTION direction, IPin* peer) REQUIRES(filterLock) override;
  // Other streams pass as they came; media samples are copied first in copy
  // mode (E_UNEXPECTED when no copy can be made), then TransformInPlace
  // decides. The caller's sample is never released here; a copy always is.
  // Upstream streaming thread, under receiveLock.
  HRESULT ReceiveSample(IMediaSample* sample) override;

  // A new sample from the output allocator carrying `source`'s properties
  // and data, one reference for the caller, or null when no buffer can be
  // had, the properties cannot be set, or the data would not fit. Clears
  // sampleSkipped once the new sample carries the properties. Under
  // receiveLock.
  ComPtr<IMediaSample> CopySample(IMediaSample* source);

  // The type enumerator of `peer` (the pin connected to the opposite pin),
  // for the pins' EnumMediaTypes. On success *out holds one reference for
  // the caller; on failure it is null. A peer that answers success without
  // an enumerator is E_UNEXPECTED. No lock.
  static HRESULT PeerMediaTypes(IPin* peer, IEnumMediaTypes** out);

  // The input and output pins as their own classes; null before PinAt made
  // them.
  InPlaceFilterInputPin* InPlaceInput() const;
  InPlaceFilterOutputPin* InPlaceOutput() const;
  // The two pins hold different allocators. Reads both references without a
  // lock: they change only while the pins connect. Every sample asks.
  bool InCopyMode() const {
    if (!inputPin || !outputPin) return false;
    return inputPin->allocator.Get() != outputPin->allocator.Get();
  }

  // TransformInPlace writes into the sample data, so a read-only upstream
  // allocator may not be shared with downstream. Set once.
  const bool modifiesData;

 protected:
  // ReceiveSample's steps with TransformInPlace called on `filter` as its
  // own class. A concrete filter that is final and replaces nothing on the
  // sample path but TransformInPlace can answer ReceiveSample with
  // ReceiveSampleAs(this, sample): the same steps in the same order, with
  // its TransformInPlace a direct call, inline where it is visible.
  template <class Filter>
  static HRESULT ReceiveSampleAs(Filter* filter, IMediaSample* sample) {
    InPlaceFilterBase* const base = filter;
    // Both pins exist while samples arrive and never change: read once.
    TransformFilterOutputPin* const output = base->outputPin.get();
    // Other streams are neither copied nor transformed.
    if (base->inputPin->sampleProps.dwStreamId != AM_STREAM_MEDIA) return output->DeliverSample(sample);
    if (base->InCopyMode()) return CopyAndTransform(filter, sample);
    // The normal case, kept short: the arriving sample is worked on and
    // delivered as it came.
    const HRESULT hr = filter->TransformInPlace(sample);
    if (hr == S_OK) return output->DeliverSample(sample);
    return hr == S_FALSE ? base->SampleDropped() : hr;
  }

  // Makes the input pin for PinAt; called under filterLock, null when the
  // pin cannot be made.
  using InputPinMaker = InPlaceFilterInputPin* (*)(InPlaceFilterBase* filter);
  // PinAt with the input pin made by `makeInput` (PinAt itself makes an
  // InPlaceFilterInputPin): the same pins, made the same way.
  PinBase* PinAtMakingInput(LONG position, InputPinMaker makeInput);
  // PinAt for a final filter of class Filter: its input pin is an
  // InPlaceStreamingInputPin<Filter> (below), whose Receive calls the
  // filter's ReceiveSample as Filter's own, so that the whole sample path is
  // one function where the filter's hooks are visible. A filter that
  // replaces nothing on the sample path but TransformInPlace (or answers
  // ReceiveSample with ReceiveSampleAs) answers PinAt with this.
  template <class Filter>
  static PinBase* PinAtForStreamingAs(Filter* filter, LONG position);

 private:
  // ReceiveSampleAs in copy mode: the copy is worked on and delivered, and
  // released on every path by going out of scope; the caller's sample is
  // never released here. Kept out of line: the copy's frame and registers
  // then stay out of the shared path's function.
  template <class Filter>
  [[gnu::noinline]] static HRESULT CopyAndTransform(Filter* filter, IMediaSample* sample) {
    InPlaceFilterBase* const base = filter;
    const ComPtr<IMediaSample> copy = base->CopySample(sample);
    if (!copy) return E_UNEXPECTED;
    const HRESULT hr = filter->TransformInPlace(copy.Get());
    if (hr == S_OK) return base->outputPin->DeliverSample(copy.Get());
    return hr == S_FALSE ? base->SampleDropped() : hr;
  }

  // TransformInPlace dropped the sample: noted for the next copy, and
  // EC_QUALITY_CHANGE raised once until the next Pause. S_OK.
  HRESULT SampleDropped();

  // The pin at `position` once both exist, else null.
  PinBase* PinAtPosition(LONG position) const;

  // Both pins exist; set once, under filterLock, after they were made.
  // Atomic: PinAt reads it without the lock.
  std::atomic<bool> pinsMade{false};
};

// The input pin of the final in-place filter Filter: an InPlaceFilterInputPin
// in everything, with the transform input pin's Receive steps in their order
// (the streaming lock, the input pin base's checks and capture, then
// ReceiveSample) and ReceiveSample called on Filter, a direct call that the
// compiler can inline with the filter's own hooks.
template <class Filter>
class InPlaceStreamingInputPin final : public InPlaceFilterInputPin {
 public:
  static_assert(std::is_base_of_v<InPlaceFilterBase, Filter> && std::is_final_v<Filter>,
                "the streaming input pin is for a final in-place filter: only then is its ReceiveSample a direct call");
  // Uses the filter's filterLock as the pin's lock. Cannot fail.
  InPlaceStreamingInputPin(Filter* filter, LPCWSTR displayName)
      : InPlaceFilterInputPin(filter, displayName), concreteFilter(filter) {}

  // IMemInputPin. Under receiveLock: the base checks and capture, then, only
  // on S_OK, the filter's ReceiveSample.
  HRESULT STDMETHODCALLTYPE Receive(IMediaSample* sample) override {
    // Stop waits on this lock, so it never tears streaming down under a
    // sample.
    ScopedLock receiveGuard(&transformFilter->receiveLock);
    HRESULT hr = ReceiveSteps(sample, [this] { return CheckStreaming(); });
    if (hr == S_OK) hr = concreteFilter->ReceiveSample(sample);
    return hr;
  }

 private:
  // The owning filter as its own class (the same object as transformFilter);
  // not counted.
  Filter* const concreteFilter;
};

template <class Filter>
PinBase* InPlaceFilterBase::PinAtForStreamingAs(Filter* filter, LONG position) {
  InPlaceFilterBase* const base = filter;
  return base->PinAtMakingInput(position, [](InPlaceFilterBase* pinsFilter) -> InPlaceFilterInputPin* {
    return new (std::nothrow) InPlaceStreamingInputPin<Filter>(static_cast<Filter*>(pinsFilter), u"Input");
  });
}
