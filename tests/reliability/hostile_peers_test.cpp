// The picture events filter between hostile neighbours: pins and allocators
// that answer with failure codes, S_FALSE where S_OK is due, S_OK with
// nothing written, lying or never-ending enumerators, zero, negative and
// huge sizes; a downstream pin and an event sink that call back into the
// filter from inside Receive and Notify; a downstream pin that keeps its
// samples past Decommit. After each: the filter's calls return errors (no
// crash, no exception out), every double gets back every reference, the
// filter can still be stopped, disconnected and released, and no event is
// invented. Every call that could hang runs on a helper thread with a bound.
//
// Stop from the streaming thread. Stop takes the filter lock, decommits the
// input side, then waits for the streaming lock that a Receive in progress
// holds, and only then decommits the output side. So:
// - A Stop on another thread while the streaming thread is inside the
//   downstream pin's Receive waits until that Receive returns, then stops.
// - A downstream Receive that itself waits for such a Stop to finish waits
//   for something that, by the same rule, cannot finish before it returns: a
//   deadlock by the rules. The filter adds nothing to it: as soon as the
//   downstream pin gives up and returns, the Stop completes.
// - The streaming thread calling Stop itself (from the downstream Receive or
//   from the graph's Notify) does not deadlock: both of the filter's locks
//   are re-entrant, the streaming thread takes the filter lock (nobody else
//   holds it) and re-enters the streaming lock it holds. Stop completes
//   there and then, while the sample in progress is still on its way: as
//   for a Stop from another thread, that sample goes on (a sample the
//   graph's Notify stopped is still delivered) and the next one is refused.
// - The streaming thread calling Stop (or anything else that takes the
//   filter lock: Disconnect, JoinFilterGraph, SetSyncSource, a flush) while
//   another thread's Stop holds the filter lock and waits for the streaming
//   lock is the lock-order inversion that the rules forbid (filter lock
//   before streaming lock; the streaming path takes only the streaming
//   lock): both threads wait for ever, in the two locks the rules name and
//   in no lock of the filter's own. It cannot be run here without leaving
//   two threads stuck for good, so it is described and not tested.
// - In copy mode the streaming thread may wait inside the output allocator's
//   GetBuffer while the downstream pin holds every buffer; a Stop then waits
//   for that Receive, as for any other, and both finish as soon as the
//   downstream pin lets one buffer go.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "com/com_ptr.h"
#include "embedded_runtime/embedded_runtime.h"
#include "picture_events/picture_events_filter.h"
#include "runtime/dshow.h"
#include "tests/reliability/hostile_doubles.h"
#include "tests/support/counted_unknown.h"
#include "tests/support/fake_allocator.h"
#include "tests/support/fake_clock.h"
#include "tests/support/fake_graph.h"
#include "tests/support/fake_sample.h"
#include "tests/transform/connected_filter_rig.h"

namespace {

// Any failure code will do: the row only asks for a failure.
constexpr HRESULT kAnyFailure = static_cast<HRESULT>(0x8FFFFFFF);

void ExpectResult(HRESULT got, HRESULT want, const char* what) {
  if (want == kAnyFailure) {
    EXPECT_TRUE(FAILED(got)) << what << ": got 0x" << std::hex << got;
  } else {
    EXPECT_EQ(got, want) << what;
  }
}

// An allocator that passes every call to another one (the runtime's real
// allocator) and runs `onGetBuffer` as each GetBuffer begins, so a test
// knows when a streaming thread is about to wait for a buffer.
class WatchedAllocator final : public CountedInterface<IMemAllocator, IID_IMemAllocator> {
 public:
  explicit WatchedAllocator(IMemAllocator* real) : inner(real) {}

  HRESULT STDMETHODCALLTYPE SetProperties(ALLOCATOR_PROPERTIES* request, ALLOCATOR_PROPERTIES* actual) override {
    return inner->SetProperties(request, actual);
  }
  HRESULT STDMETHODCALLTYPE GetProperties(ALLOCATOR_PROPERTIES* out) override { return inner->GetProperties(out); }
  HRESULT STDMETHODCALLTYPE Commit() override { return inner->Commit(); }
  HRESULT STDMETHODCALLTYPE Decommit() override { return inner->Decommit(); }
  HRESULT STDMETHODCALLTYPE GetBuffer(IMediaSample** out, REFERENCE_TIME* start, REFERENCE_TIME* stop,
                                      DWORD flags) override {
    if (onGetBuffer) onGetBuffer();
    return inner->GetBuffer(out, start, stop, flags);
  }
  HRESULT STDMETHODCALLTYPE ReleaseBuffer(IMediaSample* sample) override { return inner->ReleaseBuffer(sample); }

  std::function<void()> onGetBuffer;

 private:
  ComPtr<IMemAllocator> inner;
};

// A picture events filter, made as the class factory makes it, between
// hostile neighbours, in a graph whose event sink records every event. Its
// destructor takes the filter apart, as a graph does, and checks that every
// double got back every reference and that the filter and its pins are gone.
class Rig {
 public:
  Rig() : baseObjects(ActiveObjectCount) {
    upstreamAllocator.properties = {2, 1024, 1, 0};
    downstream.offeredAllocator = &outAllocator;
    HRESULT result = S_OK;
    raw = static_cast<PictureEventsFilter*>(CreatePictureEventsFilter(nullptr, &result));
    EXPECT_NE(raw, nullptr);
    ComPtr<IUnknown> inner(AsUnknown(raw));
    EXPECT_EQ(inner.QueryInto(IID_IBaseFilter, filter), S_OK);
    raw->PinAt(0);
  }

  ~Rig() {
    if (filter) TakeApart();
    EXPECT_EQ(ActiveObjectCount, baseObjects) << "filter and pins destroyed";
    EXPECT_EQ(upstream.Outstanding(), 0) << "upstream pin";
    EXPECT_EQ(downstream.Outstanding(), 0) << "downstream pin";
    EXPECT_EQ(outAllocator.Outstanding(), 0) << "downstream allocator";
    EXPECT_EQ(upstreamAllocator.Outstanding(), 0) << "upstream allocator";
    EXPECT_EQ(sink.Outstanding(), 0) << "event sink";
    EXPECT_EQ(graph.Outstanding(), 0) << "graph";
    EXPECT_EQ(clock.Outstanding(), 0) << "clock";
    EXPECT_EQ(upstream.unexpectedCalls, 0) << "the filter called upstream methods an input pin never calls";
  }
  Rig(const Rig&) = delete;
  Rig& operator=(const Rig&) = delete;

  IPin* In() { return raw->inputPin.get(); }
  IPin* Out() { return raw->outputPin.get(); }
  IMemInputPin* MemInput() { return raw->inputPin.get(); }
  ComPtr<IPictureEventsControl> Control() {
    ComPtr<IPictureEventsControl> control;
    EXPECT_EQ(filter.QueryInto(IID_IPictureEventsControl, control), S_OK);
    return control;
  }
  void EnableEvents() { EXPECT_EQ(Control()->EnableEvents(), S_OK); }

  // The upstream pin connects to the input pin and tells it of its allocator.
  void ConnectInput() {
    ASSERT_EQ(filter->JoinFilterGraph(&graph, u"Picture events"), S_OK);
    ASSERT_EQ(In()->ReceiveConnection(&upstream, &type), S_OK);
    ASSERT_EQ(MemInput()->NotifyAllocator(&upstreamAllocator, FALSE), S_OK);
  }
  // Both pins connected; upstream then settles on `offered`, as it does when
  // the graph reconnects it after the output side connected.
  void ConnectAll(IMemAllocator* offered, BOOL readOnly) {
    ConnectInput();
    ASSERT_EQ(Out()->Connect(&downstream, &type), S_OK);
    ASSERT_EQ(MemInput()->NotifyAllocator(offered, readOnly), S_OK);
  }
  // Both pins share the downstream pin's allocator (a fake).
  void ConnectShared() { ConnectAll(&outAllocator, FALSE); }
  // Copy mode: upstream's allocator is read-only, the output pin's is the
  // runtime's real allocator, which the downstream pin offers.
  void ConnectCopyingToARealAllocator() {
    ASSERT_EQ(CoCreateInstance(CLSID_MemoryAllocator, nullptr, CLSCTX_INPROC_SERVER, IID_IMemAllocator,
                               realAllocator.ReceiveVoid()),
              S_OK);
    downstream.offeredAllocator = realAllocator.Get();
    ConnectAll(&upstreamAllocator, TRUE);
    ASSERT_TRUE(raw->InCopyMode());
  }

  size_t EventsOf(LONG code) const {
    size_t n = 0;
    for (const auto& event : sink.Events()) n += event.code == code ? 1 : 0;
    return n;
  }

  // The output pin's invariants: connected with both references, or
  // unconnected with neither.
  void ExpectOutputConsistent() {
    const bool connected = raw->outputPin->IsConnected();
    EXPECT_EQ(static_cast<bool>(raw->outputPin->allocator), connected) << "output allocator";
    EXPECT_EQ(static_cast<bool>(raw->outputPin->peerInput), connected) << "downstream IMemInputPin";
  }

  // Stops the filter, disconnects every connection, leaves the graph and
  // releases the filter.
  void TakeApart() {
    EXPECT_EQ(filter->Stop(), S_OK) << "stopping";
    if (raw->outputPin->IsConnected()) {
      EXPECT_EQ(Out()->Disconnect(), S_OK) << "output pin";
    }
    static_cast<void>(downstream.Disconnect());
    if (raw->inputPin->IsConnected()) {
      EXPECT_EQ(In()->Disconnect(), S_OK) << "input pin";
    }
    EXPECT_EQ(filter->JoinFilterGraph(nullptr, nullptr), S_OK);
    EXPECT_EQ(filter->AddRef(), 2u) << "every reference the test took on the filter was given back";
    EXPECT_EQ(filter->Release(), 1u);
    filter.Reset();
    raw = nullptr;
    if (realAllocator) {
      EXPECT_EQ(realAllocator->AddRef(), 2u) << "no one but the test holds the real allocator";
      realAllocator->Release();
      realAllocator.Reset();
    }
  }

  const LONG baseObjects;
  HostileOutputPin upstream;
  CallLog log;
  HostileInputPin downstream{&log};
  HostileAllocator outAllocator{"out-allocator"};
  HostileAllocator upstreamAllocator{"upstream-allocator"};
  FakeEventSink sink;
  HostileGraph graph{&sink, true};
  FakeClock clock;
  ComPtr<IMemAllocator> realAllocator;
  AM_MEDIA_TYPE type = VideoRgb32Type();
  PictureEventsFilter* raw = nullptr;
  ComPtr<IBaseFilter> filter;
};

class HostilePeersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(SUCCEEDED(CoInitialize(nullptr)));
    // The runtime's real memory allocator.
    ASSERT_EQ(EmbeddedRuntimeRegistered(), TRUE);
  }
  void TearDown() override {
    CoUninitialize();
    EXPECT_EQ(FakeSample::live, 0);
  }
};

// Receives `sample` on a helper thread, bounded; the result.
HRESULT ReceiveBounded(Rig& rig, IMediaSample* sample, const char* what) {
  HRESULT hr = E_UNEXPECTED;
  IMemInputPin* const input = rig.MemInput();
  EXPECT_TRUE(ReturnsInTime(what, [&] { hr = input->Receive(sample); }));
  return hr;
}

// The downstream pin's answers during Connect with a complete type: each row
// spoils one of them. A connection either fails with every reference given
// back and the output pin unconnected, or succeeds and then streams.
TEST_F(HostilePeersTest, ConnectToADownstreamPinThatRefusesOrLies) {
  struct Case {
    const char* why;
    std::function<void(Rig&)> spoil;
    HRESULT want;
  };
  const Case kCases[] = {
      {"no IMemInputPin", [](Rig& r) { r.downstream.memInputPin = Offers::kNo; }, E_NOINTERFACE},
      {"IMemInputPin as S_OK with null", [](Rig& r) { r.downstream.memInputPin = Offers::kNullOk; }, kAnyFailure},
      {"ReceiveConnection fails", [](Rig& r) { r.downstream.receiveConnectionResult = E_OUTOFMEMORY; }, E_OUTOFMEMORY},
      {"ReceiveConnection answers S_FALSE: taken as success",
       [](Rig& r) { r.downstream.receiveConnectionResult = S_FALSE; }, S_OK},
      {"QueryDirection fails and writes nothing: the check passes",
       [](Rig& r) { r.downstream.directionResult = E_UNEXPECTED; }, S_OK},
      {"claims to be an output pin", [](Rig& r) { r.downstream.direction = PINDIR_OUTPUT; }, VFW_E_INVALID_DIRECTION},
      {"requirements of negative sizes",
       [](Rig& r) {
         r.downstream.requirementsResult = S_OK;
         r.downstream.requirements = {-5, -5, -4, -3};
       },
       S_OK},
      {"requirements of huge sizes",
       [](Rig& r) {
         r.downstream.requirementsResult = S_OK;
         r.downstream.requirements = {INT_MAX, INT_MAX, 1 << 30, INT_MAX};
       },
       S_OK},
      {"GetAllocator fails: the pin's own (real) allocator", [](Rig& r) { r.downstream.getAllocatorResult = E_FAIL; },
       S_OK},
      {"GetAllocator answers S_OK with null: the pin's own", [](Rig& r) { r.downstream.offeredAllocator = nullptr; },
       S_OK},
      {"its allocator refuses SetProperties: the pin's own",
       [](Rig& r) { r.outAllocator.setPropertiesResult = E_OUTOFMEMORY; }, S_OK},
      {"its allocator grants no buffers: the pin's own",
       [](Rig& r) {
         r.outAllocator.grant = ALLOCATOR_PROPERTIES{0, 0, 0, 0};
       },
       S_OK},
      {"its allocator grants negative sizes: the pin's own",
       [](Rig& r) {
         r.outAllocator.grant = ALLOCATOR_PROPERTIES{-1, -1, -1, 0};
       },
       S_OK},
      {"its allocator grants huge sizes: kept (at least what was asked)",
       [](Rig& r) {
         r.outAllocator.grant = ALLOCATOR_PROPERTIES{INT_MAX, INT_MAX, 1 << 30, 0};
       },
       S_OK},
      {"NotifyAllocator refuses every allocator",
       [](Rig& r) {
         r.downstream.notifyResults = {E_OUTOFMEMORY, VFW_E_BADALIGN};
       },
       VFW_E_BADALIGN},
      {"NotifyAllocator answers S_FALSE: taken as success", [](Rig& r) { r.downstream.notifyResults = {S_FALSE}; },
       S_OK},
      {"the graph cannot reconnect the input pin", [](Rig& r) { r.graph.reconnectResult = E_OUTOFMEMORY; },
       E_OUTOFMEMORY},
      {"the graph answers IFilterGraph2 with S_OK and null: the plain Reconnect",
       [](Rig& r) { r.graph.graph2NullOk = true; }, S_OK},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.why);
    Rig rig;
    rig.ConnectInput();
    c.spoil(rig);
    ExpectResult(rig.Out()->Connect(&rig.downstream, &rig.type), c.want, "Connect");
    rig.ExpectOutputConsistent();
    EXPECT_EQ(rig.raw->outputPin->IsConnected(), SUCCEEDED(c.want));
    EXPECT_TRUE(rig.raw->inputPin->IsConnected()) << "the input side is untouched";
    for (const auto& entry : rig.log) EXPECT_NE(entry, "input QueryInternalConnections");
    if (FAILED(c.want)) {
      // A downstream pin that took the connection was told to let it go.
      EXPECT_FALSE(rig.downstream.connector) << "the downstream pin holds no connection";
      continue;
    }
    EXPECT_EQ(rig.graph.reconnections.size(), 1u) << "the input pin is reconnected";
    if (rig.graph.graph2NullOk) {
      ASSERT_EQ(rig.graph.reconnections.size(), 1u);
      EXPECT_FALSE(rig.graph.reconnections[0].extended) << "without IFilterGraph2, the plain Reconnect";
    }
    // Streams: upstream settles on the output pin's allocator, as the
    // reconnection would have it, and one sample passes.
    ASSERT_EQ(rig.MemInput()->NotifyAllocator(rig.raw->outputPin->allocator.Get(), FALSE), S_OK);
    ASSERT_FALSE(rig.raw->InCopyMode());
    ASSERT_EQ(rig.filter->Pause(), S_OK);
    FakeSample sample;
    EXPECT_EQ(ReceiveBounded(rig, &sample, "Receive"), S_OK);
    EXPECT_EQ(rig.downstream.received.size(), 1u);
    EXPECT_EQ(rig.filter->Stop(), S_OK);
    EXPECT_EQ(sample.Outstanding(), 0);
  }
}

// Connect without a type goes through the enumerators: first the downstream
// pin's, then the output pin's own, which is the upstream pin's. Enumerators
// that fail, answer S_OK with nothing, claim more than they give or never
// end leave Connect failing (or connecting) within the bound, the pins
// consistent and every type freed.
TEST_F(HostilePeersTest, ConnectThroughEnumeratorsThatLieOrNeverEnd) {
  using Mode = HostileTypeEnumerator::Mode;
  enum class Side { kDownstream, kUpstream };
  struct Case {
    const char* why;
    Side side;
    HRESULT enumResult;  // what EnumMediaTypes answers
    bool withEnumerator;
    Mode mode;
    HRESULT upstreamAccepts;  // the upstream pin's QueryAccept, asked for every type
    HRESULT want;
  };
  const Case kCases[] = {
      {"downstream EnumMediaTypes fails", Side::kDownstream, E_OUTOFMEMORY, false, Mode::kTypes, S_OK,
       VFW_E_NO_ACCEPTABLE_TYPES},
      {"downstream EnumMediaTypes answers S_OK with null", Side::kDownstream, S_OK, false, Mode::kTypes, S_OK,
       VFW_E_NO_ACCEPTABLE_TYPES},
      {"Next answers S_OK with a null type", Side::kDownstream, S_OK, true, Mode::kNullItem, S_OK,
       VFW_E_NO_ACCEPTABLE_TYPES},
      {"Next fails", Side::kDownstream, S_OK, true, Mode::kNextFails, S_OK, VFW_E_NO_ACCEPTABLE_TYPES},
      {"Reset fails", Side::kDownstream, S_OK, true, Mode::kResetFails, S_OK, VFW_E_NO_ACCEPTABLE_TYPES},
      {"Next claims more types than it was asked for", Side::kDownstream, S_OK, true, Mode::kClaimsMore, S_OK, S_OK},
      {"a well-behaved enumerator connects", Side::kDownstream, S_OK, true, Mode::kTypes, S_OK, S_OK},
      {"an endless enumerator whose first type is accepted", Side::kDownstream, S_OK, true, Mode::kEndless, S_OK, S_OK},
      {"an endless enumerator of refused types, downstream", Side::kDownstream, S_OK, true, Mode::kEndless, S_FALSE,
       VFW_E_NO_ACCEPTABLE_TYPES},
      {"an endless enumerator of refused types, upstream", Side::kUpstream, S_OK, true, Mode::kEndless, S_FALSE,
       VFW_E_NO_ACCEPTABLE_TYPES},
      {"upstream EnumMediaTypes answers S_OK with null", Side::kUpstream, S_OK, false, Mode::kTypes, S_OK,
       VFW_E_NO_ACCEPTABLE_TYPES},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.why);
    HostileTypeEnumerator types(c.mode, {VideoRgb32Type(), VideoRgb32Type()});
    {
      Rig rig;
      rig.ConnectInput();
      rig.upstream.acceptResult = c.upstreamAccepts;
      if (c.side == Side::kDownstream) {
        rig.downstream.enumResult = c.enumResult;
        rig.downstream.enumerator = c.withEnumerator ? &types : nullptr;
      } else {
        rig.upstream.enumResult = c.enumResult;
        rig.upstream.enumerator = c.withEnumerator ? &types : nullptr;
      }
      HRESULT hr = E_UNEXPECTED;
      IPin* const out = rig.Out();
      EXPECT_TRUE(ReturnsInTime(
          "Connect through the enumerators", [&] { hr = out->Connect(&rig.downstream, nullptr); },
          [&] { types.End(); }));
      EXPECT_EQ(hr, c.want);
      rig.ExpectOutputConsistent();
      EXPECT_EQ(rig.raw->outputPin->IsConnected(), hr == S_OK);
      if (FAILED(hr)) {
        EXPECT_FALSE(rig.downstream.connector);
      }
    }
    EXPECT_EQ(types.Outstanding(), 0) << "the enumerator was released";
  }
}

// The in-place pins hand out the opposite peer's type enumerator. A peer that
// answers S_OK with no enumerator, or a failure with something written, does
// not make the filter report success without an enumerator, or a failure
// with one.
TEST_F(HostilePeersTest, TypeEnumeratorsPassedOnAreRealOrNone) {
  struct Case {
    const char* why;
    HRESULT peerResult;
    bool peerGives;
    bool wantEnumerator;
  };
  const Case kCases[] = {
      {"the peer's enumerator", S_OK, true, true},
      {"the peer answers S_OK with null", S_OK, false, false},
      {"the peer fails", E_OUTOFMEMORY, false, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.why);
    HostileTypeEnumerator types(HostileTypeEnumerator::Mode::kTypes, {VideoRgb32Type()});
    {
      Rig rig;
      rig.ConnectShared();
      rig.downstream.enumResult = c.peerResult;
      rig.downstream.enumerator = c.peerGives ? &types : nullptr;
      rig.upstream.enumResult = c.peerResult;
      rig.upstream.enumerator = c.peerGives ? &types : nullptr;
      for (IPin* pin : {rig.In(), rig.Out()}) {
        SCOPED_TRACE(pin == rig.In() ? "input pin (downstream's types)" : "output pin (upstream's types)");
        ComPtr<IEnumMediaTypes> got;
        const HRESULT hr = pin->EnumMediaTypes(got.Receive());
        EXPECT_EQ(SUCCEEDED(hr), c.wantEnumerator) << "0x" << std::hex << hr;
        EXPECT_EQ(got.Get(), c.wantEnumerator ? static_cast<IEnumMediaTypes*>(&types) : nullptr);
        if (!c.wantEnumerator && FAILED(c.peerResult)) {
          EXPECT_EQ(hr, c.peerResult) << "the peer's failure";
        }
      }
    }
    EXPECT_EQ(types.Outstanding(), 0);
  }
}

// Upstream asks the input pin for an allocator; with the output pin
// connected the downstream pin is asked. A downstream pin that answers S_OK
// with none, or fails, leaves the output pin its allocator and upstream an
// error: the filter still pauses and streams.
TEST_F(HostilePeersTest, GetAllocatorNeverLosesTheOutputAllocator) {
  struct Case {
    const char* why;
    HRESULT downstreamResult;
    bool downstreamGives;
    HRESULT want;
  };
  const Case kCases[] = {
      {"the downstream allocator", S_OK, true, S_OK},
      {"the downstream pin answers S_OK with null", S_OK, false, kAnyFailure},
      {"the downstream pin fails", E_OUTOFMEMORY, false, E_OUTOFMEMORY},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.why);
    Rig rig;
    rig.ConnectShared();
    rig.downstream.getAllocatorResult = c.downstreamResult;
    rig.downstream.offeredAllocator = c.downstreamGives ? &rig.outAllocator : nullptr;
    ComPtr<IMemAllocator> got;
    ExpectResult(rig.MemInput()->GetAllocator(got.Receive()), c.want, "GetAllocator");
    EXPECT_EQ(got.Get(), c.downstreamGives ? static_cast<IMemAllocator*>(&rig.outAllocator) : nullptr);
    got.Reset();
    EXPECT_EQ(rig.raw->outputPin->allocator.Get(), static_cast<IMemAllocator*>(&rig.outAllocator))
        << "the output pin keeps its allocator";
    rig.ExpectOutputConsistent();
    ASSERT_EQ(rig.filter->Pause(), S_OK);
    FakeSample sample;
    EXPECT_EQ(ReceiveBounded(rig, &sample, "Receive"), S_OK);
    EXPECT_EQ(rig.downstream.received.size(), 1u);
    EXPECT_EQ(sample.Outstanding(), 0);
  }
}
}  // namespace
