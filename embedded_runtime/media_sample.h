// The media sample of the runtime's memory allocator: one buffer of the pool
// with the properties that travel with it.
#pragma once

#include "com/com_object_base.h"
#include "filter_core/media_type_record.h"
#include "runtime/dshow.h"

class MemoryAllocator;

// A sample belongs to its allocator, which makes it at Commit and deletes it
// when the buffers are freed. Its count is the ComObjectBase count (atomic):
// the allocator hands it out with one reference, and the last Release gives
// it back to the pool instead of destroying it.
//
// Its other state belongs to whoever holds the sample: one holder at a time,
// by the streaming protocol. A sample passes from one thread to the next only
// through the allocator's lock (returned, then handed out again) or through
// its holder's own hand-over, never used by two threads at once; so none of
// these fields needs a lock of its own.
class MediaSample final : public ComObjectBase, public OwnerForwarding<IMediaSample2, MediaSample> {
 public:
  // `buffer` is `size` bytes owned by the pool.
  MediaSample(MemoryAllocator* pool, BYTE* buffer, LONG size);
  ~MediaSample() override = default;

  HRESULT STDMETHODCALLTYPE InnerQueryInterface(REFIID riid, void** out) override;
  // The last Release hands the sample back to its allocator, which may free
  // it there and then: nothing of the sample is touched after that.
  ULONG STDMETHODCALLTYPE InnerRelease() override;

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

  // For the allocator. Puts the sample in the state it is handed out in
  // (no times, no flags, no type, the whole buffer as data); allocates
  // nothing.
  void Recycle();
  // Takes the reference that GetBuffer hands out (the count is 0 in the
  // pool).
  void HandOut() { InnerAddRef(); }
  // The sample is held by someone (its count is above 0).
  bool Held() const { return referenceCount.Value() > 0; }

 private:
  // Frees the type the sample carries, if any.
  void DropType();
  void SetFlag(DWORD flag, BOOL on) { flags = on ? (flags | flag) : (flags & ~flag); }

  MemoryAllocator* const pool;  // outlives the sample: it owns it
  BYTE* const buffer;
  const LONG size;

  // AM_SAMPLE_* bits, except AM_SAMPLE_TYPECHANGED, which is hasType.
  DWORD flags = 0;
  LONG actual;
  REFERENCE_TIME start = 0;
  REFERENCE_TIME stop = 0;
  bool mediaTimeValid = false;
  LONGLONG mediaStart = 0;
  LONGLONG mediaStop = 0;
  DWORD typeSpecificFlags = 0;
  DWORD streamId = AM_STREAM_MEDIA;
  // The sample's own copy of the type it carries, valid while hasType.
  bool hasType = false;
  MediaTypeRecord type;
};
