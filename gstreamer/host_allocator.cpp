#include "gstreamer/host_allocator.h"

#include <algorithm>
#include <atomic>
#include <new>

#include "com/interface_guard.h"
#include "platform/com_api.h"

namespace gst_host {

HostAllocator::HostAllocator() : ComObjectBase(nullptr) {}

HostAllocator::~HostAllocator() = default;

HRESULT HostAllocator::InnerQueryInterface(REFIID riid, void** out) {
  if (out == nullptr) return E_POINTER;
  if (riid == IID_IMemAllocator) return ReturnInterface(static_cast<IMemAllocator*>(this), out);
  return ComObjectBase::InnerQueryInterface(riid, out);
}

HRESULT HostAllocator::SetProperties(ALLOCATOR_PROPERTIES* request, ALLOCATOR_PROPERTIES* actual) {
  if (request == nullptr || actual == nullptr) return E_POINTER;
  if (request->cBuffers < 0 || request->cbBuffer < 0 || request->cbPrefix != 0) return E_INVALIDARG;
  ScopedPlainLock guard(poolLock);
  if (committed) return VFW_E_ALREADY_COMMITTED;
  if (ownedOut != 0) return VFW_E_BUFFERS_OUTSTANDING;
  properties.cBuffers = std::max<LONG>(request->cBuffers, 1);
  properties.cbBuffer = request->cbBuffer;
  properties.cbAlign = 1;
  properties.cbPrefix = 0;
  // Owned samples of the old size are dropped; they are made again at the
  // new size on demand.
  for (HostSample* sample : freeOwned) sample->ownBlock.clear();
  *actual = properties;
  return S_OK;
}

HRESULT HostAllocator::GetProperties(ALLOCATOR_PROPERTIES* out) {
  if (out == nullptr) return E_POINTER;
  ScopedPlainLock guard(poolLock);
  *out = properties;
  return S_OK;
}

HRESULT HostAllocator::Commit() {
  ScopedPlainLock guard(poolLock);
  committed = true;
  return S_OK;
}

HRESULT HostAllocator::Decommit() {
  ScopedPlainLock guard(poolLock);
  committed = false;
  return S_OK;
}

HostSample* HostAllocator::Take(bool wrapper) {
  std::vector<HostSample*>& pool = wrapper ? freeWrappers : freeOwned;
  size_t& out = wrapper ? wrappersOut : ownedOut;
  HostSample* sample = nullptr;
  if (!pool.empty()) {
    sample = pool.back();
    pool.pop_back();
  } else {
    if (out >= kPoolBound) return nullptr;
    try {
      samples.reserve(samples.size() + 1);
      freeWrappers.reserve(samples.size() + 1);
      freeOwned.reserve(samples.size() + 1);
      samples.push_back(std::unique_ptr<HostSample>(new HostSample(this)));
    } catch (const std::bad_alloc&) {
      return nullptr;
    }
    sample = samples.back().get();
    sample->wrapper = wrapper;
  }
  ++out;
  return sample;
}

HRESULT HostAllocator::GetBuffer(IMediaSample** out, REFERENCE_TIME* start, REFERENCE_TIME* stop, DWORD flags) {
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  static_cast<void>(flags);
  HostSample* sample = nullptr;
  {
    ScopedPlainLock guard(poolLock);
    if (!committed) return VFW_E_NOT_COMMITTED;
    sample = Take(false);
    if (sample == nullptr) return (flags & AM_GBF_NOWAIT) != 0 ? VFW_E_TIMEOUT : E_OUTOFMEMORY;
    const LONG bytes = std::max(properties.cbBuffer, minimumBuffer);
    if (sample->ownBlock.size() != static_cast<size_t>(bytes)) {
      const HRESULT sized = GuardInterfaceCall([&]() -> HRESULT {
        sample->ownBlock.assign(static_cast<size_t>(bytes), 0);
        return S_OK;
      });
      if (FAILED(sized)) {
        freeOwned.push_back(sample);  // never grows: Take kept room for every sample
        --ownedOut;
        return sized;
      }
    }
    sample->data = sample->ownBlock.data();
    sample->size = bytes;
  }
  // The sample keeps its allocator alive while it is out.
  AddRef();
  sample->holdsAllocator = true;
  sample->ResetProperties();
  sample->props.lActual = sample->size;
  if (start != nullptr) sample->SetTime(start, stop);
  sample->references.store(1, std::memory_order_relaxed);
  *out = sample;
  return S_OK;
}

HRESULT HostAllocator::ReleaseBuffer(IMediaSample* sample) {
  return sample == nullptr ? E_POINTER : S_OK;
}

HRESULT HostAllocator::Wrap(BYTE* data, LONG size, HostSample::DoneCallback done, void* context, HostSample** out) {
  return WrapSample(data, size, done, context, true, out);
}

HRESULT HostAllocator::WrapWhileHeld(BYTE* data, LONG size, HostSample::DoneCallback done, void* context,
                                     HostSample** out) {
  return WrapSample(data, size, done, context, false, out);
}

HRESULT HostAllocator::WrapSample(BYTE* data, LONG size, HostSample::DoneCallback done, void* context,
                                  bool holdAllocator, HostSample** out) {
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  if (data == nullptr || size < 0) return E_INVALIDARG;
  // The wrapper the last Return parked, if any: with one buffer in flight
  // (the element's steady state) every buffer takes it, without the lock.
  HostSample* sample = spareWrapper.exchange(nullptr, std::memory_order_acquire);
  if (sample == nullptr) {
    ScopedPlainLock guard(poolLock);
    sample = Take(true);
  }
  // At the bound, a wrapper parked meanwhile by a Return on another thread
  // still counts as free.
  if (sample == nullptr) sample = spareWrapper.exchange(nullptr, std::memory_order_acquire);
  if (sample == nullptr) return E_OUTOFMEMORY;
  if (holdAllocator) AddRef();
  sample->holdsAllocator = holdAllocator;
  // A wrapper is fresh already: made so, or reset by Return before it went
  // back to the pool.
  sample->data = data;
  sample->size = size;
  sample->props.lActual = size;
  sample->done = done;
  sample->doneContext = context;
  sample->references.store(1, std::memory_order_relaxed);
  *out = sample;
  return S_OK;
}

void HostAllocator::Return(HostSample* sample) {
  const HostSample::DoneCallback done = sample->done;
  void* const context = sample->doneContext;
  // Read before the sample is free: then it may be out again at once.
  const bool heldAllocator = sample->holdsAllocator;
  sample->holdsAllocator = false;
  sample->done = nullptr;
  sample->doneContext = nullptr;
  sample->ResetProperties();
  if (sample->wrapper) {
    sample->data = nullptr;
    sample->size = 0;
  }
  // The element's buffer goes before the sample is free for the next one.
  if (done != nullptr) done(context);
  // A wrapper is parked for the next Wrap when the slot is empty (it still
  // counts as lent out); the pool's lock is taken only when it is not.
  HostSample* empty = nullptr;
  if (sample->wrapper &&
      spareWrapper.compare_exchange_strong(empty, sample, std::memory_order_release, std::memory_order_relaxed)) {
    if (heldAllocator) Release();  // the reference that the sample held while it was out
    return;
  }
  {
    ScopedPlainLock guard(poolLock);
    if (sample->wrapper) {
      freeWrappers.push_back(sample);  // reserved in Take: cannot throw
      --wrappersOut;
    } else {
      freeOwned.push_back(sample);
      --ownedOut;
    }
  }
  if (heldAllocator) Release();  // the reference that the sample held while it was out
}

bool HostAllocator::Owns(IMediaSample* sample) {
  ScopedPlainLock guard(poolLock);
  for (const auto& own : samples) {
    if (static_cast<IMediaSample*>(own.get()) == sample) return true;
  }
  return false;
}

void HostAllocator::SetMinimumBufferSize(LONG bytes) {
  ScopedPlainLock guard(poolLock);
  minimumBuffer = std::max<LONG>(bytes, 0);
}

LONG HostAllocator::SamplesMade() {
  ScopedPlainLock guard(poolLock);
  return static_cast<LONG>(samples.size());
}

}  // namespace gst_host
