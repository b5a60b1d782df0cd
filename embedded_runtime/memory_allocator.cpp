#include "memory_allocator.h"

#include <cstdint>
#include <limits>
#include <new>
#include <stdexcept>

namespace {

bool IsPowerOfTwo(LONG value) {
  return value > 0 && (value & (value - 1)) == 0;
}

}  // namespace

MemoryAllocator::MemoryAllocator(IUnknown* outer) : ComObjectBase(outer) {}

MemoryAllocator::~MemoryAllocator() {
  MutexGuard guard(mutex);
  FreeBuffers();
}

HRESULT MemoryAllocator::InnerQueryInterface(REFIID riid, void** out) {
  if (out == nullptr) return E_POINTER;
  if (riid == IID_IMemAllocator) return ReturnInterface(static_cast<IMemAllocator*>(this), out);
  return ComObjectBase::InnerQueryInterface(riid, out);
}

HRESULT MemoryAllocator::SetProperties(ALLOCATOR_PROPERTIES* request, ALLOCATOR_PROPERTIES* actual) {
  if (request == nullptr || actual == nullptr) return E_POINTER;
  const ALLOCATOR_PROPERTIES asked = *request;
  MutexGuard guard(mutex);
  if (committed) return VFW_E_ALREADY_COMMITTED;
  if (outstanding > 0) return VFW_E_BUFFERS_OUTSTANDING;
  if (!IsPowerOfTwo(asked.cbAlign)) return VFW_E_BADALIGN;
  if (asked.cBuffers < 0 || asked.cbBuffer < 0 || asked.cbPrefix < 0) return E_INVALIDARG;
  properties = asked;
  // A pool of no buffers would make every GetBuffer wait for ever.
  if (properties.cBuffers == 0) properties.cBuffers = 1;
  propertiesSet = true;
  *actual = properties;
  return S_OK;
}

HRESULT MemoryAllocator::GetProperties(ALLOCATOR_PROPERTIES* out) {
  if (out == nullptr) return E_POINTER;
  MutexGuard guard(mutex);
  *out = properties;
  return S_OK;
}

HRESULT MemoryAllocator::Commit() {
  MutexGuard guard(mutex);
  if (!propertiesSet) return VFW_E_SIZENOTSET;
  if (committed) return S_OK;
  // After a Decommit with samples still out the buffers are still there and
  // serve again.
  if (slots.empty()) {
    const HRESULT hr = MakeBuffers();
    if (FAILED(hr)) return hr;
  }
  committed = true;
  return S_OK;
}

HRESULT MemoryAllocator::Decommit() {
  MutexGuard guard(mutex);
  if (!committed) return S_OK;
  committed = false;
  if (outstanding == 0) FreeBuffers();
  sampleFree.notify_all();
  return S_OK;
}

HRESULT MemoryAllocator::GetBuffer(IMediaSample** out, REFERENCE_TIME* /*start*/, REFERENCE_TIME* /*stop*/,
                                   DWORD flags) {
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  MediaSample* sample = nullptr;
  {
    MutexGuard guard(mutex);
    for (;;) {
      if (!committed) return VFW_E_NOT_COMMITTED;
      if (!freeSamples.empty()) break;
      if ((flags & AM_GBF_NOWAIT) != 0) return VFW_E_TIMEOUT;
      guard.Wait(sampleFree);
    }
    sample = freeSamples.back();
    freeSamples.pop_back();
    if (outstanding++ == 0) keepAlive = ComPtr<IUnknown>(Owner());
  }
  sample->HandOut();
  // The caller receives the reference HandOut took.
  *out = static_cast<IMediaSample2*>(sample);
  return S_OK;
}

HRESULT MemoryAllocator::ReleaseBuffer(IMediaSample* sample) {
  if (sample == nullptr) return E_POINTER;
  MutexGuard guard(mutex);
  for (const Slot& slot : slots) {
    if (static_cast<IMediaSample*>(slot.sample.get()) == sample) return slot.sample->Held() ? E_INVALIDARG : S_OK;
  }
  return E_INVALIDARG;
}

void MemoryAllocator::ReturnSample(MediaSample* sample) {
  sample->Recycle();
  // Released after the mutex: it may be the last reference to the allocator.
  ComPtr<IUnknown> lastHold;
  MutexGuard guard(mutex);
  freeSamples.push_back(sample);  // within the capacity made at Commit
  if (--outstanding == 0) {
    lastHold.Swap(keepAlive);
    // Frees `sample` too: nothing of it is touched after this.
    if (!committed) FreeBuffers();
  }
  sampleFree.notify_one();
}

HRESULT MemoryAllocator::MakeBuffers() {
  const size_t count = static_cast<size_t>(properties.cBuffers);
  const uint64_t bytes = static_cast<uint64_t>(properties.cbPrefix) + static_cast<uint64_t>(properties.cbBuffer) +
                         static_cast<uint64_t>(properties.cbAlign) - 1;
  // A pool that cannot fit the address space fails at once, before a
  // single buffer is made (count and block size are below 2^31 and 2^33,
  // so their product fits 64 bits).
  const uint64_t limit = static_cast<uint64_t>(std::numeric_limits<std::ptrdiff_t>::max());
  if (bytes > limit || bytes * static_cast<uint64_t>(count) > limit) return E_OUTOFMEMORY;
  const size_t align = static_cast<size_t>(properties.cbAlign);
  try {
    std::vector<Slot> made(count);
    std::vector<MediaSample*> pool;
    pool.reserve(count);
    for (size_t i = 0; i < count; ++i) {
      made[i].memory.reset(new BYTE[static_cast<size_t>(bytes)]);
      // The data starts on the alignment, with the prefix before it inside
      // the block.
      const uintptr_t first =
          reinterpret_cast<uintptr_t>(made[i].memory.get()) + static_cast<uintptr_t>(properties.cbPrefix);
      const uintptr_t aligned = (first + (align - 1)) & ~static_cast<uintptr_t>(align - 1);
      BYTE* const data = made[i].memory.get() + (aligned - reinterpret_cast<uintptr_t>(made[i].memory.get()));
      made[i].sample.reset(new MediaSample(this, data, properties.cbBuffer));
      pool.push_back(made[i].sample.get());
    }
    slots.swap(made);
    freeSamples.swap(pool);
  } catch (const std::exception&) {
    // bad_alloc, or length_error for more samples than a vector can hold.
    return E_OUTOFMEMORY;
  }
  return S_OK;
}

void MemoryAllocator::FreeBuffers() {
  std::vector<MediaSample*>().swap(freeSamples);
  std::vector<Slot>().swap(slots);
}

ComObjectBase* NewMemoryAllocator(IUnknown* outer, HRESULT* result) {
  auto* allocator = new (std::nothrow) MemoryAllocator(outer);
  if (allocator == nullptr) *result = E_OUTOFMEMORY;
  return allocator;
}
