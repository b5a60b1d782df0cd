// The in-place transform filter: pin creation, connection completion and
// reconnection requests, allocator sharing and copy mode, type questions
// answered by the opposite side, and the sample path in both modes. Each
// case builds its own filter in a graph with counted fakes around it and ends
// with every object gone and every reference given back.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstring>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/test_hooks.h"
#include "tests/pins/output_pin_test_filter.h"
#include "tests/support/failure_injection.h"
#include "tests/support/fake_allocator.h"
#include "tests/support/fake_graph.h"
#include "tests/support/fake_input_pin.h"
#include "tests/support/fake_output_pin.h"
#include "tests/support/fake_sample.h"
#include "tests/support/gate.h"
#include "tests/support/inner_unknown.h"
#include "tests/transform/connected_filter_rig.h"
#include "tests/transform/in_place_test_doubles.h"
#include "transform/in_place_filter_base.h"
#include "transform/in_place_filter_input_pin.h"
#include "transform/in_place_filter_output_pin.h"

// In a namespace of its own: other test programs' doubles share these names.
namespace in_place_test {
namespace {

constexpr CLSID kTestInPlaceClass = {0x7A1F0B22, 0x0005, 0x0002, {1, 2, 3, 4, 5, 6, 7, 8}};
constexpr HRESULT kOtherSuccess = 0x00040270;                    // a success code other than S_OK and S_FALSE
constexpr HRESULT kRefused = static_cast<HRESULT>(0x80070005u);  // access denied
constexpr DWORD kOtherStream = 1;

// An in-place filter whose AcceptsInputType and TransformInPlace answer
// switches; TransformInPlace records the samples it was given.
class TestInPlaceFilter : public InPlaceFilterBase {
 public:
  static inline int live = 0;

  explicit TestInPlaceFilter(bool modifies) : InPlaceFilterBase(nullptr, kTestInPlaceClass, modifies) { ++live; }
  ~TestInPlaceFilter() override { --live; }

  // The tests read the filter's state directly.
  using FilterBase::state;

  HRESULT AcceptsInputType(const AM_MEDIA_TYPE*) override { return acceptsInputResult; }
  HRESULT TransformInPlace(IMediaSample* sample) override {
    transformed.push_back(sample);
    return transformResult;
  }

  LONG References() const { return referenceCount.Value(); }

  HRESULT acceptsInputResult = S_OK;
  HRESULT transformResult = S_OK;
  std::vector<IMediaSample*> transformed;  // not counted
};

// The same filter, final, with the input pin the framework makes for a
// final in-place filter's sample path (InPlaceStreamingInputPin).
class StreamingInPlaceFilter final : public TestInPlaceFilter {
 public:
  using TestInPlaceFilter::TestInPlaceFilter;
  PinBase* PinAt(LONG position) override { return PinAtForStreamingAs(this, position); }
};

// One filter inside a graph, with an upstream pin, a downstream pin, the
// upstream allocator ("in") and the downstream one ("out"). The destructor
// takes everything apart and checks that every count balances.
class Rig {
 public:
  // `streamingPin`: the filter is a StreamingInPlaceFilter.
  explicit Rig(bool modifiesData = true, bool streamingPin = false) {
    baseObjects = ActiveObjectCount;
    raw = streamingPin ? new StreamingInPlaceFilter(modifiesData) : new TestInPlaceFilter(modifiesData);
    filter = ThroughInnerUnknown(raw);
    EXPECT_EQ(filter->JoinFilterGraph(&graph, u"in place"), S_OK);
    otherType = type;
    otherType.subtype = MEDIATYPE_Video;  // any other subtype
    upstream.acceptResult = S_OK;         // upstream takes any type unless a test says otherwise
    downstream.offeredAllocator = &outAllocator;
    inAllocator.properties = {2, 64, 1, 0};
    outAllocator.cannedSample = &copy;
  }
  ~Rig() {
    StopAndDisconnect(filter.Get(), *raw, downstream);
    EXPECT_EQ(filter->JoinFilterGraph(nullptr, nullptr), S_OK);
    EXPECT_EQ(raw->References(), 1) << "every reference taken on the filter was given back";
    filter.Reset();
    EXPECT_EQ(TestInPlaceFilter::live, 0);
    EXPECT_EQ(ActiveObjectCount, baseObjects) << "filter and pins destroyed";
    EXPECT_EQ(upstream.Outstanding(), 0);
    EXPECT_EQ(downstream.Outstanding(), 0);
    EXPECT_EQ(inAllocator.Outstanding(), 0);
    EXPECT_EQ(outAllocator.Outstanding(), 0);
    EXPECT_EQ(spareAllocator.Outstanding(), 0);
    EXPECT_EQ(source.Outstanding(), 0);
    EXPECT_EQ(copy.Outstanding(), 0);
    EXPECT_EQ(graph.Outstanding(), 0);
    EXPECT_EQ(sink.Outstanding(), 0);
  }
  Rig(const Rig&) = delete;
  Rig& operator=(const Rig&) = delete;

  InPlaceFilterInputPin* Input() {
    raw->PinAt(0);
    return raw->InPlaceInput();
  }
  InPlaceFilterOutputPin* Output() {
    raw->PinAt(1);
    return raw->InPlaceOutput();
  }
  IPin* In() { return static_cast<IPin*>(Input()); }
  IPin* Out() { return static_cast<IPin*>(Output()); }
  IMemInputPin* MemInput() { return Input(); }

  // Upstream connects and hands over its allocator, as a real output pin
  // does after ReceiveConnection.
  void ConnectInput() {
    ASSERT_EQ(In()->ReceiveConnection(&upstream, &type), S_OK);
    ASSERT_EQ(MemInput()->NotifyAllocator(&inAllocator, FALSE), S_OK);
  }
  void ConnectOutput() { ASSERT_EQ(Out()->Connect(&downstream, &type), S_OK); }
  // Both sides connected, then the reconnection's allocator step with
  // upstream's allocator (`readOnly` makes copy mode for a data-modifying
  // filter), then paused.
  void Stream(bool readOnly) {
    ConnectInput();
    ConnectOutput();
    ASSERT_EQ(MemInput()->NotifyAllocator(&inAllocator, readOnly), S_OK);
    ASSERT_EQ(filter->Pause(), S_OK);
  }
  int QualityChanges() const {
    int count = 0;
    for (const auto& e : sink.Events()) count += e.code == EC_QUALITY_CHANGE ? 1 : 0;
    return count;
  }

  LONG baseObjects = 0;
  FakeEventSink sink;
  FakeGraph graph{&sink, true};
  FakeOutputPin upstream{false};  // no IQualityControl
  CallLog downstreamLog;
  FakeInputPin downstream{true, &downstreamLog};
  PropertiesAllocator inAllocator{"in"};
  FakeAllocator outAllocator{"out"};
  FakeAllocator spareAllocator{"spare"};
  FakeSample source;
  FakeSample copy;
  AM_MEDIA_TYPE type = VideoRgb32Type();
  AM_MEDIA_TYPE otherType{};
  TestInPlaceFilter* raw = nullptr;
  ComPtr<IBaseFilter> filter;
};

class InPlaceFilterTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(SUCCEEDED(CoInitialize(nullptr))); }
  void TearDown() override {
    PlatformFailAllocations(0, 0);
    EXPECT_EQ(FakeSample::live, 0);
    EXPECT_EQ(FakeAllocator::live, 0);
    CoUninitialize();
  }
};

TEST_F(InPlaceFilterTest, PinAtMakesBothPinsTogetherWhateverTheIndex) {
  Rig rig;
  EXPECT_EQ(rig.raw->PinAt(2), nullptr) << "no third pin";
  ASSERT_TRUE(rig.raw->inputPin) << "but both pins were made";
  ASSERT_TRUE(rig.raw->outputPin);
  EXPECT_EQ(rig.raw->PinAt(-1), nullptr);
  EXPECT_EQ(rig.raw->PinAt(0), rig.raw->inputPin.get());
  EXPECT_EQ(rig.raw->PinAt(1), rig.raw->outputPin.get());
  PIN_INFO info{};
  ASSERT_EQ(rig.Out()->QueryPinInfo(&info), S_OK);
  EXPECT_EQ(std::u16string(info.achName), u"Output");
  ComPtr<IBaseFilter>::Adopt(info.pFilter);
  ASSERT_EQ(rig.In()->QueryPinInfo(&info), S_OK);
  EXPECT_EQ(std::u16string(info.achName), u"Input");
  ComPtr<IBaseFilter>::Adopt(info.pFilter);
}

// Fails the n-th heap allocation for every n until PinAt gets through: at no
// point may one pin exist without the other.
TEST_F(InPlaceFilterTest, PinAtIsAllOrNothingWhenAllocationsFail) {
  PE_SKIP_UNLESS_HEAP_FAILURES_INJECTABLE();
  Rig rig;
  bool made = false;
  for (LONG skip = 0; skip < 16 && !made; ++skip) {
    PlatformFailAllocations(skip, 1);
    PinBase* const pin = rig.raw->PinAt(1);
    PlatformFailAllocations(0, 0);
    made = pin != nullptr;
    EXPECT_EQ(static_cast<bool>(rig.raw->inputPin), static_cast<bool>(rig.raw->outputPin)) << "skip " << skip;
    if (!made) {
      EXPECT_EQ(rig.raw->PinAt(-1), nullptr) << "skip " << skip;
    }
  }
  EXPECT_TRUE(made) << "a later call succeeds";
}

// Threads that ask a new filter for its pins at once all get the same two
// pins: they are made once.
TEST_F(InPlaceFilterTest, PinsAskedForByManyThreadsAtOnceAreMadeOnce) {
  Rig rig;
  constexpr int kThreads = 8;
  std::promise<void> go;
  const std::shared_future<void> started = go.get_future().share();
  std::vector<IPin*> found(kThreads, nullptr);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      started.wait();
      ComPtr<IPin> pin;
      if (SUCCEEDED(rig.filter->FindPin(u"In", pin.Receive()))) found[static_cast<size_t>(i)] = pin.Get();
    });
  }
  go.set_value();
  for (auto& thread : threads) thread.join();
  for (IPin* pin : found) EXPECT_EQ(pin, static_cast<IPin*>(rig.raw->InPlaceInput()));
}

TEST_F(InPlaceFilterTest, FixedAnswersOfTheFilter) {
  Rig rig;
  MediaTypeRecord proposed;
  EXPECT_EQ(rig.raw->ProposeOutputType(0, &proposed), E_UNEXPECTED);
  EXPECT_EQ(rig.raw->AcceptsTransform(&rig.type, &rig.otherType), S_OK);
}

// Connection completion on either side, inside and outside a graph.
TEST_F(InPlaceFilterTest, CompletingAConnectionReconnectsTheOtherSide) {
  enum Step { kInputOnly, kOutputAfterInput, kInputAgainSameType, kInputAgainOtherType };
  struct Case {
    const char* why;
    bool inGraph;
    Step step;
    HRESULT reconnectResult;
    HRESULT want;
    int wantReconnections;
    int reconnectedPin;  // 0 input, 1 output
    bool outputType;     // the request carries the output's type, else the input's
  };
  const Case kCases[] = {
      {"outside a graph the input pin cannot connect", false, kInputOnly, S_OK, VFW_E_NOT_IN_GRAPH, 0, 0, false},
      {"the input side alone reconnects nothing", true, kInputOnly, S_OK, S_OK, 0, 0, false},
      {"the output side always reconnects the input", true, kOutputAfterInput, S_OK, S_OK, 1, 0, true},
      {"a refused reconnection fails the output's connection", true, kOutputAfterInput, kRefused, kRefused, 1, 0, true},
      {"the input again with the output's type: nothing", true, kInputAgainSameType, S_OK, S_OK, 0, 0, false},
      {"the input again with another type: the output", true, kInputAgainOtherType, S_OK, S_OK, 1, 1, false},
  };
  for (const auto& c : kCases) {
    Rig rig;
    if (!c.inGraph) {
      ASSERT_EQ(rig.filter->JoinFilterGraph(nullptr, nullptr), S_OK);
    }
    HRESULT hr = S_OK;
    if (c.step == kInputOnly) {
      hr = rig.In()->ReceiveConnection(&rig.upstream, &rig.type);
    } else {
      rig.ConnectInput();
      if (c.step != kOutputAfterInput) {
        rig.ConnectOutput();
        ASSERT_EQ(rig.In()->Disconnect(), S_OK) << c.why;
      }
      rig.graph.reconnections.clear();
      rig.graph.reconnectResult = c.reconnectResult;
      if (c.step == kOutputAfterInput) hr = rig.Out()->Connect(&rig.downstream, &rig.type);
      if (c.step == kInputAgainSameType) hr = rig.In()->ReceiveConnection(&rig.upstream, &rig.type);
      if (c.step == kInputAgainOtherType) hr = rig.In()->ReceiveConnection(&rig.upstream, &rig.otherType);
    }
    EXPECT_EQ(hr, c.want) << c.why;
    EXPECT_EQ(rig.graph.reconnections.size(), static_cast<size_t>(c.wantReconnections)) << c.why;
    if (!rig.graph.reconnections.empty()) {
      const auto& r = rig.graph.reconnections[0];
      EXPECT_TRUE(r.extended) << c.why;
      EXPECT_EQ(r.pin, c.reconnectedPin == 0 ? rig.In() : rig.Out()) << c.why;
      const AM_MEDIA_TYPE* const wantType =
          c.outputType ? &rig.raw->outputPin->ConnectionType() : &rig.raw->inputPin->ConnectionType();
      EXPECT_EQ(r.type, wantType) << c.why;
    }
    if (FAILED(c.want)) {
      EXPECT_FALSE(c.step == kInputOnly ? rig.raw->inputPin->IsConnected() : rig.raw->outputPin->IsConnected())
          << c.why;
    }
    if (!c.inGraph) {
      ASSERT_EQ(rig.filter->JoinFilterGraph(&rig.graph, nullptr), S_OK);
    }
  }
}

// The output allocator is sized after the input's, and must grant at least
// as much.
TEST_F(InPlaceFilterTest, SizeOutputBuffersFollowsTheInputAllocator) {
  struct Case {
    const char* why;
    ALLOCATOR_PROPERTIES input;
    std::optional<ALLOCATOR_PROPERTIES> grant;
    HRESULT setResult;
    HRESULT want;
    ALLOCATOR_PROPERTIES wantRequest;  // cbPrefix stays the caller's 7
    HRESULT inputGetResult = S_OK;     // the input allocator's GetProperties
  };
  const Case kCases[] = {
      {"granted as asked", {3, 100, 4, 0}, std::nullopt, S_OK, S_OK, {3, 100, 4, 7}},
      {"more than asked is fine", {3, 100, 4, 0}, ALLOCATOR_PROPERTIES{4, 200, 8, 0}, S_OK, S_OK, {3, 100, 4, 7}},
      {"fewer buffers", {3, 100, 4, 0}, ALLOCATOR_PROPERTIES{2, 100, 4, 0}, S_OK, E_FAIL, {3, 100, 4, 7}},
      {"smaller buffers", {3, 100, 4, 0}, ALLOCATOR_PROPERTIES{3, 99, 4, 0}, S_OK, E_FAIL, {3, 100, 4, 7}},
      {"smaller alignment", {3, 100, 4, 0}, ALLOCATOR_PROPERTIES{3, 100, 2, 0}, S_OK, E_FAIL, {3, 100, 4, 7}},
      {"an empty input asks for one byte in one buffer", {0, -5, 0, 0}, std::nullopt, S_OK, S_OK, {1, 1, 0, 7}},
      {"a SetProperties failure is returned", {3, 100, 4, 0}, std::nullopt, kRefused, kRefused, {3, 100, 4, 7}},
      {"unreadable input properties: returned, nothing asked",
       {3, 100, 4, 0},
       std::nullopt,
       S_OK,
       kRefused,
       {0, 0, 0, 0},
       kRefused},
  };
  for (const auto& c : kCases) {
    Rig rig;
    rig.ConnectInput();
    rig.inAllocator.properties = c.input;
    rig.spareAllocator.grant = c.grant;
    rig.spareAllocator.setPropertiesResult = c.setResult;
    rig.inAllocator.getPropertiesResult = c.inputGetResult;
    ALLOCATOR_PROPERTIES request{9, 9, 9, 7};
    {
      ScopedLock guard(&rig.raw->filterLock);  // as the output pin calls it
      EXPECT_EQ(rig.raw->SizeOutputBuffers(&rig.spareAllocator, &request), c.want) << c.why;
    }
    if (FAILED(c.inputGetResult)) {
      EXPECT_TRUE(rig.spareAllocator.requests.empty()) << c.why;
      continue;
    }
    ASSERT_EQ(rig.spareAllocator.requests.size(), 1u) << c.why;
    const ALLOCATOR_PROPERTIES& asked = rig.spareAllocator.requests[0];
    EXPECT_EQ(asked.cBuffers, c.wantRequest.cBuffers) << c.why;
    EXPECT_EQ(asked.cbBuffer, c.wantRequest.cbBuffer) << c.why;
    EXPECT_EQ(asked.cbAlign, c.wantRequest.cbAlign) << c.why;
    EXPECT_EQ(asked.cbPrefix, c.wantRequest.cbPrefix) << c.why;
  }
}

TEST_F(InPlaceFilterTest, GetAllocatorOffersTheDownstreamAllocatorOnceOutputIsConnected) {
  Rig rig;
  rig.ConnectInput();
  ComPtr<IMemAllocator> got;
  ASSERT_EQ(rig.MemInput()->GetAllocator(got.Receive()), S_OK);
  EXPECT_EQ(got.Get(), &rig.inAllocator) << "unconnected output: the input pin's own";

  rig.ConnectOutput();
  rig.downstream.offeredAllocator = &rig.spareAllocator;
  ASSERT_EQ(rig.MemInput()->GetAllocator(got.Receive()), S_OK);
  EXPECT_EQ(got.Get(), &rig.spareAllocator) << "the downstream pin's";
  EXPECT_EQ(rig.Output()->allocator.Get(), &rig.spareAllocator) << "which the output pin also holds";
  got.Reset();

  rig.downstream.getAllocatorResult = kRefused;
  IMemAllocator* none = &rig.inAllocator;
  EXPECT_EQ(rig.MemInput()->GetAllocator(&none), kRefused);
  EXPECT_EQ(none, nullptr);
  EXPECT_EQ(rig.Output()->allocator.Get(), &rig.spareAllocator) << "kept on failure";
  EXPECT_EQ(rig.MemInput()->GetAllocator(nullptr), E_POINTER);
}

// NotifyAllocator with the output pin connected: shared, copy mode, and the
// failures that leave the input pin's allocator as it was.
TEST_F(InPlaceFilterTest, NotifyAllocatorSharesOrMakesCopyMode) {
  enum Offer { kIn, kOut, kNone };
  struct Case {
    const char* why;
    bool modifiesData;
    BOOL readOnly;
    Offer offer;
    std::optional<ALLOCATOR_PROPERTIES> outGrant;
    HRESULT downstreamResult;
    HRESULT want;
    Offer wantInput;   // the input pin's allocator afterwards
    Offer wantOutput;  // the output pin's
    Offer wantNotice;  // the allocator downstream was told of (kNone: no call)
    BOOL wantNoticeReadOnly;
    HRESULT offeredGetResult = S_OK;  // the offered allocator's GetProperties
  };
  const Case kCases[] = {
      {"writable: shared", true, FALSE, kIn, std::nullopt, S_OK, S_OK, kIn, kIn, kIn, FALSE},
      {"read-only, data untouched: shared, flag passed", false, TRUE, kIn, std::nullopt, S_OK, S_OK, kIn, kIn, kIn,
       TRUE},
      {"read-only, data modified: copy mode", true, TRUE, kIn, std::nullopt, S_OK, S_OK, kIn, kOut, kOut, FALSE},
      {"read-only output allocator offered back", true, TRUE, kOut, std::nullopt, S_OK, E_FAIL, kIn, kOut, kNone,
       FALSE},
      {"output allocator grants smaller buffers", true, TRUE, kIn, ALLOCATOR_PROPERTIES{2, 32, 1, 0}, S_OK, E_FAIL, kIn,
       kOut, kNone, FALSE},
      {"downstream refuses the shared allocator", true, FALSE, kIn, std::nullopt, kRefused, kRefused, kIn, kOut, kIn,
       FALSE},
      {"downstream refuses the copy allocator", true, TRUE, kIn, std::nullopt, kRefused, kRefused, kIn, kOut, kOut,
       FALSE},
      {"no allocator", true, FALSE, kNone, std::nullopt, S_OK, E_POINTER, kIn, kOut, kNone, FALSE},
      {"read-only allocator whose properties cannot be read", true, TRUE, kIn, std::nullopt, S_OK, kRefused, kIn, kOut,
       kNone, FALSE, kRefused},
  };
  for (const auto& c : kCases) {
    Rig rig(c.modifiesData);
    rig.ConnectInput();
    rig.ConnectOutput();
    ASSERT_EQ(rig.Output()->allocator.Get(), &rig.outAllocator) << c.why;
    rig.downstream.notices.clear();
    rig.downstream.notifyResults = {c.downstreamResult};
    rig.outAllocator.grant = c.outGrant;
    rig.inAllocator.getPropertiesResult = c.offeredGetResult;
    const size_t sizingsBefore = rig.outAllocator.requests.size();
    IMemAllocator* const pick[] = {&rig.inAllocator, &rig.outAllocator, nullptr};
    const LONG releasesBefore = rig.inAllocator.releasesToNone;
    EXPECT_EQ(rig.MemInput()->NotifyAllocator(pick[c.offer], c.readOnly), c.want) << c.why;
    EXPECT_EQ(rig.Input()->allocator.Get(), pick[c.wantInput]) << c.why;
    EXPECT_EQ(rig.Output()->allocator.Get(), pick[c.wantOutput]) << c.why;
    EXPECT_EQ(rig.raw->InCopyMode(), pick[c.wantInput] != pick[c.wantOutput]) << c.why;
    EXPECT_EQ(rig.inAllocator.releasesToNone, releasesBefore) << c.why << ": the re-offered allocator never dropped";
    if (c.wantNotice == kNone) {
      EXPECT_TRUE(rig.downstream.notices.empty()) << c.why;
    } else {
      ASSERT_EQ(rig.downstream.notices.size(), 1u) << c.why;
      EXPECT_EQ(rig.downstream.notices[0].allocator, pick[c.wantNotice]) << c.why;
      EXPECT_EQ(rig.downstream.notices[0].readOnly, c.wantNoticeReadOnly) << c.why;
    }
    if (FAILED(c.offeredGetResult)) {
      EXPECT_EQ(rig.outAllocator.requests.size(), sizingsBefore) << c.why << ": not sized after nothing";
    }
    if (c.want == S_OK && c.wantOutput == kOut) {
      const ALLOCATOR_PROPERTIES& given = rig.outAllocator.requests.back();
      EXPECT_EQ(given.cbBuffer, rig.inAllocator.properties.cbBuffer) << c.why << ": sized like upstream's";
      EXPECT_EQ(given.cBuffers, rig.inAllocator.properties.cBuffers) << c.why;
    }
  }
}

// Copy mode needs an output allocator; without one it is asked of the
// downstream pin, then made.
TEST_F(InPlaceFilterTest, NotifyAllocatorFindsAnOutputAllocatorForCopyMode) {
  struct Case {
    const char* why;
    HRESULT downstreamGet;
    HRESULT createResult;
    HRESULT want;
    bool wantMade;  // else the downstream pin's (spare), or none after a failure
  };
  const Case kCases[] = {
      {"the downstream pin's allocator", S_OK, S_OK, S_OK, false},
      {"else a default allocator", kRefused, S_OK, S_OK, true},
      {"neither: the creation failure", kRefused, E_OUTOFMEMORY, E_OUTOFMEMORY, false},
  };
  for (const auto& c : kCases) {
    FakeAllocator made{"made"};
    FakeAllocatorClass madeClass(&made);
    ASSERT_EQ(madeClass.RegisterAsMemoryAllocator(), S_OK) << c.why;
    {
      Rig rig;
      rig.ConnectInput();
      rig.ConnectOutput();
      rig.Output()->allocator.Reset();
      rig.downstream.offeredAllocator = &rig.spareAllocator;
      rig.downstream.getAllocatorResult = c.downstreamGet;
      madeClass.createResult = c.createResult;
      EXPECT_EQ(rig.MemInput()->NotifyAllocator(&rig.inAllocator, TRUE), c.want) << c.why;
      IMemAllocator* const wantOutput =
          SUCCEEDED(c.want) ? (c.wantMade ? static_cast<IMemAllocator*>(&made) : &rig.spareAllocator) : nullptr;
      EXPECT_EQ(rig.Output()->allocator.Get(), wantOutput) << c.why;
      EXPECT_EQ(rig.Input()->allocator.Get(), &rig.inAllocator) << c.why;
      EXPECT_TRUE(rig.raw->InCopyMode()) << c.why;
    }
    ASSERT_EQ(madeClass.Revoke(), S_OK) << c.why;
    EXPECT_EQ(made.Outstanding(), 0) << c.why;
    EXPECT_EQ(madeClass.Outstanding(), 0) << c.why;
  }
}

// Upstream asks for the downstream requirements while another thread
// disconnects the output pin: the question runs on a reference of its own,
// never on a downstream pin that the disconnection let go of.
TEST_F(InPlaceFilterTest, AllocatorRequirementsHoldTheDownstreamPinWhileTheOutputPinDisconnects) {
  Rig rig;
  rig.ConnectInput();
  rig.ConnectOutput();
  rig.downstream.requirementsResult = S_OK;
  rig.downstream.requirements = {3, 30, 1, 0};
  Gate inside;
  Gate proceed;
  rig.downstream.inGetAllocatorRequirements = [&] {
    inside.Open();
    EXPECT_TRUE(proceed.Wait());
  };
  ALLOCATOR_PROPERTIES requirements{};
  HRESULT asked = E_FAIL;
  std::thread upstreamThread([&] { asked = rig.MemInput()->GetAllocatorRequirements(&requirements); });
  ASSERT_TRUE(inside.Wait());
  EXPECT_EQ(rig.Out()->Disconnect(), S_OK) << "the question holds no lock that the disconnection needs";
  const LONG heldDuringTheCall = rig.downstream.Outstanding();
  proceed.Open();
  upstreamThread.join();
  rig.downstream.inGetAllocatorRequirements = nullptr;
  EXPECT_GT(heldDuringTheCall, 0) << "the question holds the downstream pin it asks";
  EXPECT_EQ(asked, S_OK);
  EXPECT_EQ(requirements.cBuffers, 3);
}

// Type questions and enumerations go to the pin on the other side.
TEST_F(InPlaceFilterTest, TypesAreAnsweredByTheOppositeSide) {
  Rig rig;
  ComPtr<IEnumMediaTypes> types;
  ALLOCATOR_PROPERTIES requirements{};
  EXPECT_EQ(rig.In()->EnumMediaTypes(types.Receive()), VFW_E_NOT_CONNECTED);
  EXPECT_EQ(rig.Out()->EnumMediaTypes(types.Receive()), VFW_E_NOT_CONNECTED);
  EXPECT_EQ(rig.In()->EnumMediaTypes(nullptr), E_POINTER);
  EXPECT_EQ(rig.MemInput()->GetAllocatorRequirements(&requirements), E_NOTIMPL);
  EXPECT_EQ(rig.In()->QueryAccept(&rig.type), S_OK) << "no downstream pin to ask";
  rig.raw->acceptsInputResult = S_FALSE;
  EXPECT_EQ(rig.In()->QueryAccept(&rig.type), S_FALSE) << "the filter's own rejection first";
  EXPECT_EQ(rig.Out()->QueryAccept(&rig.type), S_FALSE);
  rig.raw->acceptsInputResult = S_OK;

  rig.ConnectInput();
  rig.upstream.enumResult = kRefused;
  EXPECT_EQ(rig.Out()->EnumMediaTypes(types.Receive()), kRefused) << "upstream's answer";
  rig.upstream.acceptResult = kRefused;
  EXPECT_EQ(rig.Out()->QueryAccept(&rig.otherType), S_FALSE) << "upstream refuses";
  EXPECT_EQ(rig.upstream.acceptCalls, 1);
  rig.upstream.acceptResult = S_OK;
  rig.ConnectOutput();
  rig.downstream.enumResult = kRefused;
  rig.downstream.requirementsResult = S_OK;
  rig.downstream.requirements = {5, 50, 2, 0};
  EXPECT_EQ(rig.In()->EnumMediaTypes(types.Receive()), kRefused) << "downstream's answer";
  EXPECT_EQ(rig.MemInput()->GetAllocatorRequirements(&requirements), S_OK);
  EXPECT_EQ(requirements.cbBuffer, 50);
  rig.downstreamLog.clear();
  EXPECT_EQ(rig.In()->QueryAccept(&rig.otherType), S_OK);
  EXPECT_EQ(std::count(rig.downstreamLog.begin(), rig.downstreamLog.end(), "input QueryAccept"), 1);
}

// The output pin in copy mode while streaming accepts only its own type.
TEST_F(InPlaceFilterTest, OutputAcceptsOnlyItsTypeInCopyModeWhileStreaming) {
  struct Case {
    const char* why;
    bool readOnly;  // copy mode
    bool paused;
    bool sameType;
    HRESULT want;
  };
  const Case kCases[] = {
      {"copy mode, paused, the connection type", true, true, true, S_OK},
      {"copy mode, paused, another type", true, true, false, VFW_E_TYPE_NOT_ACCEPTED},
      {"copy mode, stopped: upstream decides", true, false, false, kRefused},
      {"shared, paused: upstream decides", false, true, false, kRefused},
  };
  for (const auto& c : kCases) {
    Rig rig;
    rig.Stream(c.readOnly);
    if (!c.paused) {
      ASSERT_EQ(rig.filter->Stop(), S_OK) << c.why;
    }
    ASSERT_EQ(rig.raw->InCopyMode(), c.readOnly) << c.why;
    rig.upstream.acceptResult = kRefused;
    EXPECT_EQ(rig.Output()->AcceptsMediaType(c.sameType ? &rig.type : &rig.otherType), c.want) << c.why;
  }
}

// One sample through a connected, paused filter in each mode.
TEST_F(InPlaceFilterTest, ReceiveInSharedAndCopyMode) {
  enum Delivered { kNothing, kSource, kCopy };
  struct Case {
    const char* why;
    bool copyMode;
    DWORD streamId;
    HRESULT transformResult;
    HRESULT downstreamResult;
    HRESULT getBufferResult;
    LONG copySize;
    HRESULT want;
    Delivered wantDelivered;
    bool wantTransform;
  };
  const Case kCases[] = {
      {"Shared_ the same sample goes on", false, AM_STREAM_MEDIA, S_OK, S_OK, S_OK, 64, S_OK, kSource, true},
      {"Shared_ downstream's failure goes upstream", false, AM_STREAM_MEDIA, S_OK, kRefused, S_OK, 64, kRefused,
       kSource, true},
      {"Shared_ another success code is returned, nothing sent", false, AM_STREAM_MEDIA, kOtherSuccess, S_OK, S_OK, 64,
       kOtherSuccess, kNothing, true},
      {"Shared_ a failing transform sends nothing", false, AM_STREAM_MEDIA, E_FAIL, S_OK, S_OK, 64, E_FAIL, kNothing,
       true},
      {"OtherStream_ shared: as it came", false, kOtherStream, S_OK, S_OK, S_OK, 64, S_OK, kSource, false},
      {"OtherStream_ copy mode: as it came, no copy", true, kOtherStream, S_OK, S_OK, S_OK, 64, S_OK, kSource, false},
      {"Copy_ the copy goes on with the same bytes", true, AM_STREAM_MEDIA, S_OK, S_OK, S_OK, 64, S_OK, kCopy, true},
      {"Copy_ a failing transform sends nothing", true, AM_STREAM_MEDIA, E_FAIL, S_OK, S_OK, 64, E_FAIL, kNothing,
       true},
      {"Copy_ no buffer: no copy", true, AM_STREAM_MEDIA, S_OK, S_OK, kRefused, 64, E_UNEXPECTED, kNothing, false},
      {"Copy_ data larger than the new buffer: no copy", true, AM_STREAM_MEDIA, S_OK, S_OK, S_OK, 47, E_UNEXPECTED,
       kNothing, false},
  };
  // Every case with the generic input pin and with the one made for a final
  // filter: the two take the same steps.
  for (const bool streamingPin : {false, true}) {
    for (const auto& c : kCases) {
      SCOPED_TRACE(streamingPin ? "the streaming input pin" : "the generic input pin");
      Rig rig(true, streamingPin);
      ASSERT_EQ(dynamic_cast<InPlaceStreamingInputPin<StreamingInPlaceFilter>*>(rig.Input()) != nullptr, streamingPin);
      rig.Stream(c.copyMode);
      ASSERT_EQ(rig.filter->Run(0), S_OK) << c.why;
      ASSERT_EQ(rig.raw->InCopyMode(), c.copyMode) << c.why;
      // A stream id is carried only by IMediaSample2.
      FakeSample tagged(true);
      FakeSample& sample = c.streamId == AM_STREAM_MEDIA ? rig.source : tagged;
      tagged.properties.cbData = sizeof(AM_SAMPLE2_PROPERTIES);
      tagged.properties.dwStreamId = c.streamId;
      sample.actualLength = 48;
      for (size_t i = 0; i < sizeof(sample.buffer); ++i) sample.buffer[i] = static_cast<BYTE>(i + 1);
      rig.raw->transformResult = c.transformResult;
      rig.downstream.receiveResult = c.downstreamResult;
      rig.outAllocator.getBufferResult = c.getBufferResult;
      rig.copy.size = c.copySize;

      EXPECT_EQ(rig.MemInput()->Receive(&sample), c.want) << c.why;
      IMediaSample* const want[] = {nullptr, &sample, &rig.copy};
      if (c.wantDelivered == kNothing) {
        EXPECT_TRUE(rig.downstream.received.empty()) << c.why;
      } else {
        ASSERT_EQ(rig.downstream.received.size(), 1u) << c.why;
        EXPECT_EQ(rig.downstream.received[0], want[c.wantDelivered]) << c.why;
      }
      EXPECT_EQ(rig.raw->transformed.size(), c.wantTransform ? 1u : 0u) << c.why;
      if (c.wantTransform) {
        EXPECT_EQ(rig.raw->transformed[0], want[c.copyMode ? kCopy : kSource]) << c.why;
      }
      if (c.wantDelivered == kCopy) {
        EXPECT_EQ(rig.copy.actualLength, 48) << c.why;
        EXPECT_EQ(std::memcmp(rig.copy.buffer, sample.buffer, 48), 0) << c.why;
      }
      if (c.copySize < sample.actualLength) {
        EXPECT_EQ(rig.copy.buffer[c.copySize], 0) << c.why << ": nothing written past the new buffer";
      }
      EXPECT_EQ(rig.copy.Outstanding(), 0) << c.why << ": the copy is released on every path";
      EXPECT_EQ(sample.Outstanding(), 0) << c.why << ": the caller's sample is not released";
      EXPECT_EQ(rig.filter->Stop(), S_OK);
      EXPECT_EQ(tagged.Outstanding(), 0) << c.why;
    }
  }
}

// Data of many pieces arrives whole in copy mode, every byte in its place
// and nothing written past its length, at lengths about the copy's pieces.
TEST_F(InPlaceFilterTest, Copy_LargeDataArrivesWholeAtEveryLength) {
  constexpr size_t kPiece = 64 * 1024;
  const size_t kLengths[] = {1, kPiece - 1, kPiece, kPiece + 1, 3 * kPiece + 17, 5 * kPiece};
  for (const size_t length : kLengths) {
    Rig rig;
    rig.Stream(true);
    ASSERT_EQ(rig.filter->Run(0), S_OK) << length;
    const size_t room = 5 * kPiece + 64;
    rig.source.largeBuffer.resize(room);
    for (size_t i = 0; i < room; ++i) rig.source.largeBuffer[i] = static_cast<BYTE>(i * 7 + (i >> 16) + 1);
    rig.source.size = static_cast<LONG>(room);
    rig.source.actualLength = static_cast<LONG>(length);
    rig.copy.largeBuffer.assign(room, 0);
    rig.copy.size = static_cast<LONG>(room);

    EXPECT_EQ(rig.MemInput()->Receive(&rig.source), S_OK) << length;
    ASSERT_EQ(rig.downstream.received.size(), 1u) << length;
    EXPECT_EQ(rig.copy.actualLength, static_cast<LONG>(length));
    EXPECT_TRUE(std::equal(rig.source.largeBuffer.begin(), rig.source.largeBuffer.begin() + length,
                           rig.copy.largeBuffer.begin()))
        << length;
    EXPECT_TRUE(
        std::all_of(rig.copy.largeBuffer.begin() + length, rig.copy.largeBuffer.end(), [](BYTE b) { return b == 0; }))
        << length << ": nothing written past the data";
    EXPECT_EQ(rig.filter->Stop(), S_OK);
  }
}

// Dropped samples raise EC_QUALITY_CHANGE once per Pause cycle.
TEST_F(InPlaceFilterTest, Shared_DroppedSamplesRaiseOneQualityChangePerPause) {
  Rig rig;
  rig.Stream(false);
  rig.raw->transformResult = S_FALSE;
  enum Op { kDrop, kPause, kRun, kStop };
  struct Step {
    const char* why;
    Op op;
    int wantEvents;
  };
  const Step kSteps[] = {
      {"the first drop raises it", kDrop, 1},
      {"the second does not", kDrop, 1},
      {"nor the third", kDrop, 1},
      {"Run does not re-arm it", kRun, 1},
      {"so a drop while running does not", kDrop, 1},
      {"Pause re-arms it", kPause, 1},
      {"the next drop raises it again", kDrop, 2},
      {"Stop and Pause re-arm it", kStop, 2},
      {"Stop and Pause re-arm it", kPause, 2},
      {"the next drop raises it again", kDrop, 3},
  };
  for (const auto& s : kSteps) {
    if (s.op == kDrop) {
      EXPECT_EQ(rig.MemInput()->Receive(&rig.source), S_OK) << s.why;
      EXPECT_TRUE(rig.raw->sampleSkipped) << s.why;
    }
    if (s.op == kPause) {
      EXPECT_EQ(rig.filter->Pause(), S_OK) << s.why;
    }
    if (s.op == kRun) {
      EXPECT_EQ(rig.filter->Run(0), S_OK) << s.why;
    }
    if (s.op == kStop) {
      EXPECT_EQ(rig.filter->Stop(), S_OK) << s.why;
    }
    EXPECT_EQ(rig.QualityChanges(), s.wantEvents) << s.why;
  }
  EXPECT_TRUE(rig.downstream.received.empty()) << "nothing dropped was delivered";
  for (const auto& e : rig.sink.Events()) {
    EXPECT_EQ(e.param1, 0);
    EXPECT_EQ(e.param2, 0);
  }
}

// What a copy carries over, with and without IMediaSample2 on the new sample.
TEST_F(InPlaceFilterTest, Copy_CarriesPropertiesTimesAndTheSkip) {
  struct Case {
    const char* why;
    bool copySample2;
    bool dropFirst;
    HRESULT timeResult;
    DWORD wantFlags;
    bool wantTimes;
    BOOL wantDiscontinuity;
  };
  const Case kCases[] = {
      {"after a drop: PREVFRAMESKIPPED and a discontinuity", false, true, E_FAIL, AM_GBF_PREVFRAMESKIPPED, false, TRUE},
      {"after a drop with IMediaSample2: the flag, properties set", true, true, E_FAIL, AM_GBF_PREVFRAMESKIPPED, false,
       FALSE},
      {"valid times are passed and set", false, false, S_OK, 0, true, FALSE},
      {"a start time alone counts as no times", false, false, kOtherSuccess, 0, false, FALSE},
  };
  for (const auto& c : kCases) {
    Rig rig;
    FakeSample copy2(true);
    if (c.copySample2) rig.outAllocator.cannedSample = &copy2;
    FakeSample& made = c.copySample2 ? copy2 : rig.copy;
    rig.Stream(true);
    rig.source.timeResult = c.timeResult;
    rig.source.start = 100;
    rig.source.stop = 200;
    rig.source.mediaTimeResult = S_OK;
    rig.source.mediaStart = 7;
    rig.source.mediaStop = 8;
    rig.source.actualLength = 4;
    if (c.dropFirst) {
      rig.raw->transformResult = S_FALSE;
      ASSERT_EQ(rig.MemInput()->Receive(&rig.source), S_OK) << c.why;
      EXPECT_EQ(rig.outAllocator.lastFlags, 0u) << c.why;
      rig.raw->transformResult = S_OK;
    }
    made.start = made.stop = -1;
    ASSERT_EQ(rig.MemInput()->Receive(&rig.source), S_OK) << c.why;
    EXPECT_EQ(rig.outAllocator.lastFlags, c.wantFlags) << c.why;
    EXPECT_EQ(rig.outAllocator.lastStart != nullptr, c.wantTimes) << c.why;
    EXPECT_EQ(rig.outAllocator.lastStop != nullptr, c.wantTimes) << c.why;
    EXPECT_FALSE(rig.raw->sampleSkipped) << c.why;
    EXPECT_EQ(made.discontinuitySet, c.wantDiscontinuity) << c.why;
    EXPECT_EQ(made.mediaStart, 7) << c.why;
    EXPECT_EQ(made.actualLength, 4) << c.why;
    if (c.copySample2) {
      const size_t prefix = offsetof(AM_SAMPLE2_PROPERTIES, pbBuffer);
      // The published 32-bit figure: cbData up to and including pMediaType.
      if (sizeof(void*) == 4) {
        EXPECT_EQ(prefix, 40u) << c.why;
      }
      EXPECT_EQ(made.givenPropertiesSize, prefix) << c.why << ": everything before the buffer";
      ASSERT_EQ(made.givenProperties.size(), prefix) << c.why;
      EXPECT_EQ(std::memcmp(made.givenProperties.data(), &rig.Input()->sampleProps, prefix), 0) << c.why;
    } else {
      EXPECT_EQ(made.start, c.wantTimes ? 100 : -1) << c.why;
      EXPECT_EQ(made.stop, c.wantTimes ? 200 : -1) << c.why;
    }
    EXPECT_EQ(rig.filter->Stop(), S_OK);
    EXPECT_EQ(copy2.Outstanding(), 0) << c.why;
  }
}

// Without IMediaSample2 on the new sample the flags and a type change go
// through the IMediaSample setters; the handed-out type is freed.
TEST_F(InPlaceFilterTest, Copy_WithoutSample2CarriesFlagsAndTypeChange) {
  CountedUnknown typeObject;
  {
    Rig rig;
    rig.Stream(true);
    rig.source.syncPointResult = S_OK;
    rig.source.prerollResult = S_OK;
    rig.source.discontinuityResult = S_OK;
    rig.source.mediaTypeResult = S_OK;
    rig.source.mediaType = rig.type;
    rig.source.mediaType.pUnk = &typeObject;
    ASSERT_EQ(rig.MemInput()->Receive(&rig.source), S_OK);
    ASSERT_EQ(rig.downstream.received.size(), 1u);
    EXPECT_TRUE(rig.copy.syncPointSet);
    EXPECT_TRUE(rig.copy.prerollSet);
    EXPECT_TRUE(rig.copy.discontinuitySet);
    EXPECT_TRUE(rig.copy.givenMediaType.subtype == rig.type.subtype);
    EXPECT_EQ(rig.filter->Stop(), S_OK);
  }
  EXPECT_EQ(typeObject.Outstanding(), 0) << "every handed-out type was freed";
}

TEST_F(InPlaceFilterTest, Copy_FailedSetPropertiesMakesNoCopy) {
  Rig rig;
  FakeSample copy2(true);
  copy2.setResult = kRefused;
  rig.outAllocator.cannedSample = &copy2;
  rig.Stream(true);
  EXPECT_EQ(rig.MemInput()->Receive(&rig.source), E_UNEXPECTED);
  EXPECT_TRUE(rig.raw->transformed.empty());
  EXPECT_TRUE(rig.downstream.received.empty());
  EXPECT_EQ(rig.filter->Stop(), S_OK);
  EXPECT_EQ(copy2.Outstanding(), 0);
}

// A source whose actual length claims more than its own buffer holds is
// refused like one that would not fit the new buffer: nothing is read past
// the source, nothing is delivered and the copy goes back.
TEST_F(InPlaceFilterTest, Copy_DataLongerThanTheSourceBufferIsNotCopied) {
  Rig rig;
  rig.Stream(true);
  rig.source.size = 32;
  rig.source.actualLength = 48;
  EXPECT_EQ(rig.MemInput()->Receive(&rig.source), E_UNEXPECTED);
  EXPECT_TRUE(rig.downstream.received.empty());
  EXPECT_TRUE(rig.raw->transformed.empty());
  EXPECT_EQ(rig.copy.buffer[0], 0) << "nothing copied";
  EXPECT_EQ(rig.copy.Outstanding(), 0) << "the copy is released";
}

// While the filter is not stopped the pins keep the allocators they stream
// with: another allocator offered by upstream is refused, the current one
// offered again is fine, and GetAllocator hands out the current one without
// asking downstream.
TEST_F(InPlaceFilterTest, AllocatorsStayWhileTheFilterIsNotStopped) {
  struct Case {
    const char* why;
    BOOL readOnly;  // TRUE: copy mode
    bool run;
  };
  const Case kCases[] = {
      {"shared, paused", FALSE, false},
      {"shared, running", FALSE, true},
      {"copy mode, paused", TRUE, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.why);
    Rig rig;
    rig.Stream(c.readOnly != FALSE);
    if (c.run) {
      ASSERT_EQ(rig.filter->Run(0), S_OK);
    }
    IMemAllocator* const outputBefore = rig.Output()->allocator.Get();
    const size_t noticesBefore = rig.downstream.notices.size();
    const int releasesBefore = rig.outAllocator.releasesToNone + rig.inAllocator.releasesToNone;

    EXPECT_EQ(rig.MemInput()->NotifyAllocator(&rig.spareAllocator, c.readOnly), VFW_E_NOT_STOPPED);
    EXPECT_EQ(rig.MemInput()->NotifyAllocator(&rig.inAllocator, c.readOnly), S_OK) << "the same one again";
    ComPtr<IMemAllocator> handedOut;
    EXPECT_EQ(rig.MemInput()->GetAllocator(handedOut.Receive()), S_OK);
    EXPECT_EQ(handedOut.Get(), static_cast<IMemAllocator*>(&rig.inAllocator)) << "the one upstream streams with";
    handedOut.Reset();

    EXPECT_EQ(rig.Input()->allocator.Get(), static_cast<IMemAllocator*>(&rig.inAllocator));
    EXPECT_EQ(rig.Output()->allocator.Get(), outputBefore) << "the committed output allocator stays";
    EXPECT_EQ(rig.raw->InCopyMode(), c.readOnly != FALSE);
    EXPECT_EQ(rig.downstream.notices.size(), noticesBefore) << "downstream is not told again";
    EXPECT_EQ(rig.outAllocator.releasesToNone + rig.inAllocator.releasesToNone, releasesBefore);
    EXPECT_EQ(rig.spareAllocator.Outstanding(), 0);
    EXPECT_EQ(rig.outAllocator.decommits, 0) << "nothing decommitted under the stream";
  }
}

// A Stop that begins while a Receive is inside, and whose downstream then
// refuses the sample's type change, still leaves the input pin clean: the
// restarted stream flows. The downstream pin's QueryAccept waits for the
// Stop to begin (the input allocator's Decommit), so the two overlap every
// time.
TEST_F(InPlaceFilterTest, StopOverARefusedTypeChangeLeavesTheInputPinClean) {
  Rig rig;
  rig.Stream(false);
  Gate asked;
  Gate stopBegun;
  rig.inAllocator.onDecommit = [&] { stopBegun.Open(); };
  rig.downstream.onQueryAccept = [&](const AM_MEDIA_TYPE*) {
    asked.Open();
    static_cast<void>(stopBegun.Wait());
    return S_FALSE;
  };
  rig.source.mediaTypeResult = S_OK;
  rig.source.mediaType = rig.otherType;

  HRESULT received = E_FAIL;
  std::thread streaming([&] { received = rig.MemInput()->Receive(&rig.source); });
  EXPECT_TRUE(asked.Wait()) << "the sample's type reached downstream";
  const HRESULT stopped = rig.filter->Stop();
  streaming.join();
  rig.inAllocator.onDecommit = nullptr;
  rig.downstream.onQueryAccept = nullptr;
  EXPECT_EQ(stopped, S_OK);
  EXPECT_TRUE(stopBegun.IsOpen());
  EXPECT_EQ(received, VFW_E_INVALIDMEDIATYPE);
  EXPECT_EQ(rig.raw->state, State_Stopped);
  EXPECT_FALSE(rig.Input()->RuntimeError()) << "a stop leaves the pin clean";

  ASSERT_EQ(rig.filter->Pause(), S_OK);
  ASSERT_EQ(rig.filter->Run(0), S_OK);
  FakeSample next;
  EXPECT_EQ(rig.MemInput()->Receive(&next), S_OK) << "the restarted stream flows";
  EXPECT_EQ(rig.downstream.received.size(), 1u);
  EXPECT_EQ(rig.filter->Stop(), S_OK);
  EXPECT_EQ(next.Outstanding(), 0);
}

// A flush begins while a Receive is blocked downstream, then Stop begins.
// The sample that takes the streaming lock after Stop has begun (here the
// upstream thread's next one, handed in from inside the blocked delivery so
// that it comes before Stop's own wait for the lock) is refused before the
// filter sees it, although Stop has already ended the flush on the input pin.
TEST_F(InPlaceFilterTest, AReceiveAfterStopBeganIsRefusedDuringAFlush) {
  Rig rig;
  rig.Stream(false);
  Gate delivering;
  Gate stopBegun;
  FakeSample late;
  HRESULT lateResult = E_FAIL;
  rig.inAllocator.onDecommit = [&] { stopBegun.Open(); };
  rig.downstream.onReceive = [&](IMediaSample* sample) {
    if (sample != &rig.source) return;
    delivering.Open();
    if (stopBegun.Wait()) lateResult = rig.MemInput()->Receive(&late);
  };

  HRESULT first = E_FAIL;
  std::thread streaming([&] { first = rig.MemInput()->Receive(&rig.source); });
  EXPECT_TRUE(delivering.Wait());
  EXPECT_EQ(rig.In()->BeginFlush(), S_OK) << "a flush does not wait for the blocked sample";
  const HRESULT stopped = rig.filter->Stop();
  streaming.join();
  rig.inAllocator.onDecommit = nullptr;
  rig.downstream.onReceive = nullptr;

  EXPECT_EQ(stopped, S_OK);
  EXPECT_EQ(first, S_OK);
  EXPECT_EQ(lateResult, VFW_E_WRONG_STATE) << "refused once Stop has begun";
  ASSERT_EQ(rig.raw->transformed.size(), 1u) << "only the first sample reached the filter";
  EXPECT_EQ(rig.raw->transformed[0], static_cast<IMediaSample*>(&rig.source));
  ASSERT_EQ(rig.downstream.received.size(), 1u);
  EXPECT_EQ(late.Outstanding(), 0);
}

// A faulty event sink that throws from Notify: the exception stays inside
// the filter on every path that raises a graph event, and the sample's
// result is what it would have been.
TEST_F(InPlaceFilterTest, AThrowingEventSinkNeverReachesUpstream) {
  struct Case {
    const char* why;
    bool refuseTypeChange;  // else the transform drops the sample
    LONG wantCode;
    HRESULT want;
  };
  const Case kCases[] = {
      {"a refused type change (EC_ERRORABORT)", true, EC_ERRORABORT, VFW_E_INVALIDMEDIATYPE},
      {"a dropped sample (EC_QUALITY_CHANGE)", false, EC_QUALITY_CHANGE, S_OK},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.why);
    Rig rig;
    rig.Stream(false);
    rig.sink.throws = true;
    if (c.refuseTypeChange) {
      rig.source.mediaTypeResult = S_OK;
      rig.source.mediaType = rig.otherType;
      rig.downstream.queryAcceptResult = S_FALSE;
    } else {
      rig.raw->transformResult = S_FALSE;
    }
    HRESULT hr = E_UNEXPECTED;
    EXPECT_NO_THROW(hr = rig.MemInput()->Receive(&rig.source));
    EXPECT_EQ(hr, c.want);
    const auto events = rig.sink.Events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].code, c.wantCode);
    EXPECT_TRUE(rig.downstream.received.empty());
    rig.sink.throws = false;
  }
}

// A Pause that comes while EC_QUALITY_CHANGE is being raised re-arms it: the
// next dropped sample raises it again.
TEST_F(InPlaceFilterTest, APauseDuringTheQualityChangeEventReArmsIt) {
  Rig rig;
  rig.Stream(false);
  rig.raw->transformResult = S_FALSE;
  HRESULT paused = E_FAIL;
  rig.sink.onNotify = [&](LONG code) {
    if (code != EC_QUALITY_CHANGE) return;
    // The application's thread, while the streaming thread is inside.
    std::thread control([&] { paused = rig.filter->Pause(); });
    control.join();
  };
  EXPECT_EQ(rig.MemInput()->Receive(&rig.source), S_OK);
  EXPECT_EQ(paused, S_OK);
  EXPECT_EQ(rig.QualityChanges(), 1);
  rig.sink.onNotify = nullptr;
  EXPECT_EQ(rig.MemInput()->Receive(&rig.source), S_OK);
  EXPECT_EQ(rig.QualityChanges(), 2) << "the Pause in between re-armed it";
}

// A downstream pin that refuses types decides: its refusal of the output
// connection leaves the output pin as it was, its answer to a type question
// comes back through the input pin, and a reconnection of the input side
// with a type it refuses fails.
TEST_F(InPlaceFilterTest, ADownstreamThatRefusesTypesDecides) {
  Rig rig;
  rig.ConnectInput();
  rig.downstream.receiveConnectionResult = VFW_E_TYPE_NOT_ACCEPTED;
  EXPECT_EQ(rig.Out()->Connect(&rig.downstream, &rig.type), VFW_E_TYPE_NOT_ACCEPTED);
  EXPECT_FALSE(rig.Output()->IsConnected());
  EXPECT_FALSE(rig.Output()->allocator);
  EXPECT_FALSE(rig.Output()->peerInput);
  EXPECT_TRUE(rig.graph.reconnections.empty()) << "nothing to reconnect after a refusal";
  EXPECT_EQ(rig.downstream.Outstanding(), 0);
  rig.downstream.receiveConnectionResult = S_OK;
  rig.ConnectOutput();
  rig.downstream.queryAcceptResult = S_FALSE;
  EXPECT_EQ(rig.In()->QueryAccept(&rig.otherType), S_FALSE);
  rig.downstream.queryAcceptResult = VFW_E_TYPE_NOT_ACCEPTED;
  EXPECT_EQ(rig.In()->QueryAccept(&rig.otherType), S_FALSE) << "a failure becomes S_FALSE";
  ASSERT_EQ(rig.In()->Disconnect(), S_OK);
  EXPECT_EQ(rig.In()->ReceiveConnection(&rig.upstream, &rig.otherType), VFW_E_TYPE_NOT_ACCEPTED);
  EXPECT_FALSE(rig.Input()->IsConnected());
  rig.downstream.queryAcceptResult = S_OK;
  EXPECT_EQ(rig.In()->ReceiveConnection(&rig.upstream, &rig.type), S_OK) << "what downstream takes connects";
}

// The whole reconnection as a graph does it after the output pin's Connect
// has returned: an upstream output pin on the framework connects first and
// gets the input pin's own (default) allocator; the output side connects and
// asks for the input side to be reconnected; the graph then disconnects both
// ends and upstream connects again, now handed the downstream allocator by
// GetAllocator, which NotifyAllocator shares. Copy mode ends off and samples
// pass as they came.
TEST_F(InPlaceFilterTest, AReconnectionByTheGraphSharesTheDownstreamAllocator) {
  FakeAllocator made{"default"};
  FakeAllocatorClass madeClass(&made);
  ASSERT_EQ(madeClass.RegisterAsMemoryAllocator(), S_OK);
  {
    Rig rig;
    output_pin_test::OutputTestFilter* upstreamRaw = nullptr;
    ComPtr<IBaseFilter> upstreamFilter = output_pin_test::OutputTestFilter::Make(nullptr, &upstreamRaw);
    IPin* const upstreamPin = &upstreamRaw->pin;

    ASSERT_EQ(upstreamPin->Connect(rig.In(), &rig.type), S_OK);
    EXPECT_EQ(madeClass.createCalls, 1) << "the input pin made its own allocator";
    EXPECT_EQ(upstreamRaw->pin.allocator.Get(), static_cast<IMemAllocator*>(&made));
    EXPECT_EQ(rig.Input()->allocator.Get(), static_cast<IMemAllocator*>(&made));
    EXPECT_TRUE(rig.graph.reconnections.empty()) << "nothing to reconnect while the output side is open";

    ASSERT_EQ(rig.Out()->Connect(&rig.downstream, &rig.type), S_OK);
    ASSERT_EQ(rig.graph.reconnections.size(), 1u);
    EXPECT_EQ(rig.graph.reconnections[0].pin, rig.In());
    EXPECT_TRUE(rig.graph.reconnections[0].extended);
    EXPECT_TRUE(rig.raw->InCopyMode()) << "until the input side is reconnected";

    ASSERT_EQ(rig.graph.PerformReconnections(), S_OK);
    ComPtr<IPin> peer;
    ASSERT_EQ(rig.In()->ConnectedTo(peer.Receive()), S_OK);
    EXPECT_EQ(peer.Get(), upstreamPin);
    peer.Reset();
    EXPECT_EQ(upstreamRaw->pin.allocator.Get(), static_cast<IMemAllocator*>(&rig.outAllocator))
        << "upstream's GetAllocator handed out the downstream allocator";
    EXPECT_EQ(rig.Input()->allocator.Get(), static_cast<IMemAllocator*>(&rig.outAllocator));
    EXPECT_EQ(rig.Output()->allocator.Get(), static_cast<IMemAllocator*>(&rig.outAllocator));
    EXPECT_FALSE(rig.raw->InCopyMode());
    ASSERT_FALSE(rig.downstream.notices.empty());
    EXPECT_EQ(rig.downstream.notices.back().allocator, static_cast<IMemAllocator*>(&rig.outAllocator))
        << "NotifyAllocator passed the shared allocator on";
    EXPECT_EQ(rig.downstream.notices.back().readOnly, FALSE);
    EXPECT_EQ(made.Outstanding(), 0) << "both ends gave the first allocator back";
    EXPECT_EQ(rig.graph.reconnections.size(), 1u) << "the reconnection asked for no further one";

    ASSERT_EQ(rig.filter->Pause(), S_OK);
    EXPECT_EQ(rig.MemInput()->Receive(&rig.source), S_OK);
    ASSERT_EQ(rig.downstream.received.size(), 1u);
    EXPECT_EQ(rig.downstream.received[0], static_cast<IMediaSample*>(&rig.source)) << "no copy";
    EXPECT_EQ(rig.outAllocator.getBufferCalls, 0);
    EXPECT_EQ(rig.filter->Stop(), S_OK);

    // The graph takes both ends of the upstream connection apart.
    EXPECT_EQ(upstreamPin->Disconnect(), S_OK);
    EXPECT_EQ(rig.In()->Disconnect(), S_OK);
    upstreamFilter.Reset();
    EXPECT_EQ(output_pin_test::OutputTestFilter::live, 0);
  }
  EXPECT_EQ(madeClass.Revoke(), S_OK);
  EXPECT_EQ(made.Outstanding(), 0);
  EXPECT_EQ(madeClass.Outstanding(), 0);
}

// In copy mode and not stopped, the output pin answers a type question by
// comparing with its connection type, on whatever thread asks. Another
// thread may meanwhile stop the filter and connect the pin with another
// type: the comparison must never read the format block that the new
// connection frees (a thread sanitizer build reports the race, an address
// sanitizer build may see the freed block).
TEST_F(InPlaceFilterTest, TypeQuestionsWhileTheOutputPinReconnectsWithOtherTypes) {
  VIDEOINFOHEADER formats[2]{};
  formats[0].bmiHeader.biWidth = 16;
  formats[1].bmiHeader.biWidth = 32;
  AM_MEDIA_TYPE types[2] = {VideoRgb32Type(), VideoRgb32Type()};
  for (int i = 0; i < 2; ++i) {
    types[i].cbFormat = sizeof(VIDEOINFOHEADER);
    types[i].pbFormat = reinterpret_cast<BYTE*>(&formats[i]);
  }
  Rig rig;
  rig.type = types[0];
  rig.Stream(true);
  ASSERT_TRUE(rig.raw->InCopyMode());
  std::atomic<bool> done{false};
  std::atomic<int> oddAnswers{0};
  std::thread asking([&] {
    for (int i = 0; !done.load(); ++i) {
      const HRESULT hr = rig.Out()->QueryAccept(&types[i % 2]);
      if (hr != S_OK && hr != S_FALSE) ++oddAnswers;
    }
  });
  for (int round = 1; round <= 300; ++round) {
    ASSERT_EQ(rig.filter->Stop(), S_OK);
    ASSERT_EQ(rig.Out()->Disconnect(), S_OK);
    ASSERT_EQ(rig.downstream.Disconnect(), S_OK);
    ASSERT_EQ(rig.Out()->Connect(&rig.downstream, &types[round % 2]), S_OK);
    ASSERT_EQ(rig.MemInput()->NotifyAllocator(&rig.inAllocator, TRUE), S_OK);
    ASSERT_EQ(rig.filter->Pause(), S_OK);
  }
  done.store(true);
  asking.join();
  EXPECT_EQ(oddAnswers.load(), 0);
}
}  // namespace
}  // namespace in_place_test
