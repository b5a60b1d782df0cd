// The per-sample cost of the runtime's memory allocator: one GetBuffer and
// the sample's last Release, alone and with the properties a copying filter
// sets on every sample.
#include <benchmark/benchmark.h>

#include <cstddef>

#include "com/com_ptr.h"
#include "embedded_runtime/embedded_runtime.h"
#include "runtime/dshow.h"

namespace {

// Returns an allocator ready for GetBuffer, or null if creation, sizing or commit does not give
// S_OK.
ComPtr<IMemAllocator> CommittedAllocator(LONG count, LONG size) {
  ComPtr<IMemAllocator> allocator;
  if (CoCreateInstance(CLSID_MemoryAllocator, nullptr, CLSCTX_INPROC_SERVER, IID_IMemAllocator,
                       allocator.ReceiveVoid()) != S_OK) {
    return nullptr;
  }
  // In field order: buffer count, bytes per buffer, 16-byte alignment, no prefix.
  ALLOCATOR_PROPERTIES request{count, size, 16, 0};
  ALLOCATOR_PROPERTIES actual{};
  // Sizes must be agreed before Commit, which is what lets GetBuffer hand out samples.
  if (allocator->SetProperties(&request, &actual) != S_OK || allocator->Commit() != S_OK) return nullptr;
  return allocator;
}

void BM_GetBufferAndRelease(benchmark::State& state) {
  CoInitialize(nullptr);
  if (EmbeddedRuntimeRegistered() != TRUE) state.SkipWithError("runtime not registered");
  ComPtr<IMemAllocator> allocator = CommittedAllocator(4, 640 * 480 * 4);
  // A skip raised before the loop gives it zero iterations, so the body never dereferences a null
  // allocator.
  if (!allocator) state.SkipWithError("no allocator");
  for (auto _ : state) {
    // Scoped to the iteration, so its destructor's Release is timed and at most one of the four
    // buffers is out.
    ComPtr<IMediaSample> sample;
    allocator->GetBuffer(sample.Receive(), nullptr, nullptr, 0);
    benchmark::DoNotOptimize(sample.Get());
  }
  if (allocator) allocator->Decommit();
  // Released by hand because the destructor would run only after CoUninitialize.
  allocator.Reset();
  CoUninitialize();
}
BENCHMARK(BM_GetBufferAndRelease);

void BM_GetBufferSetPropertiesAndRelease(benchmark::State& state) {
  CoInitialize(nullptr);
  if (EmbeddedRuntimeRegistered() != TRUE) state.SkipWithError("runtime not registered");
  ComPtr<IMemAllocator> allocator = CommittedAllocator(4, 640 * 480 * 4);
  if (!allocator) state.SkipWithError("no allocator");
  AM_SAMPLE2_PROPERTIES properties{};
  properties.cbData = sizeof(properties);
  properties.dwSampleFlags = AM_SAMPLE_SPLICEPOINT | AM_SAMPLE_TIMEVALID | AM_SAMPLE_STOPVALID;
  properties.lActual = 1000;
  properties.tStart = 0;
  // In 100 ns units, about 33.3 ms.
  properties.tStop = 333333;
  for (auto _ : state) {
    ComPtr<IMediaSample> sample;
    allocator->GetBuffer(sample.Receive(), nullptr, nullptr, 0);
    // Declared after sample, so it is released first and sample's Release comes last.
    ComPtr<IMediaSample2> sample2;
    sample.QueryInto(IID_IMediaSample2, sample2);
    // The size stops short of pbBuffer, so the buffer pointer and length that follow are not
    // passed as properties to set.
    sample2->SetProperties(offsetof(AM_SAMPLE2_PROPERTIES, pbBuffer), reinterpret_cast<const BYTE*>(&properties));
  }
  if (allocator) allocator->Decommit();
  allocator.Reset();
  CoUninitialize();
}
BENCHMARK(BM_GetBufferSetPropertiesAndRelease);

}  // namespace
