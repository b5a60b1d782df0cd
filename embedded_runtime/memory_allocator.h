// The runtime's memory allocator (CLSID_MemoryAllocator): a fixed pool of
// aligned buffers, each carried by one media sample.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <vector>

#include "com/com_object_base.h"
#include "com/com_ptr.h"
#include "media_sample.h"
#include "plain_lock.h"
#include "runtime/dshow.h"

// Every buffer and sample is made at Commit; GetBuffer and the return of a
// sample only move a pointer on and off a free list whose room was made at
// Commit too, so the per-sample path allocates nothing. One lock guards the
// pool, and GetBuffer waits on a condition variable while every sample is
// out.
//
// A sample that is out keeps the allocator alive (one reference on its
// owner while any sample is out), so a sample can come back after every
// other holder has let the allocator go.
class MemoryAllocator final : public ComObjectBase, public OwnerForwarding<IMemAllocator, MemoryAllocator> {
 public:
  explicit MemoryAllocator(IUnknown* outer);
  ~MemoryAllocator() override;

  HRESULT STDMETHODCALLTYPE InnerQueryInterface(REFIID riid, void** out) override;

  // Grants cBuffers at least 1 and the other three fields as asked. Fails
  // with VFW_E_ALREADY_COMMITTED while committed (or committing),
  // VFW_E_BUFFERS_OUTSTANDING while samples are out, VFW_E_BADALIGN for an
  // alignment that is not a power of two, E_INVALIDARG for a negative
  // count, size or prefix, and E_OUTOFMEMORY for a pool whose whole cost
  // (PoolCost) passes kEmbeddedAllocatorPoolLimit; the properties stay as
  // they were then.
  HRESULT STDMETHODCALLTYPE SetProperties(ALLOCATOR_PROPERTIES* request, ALLOCATOR_PROPERTIES* actual) override;
  HRESULT STDMETHODCALLTYPE GetProperties(ALLOCATOR_PROPERTIES* properties) override;
  // VFW_E_SIZENOTSET before SetProperties; E_OUTOFMEMORY when the buffers
  // cannot be made (nothing is kept then). The buffers are made without the
  // allocator's lock, so a large pool holds up no other call meanwhile
  // (GetBuffer answers VFW_E_NOT_COMMITTED until the pool is ready); a
  // Commit or Decommit of another thread waits for it to end.
  HRESULT STDMETHODCALLTYPE Commit() override;
  // Wakes every GetBuffer that waits (they answer VFW_E_NOT_COMMITTED). The
  // buffers are freed now, or when the last sample out comes back.
  HRESULT STDMETHODCALLTYPE Decommit() override;
  // Waits while every sample is out, unless `flags` has AM_GBF_NOWAIT
  // (VFW_E_TIMEOUT then). The times are hints and are not used.
  HRESULT STDMETHODCALLTYPE GetBuffer(IMediaSample** sample, REFERENCE_TIME* start, REFERENCE_TIME* stop,
                                      DWORD flags) override;
  // A sample comes back by itself on its last Release. Asked here, a sample
  // of this pool that nobody holds any more is S_OK (it is back, or on its
  // way); a sample still held, or one of another pool, is E_INVALIDARG: it
  // must not be handed out while someone still uses it.
  HRESULT STDMETHODCALLTYPE ReleaseBuffer(IMediaSample* sample) override;

  // Called by a sample whose count reached 0.
  void ReturnSample(MediaSample* sample);

  // What a pool of these properties costs in memory: each buffer block
  // (prefix, data and alignment slack), its sample and the pool's own
  // record of it, with the heap's bookkeeping of each allocation.
  static uint64_t PoolCost(const ALLOCATOR_PROPERTIES& properties);

 private:
  struct Slot {
    std::unique_ptr<BYTE[]> memory;
    std::unique_ptr<MediaSample> sample;
  };

  // Makes a whole pool of `wanted` into `slots` and `pool` (its free list,
  // with room for every sample); touches nothing of the allocator but its
  // address, so it runs without the lock.
  HRESULT MakeBuffers(const ALLOCATOR_PROPERTIES& wanted, std::vector<Slot>* made, std::vector<MediaSample*>* pool);
  void FreeBuffers() REQUIRES(allocatorLock);

  PlainLock allocatorLock;
  // Signalled when a sample comes back and, to every waiter, at Decommit.
  std::condition_variable sampleFree;
  ALLOCATOR_PROPERTIES properties GUARDED_BY(allocatorLock) = {0, 0, 0, 0};
  bool propertiesSet GUARDED_BY(allocatorLock) = false;
  bool committed GUARDED_BY(allocatorLock) = false;
  // A Commit is making the buffers, without the lock; `commitEnded` is
  // signalled when it has.
  bool committing GUARDED_BY(allocatorLock) = false;
  std::condition_variable commitEnded;
  // The buffers exist while committed or while samples are out.
  std::vector<Slot> slots GUARDED_BY(allocatorLock);
  // Samples in the pool; its capacity holds every sample.
  std::vector<MediaSample*> freeSamples GUARDED_BY(allocatorLock);
  LONG outstanding GUARDED_BY(allocatorLock) = 0;
  // The owner's reference held while any sample is out.
  ComPtr<IUnknown> keepAlive GUARDED_BY(allocatorLock);
};

// The class table's creation function.
ComObjectBase* NewMemoryAllocator(IUnknown* outer, HRESULT* result);
