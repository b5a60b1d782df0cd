// The frame check filter on the embedded runtime: its frame size rule, its
// check and counters with samples of its own, and the built module in a real
// graph between the runtime's source and renderer.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <vector>

#include "com/com_ptr.h"
#include "embedded_runtime/embedded_runtime.h"
#include "embedded_runtime/runtime_ids.h"
#include "embedded_runtime/video_renderer_control.h"
#include "embedded_runtime/video_source_control.h"
#include "frame_check_filter.h"
#include "frame_check_ids.h"
#include "runtime/dshow.h"

namespace {

constexpr LONG kBoundMs = 20000;  // no step of a test takes nearly that long

// COM on the test's thread, the runtime loaded, and a graph to join.
class FrameCheckTest : public ::testing::Test {
 protected:
  // The runtime check comes before COM is touched, and the events interface is asked of the graph
  // itself, so the tests read the very queue that the filters in this graph raise into.
  void SetUp() override {
    ASSERT_TRUE(EmbeddedRuntimeRegistered());
    ASSERT_TRUE(SUCCEEDED(CoInitialize(nullptr)));
    ASSERT_EQ(
        CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC_SERVER, IID_IGraphBuilder, graph.ReceiveVoid()),
        S_OK);
    ASSERT_EQ(graph.QueryInto(IID_IMediaEvent, events), S_OK);
  }
  // Both interfaces are released before CoUninitialize, since a COM pointer must not be released
  // after its thread has left COM.
  void TearDown() override {
    events.Reset();
    graph.Reset();
    CoUninitialize();
  }

  // Every event queued now, in order.
  std::vector<std::vector<LONG_PTR>> TakeEvents() {
    std::vector<std::vector<LONG_PTR>> taken;
    LONG code = 0;
    LONG_PTR param1 = 0, param2 = 0;
    // A timeout of 0 makes GetEvent return at once with a failure code when the queue is empty,
    // which ends the loop. Events that come later are left for the next call.
    while (events->GetEvent(&code, &param1, &param2, 0) == S_OK) {
      taken.push_back({code, param1, param2});
      // Each event taken must have its parameters freed. The numbers stored above stay good for
      // comparing, but must not be used as pointers or handles.
      events->FreeEventParams(code, param1, param2);
    }
    return taken;
  }

  ComPtr<IGraphBuilder> graph;
  ComPtr<IMediaEvent> events;
};

// A filter made by the class table's creation function, with the reference
// that the caller holds, and the class behind it (borrowed).
struct Made {
  // Valid only while `filter` holds its reference. Resetting `filter` alone can leave this pointer
  // dangling.
  FrameCheckFilter* object = nullptr;
  ComPtr<IBaseFilter> filter;
};
Made Make() {
  Made made;
  HRESULT result = S_OK;
  // The new object starts with reference count 0, so the InnerQueryInterface call below takes the
  // first reference, and the ComPtr then owns the filter. The downcast holds because this creation
  // function makes nothing but a FrameCheckFilter.
  made.object = static_cast<FrameCheckFilter*>(CreateFrameCheckFilter(nullptr, &result));
  if (made.object != nullptr && SUCCEEDED(result)) {
    EXPECT_EQ(made.object->InnerQueryInterface(IID_IBaseFilter, made.filter.ReceiveVoid()), S_OK);
  }
  return made;
}

// A video type whose format block is a VIDEOINFOHEADER.
struct VideoType {
  // `type.pbFormat` points at this object's own `format`, so a VideoType has to be used where it
  // was built: the type in a copy would still point at the original's block.
  VideoType(GUID subtype, LONG width, LONG height, WORD bitCount, DWORD compression, DWORD sizeImage) {
    format.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
    format.bmiHeader.biWidth = width;
    format.bmiHeader.biHeight = height;
    format.bmiHeader.biPlanes = 1;
    format.bmiHeader.biBitCount = bitCount;
    format.bmiHeader.biCompression = compression;
    format.bmiHeader.biSizeImage = sizeImage;
    type.majortype = MEDIATYPE_Video;
    type.subtype = subtype;
    type.formattype = FORMAT_VideoInfo;
    type.cbFormat = sizeof format;
    type.pbFormat = reinterpret_cast<BYTE*>(&format);
  }
  VIDEOINFOHEADER format{};
  AM_MEDIA_TYPE type{};
};

TEST_F(FrameCheckTest, FrameLengthComesFromTheTypeOrIsRefused) {
  const DWORD yuy2 = MakeFourCC('Y', 'U', 'Y', '2');
  struct Case {
    const char* what;
    VideoType video;
    LONG length;
  };
  // The padded RGB24 row is 3 * 24 = 72 bits, rounded up to three 32-bit words or 12 bytes, and
  // height -2 counts as 2 rows, so 24 bytes. In the last row the stride alone is 4 * 0x7FFFFFFF
  // bytes, which no LONG holds, so the answer is 0 and not a wrapped number. The rows are built in
  // place, which keeps each `pbFormat` pointing at its own block.
  Case cases[] = {
      {"size given", VideoType(GUID_NULL, 64, 48, 16, yuy2, 6144), 6144},
      {"RGB32 without size", VideoType(GUID_NULL, 64, 48, 32, BI_RGB, 0), 64 * 48 * 4},
      {"RGB24, rows padded to 4 bytes, top-down", VideoType(GUID_NULL, 3, -2, 24, BI_RGB, 0), 12 * 2},
      {"YUV without size", VideoType(GUID_NULL, 64, 48, 16, yuy2, 0), 0},
      {"no width", VideoType(GUID_NULL, 0, 48, 32, BI_RGB, 0), 0},
      {"too large to count", VideoType(GUID_NULL, 0x7FFFFFFF, 0x7FFF, 32, BI_RGB, 0), 0},
  };
  for (Case& c : cases) {
    EXPECT_EQ(FrameCheckFilter::FrameLength(c.video.type), c.length) << c.what;
  }
  // Each of these three types would give 12288 bytes but for the one property changed after it is
  // built, so a 0 can only come from the check on that property.
  VideoType audio(GUID_NULL, 64, 48, 32, BI_RGB, 0);
  audio.type.majortype = MEDIATYPE_Audio;
  VideoType shortBlock(GUID_NULL, 64, 48, 32, BI_RGB, 0);
  shortBlock.type.cbFormat = sizeof(VIDEOINFOHEADER) - 1;
  VideoType noBlock(GUID_NULL, 64, 48, 32, BI_RGB, 0);
  noBlock.type.pbFormat = nullptr;
  for (const VideoType* refused : {&audio, &shortBlock, &noBlock}) {
    EXPECT_EQ(FrameCheckFilter::FrameLength(refused->type), 0);
  }
  const Made made = Make();
  ASSERT_TRUE(made.filter);
  // The indexes follow the order of the table above: 1 is RGB32 without a size, 3 is YUV without
  // one. AcceptsInputType refuses exactly the types whose FrameLength is 0.
  EXPECT_EQ(made.object->AcceptsInputType(&cases[1].video.type), S_OK);
  EXPECT_EQ(made.object->AcceptsInputType(&cases[3].video.type), VFW_E_TYPE_NOT_ACCEPTED);
  EXPECT_EQ(made.object->AcceptsInputType(&audio.type), VFW_E_TYPE_NOT_ACCEPTED);
}

// Samples of the runtime's allocator handed straight to the check, with the
// filter in the graph so that its events reach the graph's queue.
class FrameCheckSamplesTest : public FrameCheckTest {
 protected:
  static constexpr LONG kFrameBytes = 64 * 48 * 4;

  void SetUp() override {
    FrameCheckTest::SetUp();
    made = Make();
    ASSERT_TRUE(made.filter);
    ASSERT_EQ(graph->AddFilter(made.filter.Get(), u"Frame Check"), S_OK);
    {
      // What the input pin does when it connects.
      ScopedLock hold(&made.object->filterLock);
      // Stores 12288 as the expected length without a real connection. The lock is taken because
      // OnMediaTypeSet requires the caller to hold it.
      ASSERT_EQ(made.object->OnMediaTypeSet(PINDIR_INPUT, &rgb32.type), S_OK);
    }
    ASSERT_EQ(CoCreateInstance(CLSID_MemoryAllocator, nullptr, CLSCTX_INPROC_SERVER, IID_IMemAllocator,
                               allocator.ReceiveVoid()),
              S_OK);
    // One buffer of twice the frame size, so that a sample one byte too long still fits. With a
    // single buffer, each sample must be released before the next GetBuffer, which would otherwise
    // wait. The properties have to be set before Commit.
    ALLOCATOR_PROPERTIES wanted{1, 2 * kFrameBytes, 1, 0}, got{};
    ASSERT_EQ(allocator->SetProperties(&wanted, &got), S_OK);
    ASSERT_EQ(allocator->Commit(), S_OK);
  }
  void TearDown() override {
    // TearDown also runs after a SetUp that stopped half way, hence the tests for null here and
    // below.
    if (allocator) {
      EXPECT_EQ(allocator->Decommit(), S_OK);
    }
    allocator.Reset();
    if (made.filter) {
      EXPECT_EQ(graph->RemoveFilter(made.filter.Get()), S_OK);
    }
    // Drops the reference and the borrowed pointer together, before the base class releases the
    // graph and leaves COM.
    made = Made();
    FrameCheckTest::TearDown();
  }

  // One frame of `length` bytes starting at `start` (no time when negative).
  HRESULT Check(LONG length, REFERENCE_TIME start = -1, AM_MEDIA_TYPE* newType = nullptr) {
    ComPtr<IMediaSample> sample;
    EXPECT_EQ(allocator->GetBuffer(sample.Receive(), nullptr, nullptr, 0), S_OK);
    // EXPECT records a failure but does not leave the function, so a missing sample has to be
    // caught here before it is used.
    if (!sample) return E_UNEXPECTED;
    EXPECT_EQ(sample->SetActualDataLength(length), S_OK);
    // Without SetTime the sample's GetTime fails, and the filter counts the frame but leaves its
    // seconds alone. The stop time is arbitrary, as the filter looks only at the start.
    if (start >= 0) {
      REFERENCE_TIME stop = start + 1;
      EXPECT_EQ(sample->SetTime(&start, &stop), S_OK);
    }
    if (newType != nullptr) {
      EXPECT_EQ(sample->SetMediaType(newType), S_OK);
    }
    // Stands in for the streaming thread, which holds this lock whenever it calls
    // TransformInPlace.
    ScopedLock streaming(&made.object->receiveLock);
    return made.object->TransformInPlace(sample.Get());
  }
  FrameCheckCounts Counts() {
    FrameCheckCounts counts{};
    EXPECT_EQ(made.object->GetCounts(&counts), S_OK);
    return counts;
  }

  VideoType rgb32{GUID_NULL, 64, 48, 32, BI_RGB, 0};
  Made made;
  ComPtr<IMemAllocator> allocator;
};

TEST_F(FrameCheckSamplesTest, EveryFrameOfTheWrongLengthIsCountedAndReportedAndStillPasses) {
  // Three lengths are wrong: one byte short, empty, and one byte over. The good frames between
  // them show that an error does not carry over to the next frame.
  const LONG lengths[] = {kFrameBytes, kFrameBytes - 1, kFrameBytes, 0, kFrameBytes + 1, kFrameBytes};
  for (LONG length : lengths) EXPECT_EQ(Check(length), S_OK) << length;
  const FrameCheckCounts counts = Counts();
  EXPECT_EQ(counts.frames, 6);
  EXPECT_EQ(counts.wrongLength, 3);
  EXPECT_EQ(counts.expectedLength, kFrameBytes);
  // The first parameter is the frame's own length, the second the expected one. Comparing the
  // whole queue also proves the order, and that good frames raise nothing.
  const std::vector<std::vector<LONG_PTR>> wanted = {
      {EC_FRAME_LENGTH_WRONG, kFrameBytes - 1, kFrameBytes},
      {EC_FRAME_LENGTH_WRONG, 0, kFrameBytes},
      {EC_FRAME_LENGTH_WRONG, kFrameBytes + 1, kFrameBytes},
  };
  EXPECT_EQ(TakeEvents(), wanted);
}

TEST_F(FrameCheckSamplesTest, FramesAreCountedPerWholeSecondOfStreamTime) {
  constexpr REFERENCE_TIME kSecond = 10000000;
  // Second 0: 4 frames, second 1: 2, second 3 (2 has none): 1; untimed ones
  // count as frames only.
  const REFERENCE_TIME starts[] = {0, kSecond / 4, kSecond / 2, kSecond - 1, -1, kSecond, kSecond + 5, 3 * kSecond};
  FrameCheckCounts counts{};
  std::vector<LONG> perSecond;
  for (REFERENCE_TIME start : starts) {
    EXPECT_EQ(Check(kFrameBytes, start), S_OK);
    counts = Counts();
    perSecond.push_back(counts.framesPerSecond);
  }
  // A second is closed only by the first timed frame of a later one. The frame at second 1 closes
  // second 0 with 4 frames, and the frame at second 3 closes second 1 with 2. The empty second 2
  // is skipped, not reported as 0, so `secondsCompleted` is 2.
  EXPECT_EQ(perSecond, (std::vector<LONG>{0, 0, 0, 0, 0, 4, 4, 2}));
  EXPECT_EQ(counts.secondsCompleted, 2);
  EXPECT_EQ(counts.frames, 8);
  EXPECT_EQ(counts.wrongLength, 0);
  EXPECT_TRUE(TakeEvents().empty());
  // A new run counts from nothing.
  {
    // OnStreamingStart runs under both locks, the filter lock taken first.
    ScopedLock hold(&made.object->filterLock);
    ScopedLock streaming(&made.object->receiveLock);
    EXPECT_EQ(made.object->OnStreamingStart(), S_OK);
  }
  counts = Counts();
  EXPECT_EQ(counts.frames, 0);
  EXPECT_EQ(counts.framesPerSecond, 0);
  EXPECT_EQ(counts.secondsCompleted, 0);
  // The expected length belongs to the connection, not to the run: it is kept outside the counters
  // that are cleared, and GetCounts fills it in.
  EXPECT_EQ(counts.expectedLength, kFrameBytes);
}

TEST_F(FrameCheckSamplesTest, ASampleWithANewTypeBringsItsFrameSize) {
  VideoType smaller(GUID_NULL, 32, 24, 32, BI_RGB, 0);
  // The filter reads a sample's new type before it compares lengths, so 3072 bytes are already
  // right for the sample that brings the type. The next one carries no type and is still measured
  // against 3072, and the old 12288 is then wrong.
  EXPECT_EQ(Check(32 * 24 * 4, -1, &smaller.type), S_OK);
  EXPECT_EQ(Check(32 * 24 * 4), S_OK);
  EXPECT_EQ(Check(kFrameBytes), S_OK);
  const FrameCheckCounts counts = Counts();
  EXPECT_EQ(counts.expectedLength, 32 * 24 * 4);
  EXPECT_EQ(counts.wrongLength, 1);
  const std::vector<std::vector<LONG_PTR>> wanted = {{EC_FRAME_LENGTH_WRONG, kFrameBytes, 32 * 24 * 4}};
  EXPECT_EQ(TakeEvents(), wanted);
}

TEST_F(FrameCheckSamplesTest, NullCountsPointerIsRefused) {
  EXPECT_EQ(made.object->GetCounts(nullptr), E_POINTER);
}

using DllGetClassObjectFn = HRESULT(STDMETHODCALLTYPE*)(REFCLSID, REFIID, void**);

// The built module, created through its own DllGetClassObject, between the
// runtime's source and renderer.
TEST_F(FrameCheckTest, TheModulesFilterPlaysBetweenSourceAndRendererAndCountsEveryFrame) {
  // RTLD_NOW makes an unresolved symbol fail here, with a message, and not in the middle of
  // playback. RTLD_LOCAL keeps the module's symbols out of the lookup for libraries loaded later.
  void* module = dlopen(FRAME_CHECK_MODULE_PATH, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(module, nullptr) << dlerror();
  {
    // The pointers into the module live in this inner block, so they are all released at its end,
    // before the module is asked whether it can unload.
    auto getClassObject = reinterpret_cast<DllGetClassObjectFn>(dlsym(module, "DllGetClassObject"));
    ASSERT_NE(getClassObject, nullptr);
    ComPtr<IClassFactory> factory;
    ASSERT_EQ(getClassObject(CLSID_FrameCheckFilter, IID_IClassFactory, factory.ReceiveVoid()), S_OK);
    ComPtr<IBaseFilter> filter, source, renderer;
    ASSERT_EQ(factory->CreateInstance(nullptr, IID_IBaseFilter, filter.ReceiveVoid()), S_OK);
    ASSERT_EQ(CoCreateInstance(CLSID_EmbeddedVideoSource, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                               source.ReceiveVoid()),
              S_OK);
    ASSERT_EQ(CoCreateInstance(CLSID_EmbeddedVideoRenderer, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                               renderer.ReceiveVoid()),
              S_OK);
    ComPtr<IVideoSourceControl> sourceControl;
    ComPtr<IVideoRendererControl> rendererControl;
    ComPtr<IFrameCheck> check;
    ASSERT_EQ(source.QueryInto(IID_IVideoSourceControl, sourceControl), S_OK);
    ASSERT_EQ(renderer.QueryInto(IID_IVideoRendererControl, rendererControl), S_OK);
    ASSERT_EQ(rendererControl->SetRenderOnClock(FALSE), S_OK);  // as fast as the frames come
    ASSERT_EQ(filter.QueryInto(IID_IFrameCheck, check), S_OK);
    // The format, rate and count are set before the pins connect, because the source changes these
    // options only while its pin is unconnected.
    ASSERT_EQ(sourceControl->SetFormat(MEDIASUBTYPE_RGB32, 64, 48), S_OK);
    ASSERT_EQ(sourceControl->SetFrameRate(10, 1), S_OK);  // stamps: 10 frames a second of stream time
    ASSERT_EQ(sourceControl->SetFrameCount(25), S_OK);

    ASSERT_EQ(graph->AddFilter(source.Get(), u"Source"), S_OK);
    ASSERT_EQ(graph->AddFilter(filter.Get(), u"Frame Check"), S_OK);
    ASSERT_EQ(graph->AddFilter(renderer.Get(), u"Renderer"), S_OK);
    ComPtr<IPin> sourceOut, filterIn, filterOut, rendererIn;
    ASSERT_EQ(source->FindPin(u"Out", sourceOut.Receive()), S_OK);
    ASSERT_EQ(filter->FindPin(u"In", filterIn.Receive()), S_OK);
    ASSERT_EQ(filter->FindPin(u"Out", filterOut.Receive()), S_OK);
    ASSERT_EQ(renderer->FindPin(u"In", rendererIn.Receive()), S_OK);
    ASSERT_EQ(graph->Connect(sourceOut.Get(), filterIn.Get()), S_OK);
    ASSERT_EQ(graph->Connect(filterOut.Get(), rendererIn.Get()), S_OK);

    ComPtr<IMediaControl> control;
    ASSERT_EQ(graph.QueryInto(IID_IMediaControl, control), S_OK);
    ASSERT_EQ(control->Run(), S_OK);
    LONG completion = 0;
    EXPECT_EQ(events->WaitForCompletion(kBoundMs, &completion), S_OK);
    EXPECT_EQ(completion, EC_COMPLETE);
    EXPECT_EQ(control->Stop(), S_OK);

    FrameCheckCounts counts{};
    // The counters are cleared when streaming starts, not when it stops, so the finished run can
    // still be read here.
    ASSERT_EQ(check->GetCounts(&counts), S_OK);
    EXPECT_EQ(counts.frames, 25);
    EXPECT_EQ(counts.wrongLength, 0);
    EXPECT_EQ(counts.expectedLength, 64 * 48 * 4);
    // 25 frames at 10 a second span 2.5 seconds. Frame 10 closes second 0 and frame 20 closes
    // second 1, each with 10 frames. The last five frames belong to a second that no later frame
    // closes.
    EXPECT_EQ(counts.framesPerSecond, 10);
    EXPECT_EQ(counts.secondsCompleted, 2);
    for (const auto& event : TakeEvents()) EXPECT_NE(event[0], EC_FRAME_LENGTH_WRONG);
    VideoRendererCounters delivered{};
    ASSERT_EQ(rendererControl->GetCounters(&delivered), S_OK);
    EXPECT_EQ(delivered.framesReceived, 25);

    // The graph is a member of the fixture and outlives this block. A filter left in it would keep
    // the module's object alive and DllCanUnloadNow would not return S_OK.
    for (IBaseFilter* each : {source.Get(), filter.Get(), renderer.Get()}) EXPECT_EQ(graph->RemoveFilter(each), S_OK);
  }
  // Everything of the module is gone: it may be unloaded.
  auto canUnload = reinterpret_cast<HRESULT(STDMETHODCALLTYPE*)()>(dlsym(module, "DllCanUnloadNow"));
  ASSERT_NE(canUnload, nullptr);
  // This has to hold before dlclose: an object still alive would be left with its code unmapped.
  EXPECT_EQ(canUnload(), S_OK);
  dlclose(module);
}

}  // namespace
