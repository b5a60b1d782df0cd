// The picture events filter as its clients meet it: the interfaces it
// answers and where their references land, its identity and registration
// answers, its transparency to media types, a sample carried from the input
// pin to the output pin with and without the per-picture event, and its
// destruction. Every test ends with the filter, its pins and every counted
// reference gone.
#include "picture_events/picture_events_filter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "com/com_ptr.h"
#include "platform/plain_lock.h"
#include "platform/test_hooks.h"
#include "tests/module/fake_mappers.h"
#include "tests/support/counted_unknown.h"
#include "tests/support/failure_injection.h"
#include "tests/support/fake_allocator.h"
#include "tests/support/fake_graph.h"
#include "tests/support/fake_input_pin.h"
#include "tests/support/fake_output_pin.h"
#include "tests/support/fake_sample.h"
#include "tests/support/format_block_cases.h"
#include "tests/support/gate.h"
#include "tests/support/inner_unknown.h"
#include "tests/transform/connected_filter_rig.h"

namespace {

constexpr CLSID kFilterClass = {0x0173EEF5, 0x1FDE, 0x479C, {0x9F, 0x24, 0x34, 0xC3, 0xCB, 0x0B, 0x32, 0x43}};
constexpr IID kControlId = {0xE869BC03, 0xCECA, 0x46FD, {0xB9, 0x10, 0xC8, 0xC3, 0xEB, 0x59, 0xF9, 0xE1}};

// The graph's event sink, writing "sink Notify" into the log that the
// downstream pin writes its calls into, so the order of the two shows.
class LoggingEventSink : public FakeEventSink {
 public:
  explicit LoggingEventSink(CallLog* callLog) : log(callLog) {}
  HRESULT STDMETHODCALLTYPE Notify(LONG code, LONG_PTR param1, LONG_PTR param2) override {
    log->push_back("sink Notify");
    return FakeEventSink::Notify(code, param1, param2);
  }

 private:
  CallLog* const log;
};

// An event sink whose Notify, while `holding`, keeps the calling streaming
// thread inside it (and so inside the filter's streaming lock) until the
// test lets go, or a bound passes.
class HoldingEventSink : public FakeEventSink {
 public:
  HRESULT STDMETHODCALLTYPE Notify(LONG code, LONG_PTR param1, LONG_PTR param2) override {
    const HRESULT hr = FakeEventSink::Notify(code, param1, param2);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    ScopedPlainLock lock(holdLock);
    entered = inside = true;
    changed.notify_all();
    while (holding && lock.WaitUntil(changed, deadline)) {
    }
    inside = false;
    return hr;
  }
  bool WaitUntilEntered() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    ScopedPlainLock lock(holdLock);
    while (!entered && lock.WaitUntil(changed, deadline)) {
    }
    return entered;
  }
  // A streaming thread is in Notify right now.
  bool Inside() {
    ScopedPlainLock lock(holdLock);
    return inside;
  }
  void LetGo() {
    ScopedPlainLock lock(holdLock);
    holding = false;
    changed.notify_all();
  }

 private:
  PlainLock holdLock;
  std::condition_variable changed;
  bool entered GUARDED_BY(holdLock) = false;
  bool inside GUARDED_BY(holdLock) = false;
  bool holding GUARDED_BY(holdLock) = true;
};

// Where a successful QueryInterface must land.
enum class Lands { kNowhere, kInner, kControl, kBaseFilter, kSetup };

class PictureEventsFilterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(SUCCEEDED(CoInitialize(nullptr)));
    baseObjects = ActiveObjectCount;
    upstream.acceptResult = S_OK;
    downstream.offeredAllocator = &outAllocator;
    upstreamAllocator.properties = {2, 1024, 1, 0};
  }

  void TearDown() override {
    PlatformFailAllocations(0, 0);
    if (raw != nullptr) {
      StopAndDisconnect(filter.Get(), *raw, downstream);
      EXPECT_EQ(filter->JoinFilterGraph(nullptr, nullptr), S_OK);
      EXPECT_EQ(filter->AddRef(), 2u) << "every reference the test took on the filter was given back";
      EXPECT_EQ(filter->Release(), 1u);
      filter.Reset();
    }
    EXPECT_EQ(ActiveObjectCount, baseObjects) << "filter and pins destroyed";
    CoUninitialize();
    EXPECT_EQ(owner.Outstanding(), 0);
    EXPECT_EQ(upstream.Outstanding(), 0);
    EXPECT_EQ(downstream.Outstanding(), 0);
    EXPECT_EQ(outAllocator.Outstanding(), 0);
    EXPECT_EQ(upstreamAllocator.Outstanding(), 0);
    EXPECT_EQ(sink.Outstanding(), 0);
    EXPECT_EQ(FakeSample::live, 0);
  }

  // A standalone filter, its first reference taken through its inner
  // unknown as the class factory does, then held as IBaseFilter.
  void Create() {
    HRESULT result = S_OK;
    raw = static_cast<PictureEventsFilter*>(CreatePictureEventsFilter(nullptr, &result));
    ASSERT_NE(raw, nullptr);
    EXPECT_EQ(result, S_OK);
    filter = ThroughInnerUnknown(raw);
    ASSERT_TRUE(filter) << "the filter answers IBaseFilter";
  }

  // The pins, made on demand.
  IPin* In() {
    raw->PinAt(0);
    return raw->inputPin.get();
  }
  IPin* Out() {
    raw->PinAt(1);
    return raw->outputPin.get();
  }
  IMemInputPin* MemInput() {
    raw->PinAt(0);
    return raw->inputPin.get();
  }

  // The upstream pin connects to the input pin with `offered` and, as
  // upstream filters do, tells it of the allocator it chose.
  void ConnectInput(const AM_MEDIA_TYPE* offered) {
    ASSERT_EQ(In()->ReceiveConnection(&upstream, offered), S_OK);
    ASSERT_EQ(MemInput()->NotifyAllocator(&upstreamAllocator, FALSE), S_OK);
  }

  // Both pins connected in a graph whose event sink is `sink` (or none);
  // the upstream filter then settles on `offered` as its allocator, as it
  // does when the graph reconnects it after the output side connected.
  void ConnectInGraph(FakeGraph* graph, IMemAllocator* offered, BOOL readOnly) {
    ASSERT_EQ(filter->JoinFilterGraph(graph, u"Picture events"), S_OK);
    ConnectInput(&type);
    ASSERT_EQ(Out()->Connect(&downstream, &type), S_OK);
    ASSERT_EQ(MemInput()->NotifyAllocator(offered, readOnly), S_OK);
  }

  // Stops the connected filter, disconnects both pins, leaves the graph and
  // releases the filter, so that a row starts afresh or the test can count
  // what is left.
  void TakeApart() {
    EXPECT_EQ(filter->Stop(), S_OK);
    EXPECT_EQ(Out()->Disconnect(), S_OK);
    static_cast<void>(downstream.Disconnect());
    EXPECT_EQ(In()->Disconnect(), S_OK);
    EXPECT_EQ(filter->JoinFilterGraph(nullptr, nullptr), S_OK);
    filter.Reset();
    raw = nullptr;
    downstream.received.clear();
  }

  void* Expected(Lands lands) {
    switch (lands) {
      case Lands::kInner:
        return AsUnknown(raw);
      case Lands::kControl:
        return static_cast<IPictureEventsControl*>(raw);
      case Lands::kBaseFilter:
        return static_cast<IBaseFilter*>(raw);
      case Lands::kSetup:
        return static_cast<IAMovieSetup*>(raw);
      case Lands::kNowhere:
        break;
    }
    return nullptr;
  }

  LONG baseObjects = 0;
  CountedUnknown owner;
  // The upstream filter's output pin: it accepts every type it is asked about
  // (the input pin asks it once the output side is connected).
  FakeOutputPin upstream{false};  // no IQualityControl
  CallLog log;
  FakeInputPin downstream{true, &log};
  FakeAllocator outAllocator{"out-allocator"};
  FakeAllocator upstreamAllocator{"upstream-allocator"};
  LoggingEventSink sink{&log};
  AM_MEDIA_TYPE type = VideoRgb32Type();
  PictureEventsFilter* raw = nullptr;
  ComPtr<IBaseFilter> filter;
};

TEST_F(PictureEventsFilterTest, QueryInterfaceAnswersItsInterfacesFromEveryInterface) {
  Create();
  ComPtr<IPictureEventsControl> control;
  ASSERT_EQ(filter->QueryInterface(kControlId, control.ReceiveVoid()), S_OK);
  struct Case {
    const char* why;
    const IID* riid;
    Lands lands;
  };
  const Case kCases[] = {
      {"IUnknown is the inner unknown", &IID_IUnknown, Lands::kInner},
      {"the control interface", &kControlId, Lands::kControl},
      {"IBaseFilter", &IID_IBaseFilter, Lands::kBaseFilter},
      {"IMediaFilter is the IBaseFilter interface", &IID_IMediaFilter, Lands::kBaseFilter},
      {"IPersist is the IBaseFilter interface", &IID_IPersist, Lands::kBaseFilter},
      {"IAMovieSetup", &IID_IAMovieSetup, Lands::kSetup},
      {"IPin belongs to the pins", &IID_IPin, Lands::kNowhere},
      {"IMemInputPin belongs to the input pin", &IID_IMemInputPin, Lands::kNowhere},
      {"IMediaSeeking belongs to the output pin", &IID_IMediaSeeking, Lands::kNowhere},
  };
  IUnknown* const kAskedThrough[] = {filter.Get(), control.Get()};
  for (IUnknown* through : kAskedThrough) {
    for (const Case& c : kCases) {
      SCOPED_TRACE(c.why);
      void* out = reinterpret_cast<void*>(0x1);
      const HRESULT hr = through->QueryInterface(*c.riid, &out);
      EXPECT_EQ(hr, c.lands == Lands::kNowhere ? E_NOINTERFACE : S_OK);
      EXPECT_EQ(out, Expected(c.lands));
      if (SUCCEEDED(hr)) static_cast<IUnknown*>(out)->Release();
    }
  }
  EXPECT_EQ(raw->InnerQueryInterface(kControlId, nullptr), E_POINTER);
  EXPECT_EQ(control->QueryInterface(IID_IBaseFilter, nullptr), E_POINTER);
}

TEST_F(PictureEventsFilterTest, ControlInterfaceCountsWhereTheFilterCounts) {
  struct Case {
    const char* why;
    bool aggregated;
  };
  const Case kCases[] = {
      {"standalone: the filter's own count", false},
      {"aggregated: the owner answers and counts", true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.why);
    HRESULT result = S_OK;
    auto* object =
        static_cast<PictureEventsFilter*>(CreatePictureEventsFilter(c.aggregated ? &owner : nullptr, &result));
    ASSERT_NE(object, nullptr);
    ASSERT_EQ(object->InnerAddRef(), 1u);
    ComPtr<IPictureEventsControl> control;
    ASSERT_EQ(object->InnerQueryInterface(kControlId, control.ReceiveVoid()), S_OK);
    EXPECT_EQ(owner.Outstanding(), c.aggregated ? 1 : 0);

    // AddRef and Release on the control interface move the owner's count:
    // the filter's own (1 from the creator, 1 for `control`) or the outer
    // one (1 for `control`).
    const ULONG afterAddRef = control->AddRef();
    EXPECT_EQ(owner.Outstanding(), c.aggregated ? 2 : 0);
    const ULONG afterRelease = control->Release();
    EXPECT_EQ(owner.Outstanding(), c.aggregated ? 1 : 0);
    if (!c.aggregated) {
      EXPECT_EQ(afterAddRef, 3u);
      EXPECT_EQ(afterRelease, 2u);
    }

    // Identity comes from the owner; a plain outer unknown knows nothing of
    // the control interface, which shows that it, not the filter, answered.
    ComPtr<IUnknown> identity;
    ASSERT_EQ(control->QueryInterface(IID_IUnknown, identity.ReceiveVoid()), S_OK);
    EXPECT_EQ(identity.Get(), c.aggregated ? static_cast<IUnknown*>(&owner) : AsUnknown(object));
    identity.Reset();
    ComPtr<IPictureEventsControl> again;
    EXPECT_EQ(control->QueryInterface(kControlId, again.ReceiveVoid()), c.aggregated ? E_NOINTERFACE : S_OK);
    again.Reset();

    EXPECT_EQ(control->DisableEvents(), S_FALSE) << "a new filter's events are off";
    EXPECT_EQ(control->EnableEvents(), S_OK);
    control.Reset();
    EXPECT_EQ(owner.Outstanding(), 0);
    EXPECT_EQ(object->InnerRelease(), 0u);
    EXPECT_EQ(ActiveObjectCount, baseObjects);
  }
}

TEST_F(PictureEventsFilterTest, ReportsItsClassAndHasNoRegistrationOfItsOwn) {
  // Mappers that would record any registration made through IAMovieSetup.
  RecordingMapper2 mapper2;
  RecordingMapper mapper;
  FixedObjectFactory mapper2Class{&mapper2};
  FixedObjectFactory mapperClass{&mapper};
  DWORD cookies[2] = {};
  ASSERT_EQ(
      CoRegisterClassObject(CLSID_FilterMapper2, &mapper2Class, CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE, &cookies[0]),
      S_OK);
  ASSERT_EQ(
      CoRegisterClassObject(CLSID_FilterMapper, &mapperClass, CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE, &cookies[1]),
      S_OK);
  Create();

  CLSID classId{};
  EXPECT_EQ(filter->GetClassID(&classId), S_OK);
  EXPECT_EQ(classId, kFilterClass);
  EXPECT_EQ(filter->GetClassID(nullptr), E_POINTER);

  ComPtr<IAMovieSetup> setup;
  ASSERT_EQ(filter.QueryInto(IID_IAMovieSetup, setup), S_OK);
  EXPECT_EQ(setup->Register(), S_FALSE);
  EXPECT_EQ(setup->Unregister(), S_FALSE);
  EXPECT_EQ(mapper2Class.creations + mapperClass.creations, 0) << "no mapper was asked for";
  EXPECT_TRUE(mapper2.calls.empty());
  EXPECT_TRUE(mapper.calls.empty());
  setup.Reset();

  for (DWORD cookie : cookies) EXPECT_EQ(CoRevokeClassObject(cookie), S_OK);
  EXPECT_EQ(mapper2Class.Outstanding() + mapperClass.Outstanding(), 0);
  EXPECT_EQ(mapper2.Outstanding() + mapper.Outstanding(), 0);
}

TEST_F(PictureEventsFilterTest, InputPinAcceptsEveryTypeUntilTheOutputSideDecides) {
  const BYTE kFormat[] = {0xDE, 0xAD, 0xBE, 0xEF, 0x01};
  const GUID kMadeUp = {0x12345678, 0x9ABC, 0xDEF0, {1, 2, 3, 4, 5, 6, 7, 8}};
  struct Case {
    const char* why;
    GUID major;
    GUID sub;
    GUID format;
    bool withFormatBlock;
  };
  const Case kCases[] = {
      {"video", MEDIATYPE_Video, MEDIASUBTYPE_RGB32, FORMAT_VideoInfo, false},
      {"all null identifiers", GUID_NULL, GUID_NULL, GUID_NULL, false},
      {"made-up identifiers with a format block", kMadeUp, kMadeUp, kMadeUp, true},
      {"a format block of any content", MEDIATYPE_Video, GUID_NULL, FORMAT_VideoInfo, true},
  };
  FakeGraph graph(&sink, true);
  Create();
  ASSERT_EQ(filter->JoinFilterGraph(&graph, u"Picture events"), S_OK);
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.why);
    AM_MEDIA_TYPE offered{};
    offered.majortype = c.major;
    offered.subtype = c.sub;
    offered.formattype = c.format;
    if (c.withFormatBlock) {
      offered.cbFormat = sizeof(kFormat);
      offered.pbFormat = const_cast<BYTE*>(kFormat);
    }
    EXPECT_EQ(In()->QueryAccept(&offered), S_OK);
    ConnectInput(&offered);
    EXPECT_EQ(In()->Disconnect(), S_OK);
  }

  // Once the output pin is connected, the downstream pin is asked.
  ConnectInput(&type);
  ASSERT_EQ(Out()->Connect(&downstream, &type), S_OK);
  log.clear();
  EXPECT_EQ(In()->QueryAccept(&type), S_OK);
  EXPECT_EQ(std::count(log.begin(), log.end(), "input QueryAccept"), 1);
  EXPECT_TRUE(sink.Events().empty());
}

TEST_F(PictureEventsFilterTest, SampleLeavesTheOutputPinAfterItsEvent) {
  enum class Allocators { kShared, kReadOnlyUpstream };
  struct Case {
    const char* why;
    bool enabled;
    bool graphHasSink;
    Allocators allocators;
    HRESULT wantReceive;
    size_t wantEvents;
    bool wantDelivered;
  };
  const Case kCases[] = {
      {"events on, one allocator: the sample itself goes on after its event", true, true, Allocators::kShared, S_OK, 1,
       true},
      {"events on, read-only upstream allocator: a copy goes on after the event", true, true,
       Allocators::kReadOnlyUpstream, S_OK, 1, true},
      {"events off: the sample goes on and nothing is raised", false, true, Allocators::kShared, S_OK, 0, true},
      {"events on in a graph without an event sink: the sample fails", true, false, Allocators::kShared, E_FAIL, 0,
       false},
  };
  const BYTE kData[] = {0x10, 0x32, 0x54, 0x76, 0x98, 0xBA, 0xDC, 0xFE, 0x01};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.why);
    LoggingEventSink rowSink(&log);
    FakeGraph graph(c.graphHasSink ? &rowSink : nullptr, true);
    Create();
    const bool copies = c.allocators == Allocators::kReadOnlyUpstream;
    ConnectInGraph(&graph, copies ? &upstreamAllocator : &outAllocator, copies ? TRUE : FALSE);
    ComPtr<IPictureEventsControl> control;
    ASSERT_EQ(filter.QueryInto(kControlId, control), S_OK);
    if (c.enabled) {
      ASSERT_EQ(control->EnableEvents(), S_OK);
    }
    control.Reset();
    FakeSample copy;
    outAllocator.cannedSample = &copy;
    ASSERT_EQ(filter->Pause(), S_OK);

    FakeSample sample;
    std::memcpy(sample.buffer, kData, sizeof(kData));
    sample.actualLength = static_cast<LONG>(sizeof(kData));
    log.clear();
    EXPECT_EQ(MemInput()->Receive(&sample), c.wantReceive);

    EXPECT_EQ(rowSink.Events().size(), c.wantEvents);
    for (const auto& event : rowSink.Events()) {
      EXPECT_EQ(event.code, 0x800A);
      EXPECT_EQ(event.param1, 0);
      EXPECT_EQ(event.param2, 0);
    }
    ASSERT_EQ(downstream.received.size(), c.wantDelivered ? 1u : 0u);
    if (c.wantDelivered) {
      IMediaSample* delivered = downstream.received[0];
      EXPECT_EQ(delivered, copies ? static_cast<IMediaSample*>(&copy) : &sample);
      BYTE* data = nullptr;
      ASSERT_EQ(delivered->GetPointer(&data), S_OK);
      ASSERT_EQ(delivered->GetActualDataLength(), static_cast<LONG>(sizeof(kData)));
      EXPECT_EQ(std::memcmp(data, kData, sizeof(kData)), 0) << "the data left as it came";
    }
    EXPECT_EQ(std::memcmp(sample.buffer, kData, sizeof(kData)), 0) << "the arriving sample is unchanged";
    const auto notified = std::find(log.begin(), log.end(), "sink Notify");
    const auto received = std::find(log.begin(), log.end(), "input Receive");
    if (c.wantEvents > 0 && c.wantDelivered) {
      ASSERT_NE(notified, log.end());
      ASSERT_NE(received, log.end());
      EXPECT_LT(notified - log.begin(), received - log.begin()) << "the event is raised before delivery";
    }

    // Stop and take the graph apart, so the next row starts afresh.
    TakeApart();
    outAllocator.cannedSample = nullptr;
    EXPECT_EQ(sample.Outstanding(), 0);
    EXPECT_EQ(copy.Outstanding(), 0);
    EXPECT_EQ(graph.Outstanding(), 0);
    EXPECT_EQ(ActiveObjectCount, baseObjects);
    EXPECT_EQ(rowSink.Outstanding(), 0);
  }
}

// The filter accepts every type, so a type with a format length and no
// block would reach its copies and comparisons: it is refused at every entry
// where a type comes in (connection, QueryAccept on either pin, a sample's
// in-stream type change) and nothing reads through it. A length of 0 passes
// whatever its pointer holds.
TEST_F(PictureEventsFilterTest, TypesWithALengthButNoFormatBlockAreRefusedWhereverTheyArrive) {
  for (const FormatBlockCase& c : kFormatBlockCases) {
    SCOPED_TRACE(c.why);
    const AM_MEDIA_TYPE offered = FormatBlockCaseType(c);
    LoggingEventSink rowSink(&log);
    FakeGraph graph(&rowSink, true);
    Create();
    ASSERT_EQ(filter->JoinFilterGraph(&graph, u"Picture events"), S_OK);

    EXPECT_EQ(In()->QueryAccept(&offered), c.valid ? S_OK : S_FALSE);
    EXPECT_EQ(In()->ReceiveConnection(&upstream, &offered), c.valid ? S_OK : VFW_E_TYPE_NOT_ACCEPTED);
    if (c.valid) {
      EXPECT_EQ(In()->Disconnect(), S_OK);
    }

    // Connected: the pins would ask the peer on the other side.
    ConnectInput(&type);
    ASSERT_EQ(Out()->Connect(&downstream, &type), S_OK);
    ASSERT_EQ(MemInput()->NotifyAllocator(&outAllocator, FALSE), S_OK);
    log.clear();
    const int upstreamAsked = upstream.acceptCalls;
    EXPECT_EQ(In()->QueryAccept(&offered), c.valid ? S_OK : S_FALSE);
    EXPECT_EQ(Out()->QueryAccept(&offered), c.valid ? S_OK : S_FALSE);
    EXPECT_EQ(std::count(log.begin(), log.end(), "input QueryAccept"), c.valid ? 1 : 0);
    EXPECT_EQ(upstream.acceptCalls - upstreamAsked, c.valid ? 1 : 0) << "a refused type is passed to no peer";

    // A sample that changes to the type in the stream.
    ASSERT_EQ(filter->Pause(), S_OK);
    FakeSample sample;
    sample.mediaTypeResult = S_OK;
    sample.mediaType = offered;
    log.clear();
    EXPECT_EQ(MemInput()->Receive(&sample), c.valid ? S_OK : VFW_E_INVALIDMEDIATYPE);
    EXPECT_EQ(downstream.received.size(), c.valid ? 1u : 0u);
    EXPECT_EQ(std::count(log.begin(), log.end(), "input QueryAccept"), c.valid ? 1 : 0);
    const auto events = rowSink.Events();
    const auto aborts =
        std::count_if(events.begin(), events.end(), [](const auto& e) { return e.code == EC_ERRORABORT; });
    EXPECT_EQ(aborts, c.valid ? 0 : 1);

    TakeApart();
    EXPECT_EQ(sample.Outstanding(), 0);
    EXPECT_EQ(graph.Outstanding(), 0);
    EXPECT_EQ(ActiveObjectCount, baseObjects);
    EXPECT_EQ(rowSink.Outstanding(), 0);
  }
}

// The control operations take none of the filter's locks: while a sample is
// inside the sink's Notify on the streaming thread, the application switches
// events off without waiting for it; each change shows from the next sample.
TEST_F(PictureEventsFilterTest, ControlNeverWaitsForASampleInProgress) {
  HoldingEventSink holding;
  FakeGraph graph(&holding, true);
  Create();
  ConnectInGraph(&graph, &outAllocator, FALSE);
  ComPtr<IPictureEventsControl> control;
  ASSERT_EQ(filter.QueryInto(kControlId, control), S_OK);
  ASSERT_EQ(control->EnableEvents(), S_OK);
  ASSERT_EQ(filter->Pause(), S_OK);
  IMemInputPin* const input = MemInput();

  FakeSample first;
  HRESULT firstResult = E_UNEXPECTED;
  std::thread streaming([&] { firstResult = input->Receive(&first); });
  const bool entered = holding.WaitUntilEntered();
  EXPECT_TRUE(entered) << "the first sample reached the sink";
  EXPECT_EQ(control->DisableEvents(), S_OK);
  EXPECT_TRUE(!entered || holding.Inside()) << "switched off while the sample was still in progress";
  holding.LetGo();
  streaming.join();
  EXPECT_EQ(firstResult, S_OK);
  EXPECT_EQ(holding.Events().size(), 1u);

  FakeSample second;
  EXPECT_EQ(input->Receive(&second), S_OK);
  EXPECT_EQ(holding.Events().size(), 1u) << "off from the next sample on";
  EXPECT_EQ(control->EnableEvents(), S_OK);
  FakeSample third;
  EXPECT_EQ(input->Receive(&third), S_OK);
  EXPECT_EQ(holding.Events().size(), 2u) << "on again from the next sample on";
  EXPECT_EQ(downstream.received.size(), 3u) << "every sample went on";
  control.Reset();

  TakeApart();
  EXPECT_EQ(first.Outstanding() + second.Outstanding() + third.Outstanding(), 0);
  EXPECT_EQ(graph.Outstanding(), 0);
  EXPECT_EQ(holding.Outstanding(), 0);
  EXPECT_EQ(ActiveObjectCount, baseObjects);
}

TEST_F(PictureEventsFilterTest, LastReleaseDestroysTheFilterAndBothPins) {
  Create();
  const LONG withFilter = ActiveObjectCount;
  EXPECT_EQ(withFilter, baseObjects + 1);
  ComPtr<IPin> pin;
  ASSERT_EQ(filter->FindPin(u"In", pin.Receive()), S_OK);
  EXPECT_EQ(ActiveObjectCount, withFilter + 2) << "both pins are made together";
  filter.Reset();
  EXPECT_EQ(ActiveObjectCount, withFilter + 2) << "the pin keeps the filter alive";
  pin.Reset();
  EXPECT_EQ(ActiveObjectCount, withFilter - 1) << "filter and pins are gone: three objects fewer";
  raw = nullptr;
}

TEST_F(PictureEventsFilterTest, CreationReportsOutOfMemory) {
  PE_SKIP_UNLESS_HEAP_FAILURES_INJECTABLE();
  HRESULT result = S_OK;
  PlatformFailAllocations(0, 1);
  EXPECT_EQ(CreatePictureEventsFilter(nullptr, &result), nullptr);
  EXPECT_EQ(PlatformFailedAllocationCount(), 1);
  PlatformFailAllocations(0, 0);
  EXPECT_EQ(result, E_OUTOFMEMORY);
  EXPECT_EQ(ActiveObjectCount, baseObjects) << "nothing is left behind";
}

// Aggregated, the filter has one identity and one count, the outer
// object's: AddRef and Release on either pin, a pin's own QueryInterface and
// the filter that QueryPinInfo reports all count there.
TEST_F(PictureEventsFilterTest, AnAggregatedFiltersPinsCountOnTheOuterObject) {
  HRESULT result = S_OK;
  auto* aggregated = static_cast<PictureEventsFilter*>(CreatePictureEventsFilter(&owner, &result));
  ASSERT_NE(aggregated, nullptr);
  ComPtr<IUnknown> inner(AsUnknown(aggregated));
  for (LONG position : {0, 1}) {
    SCOPED_TRACE(position == 0 ? "input pin" : "output pin");
    IPin* const pin = aggregated->PinAt(position);
    ASSERT_NE(pin, nullptr);
    const LONG before = owner.Outstanding();
    pin->AddRef();
    EXPECT_EQ(owner.Outstanding(), before + 1);
    pin->Release();
    EXPECT_EQ(owner.Outstanding(), before);

    ComPtr<IPin> again;
    ASSERT_EQ(pin->QueryInterface(IID_IPin, again.ReceiveVoid()), S_OK);
    EXPECT_EQ(owner.Outstanding(), before + 1);
    again.Reset();

    PIN_INFO info{};
    ASSERT_EQ(pin->QueryPinInfo(&info), S_OK);
    EXPECT_EQ(info.pFilter, static_cast<IBaseFilter*>(aggregated));
    EXPECT_EQ(owner.Outstanding(), before + 1) << "the reference on the filter is the owner's";
    info.pFilter->Release();
    EXPECT_EQ(owner.Outstanding(), before);
  }
  inner.Reset();
  EXPECT_EQ(ActiveObjectCount, baseObjects) << "the inner unknown's last reference destroyed filter and pins";
}

// A downstream pin that refuses the type a sample changes to: the sample
// fails with VFW_E_INVALIDMEDIATYPE, the graph hears one EC_ERRORABORT and
// no picture event, and nothing goes downstream.
TEST_F(PictureEventsFilterTest, ADownstreamRefusedTypeChangeAbortsWithoutAPictureEvent) {
  FakeGraph graph(&sink, true);
  Create();
  ConnectInGraph(&graph, &outAllocator, FALSE);
  ComPtr<IPictureEventsControl> control;
  ASSERT_EQ(filter.QueryInto(kControlId, control), S_OK);
  ASSERT_EQ(control->EnableEvents(), S_OK);
  control.Reset();
  ASSERT_EQ(filter->Pause(), S_OK);

  downstream.queryAcceptResult = S_FALSE;
  FakeSample sample;
  sample.mediaTypeResult = S_OK;
  sample.mediaType = type;
  sample.mediaType.subtype = MEDIATYPE_Video;  // any other subtype
  EXPECT_EQ(MemInput()->Receive(&sample), VFW_E_INVALIDMEDIATYPE);
  const auto events = sink.Events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].code, EC_ERRORABORT);
  EXPECT_EQ(events[0].param1, static_cast<LONG_PTR>(VFW_E_TYPE_NOT_ACCEPTED));
  EXPECT_EQ(events[0].param2, 0);
  EXPECT_TRUE(downstream.received.empty());
  EXPECT_EQ(MemInput()->Receive(&sample), VFW_E_RUNTIME_ERROR) << "until a flush or a stop";
  EXPECT_EQ(sink.Events().size(), 1u);
  EXPECT_EQ(filter->Stop(), S_OK);
  EXPECT_EQ(sample.Outstanding(), 0);
}

// A Receive in copy mode is blocked in the downstream pin. A Stop begins (the
// input allocator is decommitted) but waits for the sample: the output
// allocator and the copy stay until the sample is done. A flush, in
// contrast, goes through at once and reaches downstream while the sample is
// still there.
TEST_F(PictureEventsFilterTest, StopAndFlushAgainstAReceiveBlockedDownstreamInCopyMode) {
  enum class Action { kStop, kFlush };
  for (Action action : {Action::kStop, Action::kFlush}) {
    SCOPED_TRACE(action == Action::kStop ? "Stop" : "flush");
    FakeEventSink events;
    FakeGraph graph(&events, true);
    Create();
    ConnectInGraph(&graph, &upstreamAllocator, TRUE);
    ASSERT_TRUE(raw->InCopyMode());
    ComPtr<IPictureEventsControl> control;
    ASSERT_EQ(filter.QueryInto(kControlId, control), S_OK);
    ASSERT_EQ(control->EnableEvents(), S_OK);
    control.Reset();
    FakeSample copy;
    outAllocator.cannedSample = &copy;
    ASSERT_EQ(filter->Pause(), S_OK);

    Gate delivering;
    Gate release;
    Gate stopBegun;
    bool released = false;
    std::atomic<bool> inside{false};
    downstream.onReceive = [&](IMediaSample*) {
      inside = true;
      delivering.Open();
      released = release.Wait();
      inside = false;
    };
    upstreamAllocator.onDecommit = [&] { stopBegun.Open(); };
    FakeSample sample;
    sample.actualLength = 16;
    HRESULT received = E_FAIL;
    std::thread streaming([&] { received = MemInput()->Receive(&sample); });
    EXPECT_TRUE(delivering.Wait());

    HRESULT controlResult = E_FAIL;
    std::thread stopping;
    if (action == Action::kStop) {
      stopping = std::thread([&] { controlResult = filter->Stop(); });
      EXPECT_TRUE(stopBegun.Wait());
      EXPECT_TRUE(outAllocator.committed) << "the output allocator stays while the copy is downstream";
      EXPECT_GT(copy.Outstanding(), 0) << "the copy is still held";
    } else {
      controlResult = In()->BeginFlush();
      EXPECT_TRUE(inside) << "the flush did not wait for the sample";
      EXPECT_EQ(std::count(log.begin(), log.end(), "input BeginFlush"), 1) << "downstream flushes meanwhile";
    }
    release.Open();
    streaming.join();
    if (stopping.joinable()) stopping.join();
    downstream.onReceive = nullptr;
    upstreamAllocator.onDecommit = nullptr;

    EXPECT_TRUE(released) << "the sample was let go by the test, not by the bound";
    EXPECT_EQ(received, S_OK);
    EXPECT_EQ(controlResult, S_OK);
    ASSERT_EQ(downstream.received.size(), 1u);
    EXPECT_EQ(downstream.received[0], static_cast<IMediaSample*>(&copy));
    EXPECT_EQ(events.Events().size(), 1u) << "one picture event";
    EXPECT_EQ(copy.Outstanding(), 0) << "the copy is released";
    if (action == Action::kStop) {
      EXPECT_EQ(raw->State(), State_Stopped);
      EXPECT_FALSE(outAllocator.committed);
    } else {
      FakeSample dropped;
      EXPECT_EQ(MemInput()->Receive(&dropped), S_FALSE) << "flushing";
      EXPECT_EQ(In()->EndFlush(), S_OK);
      EXPECT_EQ(dropped.Outstanding(), 0);
    }

    TakeApart();
    outAllocator.cannedSample = nullptr;
    log.clear();
    EXPECT_EQ(sample.Outstanding(), 0);
    EXPECT_EQ(graph.Outstanding(), 0);
    EXPECT_EQ(events.Outstanding(), 0);
    EXPECT_EQ(ActiveObjectCount, baseObjects);
  }
}
}  // namespace
