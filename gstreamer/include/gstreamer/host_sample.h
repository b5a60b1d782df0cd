// A sample of the GStreamer element's host allocator (host_allocator.h):
// a wrapper over memory the element hands in, or a block of its own.
#pragma once

#include <atomic>
#include <vector>

#include "filter_core/media_type_record.h"
#include "runtime/dshow.h"

namespace gst_host {

class HostAllocator;

// One sample of the host allocator. A wrapper points at memory the element
// owns (a mapped GstBuffer) for the time it is lent out; an owned sample has
// a block of its own, for filters that ask the allocator for buffers. When
// the last reference goes the sample returns to its allocator's pool; a
// wrapper's `done` callback runs then, so the element may let its buffer go.
class HostSample final : public IMediaSample2 {
 public:
  using DoneCallback = void (*)(void* context);
  HostSample(const HostSample&) = delete;
  HostSample& operator=(const HostSample&) = delete;

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override;
  ULONG STDMETHODCALLTYPE AddRef() override;
  ULONG STDMETHODCALLTYPE Release() override;

  HRESULT STDMETHODCALLTYPE GetPointer(BYTE** buffer) override;
  LONG STDMETHODCALLTYPE GetSize() override;
  HRESULT STDMETHODCALLTYPE GetTime(REFERENCE_TIME* start, REFERENCE_TIME* stop) override;
  HRESULT STDMETHODCALLTYPE SetTime(REFERENCE_TIME* start, REFERENCE_TIME* stop) override;
  HRESULT STDMETHODCALLTYPE IsSyncPoint() override;
  HRESULT STDMETHODCALLTYPE SetSyncPoint(BOOL syncPoint) override;
  HRESULT STDMETHODCALLTYPE IsPreroll() override;
  HRESULT STDMETHODCALLTYPE SetPreroll(BOOL preroll) override;
  LONG STDMETHODCALLTYPE GetActualDataLength() override;
  HRESULT STDMETHODCALLTYPE SetActualDataLength(LONG length) override;
  HRESULT STDMETHODCALLTYPE GetMediaType(AM_MEDIA_TYPE** type) override;
  HRESULT STDMETHODCALLTYPE SetMediaType(AM_MEDIA_TYPE* type) override;
  HRESULT STDMETHODCALLTYPE IsDiscontinuity() override;
  HRESULT STDMETHODCALLTYPE SetDiscontinuity(BOOL discontinuity) override;
  HRESULT STDMETHODCALLTYPE GetMediaTime(LONGLONG* start, LONGLONG* stop) override;
  HRESULT STDMETHODCALLTYPE SetMediaTime(LONGLONG* start, LONGLONG* stop) override;
  HRESULT STDMETHODCALLTYPE GetProperties(DWORD size, BYTE* properties) override;
  HRESULT STDMETHODCALLTYPE SetProperties(DWORD size, const BYTE* properties) override;

  // True when references other than the caller's one are held. A caller
  // that holds a reference knows the sample stays out until it lets go,
  // whatever the answer; with false, its Release is the last.
  bool HeldElsewhere() const { return references.load(std::memory_order_acquire) > 1; }
  // For a wrapper of HostAllocator::WrapWhileHeld: from now on the sample
  // keeps its allocator alive itself. Called by the holder of a reference
  // (so the sample cannot come back meanwhile), before it lets go of the
  // allocator, once.
  void KeepAllocator();
  // What GetProperties gives for the whole record, for a caller that knows
  // the sample's class; by the one thread that holds the sample.
  void ReadProperties(AM_SAMPLE2_PROPERTIES* out);
  // Whether the sample carries a type change (its record's flag).
  bool CarriesTypeChange() const { return (props.dwSampleFlags & AM_SAMPLE_TYPECHANGED) != 0; }

 private:
  friend class HostAllocator;
  explicit HostSample(HostAllocator* owner) : allocator(owner) { props.cbData = sizeof(AM_SAMPLE2_PROPERTIES); }
  // Back to a fresh sample: no times, no flags, no type, length 0.
  void ResetProperties();

  HostAllocator* const allocator;
  std::atomic<ULONG> references{0};
  // Written while the sample is in the pool or by the one thread that holds
  // it (a sample is used by one thread at a time, as on the target).
  BYTE* data = nullptr;
  LONG size = 0;
  std::vector<BYTE> ownBlock;
  bool wrapper = false;
  DoneCallback done = nullptr;
  void* doneContext = nullptr;
  // Whether the sample holds a reference to its allocator while it is out
  // (always, but for a wrapper of WrapWhileHeld until KeepAllocator).
  bool holdsAllocator = false;
  AM_SAMPLE2_PROPERTIES props{};
  // The type change this sample carries (props.pMediaType points at it).
  MediaTypeRecord mediaType;
  bool hasMediaType = false;
};

}  // namespace gst_host
