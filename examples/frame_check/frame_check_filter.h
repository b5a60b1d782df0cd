// The frame check filter: an in-place filter for uncompressed video that
// checks every frame's length against its media type's frame size and counts
// frames per second of stream time. A frame of the wrong length raises
// EC_FRAME_LENGTH_WRONG and goes on downstream all the same: the filter
// reports, the renderer decides.
#pragma once

#include "com/com_object_base.h"
#include "com/critical_section_lock.h"
#include "frame_check_ids.h"
#include "transform/in_place_filter_base.h"

class FrameCheckFilter : public InPlaceFilterBase, public OwnerForwarding<IFrameCheck, FrameCheckFilter> {
 public:
  // `outer` is the aggregating object or null. Cannot fail.
  explicit FrameCheckFilter(IUnknown* outer);

  // IFrameCheck here; everything else goes to the filter base.
  HRESULT STDMETHODCALLTYPE InnerQueryInterface(REFIID riid, void** out) override;
  // Any thread; takes the counters' leaf lock only.
  HRESULT STDMETHODCALLTYPE GetCounts(FrameCheckCounts* counts) override;

  // Video with a VIDEOINFOHEADER whose frame size is known (biSizeImage, or
  // computed for uncompressed RGB); else VFW_E_TYPE_NOT_ACCEPTED.
  HRESULT AcceptsInputType(const AM_MEDIA_TYPE* type) override;
  // The input pin's connection type gives the frame size. Under filterLock.
  HRESULT OnMediaTypeSet(PIN_DIRECTION direction, const AM_MEDIA_TYPE* type) REQUIRES(filterLock) override;
  // Each streaming run counts from zero. Under filterLock and receiveLock.
  HRESULT OnStreamingStart() override;
  // Checks and counts one frame; always S_OK, so every frame is delivered.
  // Upstream streaming thread, under receiveLock.
  HRESULT TransformInPlace(IMediaSample* sample) override;

  // The bytes of one frame of `type`, or 0 when the type does not say.
  static LONG FrameLength(const AM_MEDIA_TYPE& type);

 private:
  // The frame size of the input connection type. Written under filterLock
  // while no stream flows, read by the streaming thread: atomic.
  std::atomic<LONG> expectedLength{0};
  // A leaf lock for the counters: the streaming thread writes them, any
  // application thread reads them. Nothing is called while it is held.
  CriticalSectionLock countsLock;
  FrameCheckCounts counts GUARDED_BY(countsLock) = {};
  // The second of stream time that is being counted, and its frames so far.
  LONGLONG currentSecond GUARDED_BY(countsLock) = -1;
  LONG framesInSecond GUARDED_BY(countsLock) = 0;
};

// The class table's creation function: a new filter with reference count 0,
// or null with E_OUTOFMEMORY stored through `result`.
ComObjectBase* CreateFrameCheckFilter(IUnknown* outer, HRESULT* result);
