// The cost of the picture events filter on the per-sample path, measured in
// one run of one program so that the figures compare as ratios on a busy
// machine: the floor of what every sample must do, test pins that push
// samples in a tight loop with and without the filter between them, events on
// with the graph's real event queue drained by an application thread, the
// copy path against memcpy, chains of filters and independent graphs on the
// embedded runtime, allocations per sample and the event latency.
//
// The filter is the built module, registered and created by CLSID from the
// registry as any host creates it. bench/run builds this in Release, runs it
// and turns its JSON into the table of ratios.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench_module.h"
#include "com/com_ptr.h"
#include "com/critical_section_lock.h"
#include "embedded_runtime/embedded_runtime.h"
#include "embedded_runtime/graph_event_sequence.h"
#include "embedded_runtime/video_renderer_control.h"
#include "embedded_runtime/video_source_control.h"
#include "picture_events/picture_events_control.h"
#include "picture_events/picture_events_ids.h"
#include "picture_events_tool/play_callbacks.h"
#include "platform/kernel_api.h"
#include "platform/test_hooks.h"
#include "runtime/dshow.h"

namespace {

constexpr DWORD kBoundMs = 60000;

using Clock = std::chrono::steady_clock;

int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

// ---------------------------------------------------------------------------
// Allocation counting. The platform's allocation switch is consulted by every
// C++ heap allocation of the process (this program links the test allocator),
// by task memory and by kernel object creation. Armed to skip many steps and
// fail one, it fails nothing in a window shorter than that: the steps left
// afterwards tell how many allocations the window made.

constexpr LONG kCountingSteps = 1 << 24;

void StartCountingAllocations() {
  PlatformFailAllocations(kCountingSteps, 1);
}

// Allocations since StartCountingAllocations, or -1 when the window made so
// many that the switch failed one.
int64_t StopCountingAllocations() {
  int64_t unused = 0;
  while (unused <= kCountingSteps && PlatformAllocationShouldFail() != TRUE) ++unused;
  const bool saturated = PlatformFailedAllocationCount() != 1;
  PlatformFailAllocations(0, 0);
  return saturated ? -1 : kCountingSteps - unused;
}

// ---------------------------------------------------------------------------
// The module, registered once into the in-memory registry.

using bench_module::Create;

ComPtr<IPin> FindPin(IBaseFilter* filter, LPCWSTR id) {
  ComPtr<IPin> pin;
  if (filter->FindPin(id, pin.Receive()) != S_OK) return nullptr;
  return pin;
}

// An RGB32 VIDEOINFOHEADER type of width x height; the format block lives in
// the object.
struct Rgb32Type {
  Rgb32Type(LONG width, LONG height) {
    info.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
    info.bmiHeader.biWidth = width;
    info.bmiHeader.biHeight = height;
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 32;
    info.bmiHeader.biCompression = BI_RGB;
    info.bmiHeader.biSizeImage = static_cast<DWORD>(width) * static_cast<DWORD>(height) * 4;
    type.majortype = MEDIATYPE_Video;
    type.subtype = MEDIASUBTYPE_RGB32;
    type.bFixedSizeSamples = TRUE;
    type.lSampleSize = info.bmiHeader.biSizeImage;
    type.formattype = FORMAT_VideoInfo;
    type.cbFormat = sizeof(info);
    type.pbFormat = reinterpret_cast<BYTE*>(&info);
  }
  Rgb32Type(const Rgb32Type&) = delete;
  Rgb32Type& operator=(const Rgb32Type&) = delete;
  LONG FrameSize() const { return static_cast<LONG>(info.bmiHeader.biSizeImage); }

  VIDEOINFOHEADER info{};
  AM_MEDIA_TYPE type{};
};

// ---------------------------------------------------------------------------
// Test pins for the tight loops. They live in the benchmark's rig and count
// references only so that a peer's AddRef/Release pairs are honest. The
// graph's worker thread reconnects them, so what a connection sets is under
// the pin's lock.

ComPtr<IMemAllocator> SizedAllocator(IMemAllocator* given, LONG count, LONG size) {
  ComPtr<IMemAllocator> allocator(given);
  if (!allocator) allocator = Create<IMemAllocator>(CLSID_MemoryAllocator, IID_IMemAllocator);
  if (!allocator) return nullptr;
  ALLOCATOR_PROPERTIES request{count, size, 16, 0};
  ALLOCATOR_PROPERTIES actual{};
  if (allocator->SetProperties(&request, &actual) != S_OK) return nullptr;
  return allocator;
}

ComPtr<IMemAllocator> CommittedAllocator(LONG count, LONG size) {
  ComPtr<IMemAllocator> allocator = SizedAllocator(nullptr, count, size);
  if (!allocator || allocator->Commit() != S_OK) return nullptr;
  return allocator;
}

constexpr LONG kBuffers = 4;

class BenchPin : public IPin {
 public:
  explicit BenchPin(PIN_DIRECTION pinDirection) : direction(pinDirection) {}
  BenchPin(const BenchPin&) = delete;
  BenchPin& operator=(const BenchPin&) = delete;

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
    if (out == nullptr) return E_POINTER;
    if (riid == IID_IUnknown || riid == IID_IPin) {
      *out = static_cast<IPin*>(this);
      AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return static_cast<ULONG>(references.fetch_add(1) + 1); }
  ULONG STDMETHODCALLTYPE Release() override { return static_cast<ULONG>(references.fetch_sub(1) - 1); }

  HRESULT STDMETHODCALLTYPE Connect(IPin*, const AM_MEDIA_TYPE*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE ReceiveConnection(IPin* connector, const AM_MEDIA_TYPE* type) override {
    if (connector == nullptr || type == nullptr) return E_POINTER;
    ScopedLock guard(&lock);
    if (peer) return VFW_E_ALREADY_CONNECTED;
    peer = ComPtr<IPin>(connector);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Disconnect() override {
    ScopedLock guard(&lock);
    if (!peer) return S_FALSE;
    peer.Reset();
    allocator.Reset();
    peerInput.Reset();
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE ConnectedTo(IPin** out) override {
    if (out == nullptr) return E_POINTER;
    ScopedLock guard(&lock);
    peer.CopyTo(out);
    return *out != nullptr ? S_OK : VFW_E_NOT_CONNECTED;
  }
  HRESULT STDMETHODCALLTYPE ConnectionMediaType(AM_MEDIA_TYPE*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE QueryPinInfo(PIN_INFO* info) override {
    if (info == nullptr) return E_POINTER;
    *info = PIN_INFO{};
    info->dir = direction;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE QueryDirection(PIN_DIRECTION* out) override {
    if (out == nullptr) return E_POINTER;
    *out = direction;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE QueryId(LPWSTR*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE QueryAccept(const AM_MEDIA_TYPE*) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE EnumMediaTypes(IEnumMediaTypes** out) override {
    if (out != nullptr) *out = nullptr;
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE QueryInternalConnections(IPin**, ULONG*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE EndOfStream() override { return S_OK; }
  HRESULT STDMETHODCALLTYPE BeginFlush() override { return S_OK; }
  HRESULT STDMETHODCALLTYPE EndFlush() override { return S_OK; }
  HRESULT STDMETHODCALLTYPE NewSegment(REFERENCE_TIME, REFERENCE_TIME, double) override { return S_OK; }

  // The allocator of the connection: the one this pin streams from (source)
  // or was told of (sink).
  ComPtr<IMemAllocator> Allocator() {
    ScopedLock guard(&lock);
    return allocator;
  }

  const PIN_DIRECTION direction;

 protected:
  CriticalSectionLock lock;
  ComPtr<IPin> peer GUARDED_BY(lock);
  ComPtr<IMemAllocator> allocator GUARDED_BY(lock);
  ComPtr<IMemInputPin> peerInput GUARDED_BY(lock);  // the source's downstream
  std::atomic<LONG> references{0};
};

// The renderer side: offers an allocator of its own, takes every sample and
// counts it.
class SinkPin final : public BenchPin, public IMemInputPin {
 public:
  SinkPin() : BenchPin(PINDIR_INPUT), own(Create<IMemAllocator>(CLSID_MemoryAllocator, IID_IMemAllocator)) {}

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
    if (out == nullptr) return E_POINTER;
    if (riid == IID_IMemInputPin) {
      *out = static_cast<IMemInputPin*>(this);
      AddRef();
      return S_OK;
    }
    return BenchPin::QueryInterface(riid, out);
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return BenchPin::AddRef(); }
  ULONG STDMETHODCALLTYPE Release() override { return BenchPin::Release(); }

  HRESULT STDMETHODCALLTYPE GetAllocator(IMemAllocator** out) override {
    if (out == nullptr) return E_POINTER;
    own.CopyTo(out);
    return *out != nullptr ? S_OK : VFW_E_NO_ALLOCATOR;
  }
  HRESULT STDMETHODCALLTYPE NotifyAllocator(IMemAllocator* offered, BOOL) override {
    if (offered == nullptr) return E_POINTER;
    ScopedLock guard(&lock);
    allocator = ComPtr<IMemAllocator>(offered);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetAllocatorRequirements(ALLOCATOR_PROPERTIES*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE Receive(IMediaSample* sample) override {
    if (sample == nullptr) return E_POINTER;
    // One streaming thread at a time: no read-modify-write needed.
    const int64_t count = received.load(std::memory_order_relaxed);
    received.store(count + 1, std::memory_order_relaxed);
    if (!held.empty()) held[static_cast<size_t>(count) % held.size()] = ComPtr<IMediaSample>(sample);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE ReceiveMultiple(IMediaSample** samples, LONG count, LONG* processed) override {
    if (samples == nullptr || processed == nullptr) return E_POINTER;
    *processed = 0;
    for (LONG i = 0; i < count; ++i) {
      const HRESULT hr = Receive(samples[i]);
      if (hr != S_OK) return hr;
      ++*processed;
    }
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE ReceiveCanBlock() override { return S_FALSE; }

  // Keeps the last `count` samples it received, as a renderer that queues
  // frames does: the pool then hands out every one of its buffers in turn
  // instead of the one just returned. Set before streaming starts; the
  // streaming thread's own while it streams.
  void Hold(size_t count) { held.assign(count, nullptr); }
  void ReleaseHeld() { held.clear(); }

  std::atomic<int64_t> received{0};

 private:
  const ComPtr<IMemAllocator> own;
  std::vector<ComPtr<IMediaSample>> held;
};

// The source side: an output pin that connects as a source does, taking the
// downstream allocator unless it marks its own read-only. Its loop
// GetBuffer -> Receive -> Release is the benchmark's body.
class SourcePin final : public BenchPin {
 public:
  SourcePin(const AM_MEDIA_TYPE* connectionType, LONG frameSize, BOOL readOnlyAllocator, LONG bufferCount)
      : BenchPin(PINDIR_OUTPUT),
        type(connectionType),
        size(frameSize),
        buffers(bufferCount),
        readOnly(readOnlyAllocator),
        own(Create<IMemAllocator>(CLSID_MemoryAllocator, IID_IMemAllocator)) {}

  HRESULT STDMETHODCALLTYPE Connect(IPin* receiver, const AM_MEDIA_TYPE*) override {
    if (receiver == nullptr) return E_POINTER;
    ScopedLock guard(&lock);
    if (peer) return VFW_E_ALREADY_CONNECTED;
    HRESULT hr = receiver->ReceiveConnection(this, type);
    if (FAILED(hr)) return hr;
    ComPtr<IMemInputPin> input;
    ComPtr<IMemAllocator> chosen;
    hr = receiver->QueryInterface(IID_IMemInputPin, input.ReceiveVoid());
    if (SUCCEEDED(hr) && !readOnly && FAILED(input->GetAllocator(chosen.Receive()))) chosen.Reset();
    if (SUCCEEDED(hr)) chosen = SizedAllocator(chosen ? chosen.Get() : own.Get(), buffers, size);
    if (SUCCEEDED(hr) && !chosen) hr = VFW_E_NO_ALLOCATOR;
    if (SUCCEEDED(hr)) hr = input->NotifyAllocator(chosen.Get(), readOnly);
    if (FAILED(hr)) {
      receiver->Disconnect();
      return hr;
    }
    peer = ComPtr<IPin>(receiver);
    peerInput = input;
    allocator = chosen;
    connections.fetch_add(1);
    return S_OK;
  }
  // Connected `count` times so far; the graph reconnects the filter's input.
  bool WaitForConnections(LONG count) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(kBoundMs);
    while (connections.load() < count) {
      if (Clock::now() > deadline) return false;
      std::this_thread::yield();
    }
    return true;
  }
  ComPtr<IMemInputPin> Downstream() {
    ScopedLock guard(&lock);
    return peerInput;
  }

 private:
  const AM_MEDIA_TYPE* const type;
  const LONG size;
  const LONG buffers;
  const BOOL readOnly;
  // Made here, on a thread with COM: the graph's worker that reconnects the
  // pin may have none.
  const ComPtr<IMemAllocator> own;
  std::atomic<LONG> connections{0};
};

// One sample from the source's allocator delivered to `sink`; what a
// source's streaming loop does for every frame.
inline HRESULT PushOne(IMemAllocator* allocator, IMemInputPin* sink, LONG length) {
  IMediaSample* raw = nullptr;
  HRESULT hr = allocator->GetBuffer(&raw, nullptr, nullptr, 0);
  if (hr != S_OK) return FAILED(hr) ? hr : E_FAIL;
  ComPtr<IMediaSample> sample;
  sample.Attach(raw);
  hr = sample->SetActualDataLength(length);
  if (hr != S_OK) return hr;
  return sink->Receive(sample.Get());
}

// ---------------------------------------------------------------------------
// The application thread of a graph: waits on the graph's event handle and
// takes every event off the queue, as `play` does. It checks that picture
// events arrive once each, in order, and can record when each arrived.
//
// What the application thread writes for every event lives on cache lines of
// its own, and the object as a whole shares no line with its neighbours: on
// a line with the rig's per-sample fields its writes would make the
// streaming thread wait for that line, and the events-on figure would then
// depend on where the stack happened to put the two objects.

constexpr size_t kCacheLine = 64;

class alignas(kCacheLine) EventDrain {
 public:
  EventDrain(IMediaEvent* graphEvents, IGraphEventSequence* graphSequence)
      : events(graphEvents), sequence(graphSequence), wake(CreateEventA(nullptr, FALSE, FALSE, nullptr)) {
    OAEVENT handle = 0;
    if (events->GetEventHandle(&handle) == S_OK) queueHandle = reinterpret_cast<HANDLE>(handle);
    thread = std::thread([this] { Run(); });
  }
  ~EventDrain() {
    stop.store(true);
    SetEvent(wake);
    thread.join();
    CloseHandle(wake);
  }
  EventDrain(const EventDrain&) = delete;
  EventDrain& operator=(const EventDrain&) = delete;

  // While held, the application thread takes nothing: a consumer that falls
  // behind.
  void Hold(bool held) {
    holding.store(held);
    SetEvent(wake);
  }
  // Arrival times of picture events numbered from `first` (counting picture
  // events taken since the drain started) go into `times` while armed.
  void Record(int64_t* times, int64_t first, int64_t count) {
    recordFirst.store(first);
    recordCount.store(count);
    recordTimes.store(times);
  }
  // Waits until `count` picture events were taken, up to the bound.
  bool WaitFor(int64_t count) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(kBoundMs);
    while (taken.load() < count) {
      if (Clock::now() > deadline) return false;
      WaitForSingleObject(progress, 10);
    }
    return true;
  }
  int64_t Taken() const { return taken.load(); }
  int64_t OutOfOrder() const { return outOfOrder.load(); }
  bool Usable() const { return queueHandle != nullptr && wake != nullptr && progress != nullptr; }

 private:
  void Run() {
    CoInitialize(nullptr);
    HANDLE const handles[] = {queueHandle, wake};
    while (!stop.load()) {
      if (holding.load()) {
        WaitForSingleObject(wake, 100);
        continue;
      }
      WaitForMultipleObjects(2, handles, FALSE, 100);
      TakeAll();
    }
    CoUninitialize();
  }
  void TakeAll() {
    LONG code = 0;
    LONG_PTR param1 = 0;
    LONG_PTR param2 = 0;
    LONGLONG number = 0;
    bool any = false;
    while (!holding.load() && sequence->GetEventWithSequence(&code, &param1, &param2, &number, 0) == S_OK) {
      events->FreeEventParams(code, param1, param2);
      if (number <= lastSequence) outOfOrder.fetch_add(1);
      lastSequence = number;
      if (code != EC_PICTURE_EVENT) continue;
      const int64_t index = taken.load(std::memory_order_relaxed);
      int64_t* const times = recordTimes.load();
      if (times != nullptr) {
        const int64_t slot = index - recordFirst.load();
        if (slot >= 0 && slot < recordCount.load()) times[slot] = NowNs();
      }
      taken.store(index + 1);
      any = true;
    }
    if (any) SetEvent(progress);
  }

  // Set up once, then only read.
  IMediaEvent* const events;            // borrowed from the rig
  IGraphEventSequence* const sequence;  // borrowed from the rig
  HANDLE const wake;                    // auto-reset: stop or hold changed
  HANDLE const progress = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  HANDLE queueHandle = nullptr;  // the graph's own handle
  std::thread thread;
  // Written by the benchmark's thread now and then.
  alignas(kCacheLine) std::atomic<bool> stop{false};
  std::atomic<bool> holding{false};
  std::atomic<int64_t*> recordTimes{nullptr};
  std::atomic<int64_t> recordFirst{0};
  std::atomic<int64_t> recordCount{0};
  // Written by the application thread for every event.
  alignas(kCacheLine) std::atomic<int64_t> taken{0};
  std::atomic<int64_t> outOfOrder{0};
  LONGLONG lastSequence = 0;  // the application thread's own
};

// ---------------------------------------------------------------------------
// The filter between two test pins, in a graph of the runtime so that its
// events go to the graph's real queue.

// On cache lines of its own, as the drain is.
class alignas(kCacheLine) FilterRig {
 public:
  // `readOnly`: the source's allocator is read-only, the filter copies.
  // `buffers`: the source's pool, and so the filter's output pool.
  FilterRig(LONG width, LONG height, BOOL readOnly, bool eventsOn, LONG buffers = kBuffers)
      : type(width, height), source(&type.type, type.FrameSize(), readOnly, buffers) {
    const char* why = Build(readOnly, eventsOn);
    ok = why == nullptr;
    failure = ok ? "" : why;
  }
  const char* Build(BOOL readOnly, bool eventsOn) {
    graph = Create<IGraphBuilder>(CLSID_FilterGraph, IID_IGraphBuilder);
    filter = Create<IBaseFilter>(CLSID_PictureEventsFilter, IID_IBaseFilter);
    if (!graph || !filter) return "graph or filter not created (module registered?)";
    if (graph.QueryInto(IID_IMediaEvent, events) != S_OK || graph.QueryInto(IID_IGraphEventSequence, sequence) != S_OK)
      return "graph without its event interfaces";
    if (graph->AddFilter(filter.Get(), u"Picture Events") != S_OK) return "AddFilter";
    filterIn = FindPin(filter.Get(), u"In");
    filterOut = FindPin(filter.Get(), u"Out");
    if (!filterIn || !filterOut) return "pins";
    // As in a graph: upstream first, then downstream, after which the
    // graph's worker reconnects the input so that it can share the
    // downstream allocator.
    if (source.Connect(filterIn.Get(), &type.type) != S_OK) return "input connection";
    if (filterOut->Connect(&sink, &type.type) != S_OK) return "output connection";
    if (!source.WaitForConnections(2)) return "the input was not reconnected";
    allocator = source.Allocator();
    downstream = source.Downstream();
    if (!allocator || !downstream) return "not connected";
    const bool shared = sink.Allocator().Get() == allocator.Get();
    if (shared == (readOnly == TRUE)) return readOnly ? "read-only but not copying" : "not sharing the allocator";
    if (eventsOn) {
      ComPtr<IPictureEventsControl> control;
      if (filter.QueryInto(IID_IPictureEventsControl, control) != S_OK || control->EnableEvents() != S_OK)
        return "EnableEvents";
    }
    if (allocator->Commit() != S_OK) return "Commit";
    if (filter->Pause() != S_OK || filter->Run(0) != S_OK) return "Run";
    return nullptr;
  }
  ~FilterRig() {
    if (filter) filter->Stop();
    sink.ReleaseHeld();
    if (allocator) allocator->Decommit();
    allocator.Reset();
    downstream.Reset();
    if (filterOut) filterOut->Disconnect();
    sink.Disconnect();
    if (filterIn) filterIn->Disconnect();
    source.Disconnect();
    if (graph && filter) graph->RemoveFilter(filter.Get());
  }
  FilterRig(const FilterRig&) = delete;
  FilterRig& operator=(const FilterRig&) = delete;

  HRESULT Push() { return PushOne(allocator.Get(), downstream.Get(), type.FrameSize()); }

  // Writes every buffer of the source's pool once, as a source fills its
  // frames: a buffer never written maps the system's shared zero page, and
  // a copy from it reads one page of the cache over and over.
  bool FillSourcePool(LONG buffers) {
    std::vector<ComPtr<IMediaSample>> all(static_cast<size_t>(buffers));
    for (ComPtr<IMediaSample>& sample : all) {
      BYTE* data = nullptr;
      if (allocator->GetBuffer(sample.Receive(), nullptr, nullptr, 0) != S_OK || sample->GetPointer(&data) != S_OK)
        return false;
      std::memset(data, 0x5A, static_cast<size_t>(sample->GetSize()));
    }
    return true;
  }

  bool ok = false;
  const char* failure = "";
  Rgb32Type type;
  SourcePin source;
  SinkPin sink;
  ComPtr<IGraphBuilder> graph;
  ComPtr<IMediaEvent> events;
  ComPtr<IGraphEventSequence> sequence;
  ComPtr<IBaseFilter> filter;
  ComPtr<IPin> filterIn;
  ComPtr<IPin> filterOut;
  // The source's, read once the connections are made: the loop's own.
  ComPtr<IMemAllocator> allocator;
  ComPtr<IMemInputPin> downstream;
};

constexpr LONG kSmallWidth = 64;
constexpr LONG kSmallHeight = 64;

// ---------------------------------------------------------------------------
// Case 0: the machine's own limits, measured in the same run as the figures
// they bound: memcpy and a plain read over working sets that no cache holds,
// and an uncontended lock pair in this (threaded, see main) process.

// The last-level cache's size, for working sets that cannot stay in it: the
// kernel's description of the highest cache level of CPU 0 (the C library's
// figure can be a multiple of it on virtual machines), else 32 MiB.
size_t LastLevelCacheBytes() {
  static const size_t kBytes = [] {
    int topLevel = 0;
    size_t topSize = 0;
    for (int index = 0; index < 16; ++index) {
      const std::string dir = "/sys/devices/system/cpu/cpu0/cache/index" + std::to_string(index) + "/";
      std::ifstream levelFile(dir + "level");
      std::ifstream sizeFile(dir + "size");
      int level = 0;
      size_t size = 0;
      char unit = 0;
      if (!(levelFile >> level) || !(sizeFile >> size)) continue;
      if (sizeFile >> unit) size <<= unit == 'K' ? 10 : unit == 'M' ? 20 : unit == 'G' ? 30 : 0;
      if (level > topLevel || (level == topLevel && size > topSize)) {
        topLevel = level;
        topSize = size;
      }
    }
    constexpr size_t kAssumed = size_t{32} << 20;
    return topSize > 0 ? topSize : kAssumed;
  }();
  return kBytes;
}

// Buffers of `frame` bytes that together hold at least twice the last-level
// cache, so that each is gone from the cache by the time its turn comes again.
LONG RotatingBuffers(size_t frame) {
  const size_t wanted = 2 * LastLevelCacheBytes();
  return static_cast<LONG>(std::max<size_t>(2, (wanted + frame - 1) / frame));
}

// Two large blocks start at the same offset in a page, and in a copy between
// addresses that agree in their low 12 bits every load waits for the stores
// before it as though they overlapped: memcpy's own figures copy to a
// destination moved by half a page and a line.
constexpr size_t kAliasingOffset = 2048 + 64;

// One memcpy of `size` bytes an iteration, to a destination moved by
// kAliasingOffset.
void TimeMemcpy(benchmark::State& state, size_t size) {
  std::vector<BYTE> from(size, 0x5A);
  std::vector<BYTE> to(size + kAliasingOffset, 0);
  for (auto _ : state) {
    std::memcpy(to.data() + kAliasingOffset, from.data(), size);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}

void BM_LimitMemcpy(benchmark::State& state) {
  const size_t size = 2 * LastLevelCacheBytes();
  TimeMemcpy(state, size);
  state.counters["working_set_bytes"] = static_cast<double>(2 * size);
}
BENCHMARK(BM_LimitMemcpy)->Name("0_limit_memcpy_from_memory")->Unit(benchmark::kMillisecond);

void BM_LimitRead(benchmark::State& state) {
  const size_t words = 4 * LastLevelCacheBytes() / sizeof(uint64_t);
  std::vector<uint64_t> data(words, 1);
  for (auto _ : state) {
    // Four sums, so that the adds are not the limit.
    uint64_t sums[4] = {0, 0, 0, 0};
    for (size_t i = 0; i + 4 <= words; i += 4) {
      sums[0] += data[i];
      sums[1] += data[i + 1];
      sums[2] += data[i + 2];
      sums[3] += data[i + 3];
    }
    benchmark::DoNotOptimize(sums[0] + sums[1] + sums[2] + sums[3]);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * words * sizeof(uint64_t)));
  state.counters["working_set_bytes"] = static_cast<double>(words * sizeof(uint64_t));
}
BENCHMARK(BM_LimitRead)->Name("0_limit_read_from_memory")->Unit(benchmark::kMillisecond);

// The lock that the filter's streaming lock is made of, taken and left.
void BM_LimitLockPair(benchmark::State& state) {
  CriticalSectionLock lock;
  for (auto _ : state) {
    lock.Lock();
    benchmark::ClobberMemory();
    lock.Unlock();
  }
}
BENCHMARK(BM_LimitLockPair)->Name("0_limit_lock_pair");

// ---------------------------------------------------------------------------
// Case 1: the floor, written as plainly as possible, through opaque pointers.

struct Hooks {
  virtual HRESULT STDMETHODCALLTYPE Call(IMediaSample* sample) = 0;
};
struct NoHooks final : Hooks {
  HRESULT STDMETHODCALLTYPE Call(IMediaSample* sample) override {
    benchmark::DoNotOptimize(sample);
    return S_OK;
  }
};

struct FloorState {
  CriticalSectionLock lock;
  std::atomic<LONG> count{0};
  volatile LONG filterState = State_Running;
  volatile BOOL flushing = FALSE;
};

// The required sequence: lock pair, QueryInterface for IMediaSample2,
// GetProperties of the whole structure, Release, the checks' loads, two hook
// calls; with `withReceive` the downstream Receive too.
template <bool withReceive>
void BM_FloorRequired(benchmark::State& state) {
  ComPtr<IMemAllocator> allocator = CommittedAllocator(1, 4096);
  if (!allocator) return state.SkipWithError("no allocator");
  ComPtr<IMediaSample> sample;
  if (allocator->GetBuffer(sample.Receive(), nullptr, nullptr, 0) != S_OK) return state.SkipWithError("GetBuffer");
  SinkPin sink;
  IMemInputPin* downstream = &sink;
  NoHooks noHooks;
  Hooks* hooks = &noHooks;
  IMediaSample* opaque = sample.Get();
  FloorState floor;
  benchmark::DoNotOptimize(downstream);
  benchmark::DoNotOptimize(hooks);
  benchmark::DoNotOptimize(opaque);
  for (auto _ : state) {
    floor.lock.Lock();
    HRESULT hr = S_OK;
    if (floor.filterState == State_Stopped || floor.flushing) hr = VFW_E_WRONG_STATE;
    IMediaSample2* sample2 = nullptr;
    AM_SAMPLE2_PROPERTIES props;
    if (opaque->QueryInterface(IID_IMediaSample2, reinterpret_cast<void**>(&sample2)) == S_OK) {
      hr = sample2->GetProperties(sizeof(props), reinterpret_cast<BYTE*>(&props));
      sample2->Release();
      if ((props.dwSampleFlags & AM_SAMPLE_TYPECHANGED) != 0 || props.dwStreamId != AM_STREAM_MEDIA) hr = S_FALSE;
    }
    floor.lock.Unlock();
    if (hr == S_OK) hr = hooks->Call(opaque);
    if (hr == S_OK) hr = hooks->Call(opaque);
    if (withReceive && hr == S_OK) hr = downstream->Receive(opaque);
    benchmark::DoNotOptimize(hr);
  }
  sample.Reset();
  allocator->Decommit();
}
BENCHMARK_TEMPLATE(BM_FloorRequired, true)->Name("1_floor_required");
BENCHMARK_TEMPLATE(BM_FloorRequired, false)->Name("1_floor_required_without_receive");

// The simpler floor: three virtual calls, a lock pair and an atomic pair.
void BM_FloorSimple(benchmark::State& state) {
  NoHooks noHooks;
  Hooks* hooks = &noHooks;
  IMediaSample* opaque = nullptr;
  FloorState floor;
  benchmark::DoNotOptimize(hooks);
  for (auto _ : state) {
    floor.lock.Lock();
    floor.count.fetch_add(1);
    hooks->Call(opaque);
    hooks->Call(opaque);
    hooks->Call(opaque);
    floor.count.fetch_sub(1);
    floor.lock.Unlock();
  }
}
BENCHMARK(BM_FloorSimple)->Name("1_floor_simple");

// ---------------------------------------------------------------------------
// Case 2: source pin straight into the renderer pin.

void BM_Direct(benchmark::State& state) {
  Rgb32Type type(kSmallWidth, kSmallHeight);
  ComPtr<IMemAllocator> allocator = CommittedAllocator(4, type.FrameSize());
  if (!allocator) return state.SkipWithError("no allocator");
  SinkPin sink;
  IMemInputPin* downstream = &sink;
  benchmark::DoNotOptimize(downstream);
  for (auto _ : state) {
    if (PushOne(allocator.Get(), downstream, type.FrameSize()) != S_OK) return state.SkipWithError("Receive failed");
  }
  if (sink.received.load() != static_cast<int64_t>(state.iterations())) state.SkipWithError("samples lost");
  allocator->Decommit();
}
BENCHMARK(BM_Direct)->Name("2_direct");

// For reference: the floor's required sequence done on each sample of the
// direct loop, between the source's GetBuffer and the renderer's Receive.
// In a stream the sequence costs more than in case 1's loop on one sample:
// its atomic operations wait for the allocator's stores around it. So (this
// minus case 2) is what the required sequence alone adds in a stream, the
// part of case 3's figure that no filter can remove.
void BM_FloorInPath(benchmark::State& state) {
  Rgb32Type type(kSmallWidth, kSmallHeight);
  ComPtr<IMemAllocator> allocator = CommittedAllocator(4, type.FrameSize());
  if (!allocator) return state.SkipWithError("no allocator");
  SinkPin sink;
  IMemInputPin* downstream = &sink;
  NoHooks noHooks;
  Hooks* hooks = &noHooks;
  FloorState floor;
  AM_SAMPLE2_PROPERTIES props{};
  benchmark::DoNotOptimize(downstream);
  benchmark::DoNotOptimize(hooks);
  for (auto _ : state) {
    IMediaSample* raw = nullptr;
    if (allocator->GetBuffer(&raw, nullptr, nullptr, 0) != S_OK) return state.SkipWithError("GetBuffer");
    ComPtr<IMediaSample> sample;
    sample.Attach(raw);
    HRESULT hr = sample->SetActualDataLength(type.FrameSize());
    floor.lock.Lock();
    if (floor.filterState == State_Stopped || floor.flushing) hr = VFW_E_WRONG_STATE;
    IMediaSample2* sample2 = nullptr;
    if (raw->QueryInterface(IID_IMediaSample2, reinterpret_cast<void**>(&sample2)) == S_OK) {
      hr = sample2->GetProperties(sizeof(props), reinterpret_cast<BYTE*>(&props));
      sample2->Release();
      if ((props.dwSampleFlags & AM_SAMPLE_TYPECHANGED) != 0 || props.dwStreamId != AM_STREAM_MEDIA) hr = S_FALSE;
    }
    floor.lock.Unlock();
    if (hr == S_OK) hr = hooks->Call(raw);
    if (hr == S_OK) hr = hooks->Call(raw);
    if (hr == S_OK) hr = downstream->Receive(raw);
    if (hr != S_OK) return state.SkipWithError("Receive failed");
  }
  allocator->Decommit();
}
BENCHMARK(BM_FloorInPath)->Name("2_direct_with_required_sequence");

// ---------------------------------------------------------------------------
// Cases 3 and 4: through the filter, one shared allocator, events off / on.

void BM_ThroughFilter(benchmark::State& state) {
  const bool eventsOn = state.range(0) != 0;
  FilterRig rig(kSmallWidth, kSmallHeight, FALSE, eventsOn);
  if (!rig.ok) return state.SkipWithError(rig.failure);
  EventDrain drain(rig.events.Get(), rig.sequence.Get());
  if (!drain.Usable()) return state.SkipWithError("no event handle");
  for (auto _ : state) {
    if (rig.Push() != S_OK) return state.SkipWithError("Receive failed");
  }
  const auto sent = static_cast<int64_t>(state.iterations());
  if (rig.sink.received.load() != sent) state.SkipWithError("samples lost");
  if (eventsOn) {
    const bool all = drain.WaitFor(sent);
    state.counters["events_missing"] = static_cast<double>(sent - drain.Taken());
    state.counters["events_out_of_order"] = static_cast<double>(drain.OutOfOrder());
    if (!all) state.SkipWithError("events lost");
  }
}
BENCHMARK(BM_ThroughFilter)->Name("3_filter_events_off")->Arg(0);
BENCHMARK(BM_ThroughFilter)->Name("4_filter_events_on")->Arg(1);

// ---------------------------------------------------------------------------
// Case 5: the copy path against memcpy of the same frames.

void BM_CopyMode(benchmark::State& state) {
  const auto width = static_cast<LONG>(state.range(0));
  const auto height = static_cast<LONG>(state.range(1));
  FilterRig rig(width, height, TRUE, false);
  if (!rig.ok) return state.SkipWithError(rig.failure);
  if (!rig.FillSourcePool(kBuffers)) return state.SkipWithError("the source's pool");
  for (auto _ : state) {
    if (rig.Push() != S_OK) return state.SkipWithError("Receive failed");
  }
  state.SetBytesProcessed(state.iterations() * rig.type.FrameSize());
}
BENCHMARK(BM_CopyMode)->Name("5_copy_mode")->Args({640, 480})->Args({1920, 1080});

// The same path streaming through pools larger than the last-level cache:
// the source keeps the samples it sent and the renderer those it received
// (as a source and a renderer with frames queued do), so each buffer comes
// round again only after the others, long gone from the cache. What a
// stream of large frames sees.
void BM_CopyFromMemory(benchmark::State& state) {
  const auto width = static_cast<LONG>(state.range(0));
  const auto height = static_cast<LONG>(state.range(1));
  const auto frame = static_cast<size_t>(width) * static_cast<size_t>(height) * 4;
  const LONG buffers = RotatingBuffers(frame);
  FilterRig rig(width, height, TRUE, false, buffers);
  if (!rig.ok) return state.SkipWithError(rig.failure);
  if (!rig.FillSourcePool(buffers)) return state.SkipWithError("the source's pool");
  rig.sink.Hold(static_cast<size_t>(buffers) - 1);
  std::vector<ComPtr<IMediaSample>> sent(static_cast<size_t>(buffers) - 1);
  size_t next = 0;
  for (auto _ : state) {
    IMediaSample* raw = nullptr;
    if (rig.allocator->GetBuffer(&raw, nullptr, nullptr, 0) != S_OK) return state.SkipWithError("GetBuffer");
    ComPtr<IMediaSample> sample;
    sample.Attach(raw);
    if (sample->SetActualDataLength(rig.type.FrameSize()) != S_OK || rig.downstream->Receive(raw) != S_OK)
      return state.SkipWithError("Receive failed");
    sent[next] = std::move(sample);
    next = (next + 1) % sent.size();
  }
  sent.clear();
  rig.sink.ReleaseHeld();
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * frame));
  state.counters["working_set_bytes"] = static_cast<double>(2 * frame * static_cast<size_t>(buffers));
}
BENCHMARK(BM_CopyFromMemory)->Name("5_copy_from_memory")->Args({1920, 1080});

// memcpy over the same working set, frame by frame in turn.
void BM_MemcpyFromMemory(benchmark::State& state) {
  const auto frame = static_cast<size_t>(state.range(0) * state.range(1) * 4);
  const auto buffers = static_cast<size_t>(RotatingBuffers(frame));
  std::vector<BYTE> from(frame * buffers, 0x5A);
  std::vector<BYTE> to(frame * buffers + kAliasingOffset, 0);
  size_t next = 0;
  for (auto _ : state) {
    std::memcpy(to.data() + kAliasingOffset + next * frame, from.data() + next * frame, frame);
    benchmark::ClobberMemory();
    next = (next + 1) % buffers;
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * frame));
  state.counters["working_set_bytes"] = static_cast<double>(2 * frame * buffers);
}
BENCHMARK(BM_MemcpyFromMemory)->Name("5_memcpy_from_memory")->Args({1920, 1080});

void BM_Memcpy(benchmark::State& state) {
  TimeMemcpy(state, static_cast<size_t>(state.range(0) * state.range(1) * 4));
}
BENCHMARK(BM_Memcpy)->Name("5_memcpy")->Args({640, 480})->Args({1920, 1080});

// ---------------------------------------------------------------------------
// Cases 6 and 7: whole graphs on the embedded runtime, source as fast as
// possible, renderer off the clock, `filters` picture events filters between.

// Sends frames without writing them: the figure is the path, not the pattern.
class EmptyFrames final : public IVideoFrameProvider {
 public:
  HRESULT STDMETHODCALLTYPE FillFrame(LONG, BYTE*, LONG) override { return S_OK; }
};

constexpr LONG kGraphFrames = 20000;

// What `play` hangs on the source and the renderer for every frame: the
// test pattern written through its frame relay, each frame's buffer and
// hand-off time recorded, what arrived compared.
struct PlayCallbacks {
  explicit PlayCallbacks(LONG frames) : relay(VideoFormat{VideoSubtype::kRgb32, 16, 16}, nullptr, frames, nullptr) {}
  picture_events_tool::FrameRelay relay;
  picture_events_tool::HandOffs handOffs;
};

class GraphRig {
 public:
  // With `frameSource`, the source sends frames without writing them; with
  // `play`, through play's own callbacks, the renderer checking every frame,
  // as `play` has them.
  GraphRig(int filters, LONG frames, EmptyFrames* frameSource, PlayCallbacks* play = nullptr) {
    const char* why = Build(filters, frames, frameSource, play);
    ok = why == nullptr;
    failure = ok ? "" : why;
  }
  const char* Build(int filters, LONG frames, EmptyFrames* frameSource, PlayCallbacks* play) {
    graph = Create<IGraphBuilder>(CLSID_FilterGraph, IID_IGraphBuilder);
    ComPtr<IBaseFilter> source = Create<IBaseFilter>(CLSID_EmbeddedVideoSource, IID_IBaseFilter);
    ComPtr<IBaseFilter> renderer = Create<IBaseFilter>(CLSID_EmbeddedVideoRenderer, IID_IBaseFilter);
    if (!graph || !source || !renderer) return "graph, source or renderer not created";
    ComPtr<IVideoSourceControl> sourceControl;
    ComPtr<IVideoRendererControl> rendererControl;
    if (graph.QueryInto(IID_IMediaControl, control) != S_OK || graph.QueryInto(IID_IMediaEvent, events) != S_OK ||
        source.QueryInto(IID_IVideoSourceControl, sourceControl) != S_OK ||
        renderer.QueryInto(IID_IVideoRendererControl, rendererControl) != S_OK)
      return "interfaces";
    IVideoFrameProvider* const provider =
        play != nullptr ? &play->relay : static_cast<IVideoFrameProvider*>(frameSource);
    if (sourceControl->SetFormat(MEDIASUBTYPE_RGB32, 16, 16) != S_OK || sourceControl->SetFrameRate(0, 1) != S_OK ||
        sourceControl->SetFrameCount(frames) != S_OK || sourceControl->SetFrameProvider(provider) != S_OK ||
        rendererControl->SetRenderOnClock(FALSE) != S_OK ||
        rendererControl->SetCheckPattern(frameSource == nullptr) != S_OK)
      return "source or renderer options";
    if (play != nullptr &&
        (sourceControl->SetObserver(&play->handOffs) != S_OK || rendererControl->SetFrameSink(&play->relay) != S_OK))
      return "play's callbacks";
    sourceOptions = sourceControl;
    rendererOptions = rendererControl;
    if (graph->AddFilter(source.Get(), u"Source") != S_OK) return "AddFilter";
    ComPtr<IPin> upstream = FindPin(source.Get(), u"Out");
    for (int i = 0; i < filters; ++i) {
      ComPtr<IBaseFilter> filter = Create<IBaseFilter>(CLSID_PictureEventsFilter, IID_IBaseFilter);
      const std::u16string name = u"Picture Events " + std::u16string(1, static_cast<char16_t>(u'A' + i));
      if (!filter || graph->AddFilter(filter.Get(), name.c_str()) != S_OK) return "filter";
      ComPtr<IPin> in = FindPin(filter.Get(), u"In");
      if (!upstream || !in || graph->Connect(upstream.Get(), in.Get()) != S_OK) return "Connect";
      upstream = FindPin(filter.Get(), u"Out");
    }
    if (graph->AddFilter(renderer.Get(), u"Renderer") != S_OK) return "AddFilter";
    ComPtr<IPin> rendererIn = FindPin(renderer.Get(), u"In");
    if (!upstream || !rendererIn || graph->Connect(upstream.Get(), rendererIn.Get()) != S_OK) return "Connect";
    return nullptr;
  }
  ~GraphRig() {
    if (control) control->Stop();
    // The callbacks may live no longer than the rig.
    if (sourceOptions) {
      sourceOptions->SetFrameProvider(nullptr);
      sourceOptions->SetObserver(nullptr);
    }
    if (rendererOptions) rendererOptions->SetFrameSink(nullptr);
  }
  GraphRig(const GraphRig&) = delete;
  GraphRig& operator=(const GraphRig&) = delete;

  bool Start() { return control->Run() == S_OK; }
  // Waits for EC_COMPLETE; false on an abort or after the bound.
  bool AwaitComplete() {
    for (;;) {
      LONG code = 0;
      LONG_PTR param1 = 0;
      LONG_PTR param2 = 0;
      if (events->GetEvent(&code, &param1, &param2, static_cast<LONG>(kBoundMs)) != S_OK) return false;
      events->FreeEventParams(code, param1, param2);
      if (code == EC_COMPLETE) return true;
      if (code == EC_ERRORABORT || code == EC_USERABORT) return false;
    }
  }
  // Waits for EC_COMPLETE and stops; false on an abort or after the bound.
  bool Finish() {
    const bool complete = AwaitComplete();
    return control->Stop() == S_OK && complete;
  }

  bool ok = false;
  const char* failure = "";
  ComPtr<IGraphBuilder> graph;
  ComPtr<IMediaControl> control;
  ComPtr<IMediaEvent> events;
  ComPtr<IVideoSourceControl> sourceOptions;
  ComPtr<IVideoRendererControl> rendererOptions;
};

void BM_Chain(benchmark::State& state) {
  const auto filters = static_cast<int>(state.range(0));
  EmptyFrames frames;
  GraphRig rig(filters, kGraphFrames, &frames);
  if (!rig.ok) return state.SkipWithError(rig.failure);
  for (auto _ : state) {
    const int64_t start = NowNs();
    if (!rig.Start() || !rig.Finish()) return state.SkipWithError("the stream did not complete");
    state.SetIterationTime(static_cast<double>(NowNs() - start) * 1e-9);
  }
  state.counters["ns_per_frame"] = benchmark::Counter(static_cast<double>(state.iterations() * kGraphFrames),
                                                      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["filters"] = filters;
}
BENCHMARK(BM_Chain)->Name("6_chain")->Arg(0)->Arg(1)->Arg(2)->Arg(4)->Arg(8)->UseManualTime()->Unit(
    benchmark::kMillisecond);

// One filter, events off, the pattern written and checked through play's own
// callbacks: what `play --no-events` streams, for comparison with its own
// figure.
void BM_GraphLikePlay(benchmark::State& state) {
  for (auto _ : state) {
    // A new graph and new callbacks for each run, timed from Run to the end
    // as play times itself: the renderer's and the callbacks' records start
    // empty, as they do in play.
    PlayCallbacks play(kGraphFrames);
    GraphRig rig(1, kGraphFrames, nullptr, &play);
    if (!rig.ok) return state.SkipWithError(rig.failure);
    const int64_t start = NowNs();
    if (!rig.Start() || !rig.Finish()) return state.SkipWithError("the stream did not complete");
    state.SetIterationTime(static_cast<double>(NowNs() - start) * 1e-9);
  }
  state.counters["ns_per_frame"] = benchmark::Counter(static_cast<double>(state.iterations() * kGraphFrames),
                                                      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_GraphLikePlay)->Name("6_graph_like_play")->UseManualTime()->Unit(benchmark::kMillisecond);

// Each graph streams ten times the chain's frames, so that starting the
// graphs one after the other is small against the time they stream
// together; the stops come after the timed part.
constexpr LONG kScalingFrames = 10 * kGraphFrames;

void BM_Graphs(benchmark::State& state) {
  const auto count = static_cast<size_t>(state.range(0));
  EmptyFrames frames;
  std::vector<std::unique_ptr<GraphRig>> rigs;
  for (size_t i = 0; i < count; ++i) {
    rigs.push_back(std::make_unique<GraphRig>(1, kScalingFrames, &frames));
    if (!rigs.back()->ok) return state.SkipWithError(rigs.back()->failure);
  }
  for (auto _ : state) {
    const int64_t start = NowNs();
    for (auto& rig : rigs) {
      if (!rig->Start()) return state.SkipWithError("Run");
    }
    bool complete = true;
    for (auto& rig : rigs) complete = rig->AwaitComplete() && complete;
    state.SetIterationTime(static_cast<double>(NowNs() - start) * 1e-9);
    for (auto& rig : rigs) {
      if (rig->control->Stop() != S_OK) complete = false;
    }
    if (!complete) return state.SkipWithError("a stream did not complete");
  }
  state.counters["frames_per_second"] =
      benchmark::Counter(static_cast<double>(state.iterations() * kScalingFrames * static_cast<int64_t>(count)),
                         benchmark::Counter::kIsRate);
  state.counters["graphs"] = static_cast<double>(count);
}

// ---------------------------------------------------------------------------
// Case 8: allocations per sample in steady state, counted over a fixed number
// of samples after a warm-up; the event queue and its consumer included.

constexpr int64_t kWarmUp = 20000;
constexpr int64_t kCounted = 200000;

void BM_Allocations(benchmark::State& state) {
  const bool eventsOn = state.range(0) != 0;
  const BOOL readOnly = state.range(1) != 0 ? TRUE : FALSE;
  FilterRig rig(readOnly ? 640 : kSmallWidth, readOnly ? 480 : kSmallHeight, readOnly, eventsOn);
  if (!rig.ok) return state.SkipWithError(rig.failure);
  EventDrain drain(rig.events.Get(), rig.sequence.Get());
  if (!drain.Usable()) return state.SkipWithError("no event handle");
  // Copies of 640x480 frames take far longer: fewer of them.
  const int64_t warmUp = readOnly ? kWarmUp / 10 : kWarmUp;
  const int64_t counted = readOnly ? kCounted / 10 : kCounted;
  int64_t allocations = 0;
  int64_t sent = 0;
  for (auto _ : state) {
    for (int64_t i = 0; i < warmUp; ++i) rig.Push();
    sent += warmUp;
    if (eventsOn && !drain.WaitFor(sent)) return state.SkipWithError("events lost in the warm-up");
    StartCountingAllocations();
    for (int64_t i = 0; i < counted; ++i) rig.Push();
    sent += counted;
    const bool drained = !eventsOn || drain.WaitFor(sent);
    allocations = StopCountingAllocations();
    if (!drained) return state.SkipWithError("events lost");
  }
  if (rig.sink.received.load() != sent) state.SkipWithError("samples lost");
  state.counters["allocations_per_sample"] =
      allocations < 0 ? -1.0 : static_cast<double>(allocations) / static_cast<double>(counted);
}
BENCHMARK(BM_Allocations)->Name("8_allocations/events_off")->Args({0, 0})->Iterations(1);
BENCHMARK(BM_Allocations)->Name("8_allocations/events_on")->Args({1, 0})->Iterations(1);
BENCHMARK(BM_Allocations)->Name("8_allocations/copy_mode")->Args({0, 1})->Iterations(1);

// A consumer that falls behind for a while and catches up: the queue grows
// while it is held, then, with the consumer keeping up again, stops
// allocating; no event is lost or duplicated.
void BM_LaggingConsumer(benchmark::State& state) {
  FilterRig rig(kSmallWidth, kSmallHeight, FALSE, true);
  if (!rig.ok) return state.SkipWithError(rig.failure);
  EventDrain drain(rig.events.Get(), rig.sequence.Get());
  if (!drain.Usable()) return state.SkipWithError("no event handle");
  constexpr int64_t kBehind = 100000;
  int64_t sent = 0;
  int64_t whileBehind = 0;
  int64_t afterwards = 0;
  for (auto _ : state) {
    drain.Hold(true);
    StartCountingAllocations();
    for (int64_t i = 0; i < kBehind; ++i) rig.Push();
    sent += kBehind;
    whileBehind = StopCountingAllocations();
    drain.Hold(false);
    if (!drain.WaitFor(sent)) return state.SkipWithError("events lost while catching up");
    for (int64_t i = 0; i < kWarmUp; ++i) rig.Push();
    sent += kWarmUp;
    if (!drain.WaitFor(sent)) return state.SkipWithError("events lost");
    StartCountingAllocations();
    for (int64_t i = 0; i < kBehind; ++i) rig.Push();
    sent += kBehind;
    const bool drained = drain.WaitFor(sent);
    afterwards = StopCountingAllocations();
    if (!drained) return state.SkipWithError("events lost after catching up");
  }
  state.counters["events_missing"] = static_cast<double>(sent - drain.Taken());
  state.counters["events_out_of_order"] = static_cast<double>(drain.OutOfOrder());
  state.counters["allocations_per_sample_behind"] =
      whileBehind < 0 ? -1.0 : static_cast<double>(whileBehind) / static_cast<double>(kBehind);
  state.counters["allocations_per_sample_after"] =
      afterwards < 0 ? -1.0 : static_cast<double>(afterwards) / static_cast<double>(kBehind);
}
BENCHMARK(BM_LaggingConsumer)->Name("4_events_lagging_consumer")->Iterations(1);

// ---------------------------------------------------------------------------
// Case 9: from the source's Receive call to the application thread holding
// that frame's event, streaming as fast as possible.

void BM_EventLatency(benchmark::State& state) {
  FilterRig rig(kSmallWidth, kSmallHeight, FALSE, true);
  if (!rig.ok) return state.SkipWithError(rig.failure);
  EventDrain drain(rig.events.Get(), rig.sequence.Get());
  if (!drain.Usable()) return state.SkipWithError("no event handle");
  constexpr int64_t kSamples = 200000;
  std::vector<int64_t> sentAt(kSamples);
  std::vector<int64_t> takenAt(kSamples, 0);
  int64_t sent = 0;
  for (auto _ : state) {
    for (int64_t i = 0; i < kWarmUp; ++i) rig.Push();
    sent += kWarmUp;
    if (!drain.WaitFor(sent)) return state.SkipWithError("events lost in the warm-up");
    drain.Record(takenAt.data(), sent, kSamples);
    for (int64_t i = 0; i < kSamples; ++i) {
      sentAt[static_cast<size_t>(i)] = NowNs();
      rig.Push();
    }
    sent += kSamples;
    if (!drain.WaitFor(sent)) return state.SkipWithError("events lost");
    drain.Record(nullptr, 0, 0);
  }
  std::vector<double> latencies(kSamples);
  for (size_t i = 0; i < latencies.size(); ++i) latencies[i] = static_cast<double>(takenAt[i] - sentAt[i]) * 1e-3;
  std::sort(latencies.begin(), latencies.end());
  auto at = [&](double q) { return latencies[static_cast<size_t>(q * static_cast<double>(latencies.size() - 1))]; };
  state.counters["latency_p50_us"] = at(0.50);
  state.counters["latency_p90_us"] = at(0.90);
  state.counters["latency_p99_us"] = at(0.99);
  state.counters["latency_max_us"] = latencies.back();
  // Every latency, for the chart of their distribution.
  if (const char* path = getenv("PE_BENCH_LATENCY_FILE")) {
    std::ofstream out(path);
    for (double l : latencies) out << l << '\n';
  }
}
BENCHMARK(BM_EventLatency)->Name("9_event_latency")->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 2;
  if (CoInitialize(nullptr) != S_OK || EmbeddedRuntimeRegistered() != TRUE ||
      !bench_module::RegisterModule(PE_MODULE_PATH)) {
    std::fprintf(stderr, "sample_path_bench: the runtime or the module could not be set up\n");
    return 1;
  }
  // The C library's locks take a cheaper path until a process has made its
  // first thread, and every graph has threads: one made and joined here puts
  // every case, the floor included, in the state every graph streams in.
  std::thread([] {}).join();
  benchmark::AddCustomContext("threading", "a thread made and joined before the first case");
  // Case 7: 1, 2, 4, ... independent graphs, and the core count itself.
  const auto cores = static_cast<int64_t>(std::max(1u, std::thread::hardware_concurrency()));
  auto* graphs = benchmark::RegisterBenchmark("7_graphs", BM_Graphs);
  for (int64_t n = 1; n < cores; n *= 2) graphs->Arg(n);
  graphs->Arg(cores)->UseManualTime()->Unit(benchmark::kMillisecond);
  benchmark::AddCustomContext("cores", std::to_string(cores));
  double load[3] = {0, 0, 0};
  if (getloadavg(load, 3) == 3) {
    char text[64];
    std::snprintf(text, sizeof(text), "%.2f %.2f %.2f", load[0], load[1], load[2]);
    benchmark::AddCustomContext("load_average_at_start", text);
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  CoUninitialize();
  return 0;
}
