#include "memory_allocator.h"

#include <cstdint>
#include <limits>
#include <new>
#include <stdexcept>

#include "com/interface_guard.h"
#include "embedded_runtime/embedded_runtime.h"

namespace {

bool IsPowerOfTwo(LONG value) {
  return value > 0 && (value & (value - 1)) == 0;
}

// What the heap keeps beside each allocation, counted generously: a size
// word and the rounding of the block.
constexpr uint64_t kHeapBookkeeping = 4 * sizeof(void*);

// The bytes of one buffer's block: prefix, data and room to align the data.
uint64_t BlockBytes(const ALLOCATOR_PROPERTIES& properties) {
  return static_cast<uint64_t>(properties.cbPrefix) + static_cast<uint64_t>(properties.cbBuffer) +
         static_cast<uint64_t>(properties.cbAlign) - 1;
}

}  // namespace

uint64_t MemoryAllocator::PoolCost(const ALLOCATOR_PROPERTIES& properties) {
  // Each buffer: its block and the sample, each a heap allocation, and the
  // pool's slot and free-list entry. Count and block are below 2^31 and
  // 2^33, so the product fits 64 bits.
  const uint64_t perBuffer =
      // NOLINTNEXTLINE(bugprone-sizeof-expression): each buffer has a pointer slot in the free list
      BlockBytes(properties) + sizeof(MediaSample) + sizeof(Slot) + sizeof(MediaSample*) + 2 * kHeapBookkeeping;
  return perBuffer * static_cast<uint64_t>(properties.cBuffers);
}

MemoryAllocator::MemoryAllocator(IUnknown* outer) : ComObjectBase(outer) {}

MemoryAllocator::~MemoryAllocator() {
  ScopedPlainLock guard(allocatorLock);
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
  ScopedPlainLock guard(allocatorLock);
  if (committed || committing) return VFW_E_ALREADY_COMMITTED;
  if (outstanding > 0) return VFW_E_BUFFERS_OUTSTANDING;
  if (!IsPowerOfTwo(asked.cbAlign)) return VFW_E_BADALIGN;
  if (asked.cBuffers < 0 || asked.cbBuffer < 0 || asked.cbPrefix < 0) return E_INVALIDARG;
  ALLOCATOR_PROPERTIES granted = asked;
  // A pool of no buffers would make every GetBuffer wait for ever.
  if (granted.cBuffers == 0) granted.cBuffers = 1;
  // Refused now, while the caller can still ask for less, rather than at a
  // Commit that would take the process's memory.
  if (PoolCost(granted) > kEmbeddedAllocatorPoolLimit) return E_OUTOFMEMORY;
  properties = granted;
  propertiesSet = true;
  *actual = properties;
  return S_OK;
}

HRESULT MemoryAllocator::GetProperties(ALLOCATOR_PROPERTIES* out) {
  if (out == nullptr) return E_POINTER;
  ScopedPlainLock guard(allocatorLock);
  *out = properties;
  return S_OK;
}

HRESULT MemoryAllocator::Commit() {
  ScopedPlainLock guard(allocatorLock);
  while (committing) guard.Wait(commitEnded);
  if (!propertiesSet) return VFW_E_SIZENOTSET;
  if (committed) return S_OK;
  // After a Decommit with samples still out the buffers are still there and
  // serve again.
  if (!slots.empty()) {
    committed = true;
    return S_OK;
  }
  // SetProperties and other Commits and Decommits wait meanwhile, so the
  // properties stay and nothing else makes or frees buffers.
  committing = true;
  const ALLOCATOR_PROPERTIES wanted = properties;
  std::vector<Slot> made;
  std::vector<MediaSample*> pool;
  HRESULT hr = S_OK;
  guard.WhileUnlocked([&] { hr = MakeBuffers(wanted, &made, &pool); });
  committing = false;
  commitEnded.notify_all();
  if (FAILED(hr)) return hr;
  slots.swap(made);
  freeSamples.swap(pool);
  committed = true;
  return S_OK;
}

HRESULT MemoryAllocator::Decommit() {
  ScopedPlainLock guard(allocatorLock);
  while (committing) guard.Wait(commitEnded);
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
    ScopedPlainLock guard(allocatorLock);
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
  ScopedPlainLock guard(allocatorLock);
  for (const Slot& slot : slots) {
    if (static_cast<IMediaSample*>(slot.sample.get()) == sample) return slot.sample->Held() ? E_INVALIDARG : S_OK;
  }
  return E_INVALIDARG;
}

void MemoryAllocator::ReturnSample(MediaSample* sample) {
  sample->Recycle();
  // Released after the lock: it may be the last reference to the allocator.
  ComPtr<IUnknown> lastHold;
  ScopedPlainLock guard(allocatorLock);
  freeSamples.push_back(sample);  // within the capacity made at Commit
  if (--outstanding == 0) {
    lastHold.Swap(keepAlive);
    // Frees `sample` too: nothing of it is touched after this.
    if (!committed) FreeBuffers();
  }
  sampleFree.notify_one();
}

HRESULT MemoryAllocator::MakeBuffers(const ALLOCATOR_PROPERTIES& wanted, std::vector<Slot>* made,
                                     std::vector<MediaSample*>* pool) {
  const size_t count = static_cast<size_t>(wanted.cBuffers);
  const uint64_t bytes = BlockBytes(wanted);
  // SetProperties has bounded the pool already; this also holds where
  // size_t is narrower than the block.
  const uint64_t limit = static_cast<uint64_t>(std::numeric_limits<std::ptrdiff_t>::max());
  if (bytes > limit || PoolCost(wanted) > limit) return E_OUTOFMEMORY;
  const size_t align = static_cast<size_t>(wanted.cbAlign);
  // bad_alloc, or length_error for more samples than a vector can hold.
  return GuardInterfaceCall([&]() -> HRESULT {
    std::vector<Slot> slotsMade(count);
    std::vector<MediaSample*> free;
    free.reserve(count);
    for (size_t i = 0; i < count; ++i) {
      slotsMade[i].memory.reset(new BYTE[static_cast<size_t>(bytes)]);
      // The data starts on the alignment, with the prefix before it inside
      // the block.
      BYTE* const block = slotsMade[i].memory.get();
      const uintptr_t first = reinterpret_cast<uintptr_t>(block) + static_cast<uintptr_t>(wanted.cbPrefix);
      const uintptr_t aligned = (first + (align - 1)) & ~static_cast<uintptr_t>(align - 1);
      BYTE* const data = block + (aligned - reinterpret_cast<uintptr_t>(block));
      slotsMade[i].sample.reset(new MediaSample(this, data, wanted.cbBuffer));
      free.push_back(slotsMade[i].sample.get());
    }
    made->swap(slotsMade);
    pool->swap(free);
    return S_OK;
  });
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
