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
//   in no other. It cannot be run here without leaving two threads stuck
//   for good, so it is described and not tested.
// - In copy mode the streaming thread may wait inside the output allocator's
//   GetBuffer while the downstream pin holds every buffer; a Stop then waits
//   for that Receive, as for any other, and both finish as soon as the
//   downstream pin lets one buffer go.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "com/com_ptr.h"
#include "embedded_runtime/embedded_runtime.h"
#include "picture_events/picture_events_filter.h"
#include "platform/plain_lock.h"
#include "runtime/dshow.h"
#include "tests/reliability/hostile_doubles.h"
#include "tests/support/counted_unknown.h"
#include "tests/support/fake_allocator.h"
#include "tests/support/fake_clock.h"
#include "tests/support/fake_graph.h"
#include "tests/support/fake_sample.h"
#include "tests/support/inner_unknown.h"
#include "tests/transform/connected_filter_rig.h"

#if defined(__SANITIZE_THREAD__)
#define PE_HOSTILE_PEERS_UNDER_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define PE_HOSTILE_PEERS_UNDER_TSAN 1
#endif
#endif

#ifdef PE_HOSTILE_PEERS_UNDER_TSAN
// The calls back from inside Receive and Notify (Reenter) take the filter
// lock on the streaming thread while it holds the streaming lock: the
// inversion of the lock order described above, made on purpose, with no
// other thread holding either lock at the time. The thread sanitizer's
// deadlock detector would report it as the potential deadlock it is; it is
// told so for the stacks through Reenter alone. Data races are still
// reported everywhere.
extern "C" const char* __tsan_default_suppressions() {
  return "deadlock:Reenter\n";
}
#endif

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
    filter = ThroughInnerUnknown(raw);
    EXPECT_TRUE(filter) << "the filter answers IBaseFilter";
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
  // Bounded: whatever a hostile peer did before, none of these may hang on a
  // lock left held.
  void TakeApart() {
    EXPECT_TRUE(ReturnsInTime("taking the filter apart", [this] {
      EXPECT_EQ(filter->Stop(), S_OK) << "stopping";
      if (raw->outputPin->IsConnected()) {
        EXPECT_EQ(Out()->Disconnect(), S_OK) << "output pin";
      }
      static_cast<void>(downstream.Disconnect());
      if (raw->inputPin->IsConnected()) {
        EXPECT_EQ(In()->Disconnect(), S_OK) << "input pin";
      }
      EXPECT_EQ(filter->JoinFilterGraph(nullptr, nullptr), S_OK);
    }));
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

// Makes `call` on a helper thread, bounded; its result.
HRESULT CallBounded(const char* what, const std::function<HRESULT()>& call) {
  HRESULT hr = E_UNEXPECTED;
  EXPECT_TRUE(ReturnsInTime(what, [&] { hr = call(); }));
  return hr;
}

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
      {"the input side's allocator cannot tell its properties, so no output buffers can be sized after them",
       [](Rig& r) { r.upstreamAllocator.getPropertiesResult = E_UNEXPECTED; }, E_UNEXPECTED},
      {"the input side's allocator reports negative sizes: at least one buffer of one byte",
       [](Rig& r) {
         r.upstreamAllocator.reported = ALLOCATOR_PROPERTIES{-3, -3, 1, 0};
       },
       S_OK},
      {"NotifyAllocator disconnects the connecting pin: no connection to report",
       [](Rig& r) {
         r.downstream.inNotifyAllocator = [&r, done = false]() mutable {
           if (done) return;
           done = true;
           EXPECT_EQ(r.Out()->Disconnect(), S_OK) << "the pin, stopped and connected, lets go";
         };
       },
       VFW_E_NOT_CONNECTED},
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

// Copy mode with the runtime's real allocator on the output side: an
// upstream read-only allocator whose properties cannot be read, or read as
// zero, negative or huge, makes NotifyAllocator fail, or the Pause that
// would commit an impossible pool; upstream keeps its previous allocator and
// the filter stays usable.
TEST_F(HostilePeersTest, Copy_UpstreamAllocatorsWithImpossibleProperties) {
  struct Case {
    const char* why;
    HRESULT getProperties;
    ALLOCATOR_PROPERTIES reported;
    HRESULT wantNotify;
    HRESULT wantPause;
  };
  const Case kCases[] = {
      {"properties as they should be", S_OK, {1, 64, 1, 0}, S_OK, S_OK},
      {"GetProperties fails", E_UNEXPECTED, {}, E_UNEXPECTED, S_OK},
      {"all zero: no alignment the real allocator takes", S_OK, {0, 0, 0, 0}, VFW_E_BADALIGN, S_OK},
      {"negative count and size", S_OK, {-1, -64, 1, 0}, E_INVALIDARG, S_OK},
      {"a negative prefix", S_OK, {1, 64, 1, -8}, E_INVALIDARG, S_OK},
      {"a pool larger than the address space: refused when asked for",
       S_OK,
       {INT_MAX, INT_MAX, 1 << 30, INT_MAX},
       E_OUTOFMEMORY,
       S_OK},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.why);
    HostileAllocator readOnly("read-only");
    {
      Rig rig;
      ASSERT_EQ(CoCreateInstance(CLSID_MemoryAllocator, nullptr, CLSCTX_INPROC_SERVER, IID_IMemAllocator,
                                 rig.realAllocator.ReceiveVoid()),
                S_OK);
      rig.downstream.offeredAllocator = rig.realAllocator.Get();
      rig.ConnectInput();
      ASSERT_EQ(rig.Out()->Connect(&rig.downstream, &rig.type), S_OK);
      readOnly.getPropertiesResult = c.getProperties;
      readOnly.reported = c.reported;
      EXPECT_EQ(rig.MemInput()->NotifyAllocator(&readOnly, TRUE), c.wantNotify);
      const bool taken = SUCCEEDED(c.wantNotify);
      EXPECT_EQ(rig.raw->inputPin->allocator.Get(),
                taken ? static_cast<IMemAllocator*>(&readOnly) : static_cast<IMemAllocator*>(&rig.upstreamAllocator))
          << "the input pin keeps its previous allocator on failure";
      rig.ExpectOutputConsistent();
      rig.EnableEvents();
      EXPECT_EQ(rig.filter->Pause(), c.wantPause);
      if (FAILED(c.wantPause)) {
        EXPECT_EQ(rig.raw->State(), State_Stopped) << "a failed commit leaves the filter stopped";
        FakeSample refused;
        EXPECT_EQ(ReceiveBounded(rig, &refused, "Receive while stopped"), VFW_E_WRONG_STATE);
        EXPECT_EQ(refused.Outstanding(), 0);
      } else {
        // A sample is copied into a real buffer and goes on with its data.
        FakeSample sample;
        const BYTE kData[] = {1, 2, 3, 4, 5, 6, 7, 8};
        std::memcpy(sample.buffer, kData, sizeof(kData));
        sample.actualLength = static_cast<LONG>(sizeof(kData));
        EXPECT_EQ(ReceiveBounded(rig, &sample, "Receive"), S_OK);
        ASSERT_EQ(rig.downstream.received.size(), 1u);
        EXPECT_NE(rig.downstream.received[0], static_cast<IMediaSample*>(&sample)) << "a copy";
        EXPECT_EQ(rig.EventsOf(EC_PICTURE_EVENT), 1u);
        EXPECT_EQ(sample.Outstanding(), 0);
      }
    }
    EXPECT_EQ(readOnly.Outstanding(), 0);
  }
}

// Copy mode with a fake output allocator: every way a copy cannot be made
// (no buffer, S_OK without a sample, lengths that do not fit, buffers that
// cannot be reached, properties that cannot be set) fails that sample with
// E_UNEXPECTED. Nothing goes downstream, no picture event is raised for a
// sample that was not carried, and the copy is given back.
TEST_F(HostilePeersTest, Copy_SamplesThatCannotBeCopiedFailWithoutAnEvent) {
  struct Case {
    const char* why;
    std::function<void(Rig&, FakeSample& source, FakeSample& copy)> spoil;
    bool copyWithSample2;
    HRESULT want;
  };
  const Case kCases[] = {
      {"a copy that can be made", [](Rig&, FakeSample&, FakeSample&) {}, false, S_OK},
      {"GetBuffer fails", [](Rig& r, FakeSample&, FakeSample&) { r.outAllocator.getBufferResult = VFW_E_TIMEOUT; },
       false, E_UNEXPECTED},
      {"GetBuffer answers S_OK with null",
       [](Rig& r, FakeSample&, FakeSample&) { r.outAllocator.cannedSample = nullptr; }, false, E_UNEXPECTED},
      {"a negative length", [](Rig&, FakeSample& s, FakeSample&) { s.actualLength = -1; }, false, E_UNEXPECTED},
      {"a length beyond the source's own buffer", [](Rig&, FakeSample& s, FakeSample&) { s.actualLength = s.size + 1; },
       false, E_UNEXPECTED},
      {"a length beyond the copy's buffer", [](Rig&, FakeSample&, FakeSample& c) { c.size = 8; }, false, E_UNEXPECTED},
      {"a huge length", [](Rig&, FakeSample& s, FakeSample&) { s.actualLength = INT_MAX; }, false, E_UNEXPECTED},
      {"the source's GetPointer fails", [](Rig&, FakeSample& s, FakeSample&) { s.pointerResult = E_FAIL; }, false,
       E_UNEXPECTED},
      {"the copy's GetPointer fails", [](Rig&, FakeSample&, FakeSample& c) { c.pointerResult = E_FAIL; }, false,
       E_UNEXPECTED},
      {"GetBuffer hands out the very sample being copied: it is its own copy",
       [](Rig& r, FakeSample& s, FakeSample&) { r.outAllocator.cannedSample = &s; }, false, S_OK},
      {"the copy refuses the properties", [](Rig&, FakeSample&, FakeSample& c) { c.setResult = E_INVALIDARG; }, true,
       E_UNEXPECTED},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.why);
    HostileAllocator readOnly("read-only");
    readOnly.properties = {2, 64, 1, 0};
    FakeSample copy(c.copyWithSample2);
    FakeSample source;
    {
      Rig rig;
      rig.ConnectAll(&readOnly, TRUE);
      ASSERT_TRUE(rig.raw->InCopyMode());
      rig.outAllocator.cannedSample = &copy;
      rig.EnableEvents();
      ASSERT_EQ(rig.filter->Pause(), S_OK);
      source.actualLength = 16;
      c.spoil(rig, source, copy);
      EXPECT_EQ(ReceiveBounded(rig, &source, "Receive"), c.want);
      const bool carried = c.want == S_OK;
      EXPECT_EQ(rig.downstream.received.size(), carried ? 1u : 0u);
      EXPECT_EQ(rig.EventsOf(EC_PICTURE_EVENT), carried ? 1u : 0u) << "no event for a sample that was not carried";
      EXPECT_EQ(rig.sink.Events().size(), carried ? 1u : 0u) << "and no other event";
      EXPECT_EQ(copy.Outstanding(), 0) << "the copy is given back";
      // The next, sound sample goes through: nothing was left broken.
      rig.outAllocator.getBufferResult = S_OK;
      rig.outAllocator.cannedSample = &copy;
      copy.size = static_cast<LONG>(sizeof(copy.buffer));
      copy.pointerResult = S_OK;
      copy.setResult = S_OK;
      FakeSample next;
      next.actualLength = 16;
      EXPECT_EQ(ReceiveBounded(rig, &next, "the next Receive"), S_OK);
      EXPECT_EQ(next.Outstanding(), 0);
    }
    EXPECT_EQ(source.Outstanding(), 0);
    EXPECT_EQ(copy.Outstanding(), 0);
    EXPECT_EQ(readOnly.Outstanding(), 0);
  }
}

// Shared mode: the filter passes the sample it receives as it came, so
// lengths and buffers it never reads pass with it; properties that cannot
// be read, or claim a type change without a type, fail that sample as the
// input pin's rules say, without a picture event.
TEST_F(HostilePeersTest, Shared_SamplesWithHostileProperties) {
  struct Case {
    const char* why;
    std::function<void(FakeSample&)> spoil;
    bool withSample2;
    HRESULT want;
    size_t pictureEvents;
    size_t aborts;
    HRESULT wantNext;
  };
  const auto typeChangeWithoutType = [](FakeSample& s) {
    s.properties.cbData = sizeof(AM_SAMPLE2_PROPERTIES);
    s.properties.dwSampleFlags = AM_SAMPLE_TYPECHANGED;
    s.properties.pMediaType = nullptr;
  };
  const Case kCases[] = {
      {"a negative length", [](FakeSample& s) { s.actualLength = -1; }, false, S_OK, 1, 0, S_OK},
      {"a length beyond its buffer", [](FakeSample& s) { s.actualLength = 1 << 30; }, false, S_OK, 1, 0, S_OK},
      {"a negative size", [](FakeSample& s) { s.size = -1; }, false, S_OK, 1, 0, S_OK},
      {"GetPointer fails", [](FakeSample& s) { s.pointerResult = E_FAIL; }, false, S_OK, 1, 0, S_OK},
      {"IMediaSample2::GetProperties fails", [](FakeSample& s) { s.propertiesResult = E_OUTOFMEMORY; }, true,
       E_OUTOFMEMORY, 0, 0, S_OK},
      {"GetProperties writes nothing but answers S_OK", [](FakeSample& s) { s.writtenBytes = 0; }, true, S_OK, 1, 0,
       S_OK},
      {"a type change without a type: a run-time error", typeChangeWithoutType, true, VFW_E_INVALIDMEDIATYPE, 0, 1,
       VFW_E_RUNTIME_ERROR},
      {"another stream: passed on without an event", [](FakeSample& s) { s.properties.dwStreamId = 7; }, true, S_OK, 0,
       0, S_OK},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.why);
    FakeSample sample(c.withSample2);
    {
      Rig rig;
      rig.ConnectShared();
      rig.EnableEvents();
      ASSERT_EQ(rig.filter->Pause(), S_OK);
      sample.actualLength = 16;
      c.spoil(sample);
      EXPECT_EQ(ReceiveBounded(rig, &sample, "Receive"), c.want);
      EXPECT_EQ(rig.downstream.received.size(), SUCCEEDED(c.want) ? 1u : 0u);
      if (SUCCEEDED(c.want)) {
        EXPECT_EQ(rig.downstream.received[0], static_cast<IMediaSample*>(&sample)) << "as it came";
      }
      EXPECT_EQ(rig.EventsOf(EC_PICTURE_EVENT), c.pictureEvents);
      EXPECT_EQ(rig.EventsOf(EC_ERRORABORT), c.aborts);
      EXPECT_EQ(rig.sink.Events().size(), c.pictureEvents + c.aborts) << "no other event";
      FakeSample next;
      EXPECT_EQ(ReceiveBounded(rig, &next, "the next Receive"), c.wantNext);
      EXPECT_EQ(next.Outstanding(), 0);
    }
    EXPECT_EQ(sample.Outstanding(), 0);
  }
}

// What the streaming thread calls back into the filter with, from inside
// the downstream pin's Receive or the graph's Notify.
enum class Reentry {
  kStop,
  kStopAndDisconnect,
  kStopAndPause,
  kDisconnectOutput,
  kDisconnectInput,
  kDisableEvents,
  kToggleEvents,
  kLeaveGraph,
  kSetClock,
  kPauseAndRun,
  kFlush,
};

// Makes the calls of `action` on the calling thread; their results in order.
std::vector<HRESULT> Reenter(Rig& rig, Reentry action) {
  IBaseFilter* const filter = rig.filter.Get();
  // The braced lists call in order, left to right.
  switch (action) {
    case Reentry::kStop:
      return {filter->Stop()};
    case Reentry::kStopAndDisconnect:
      return {filter->Stop(), rig.Out()->Disconnect(), rig.In()->Disconnect()};
    case Reentry::kStopAndPause:
      return {filter->Stop(), filter->Pause()};
    case Reentry::kDisconnectOutput:
      return {rig.Out()->Disconnect()};
    case Reentry::kDisconnectInput:
      return {rig.In()->Disconnect()};
    case Reentry::kDisableEvents:
      return {rig.Control()->DisableEvents()};
    case Reentry::kToggleEvents:
      return {rig.Control()->DisableEvents(), rig.Control()->EnableEvents(), rig.Control()->EnableEvents()};
    case Reentry::kLeaveGraph:
      return {filter->JoinFilterGraph(nullptr, nullptr)};
    case Reentry::kSetClock:
      return {filter->SetSyncSource(&rig.clock)};
    case Reentry::kPauseAndRun:
      return {filter->Pause(), filter->Run(0)};
    case Reentry::kFlush:
      return {rig.In()->BeginFlush(), rig.In()->EndFlush()};
  }
  return {};
}

// The streaming thread calls back into the filter, once, from inside the
// downstream pin's Receive (the sample has been delivered) or from inside
// the graph's Notify (the picture event of a sample not yet delivered), in
// shared mode and in copy mode with the real allocator. Every call returns
// (nothing deadlocks: the filter's locks are re-entrant and nobody else
// holds them), each gives the answer it would give from any thread, the
// sample in progress finishes as a sample in progress does when a Stop comes
// from another thread, and the next sample meets the filter as the calls
// left it. Afterwards the filter is taken apart as usual.
TEST_F(HostilePeersTest, CallsBackFromInsideReceiveAndNotify) {
  struct Case {
    const char* why;
    Reentry action;
    std::vector<HRESULT> calls;
    HRESULT firstFromNotify;  // from inside Receive the sample has gone on: S_OK
    FILTER_STATE after;
    HRESULT second;
    size_t pictureEvents;  // after both samples
  };
  const Case kCases[] = {
      {"Stop", Reentry::kStop, {S_OK}, S_OK, State_Stopped, VFW_E_WRONG_STATE, 1},
      {"Stop, then both pins disconnected: a sample in Notify finds no downstream pin",
       Reentry::kStopAndDisconnect,
       {S_OK, S_OK, S_OK},
       VFW_E_NOT_CONNECTED,
       State_Stopped,
       VFW_E_NOT_CONNECTED,
       1},
      {"Stop, then Pause again", Reentry::kStopAndPause, {S_OK, S_OK}, S_OK, State_Paused, S_OK, 2},
      {"Disconnect of the output pin while paused",
       Reentry::kDisconnectOutput,
       {VFW_E_NOT_STOPPED},
       S_OK,
       State_Paused,
       S_OK,
       2},
      {"Disconnect of the input pin while paused",
       Reentry::kDisconnectInput,
       {VFW_E_NOT_STOPPED},
       S_OK,
       State_Paused,
       S_OK,
       2},
      {"DisableEvents", Reentry::kDisableEvents, {S_OK}, S_OK, State_Paused, S_OK, 1},
      {"DisableEvents, EnableEvents twice", Reentry::kToggleEvents, {S_OK, S_OK, S_FALSE}, S_OK, State_Paused, S_OK, 2},
      {"JoinFilterGraph(null): events on without a sink fail the next sample",
       Reentry::kLeaveGraph,
       {S_OK},
       S_OK,
       State_Paused,
       E_FAIL,
       1},
      {"SetSyncSource", Reentry::kSetClock, {S_OK}, S_OK, State_Paused, S_OK, 2},
      {"Pause and Run", Reentry::kPauseAndRun, {S_OK, S_OK}, S_OK, State_Running, S_OK, 2},
      {"BeginFlush and EndFlush", Reentry::kFlush, {S_OK, S_OK}, S_OK, State_Paused, S_OK, 2},
  };
  enum class Where { kDownstreamReceive, kEventNotify };
  enum class Mode { kShared, kCopyToRealAllocator };
  for (Where where : {Where::kDownstreamReceive, Where::kEventNotify}) {
    for (Mode mode : {Mode::kShared, Mode::kCopyToRealAllocator}) {
      for (const Case& c : kCases) {
        SCOPED_TRACE(where == Where::kDownstreamReceive ? "from inside the downstream Receive"
                                                        : "from inside the graph's Notify");
        SCOPED_TRACE(mode == Mode::kShared ? "shared" : "copy mode, real allocator");
        SCOPED_TRACE(c.why);
        FakeSample first;
        FakeSample second;
        {
          Rig rig;
          if (mode == Mode::kShared) {
            rig.ConnectShared();
          } else {
            rig.ConnectCopyingToARealAllocator();
          }
          rig.EnableEvents();
          ASSERT_EQ(rig.filter->Pause(), S_OK);

          std::vector<HRESULT> got;
          bool reentered = false;
          const auto reenter = [&] {
            if (reentered) return;
            reentered = true;
            got = Reenter(rig, c.action);
          };
          if (where == Where::kDownstreamReceive) {
            rig.downstream.onReceive = [&](IMediaSample*) { reenter(); };
          } else {
            rig.sink.onNotify = [&](LONG code) {
              if (code == EC_PICTURE_EVENT) reenter();
            };
          }
          first.actualLength = second.actualLength = 16;
          const HRESULT firstResult = ReceiveBounded(rig, &first, "the first Receive");
          EXPECT_TRUE(reentered);
          EXPECT_EQ(got, c.calls) << "the calls made from the streaming thread";
          const bool fromNotify = where == Where::kEventNotify;
          EXPECT_EQ(firstResult, fromNotify ? c.firstFromNotify : S_OK);
          EXPECT_EQ(rig.raw->State(), c.after);
          const HRESULT secondResult = ReceiveBounded(rig, &second, "the second Receive");
          EXPECT_EQ(secondResult, c.second);
          const size_t firstDelivered = !fromNotify || c.firstFromNotify == S_OK ? 1 : 0;
          EXPECT_EQ(rig.downstream.received.size(), firstDelivered + (c.second == S_OK ? 1 : 0));
          EXPECT_EQ(rig.EventsOf(EC_PICTURE_EVENT), c.pictureEvents);
          EXPECT_EQ(rig.sink.Events().size(), c.pictureEvents) << "no other event";
          rig.ExpectOutputConsistent();
          rig.downstream.onReceive = nullptr;
          rig.sink.onNotify = nullptr;
        }
        EXPECT_EQ(first.Outstanding() + second.Outstanding(), 0);
      }
    }
  }
}

// A Stop on another thread while the streaming thread is held inside the
// downstream pin's Receive: the Stop begins (the input side is decommitted)
// and then waits for the sample; once the downstream pin lets go, both
// return, the filter is stopped and the next sample is refused.
TEST_F(HostilePeersTest, StopFromAnotherThreadWaitsForTheSampleInsideDownstream) {
  for (bool copyMode : {false, true}) {
    SCOPED_TRACE(copyMode ? "copy mode, real allocator" : "shared");
    FakeSample sample;
    {
      Rig rig;
      if (copyMode) {
        rig.ConnectCopyingToARealAllocator();
      } else {
        rig.ConnectShared();
      }
      rig.EnableEvents();
      ASSERT_EQ(rig.filter->Pause(), S_OK);
      Gate inside;
      Gate letGo;
      Gate stopBegun;
      rig.downstream.onReceive = [&](IMediaSample*) {
        inside.Open();
        EXPECT_TRUE(letGo.Wait()) << "the test let the sample go";
      };
      // The input side's allocator is a fake in both modes.
      rig.outAllocator.onDecommit = [&] { stopBegun.Open(); };
      rig.upstreamAllocator.onDecommit = [&] { stopBegun.Open(); };
      HRESULT received = E_UNEXPECTED;
      HRESULT stopped = E_UNEXPECTED;
      IMemInputPin* const input = rig.MemInput();
      IBaseFilter* const filter = rig.filter.Get();
      {
        BoundedThread streaming([&] { received = input->Receive(&sample); });
        ASSERT_TRUE(inside.Wait());
        BoundedThread stopping([&] { stopped = filter->Stop(); });
        EXPECT_TRUE(stopBegun.Wait()) << "the Stop began";
        EXPECT_FALSE(stopping.Finished()) << "and waits for the sample in progress";
        EXPECT_NE(rig.raw->State(), State_Stopped);
        letGo.Open();
        EXPECT_TRUE(streaming.Finish()) << "Receive returned";
        EXPECT_TRUE(stopping.Finish()) << "Stop returned";
      }
      EXPECT_EQ(received, S_OK);
      EXPECT_EQ(stopped, S_OK);
      EXPECT_EQ(rig.raw->State(), State_Stopped);
      EXPECT_EQ(rig.EventsOf(EC_PICTURE_EVENT), 1u);
      FakeSample refused;
      EXPECT_EQ(ReceiveBounded(rig, &refused, "a Receive after the Stop"), VFW_E_WRONG_STATE);
      EXPECT_EQ(rig.downstream.received.size(), 1u);
      rig.downstream.onReceive = nullptr;
      rig.outAllocator.onDecommit = nullptr;
      rig.upstreamAllocator.onDecommit = nullptr;
    }
    EXPECT_EQ(sample.Outstanding(), 0);
  }
}

// A downstream Receive that asks for a Stop on another thread and waits for
// it: by the rules the Stop waits for this very sample, so it cannot finish
// while the downstream pin waits (here with a bound of its own). The filter
// adds nothing: once the downstream pin gives up and returns, the Stop
// completes and the filter is stopped and consistent.
TEST_F(HostilePeersTest, AReceiveWaitingForAStopWaitsInVainUntilItGivesUp) {
  constexpr std::chrono::milliseconds kDownstreamPatience{100};
  FakeSample sample;
  {
    Rig rig;
    rig.ConnectShared();
    ASSERT_EQ(rig.filter->Pause(), S_OK);
    Gate stopBegun;
    rig.outAllocator.onDecommit = [&] { stopBegun.Open(); };
    std::unique_ptr<BoundedThread> stopping;
    HRESULT stopped = E_UNEXPECTED;
    bool waitedInVain = false;
    IBaseFilter* const filter = rig.filter.Get();
    rig.downstream.onReceive = [&](IMediaSample*) {
      stopping = std::make_unique<BoundedThread>([&] { stopped = filter->Stop(); });
      EXPECT_TRUE(stopBegun.Wait());
      waitedInVain = !stopping->Finish(kDownstreamPatience);
    };
    EXPECT_EQ(ReceiveBounded(rig, &sample, "a Receive that waits for a Stop"), S_OK);
    EXPECT_TRUE(waitedInVain) << "the Stop could not finish while the sample it waits for was inside";
    ASSERT_TRUE(stopping);
    EXPECT_TRUE(stopping->Finish()) << "the Stop finished once the Receive returned";
    stopping.reset();
    EXPECT_EQ(stopped, S_OK);
    EXPECT_EQ(rig.raw->State(), State_Stopped);
    EXPECT_FALSE(rig.outAllocator.committed);
    rig.ExpectOutputConsistent();
    rig.downstream.onReceive = nullptr;
    rig.outAllocator.onDecommit = nullptr;
  }
  EXPECT_EQ(sample.Outstanding(), 0);
}

// A downstream pin that keeps every sample it receives, in copy mode with the
// real allocator and one buffer: the next Receive waits in GetBuffer for that
// buffer, a Stop on another thread waits for that Receive, and both finish as
// soon as the downstream pin lets the kept sample go. The sample it keeps
// then outlives the Stop, the Disconnect and the filter itself: its buffer
// stays readable with the data it was given, and when it is finally released
// the allocator gives back everything.
TEST_F(HostilePeersTest, Copy_ADownstreamThatKeepsSamplesPastDecommit) {
  ComPtr<IMemAllocator> real;
  ASSERT_EQ(
      CoCreateInstance(CLSID_MemoryAllocator, nullptr, CLSCTX_INPROC_SERVER, IID_IMemAllocator, real.ReceiveVoid()),
      S_OK);
  struct {
    PlainLock samplesLock;
    std::vector<ComPtr<IMediaSample>> samples GUARDED_BY(samplesLock);
  } kept;
  const BYTE kFirst[] = {0x11, 0x22, 0x33, 0x44};
  const BYTE kSecond[] = {0x55, 0x66, 0x77, 0x88, 0x99};
  FakeSample first;
  FakeSample second;
  std::memcpy(first.buffer, kFirst, sizeof(kFirst));
  first.actualLength = static_cast<LONG>(sizeof(kFirst));
  std::memcpy(second.buffer, kSecond, sizeof(kSecond));
  second.actualLength = static_cast<LONG>(sizeof(kSecond));
  {
    WatchedAllocator watched(real.Get());
    {
      Rig rig;
      rig.upstreamAllocator.properties = {1, 64, 1, 0};  // one buffer on the output side too
      rig.downstream.offeredAllocator = &watched;
      rig.ConnectAll(&rig.upstreamAllocator, TRUE);
      ASSERT_TRUE(rig.raw->InCopyMode());
      rig.EnableEvents();
      ASSERT_EQ(rig.filter->Pause(), S_OK);
      rig.downstream.onReceive = [&](IMediaSample* sample) {
        ScopedPlainLock guard(kept.samplesLock);
        kept.samples.emplace_back(sample);
      };
      EXPECT_EQ(ReceiveBounded(rig, &first, "the first Receive"), S_OK);

      // The only buffer is kept downstream: the next copy waits for it.
      Gate waitingForBuffer;
      Gate stopBegun;
      watched.onGetBuffer = [&] { waitingForBuffer.Open(); };
      rig.upstreamAllocator.onDecommit = [&] { stopBegun.Open(); };
      HRESULT received = E_UNEXPECTED;
      HRESULT stopped = E_UNEXPECTED;
      IMemInputPin* const input = rig.MemInput();
      IBaseFilter* const filter = rig.filter.Get();
      {
        BoundedThread streaming([&] { received = input->Receive(&second); });
        ASSERT_TRUE(waitingForBuffer.Wait());
        BoundedThread stopping([&] { stopped = filter->Stop(); });
        EXPECT_TRUE(stopBegun.Wait());
        EXPECT_FALSE(stopping.Finished()) << "the Stop waits for the Receive that waits for a buffer";
        EXPECT_FALSE(streaming.Finished());
        {
          ScopedPlainLock guard(kept.samplesLock);
          kept.samples.clear();  // the downstream pin lets its sample go
        }
        EXPECT_TRUE(streaming.Finish()) << "the Receive got the buffer back";
        EXPECT_TRUE(stopping.Finish()) << "and the Stop followed";
      }
      EXPECT_EQ(received, S_OK);
      EXPECT_EQ(stopped, S_OK);
      EXPECT_EQ(rig.raw->State(), State_Stopped);
      EXPECT_EQ(rig.EventsOf(EC_PICTURE_EVENT), 2u);
      EXPECT_EQ(rig.downstream.received.size(), 2u);
      watched.onGetBuffer = nullptr;
      rig.upstreamAllocator.onDecommit = nullptr;
      rig.downstream.onReceive = nullptr;
      // The rig stops, disconnects and releases the filter, with the second
      // copy still kept.
    }
    ScopedPlainLock guard(kept.samplesLock);
    ASSERT_EQ(kept.samples.size(), 1u);
    BYTE* data = nullptr;
    ASSERT_EQ(kept.samples[0]->GetPointer(&data), S_OK);
    ASSERT_EQ(kept.samples[0]->GetActualDataLength(), static_cast<LONG>(sizeof(kSecond)));
    EXPECT_EQ(std::memcmp(data, kSecond, sizeof(kSecond)), 0) << "the kept buffer outlived the filter";
    kept.samples.clear();  // released at last
    EXPECT_EQ(watched.Outstanding(), 0);
  }
  EXPECT_EQ(first.Outstanding() + second.Outstanding(), 0);
  EXPECT_EQ(real->AddRef(), 2u) << "the allocator is held by no sample and no pin";
  real->Release();
}

// An allocator whose Commit fails keeps the filter stopped; one whose
// Decommit fails does not keep the filter from stopping, but keeps the
// output pin's connection (its samples may still be out), and releasing the
// filter then still gives every reference back.
TEST_F(HostilePeersTest, AllocatorsThatCannotCommitOrDecommit) {
  {
    SCOPED_TRACE("Commit fails");
    Rig rig;
    rig.ConnectShared();
    rig.outAllocator.commitResult = E_OUTOFMEMORY;
    EXPECT_EQ(rig.filter->Pause(), E_OUTOFMEMORY);
    EXPECT_EQ(rig.raw->State(), State_Stopped);
    FakeSample refused;
    EXPECT_EQ(ReceiveBounded(rig, &refused, "Receive"), VFW_E_WRONG_STATE);
    rig.outAllocator.commitResult = S_OK;
    EXPECT_EQ(rig.filter->Pause(), S_OK) << "a later Pause works";
    FakeSample sample;
    EXPECT_EQ(ReceiveBounded(rig, &sample, "Receive"), S_OK);
    EXPECT_EQ(rig.filter->Stop(), S_OK);
  }
  {
    SCOPED_TRACE("Decommit fails");
    Rig rig;
    rig.ConnectShared();
    ASSERT_EQ(rig.filter->Pause(), S_OK);
    rig.outAllocator.decommitResult = E_UNEXPECTED;
    EXPECT_EQ(rig.filter->Stop(), S_OK) << "the deactivations' results are not the Stop's";
    EXPECT_EQ(rig.raw->State(), State_Stopped);
    EXPECT_EQ(rig.Out()->Disconnect(), E_UNEXPECTED);
    EXPECT_TRUE(rig.raw->outputPin->IsConnected()) << "the connection stays with its allocator";
    rig.ExpectOutputConsistent();
    EXPECT_EQ(rig.In()->Disconnect(), E_UNEXPECTED);
    EXPECT_TRUE(rig.raw->inputPin->IsConnected());
    // The graph gives up on the filter: the downstream pin lets go of its
    // end and the last reference goes, with both pins still connected.
    static_cast<void>(rig.downstream.Disconnect());
    EXPECT_EQ(rig.filter->JoinFilterGraph(nullptr, nullptr), S_OK);
    rig.filter.Reset();
    rig.raw = nullptr;
  }
}

// The upstream pin's answers: a connector whose direction cannot be read is
// taken, one of the input pin's own direction refused; type questions and
// quality notices that upstream answers oddly come back as errors or as
// they were, never as a success without substance.
TEST_F(HostilePeersTest, UpstreamPinsThatRefuseOrLie) {
  struct Case {
    const char* why;
    HRESULT directionResult;
    PIN_DIRECTION direction;
    HRESULT wantConnection;
  };
  const Case kCases[] = {
      {"an output pin", S_OK, PINDIR_OUTPUT, S_OK},
      {"QueryDirection fails and writes nothing: the check passes", E_FAIL, PINDIR_INPUT, S_OK},
      {"claims to be an input pin", S_OK, PINDIR_INPUT, VFW_E_INVALID_DIRECTION},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.why);
    Rig rig;
    ASSERT_EQ(rig.filter->JoinFilterGraph(&rig.graph, u"Picture events"), S_OK);
    rig.upstream.directionResult = c.directionResult;
    rig.upstream.direction = c.direction;
    EXPECT_EQ(rig.In()->ReceiveConnection(&rig.upstream, &rig.type), c.wantConnection);
    EXPECT_EQ(rig.raw->inputPin->IsConnected(), c.wantConnection == S_OK);
    EXPECT_FALSE(rig.raw->inputPin->allocator) << "no allocator is left behind";
  }

  Rig rig;
  rig.ConnectShared();
  struct Accept {
    const char* why;
    HRESULT upstreamAnswers;
    HRESULT want;
  };
  const Accept kAccepts[] = {
      {"upstream accepts", S_OK, S_OK},
      {"upstream refuses with S_FALSE", S_FALSE, S_FALSE},
      {"upstream fails: a rejection", E_OUTOFMEMORY, S_FALSE},
      {"upstream answers an odd success code: passed on", static_cast<HRESULT>(0x00040777), 0x00040777},
  };
  for (const Accept& a : kAccepts) {
    SCOPED_TRACE(a.why);
    rig.upstream.acceptResult = a.upstreamAnswers;
    EXPECT_EQ(rig.Out()->QueryAccept(&rig.type), a.want);
  }
  rig.upstream.acceptResult = S_OK;

  // Quality notices from downstream go upstream.
  ComPtr<IQualityControl> quality;
  ASSERT_EQ(ComPtr<IPin>(rig.Out()).QueryInto(IID_IQualityControl, quality), S_OK);
  const Quality notice{Famine, 500, -10, 0};
  struct Notice {
    const char* why;
    Offers offers;
    HRESULT notifyResult;
    HRESULT want;
    int reached;
  };
  const Notice kNotices[] = {
      {"upstream takes it", Offers::kYes, S_OK, S_OK, 1},
      {"upstream's Notify fails", Offers::kYes, E_OUTOFMEMORY, E_OUTOFMEMORY, 1},
      {"upstream has no IQualityControl", Offers::kNo, S_OK, VFW_E_NOT_FOUND, 0},
      {"upstream answers IQualityControl with S_OK and null", Offers::kNullOk, S_OK, VFW_E_NOT_FOUND, 0},
  };
  for (const Notice& n : kNotices) {
    SCOPED_TRACE(n.why);
    rig.upstream.qualityControl = n.offers;
    rig.upstream.notifyResult = n.notifyResult;
    const int before = rig.upstream.notices;
    EXPECT_EQ(quality->Notify(rig.filter.Get(), notice), n.want);
    EXPECT_EQ(rig.upstream.notices - before, n.reached);
  }
  quality.Reset();

  // ReceiveCanBlock asks the downstream pin, whatever it answers.
  struct CanBlock {
    const char* why;
    Offers offers;
    HRESULT downstreamAnswers;
    HRESULT want;
  };
  const CanBlock kCanBlock[] = {
      {"downstream never blocks", Offers::kYes, S_FALSE, S_FALSE},
      {"downstream may block", Offers::kYes, S_OK, S_OK},
      {"downstream fails: it may block", Offers::kYes, E_FAIL, S_OK},
      {"downstream answers IMemInputPin with S_OK and null: it may block", Offers::kNullOk, S_FALSE, S_OK},
  };
  for (const CanBlock& b : kCanBlock) {
    SCOPED_TRACE(b.why);
    rig.downstream.memInputPin = b.offers;
    rig.downstream.receiveCanBlockResult = b.downstreamAnswers;
    EXPECT_EQ(rig.MemInput()->ReceiveCanBlock(), b.want);
  }
  rig.downstream.memInputPin = Offers::kYes;
}

// A graph whose event sink is S_OK with null: the filter has no sink, so
// with events on each sample fails (E_FAIL) and nothing is raised; with
// events off samples pass.
TEST_F(HostilePeersTest, AGraphThatAnswersItsEventSinkWithNull) {
  Rig rig;
  rig.graph.sinkNullOk = true;
  rig.ConnectShared();
  ASSERT_EQ(rig.filter->Pause(), S_OK);
  FakeSample off;
  EXPECT_EQ(ReceiveBounded(rig, &off, "events off"), S_OK);
  rig.EnableEvents();
  FakeSample on;
  EXPECT_EQ(ReceiveBounded(rig, &on, "events on"), E_FAIL);
  EXPECT_EQ(rig.downstream.received.size(), 1u);
  EXPECT_TRUE(rig.sink.Events().empty());
  EXPECT_EQ(off.Outstanding() + on.Outstanding(), 0);
}

// The downstream pin's answers while streaming: a refused sample, end of
// stream, flush or segment comes back to the caller as the downstream pin
// gave it, and the filter stays consistent (a failed EndFlush keeps the
// input pin flushing, so nothing more goes down until a flush ends).
TEST_F(HostilePeersTest, DownstreamPinsThatRefuseWhileStreaming) {
  struct Case {
    const char* why;
    HRESULT answer;
  };
  const Case kCases[] = {
      {"S_FALSE", S_FALSE},
      {"a failure", E_OUTOFMEMORY},
      {"an odd success code", static_cast<HRESULT>(0x00040777)},
      {"an odd failure code", static_cast<HRESULT>(0x8004FFFF)},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.why);
    Rig rig;
    rig.ConnectShared();
    rig.EnableEvents();
    ASSERT_EQ(rig.filter->Pause(), S_OK);
    rig.downstream.receiveResult = c.answer;
    rig.downstream.endOfStreamResult = c.answer;
    rig.downstream.newSegmentResult = c.answer;
    rig.downstream.queryAcceptResult = c.answer;
    FakeSample sample;
    EXPECT_EQ(ReceiveBounded(rig, &sample, "Receive"), c.answer);
    EXPECT_EQ(rig.downstream.received.size(), 1u);
    EXPECT_EQ(rig.EventsOf(EC_PICTURE_EVENT), 1u) << "the sample passed the filter before downstream refused it";
    IPin* const in = rig.In();
    EXPECT_EQ(CallBounded("NewSegment", [&] { return in->NewSegment(0, 100, 1.0); }), c.answer);
    EXPECT_EQ(in->QueryAccept(&rig.type), FAILED(c.answer) ? S_FALSE : c.answer);

    rig.downstream.beginFlushResult = c.answer;
    rig.downstream.endFlushResult = c.answer;
    EXPECT_EQ(CallBounded("BeginFlush", [&] { return in->BeginFlush(); }), c.answer);
    EXPECT_TRUE(rig.raw->inputPin->flushing) << "the input pin flushes whatever downstream answered";
    // A success from downstream is the pin's own S_OK once the flush ends.
    EXPECT_EQ(CallBounded("EndFlush", [&] { return in->EndFlush(); }), FAILED(c.answer) ? c.answer : S_OK);
    EXPECT_EQ(rig.raw->inputPin->flushing.load(), FAILED(c.answer)) << "a failed EndFlush keeps it flushing";
    FakeSample during;
    EXPECT_EQ(ReceiveBounded(rig, &during, "Receive after the flush"), FAILED(c.answer) ? S_FALSE : c.answer);
    rig.downstream.endFlushResult = S_OK;
    EXPECT_EQ(CallBounded("EndFlush", [&] { return in->EndFlush(); }), S_OK);
    EXPECT_FALSE(rig.raw->inputPin->flushing);
    EXPECT_EQ(CallBounded("EndOfStream", [&] { return in->EndOfStream(); }), c.answer);
    EXPECT_EQ(rig.sink.Events().size(), rig.EventsOf(EC_PICTURE_EVENT)) << "no other event";
    EXPECT_EQ(sample.Outstanding() + during.Outstanding(), 0);
  }
}

// The end of stream takes the same road and the same streaming lock as a
// sample: a downstream pin that stops the filter and disconnects both pins
// from inside the EndOfStream it is sent does so without a deadlock, and the
// filter ends stopped, unconnected and consistent.
TEST_F(HostilePeersTest, CallsBackFromInsideEndOfStream) {
  Rig rig;
  rig.ConnectShared();
  ASSERT_EQ(rig.filter->Pause(), S_OK);
  std::vector<HRESULT> got;
  rig.downstream.inEndOfStream = [&] { got = Reenter(rig, Reentry::kStopAndDisconnect); };
  rig.downstream.endOfStreamResult = VFW_E_WRONG_STATE;  // a stopped downstream's answer, passed back
  IPin* const in = rig.In();
  EXPECT_EQ(CallBounded("EndOfStream", [&] { return in->EndOfStream(); }), VFW_E_WRONG_STATE);
  EXPECT_EQ(got, (std::vector<HRESULT>{S_OK, S_OK, S_OK}));
  EXPECT_EQ(rig.raw->State(), State_Stopped);
  EXPECT_FALSE(rig.raw->inputPin->IsConnected());
  EXPECT_FALSE(rig.raw->outputPin->IsConnected());
  rig.ExpectOutputConsistent();
  EXPECT_FALSE(rig.raw->inputPin->allocator);
  EXPECT_TRUE(rig.sink.Events().empty());
  rig.downstream.inEndOfStream = nullptr;
}
}  // namespace
