// The allocator of the GStreamer element's host filter, whose samples
// (host_sample.h) wrap the element's buffers.
#pragma once

#include <atomic>
#include <memory>
#include <vector>

#include "com/com_object_base.h"
#include "gstreamer/host_sample.h"
#include "platform/plain_lock.h"
#include "runtime/dshow.h"

namespace gst_host {

// IMemAllocator of the host. Its samples are HostSamples from two pools:
// wrappers (Wrap) and owned samples (GetBuffer, sized by SetProperties).
// Pools grow on demand up to a bound and are reused, so steady streaming
// allocates nothing.
class HostAllocator final : public ComObjectBase, public OwnerForwarding<IMemAllocator, HostAllocator> {
 public:
  HostAllocator();
  ~HostAllocator() override;

  HRESULT STDMETHODCALLTYPE InnerQueryInterface(REFIID riid, void** out) override;

  HRESULT STDMETHODCALLTYPE SetProperties(ALLOCATOR_PROPERTIES* request, ALLOCATOR_PROPERTIES* actual) override;
  HRESULT STDMETHODCALLTYPE GetProperties(ALLOCATOR_PROPERTIES* properties) override;
  HRESULT STDMETHODCALLTYPE Commit() override;
  HRESULT STDMETHODCALLTYPE Decommit() override;
  HRESULT STDMETHODCALLTYPE GetBuffer(IMediaSample** sample, REFERENCE_TIME* start, REFERENCE_TIME* stop,
                                      DWORD flags) override;
  HRESULT STDMETHODCALLTYPE ReleaseBuffer(IMediaSample* sample) override;

  // A wrapper sample over `size` bytes at `data`, with one reference for
  // the caller; `done(context)` runs when its last reference goes.
  HRESULT Wrap(BYTE* data, LONG size, HostSample::DoneCallback done, void* context, HostSample** out);
  // Wrap for a caller that holds a reference to the allocator for as long
  // as it holds the sample's: the sample takes none of its own (one locked
  // step less each way) until the caller, before it lets go of the
  // allocator, calls the sample's KeepAllocator (when HeldElsewhere says
  // the sample will outlive its own reference).
  HRESULT WrapWhileHeld(BYTE* data, LONG size, HostSample::DoneCallback done, void* context, HostSample** out);
  // True when `sample` is one of this allocator's.
  bool Owns(IMediaSample* sample);
  // Samples ever made: the pools' size (for the tests: stays flat).
  LONG SamplesMade();
  // Owned buffers of at least `bytes` from now on, whatever SetProperties
  // agreed: after an in-stream change to larger frames a filter that copies
  // still finds room for a whole frame.
  void SetMinimumBufferSize(LONG bytes);

 private:
  friend class HostSample;
  void Return(HostSample* sample);
  HRESULT WrapSample(BYTE* data, LONG size, HostSample::DoneCallback done, void* context, bool holdAllocator,
                     HostSample** out);
  HostSample* Take(bool wrapper) REQUIRES(poolLock);

  // Bound of each pool: samples lent out at once beyond it are refused.
  static constexpr size_t kPoolBound = 64;

  PlainLock poolLock;
  std::vector<std::unique_ptr<HostSample>> samples GUARDED_BY(poolLock);
  std::vector<HostSample*> freeWrappers GUARDED_BY(poolLock);
  std::vector<HostSample*> freeOwned GUARDED_BY(poolLock);
  ALLOCATOR_PROPERTIES properties GUARDED_BY(poolLock){};
  bool committed GUARDED_BY(poolLock) = false;
  size_t wrappersOut GUARDED_BY(poolLock) = 0;
  size_t ownedOut GUARDED_BY(poolLock) = 0;
  LONG minimumBuffer GUARDED_BY(poolLock) = 0;
  // One returned wrapper kept out of the pool (and still counted in
  // wrappersOut), so that a Wrap after a Return takes no lock. Whoever
  // exchanges it out owns it.
  std::atomic<HostSample*> spareWrapper{nullptr};
};

}  // namespace gst_host
