/*
 * Checks one filter object from two sides: `filter` is the COM interface an application would
 * hold, and `raw` reaches the same object for its pins, its state and its helper calls. Many tests
 * loop over a table: they set up the filter and its fakes for a case, make a call and compare the
 * result, the state and the reference counts. The concurrency tests stop a thread inside a fake or
 * a pin hook and watch what another thread can do meanwhile. The filter counts a reference on its
 * clock, so tests that set one take it away, or end the filter, before the fake goes out of scope.
 */
#include "filter_core/filter_base.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "tests/filter_core/failing_allocations.h"
#include "tests/filter_core/test_filter.h"
#include "tests/support/counted_unknown.h"
#include "tests/support/failure_injection.h"
#include "tests/support/fake_clock.h"
#include "tests/support/fake_graph.h"
#include "tests/support/gate.h"

namespace {

using namespace std::chrono_literals;

class FilterBaseTest : public TestFilterFixture {};

TEST_F(FilterBaseTest, NewFilterDefaults) {
  // Starts as Running so that the first GetState has to write Stopped for the check to pass.
  FILTER_STATE state = State_Running;
  // 0xFFFFFFFF equals INFINITE. With no state change under way, the timeout must make no
  // difference to the answer.
  for (DWORD timeout : {0u, 1000u, 0xFFFFFFFFu}) {
    EXPECT_EQ(filter->GetState(timeout, &state), S_OK) << timeout;
    EXPECT_EQ(state, State_Stopped) << timeout;
  }
  ComPtr<IReferenceClock> clock;
  EXPECT_EQ(filter->GetSyncSource(clock.Receive()), S_OK);
  EXPECT_FALSE(clock);
  // 77 is a marker: without a clock the call has to fail and leave the variable as it was.
  REFERENCE_TIME now = 77;
  EXPECT_EQ(raw->CurrentStreamTime(&now), VFW_E_NO_CLOCK);
  EXPECT_EQ(now, 77);
  FILTER_INFO info;
  // A marker too, so that the terminator found below must have been written by QueryFilterInfo.
  info.achName[0] = u'#';
  ASSERT_EQ(filter->QueryFilterInfo(&info), S_OK);
  EXPECT_EQ(info.achName[0], 0);
  EXPECT_EQ(info.pGraph, nullptr);
  EXPECT_EQ(raw->PinListVersion(), 1);
  CLSID classId{};
  ASSERT_EQ(filter->GetClassID(&classId), S_OK);
  EXPECT_EQ(classId, kTestFilterClass);
  LPWSTR vendor = nullptr;
  EXPECT_EQ(filter->QueryVendorInfo(&vendor), E_NOTIMPL);
  EXPECT_EQ(vendor, nullptr);
}

TEST_F(FilterBaseTest, NullOutPointers) {
  struct Case {
    const char* why;
    HRESULT got;
  };
  // The calls are made while this table is built. The loop below only compares the stored results,
  // so a call that followed its null pointer would end the test before the first comparison.
  const Case kCases[] = {
      {"GetClassID", filter->GetClassID(nullptr)},
      {"GetState", filter->GetState(0, nullptr)},
      {"GetSyncSource", filter->GetSyncSource(nullptr)},
      {"EnumPins", filter->EnumPins(nullptr)},
      {"QueryFilterInfo", filter->QueryFilterInfo(nullptr)},
      {"QueryInterface", filter->QueryInterface(IID_IPersist, nullptr)},
  };
  for (const auto& c : kCases) EXPECT_EQ(c.got, E_POINTER) << c.why;
}

TEST_F(FilterBaseTest, QueryInterface) {
  struct Case {
    const char* why;
    IID iid;
    void* want;  // null: E_NOINTERFACE
  };
  // The casts pick the base whose address each query has to return. The bases of one object can
  // lie at different addresses and void pointers are compared without adjustment, so a pointer to
  // the wrong base fails the check. IMediaFilter and IPersist are bases of IBaseFilter, which is
  // why the three share one pointer.
  const Case kCases[] = {
      {"IBaseFilter", IID_IBaseFilter, static_cast<IBaseFilter*>(raw)},
      {"IMediaFilter is the IBaseFilter pointer", IID_IMediaFilter, static_cast<IBaseFilter*>(raw)},
      {"IPersist is the IBaseFilter pointer", IID_IPersist, static_cast<IBaseFilter*>(raw)},
      {"IAMovieSetup", IID_IAMovieSetup, static_cast<IAMovieSetup*>(raw)},
      {"IUnknown is the inner unknown", IID_IUnknown, static_cast<IInnerUnknown*>(raw)},
      {"anything else", IID_IPin, nullptr},
  };
  for (const auto& c : kCases) {
    // A non-null start value, so that a refused query has to null the output itself.
    void* out = &out;
    const HRESULT hr = filter->QueryInterface(c.iid, &out);
    EXPECT_EQ(hr, c.want != nullptr ? S_OK : E_NOINTERFACE) << c.why;
    EXPECT_EQ(out, c.want) << c.why;
    // A successful query hands out a reference. Giving each one back lets the count return to 1,
    // the one the fixture holds.
    if (out != nullptr) static_cast<IUnknown*>(out)->Release();
  }
  EXPECT_EQ(raw->References(), 1);
}

TEST(FilterBaseAggregation, InterfacesForwardToTheOwner) {
  CountedUnknown outer;
  {
    // Lives on the stack, so the end of the block destroys it without any count reaching 0. The
    // owner's count of exactly 1 after AddRef also shows that construction took no reference on
    // the owner.
    TestFilter aggregated(0, &outer);
    IBaseFilter* iface = &aggregated;
    iface->AddRef();
    EXPECT_EQ(outer.Outstanding(), 1);
    iface->Release();
  }
  EXPECT_EQ(outer.Outstanding(), 0);
}

// Every {state, operation} pair, with the pins' results.
TEST_F(FilterBaseTest, StateTable) {
  enum class Op { kPause, kRun };
  // How a pin is set up, and what the operation did to it.
  struct PinSetup {
    bool connected;
    HRESULT activate;
    HRESULT onRun;
  };
  struct PinCalls {
    int activate;
    int onRun;
  };
  constexpr PinSetup kUp = {true, S_OK, S_OK};      // connected, hooks succeed
  constexpr PinSetup kAlone = {false, S_OK, S_OK};  // not connected
  // The pairs are {activate, onRun}. A connected pin gets both when Run starts from Stopped,
  // because Run pauses first, and only onRun when it starts from Paused. This kRun is a pair of
  // counts and does not clash with Op::kRun, since Op is a scoped enum.
  constexpr PinCalls kNone = {0, 0}, kActivated = {1, 0}, kRun = {0, 1}, kBoth = {1, 1};
  struct Case {
    const char* why;
    FILTER_STATE from;
    Op op;
    // In the order the filter walks them: after a failure at pins[0], the call counts of pins[1]
    // show whether the walk stopped.
    PinSetup pins[2];
    HRESULT want;
    // The state after the call, also when it fails: a failed Activate leaves the filter Stopped,
    // while a failed OnRun leaves it Paused, because the Pause before it had already succeeded.
    FILTER_STATE to;
    PinCalls calls[2];
    int derivedPauses;  // the derived Pause, called through IBaseFilter
  };
  // One row traced: from Stopped, Run is called and the first pin's OnRun returns E_UNEXPECTED.
  // Run calls the derived Pause once, which activates both pins. Then OnRun fails on pin 0 and pin
  // 1 is not asked, so the calls are {1, 1} and {1, 0}, the result is E_UNEXPECTED and the state
  // is Paused.
  const Case kCases[] = {
      {"Stopped, Pause: connected pins activated in order",
       State_Stopped,
       Op::kPause,
       {kUp, kUp},
       S_OK,
       State_Paused,
       {kActivated, kActivated},
       1},
      {"Stopped, Pause: unconnected pin left alone",
       State_Stopped,
       Op::kPause,
       {kAlone, kUp},
       S_OK,
       State_Paused,
       {kNone, kActivated},
       1},
      {"Stopped, Pause: first Activate fails, second not tried",
       State_Stopped,
       Op::kPause,
       {{true, E_FAIL, S_OK}, kUp},
       E_FAIL,
       State_Stopped,
       {kActivated, kNone},
       1},
      {"Stopped, Pause: second Activate fails, first stays",
       State_Stopped,
       Op::kPause,
       {kUp, {true, E_OUTOFMEMORY, S_OK}},
       E_OUTOFMEMORY,
       State_Stopped,
       {kActivated, kActivated},
       1},
      {"Stopped, Pause: a success code other than S_OK is success",
       State_Stopped,
       Op::kPause,
       {{true, S_FALSE, S_OK}, kUp},
       S_OK,
       State_Paused,
       {kActivated, kActivated},
       1},
      {"Paused, Pause: nothing told", State_Paused, Op::kPause, {kUp, kUp}, S_OK, State_Paused, {kNone, kNone}, 1},
      {"Running, Pause: nothing told", State_Running, Op::kPause, {kUp, kUp}, S_OK, State_Paused, {kNone, kNone}, 1},
      {"Stopped, Run: derived Pause once, then OnRun",
       State_Stopped,
       Op::kRun,
       {kUp, kUp},
       S_OK,
       State_Running,
       {kBoth, kBoth},
       1},
      {"Stopped, Run: unconnected pins get nothing",
       State_Stopped,
       Op::kRun,
       {kAlone, kAlone},
       S_OK,
       State_Running,
       {kNone, kNone},
       1},
      {"Stopped, Run: Activate fails",
       State_Stopped,
       Op::kRun,
       {kUp, {true, E_FAIL, S_OK}},
       E_FAIL,
       State_Stopped,
       {kActivated, kActivated},
       1},
      {"Stopped, Run: OnRun fails, the Pause stands",
       State_Stopped,
       Op::kRun,
       {{true, S_OK, E_UNEXPECTED}, kUp},
       E_UNEXPECTED,
       State_Paused,
       {kBoth, kActivated},
       1},
      {"Paused, Run: OnRun in order, no Pause",
       State_Paused,
       Op::kRun,
       {kUp, kUp},
       S_OK,
       State_Running,
       {kRun, kRun},
       0},
      {"Paused, Run: second OnRun fails",
       State_Paused,
       Op::kRun,
       {kUp, {true, S_OK, E_FAIL}},
       E_FAIL,
       State_Paused,
       {kRun, kRun},
       0},
      {"Running, Run: nothing told", State_Running, Op::kRun, {kUp, kUp}, S_OK, State_Running, {kNone, kNone}, 0},
  };
  // Each case runs with its own start, so that the start time read back is
  // the one this case's Run stored.
  REFERENCE_TIME start = 1234567;
  for (const auto& c : kCases) {
    ++start;
    // Written directly instead of through Pause, Run or Stop, so that no pin hook runs before the
    // operation under test.
    raw->state = c.from;
    raw->pauseCalls = 0;
    for (size_t i = 0; i < 2; ++i) {
      TestPin* pin = raw->Pin(i);
      // A peer is what makes a pin count as connected. Null also disconnects a pin that an earlier
      // case had connected.
      pin->SetPeer(c.pins[i].connected ? &peer : nullptr);
      pin->activateResult = c.pins[i].activate;
      pin->onRunResult = c.pins[i].onRun;
      // The cases share the filter and its pins, so the counters restart here; otherwise calls
      // from earlier cases would add up.
      pin->activateCalls = 0;
      pin->onRunCalls = 0;
      // No case uses -1 as a start time, so a value left by an earlier case cannot pass for this
      // one.
      pin->lastRunStart = -1;
    }
    const HRESULT hr = c.op == Op::kPause ? filter->Pause() : filter->Run(start);
    EXPECT_EQ(hr, c.want) << c.why;
    FILTER_STATE state{};
    ASSERT_EQ(filter->GetState(0, &state), S_OK);
    EXPECT_EQ(state, c.to) << c.why;
    EXPECT_EQ(raw->pauseCalls, c.derivedPauses) << c.why;
    // Pause takes no start time, so there is nothing to compare for it. For Run the time must be
    // stored even where Activate fails and no OnRun is reached.
    if (c.op == Op::kRun) {
      EXPECT_EQ(raw->StreamStartTime(), start) << c.why << ": startTime stands even on failure";
    }
    for (size_t i = 0; i < 2; ++i) {
      EXPECT_EQ(raw->Pin(i)->activateCalls, c.calls[i].activate) << c.why << ", pin " << i;
      EXPECT_EQ(raw->Pin(i)->onRunCalls, c.calls[i].onRun) << c.why << ", pin " << i;
      // lastRunStart means something only for a pin whose OnRun was called; the others keep the
      // -1.
      if (c.calls[i].onRun > 0) {
        EXPECT_EQ(raw->Pin(i)->lastRunStart, start) << c.why << ", pin " << i;
      }
    }
  }
}

TEST_F(FilterBaseTest, MissingPinsAreSkipped) {
  // Leaves an empty slot in front of a connected pin. Run from Stopped goes over the pins twice,
  // for Activate and for OnRun, and both passes have to step over the empty slot and still reach
  // pin 1.
  raw->pins[0].reset();
  raw->Pin(1)->SetPeer(&peer);
  EXPECT_EQ(filter->Run(5), S_OK);
  EXPECT_EQ(raw->Pin(1)->activateCalls, 1);
  EXPECT_EQ(raw->Pin(1)->onRunCalls, 1);
}

// Run holds the filter lock while the derived Pause takes it again and while
// the pins are activated: another thread that wants the lock waits until Run
// is over.
TEST_F(FilterBaseTest, RunHoldsTheReentrantLockThroughThePins) {
  raw->Pin(0)->SetPeer(&peer);
  std::promise<void> otherDone;
  std::future<void> otherFinished = otherDone.get_future();
  std::thread other;
  // Starts as true, so that the check below fails unless the hook really ran and saw the other
  // thread waiting.
  bool finishedWhileHeld = true;
  // Runs on the runner thread, inside the Pause that Run makes. The thread started here needs the
  // filter lock, so it cannot finish until Run has given up its hold as well.
  raw->Pin(0)->onActivate = [&] {
    other = std::thread([&] {
      ComPtr<IReferenceClock> clock;
      static_cast<void>(filter->GetSyncSource(clock.Receive()));  // takes the filter lock
      otherDone.set_value();
    });
    // Gives the other thread 50 ms in which it would finish if the lock were free. A slow start of
    // that thread can only hide a missing lock; it cannot make a correct filter fail.
    finishedWhileHeld = otherFinished.wait_for(50ms) == std::future_status::ready;
    return S_OK;
  };
  std::promise<HRESULT> runDone;
  std::future<HRESULT> runResult = runDone.get_future();
  // Run gets a thread of its own so that a deadlock inside it shows up as a timeout in the test.
  std::thread runner([&] { runDone.set_value(filter->Run(10)); });
  // The wait comes before the join because join has no time limit.
  const bool ran = runResult.wait_for(10s) == std::future_status::ready;
  ASSERT_TRUE(ran) << "Run did not come back: the lock is not re-entrant";
  // Joining also makes the writes of the runner thread to `other` and `finishedWhileHeld` visible
  // here, so both are read only afterwards.
  runner.join();
  EXPECT_EQ(runResult.get(), S_OK);
  EXPECT_EQ(raw->pauseCalls, 1);
  EXPECT_FALSE(finishedWhileHeld) << "another thread got the filter lock inside Run";
  // With Run over the lock is free, so the waiting thread now has to get through.
  EXPECT_EQ(otherFinished.wait_for(10s), std::future_status::ready);
  other.join();
}

TEST_F(FilterBaseTest, SyncSourceReferences) {
  FakeClock first, second;
  ASSERT_EQ(filter->SetSyncSource(&first), S_OK);
  EXPECT_EQ(first.Outstanding(), 1);
  ASSERT_EQ(filter->SetSyncSource(&first), S_OK);
  EXPECT_EQ(first.Outstanding(), 1) << "setting the same clock again";
  {
    // The inner scope gives this reference back before the clock is replaced. If it lived on,
    // `first` would still count 1 after the swap and the check for 0 would fail.
    ComPtr<IReferenceClock> got;
    ASSERT_EQ(filter->GetSyncSource(got.Receive()), S_OK);
    EXPECT_EQ(got.Get(), &first);
    EXPECT_EQ(first.Outstanding(), 2);
  }
  ASSERT_EQ(filter->SetSyncSource(&second), S_OK);
  EXPECT_EQ(first.Outstanding(), 0);
  EXPECT_EQ(second.Outstanding(), 1);
  ASSERT_EQ(filter->SetSyncSource(nullptr), S_OK);
  EXPECT_EQ(second.Outstanding(), 0);
  // A clock still set when the filter goes is released with it.
  ASSERT_EQ(filter->SetSyncSource(&first), S_OK);
  // Drops the fixture's reference, the last one here, so the filter is destroyed and `raw` must
  // not be used after this.
  filter.Reset();
  EXPECT_EQ(first.Outstanding(), 0);
}

TEST_F(FilterBaseTest, CurrentStreamTime) {
  struct Case {
    const char* why;
    HRESULT getTime;
    HRESULT want;
    REFERENCE_TIME out;
  };
  const Case kCases[] = {
      {"clock time minus the start", S_OK, S_OK, 3000000},
      {"another success code still subtracts", S_FALSE, S_OK, 3000000},
      {"a GetTime failure passes through", E_FAIL, E_FAIL, -1},
  };
  FakeClock clock;
  // With the start of 2000000 given to Run below, the stream time is 5000000 - 2000000 = 3000000,
  // which is 0.3 s in units of 100 ns.
  clock.now = 5000000;
  ASSERT_EQ(filter->SetSyncSource(&clock), S_OK);
  ASSERT_EQ(filter->Run(2000000), S_OK);
  for (const auto& c : kCases) {
    clock.getTimeResult = c.getTime;
    // Set anew for each case, so the failing case can show that nothing was stored: the -1 must
    // still be there.
    REFERENCE_TIME out = -1;
    EXPECT_EQ(raw->CurrentStreamTime(&out), c.want) << c.why;
    EXPECT_EQ(out, c.out) << c.why;
  }
  // `clock` is a local and goes before the fixture's filter does, so the filter has to let go of
  // it here.
  ASSERT_EQ(filter->SetSyncSource(nullptr), S_OK);
  EXPECT_EQ(clock.Outstanding(), 0);
}

// A clock whose GetTime, once armed, signals and waits for the test.
class HeldClock : public FakeClock {
 public:
  // Opens `inside` to report that the call has arrived, then stays in the call until the test
  // opens `proceed`. The result of the wait is checked, so a wait that fails is reported by the
  // test.
  HRESULT STDMETHODCALLTYPE GetTime(REFERENCE_TIME* time) override {
    inside.Open();
    EXPECT_TRUE(proceed.Wait());
    return FakeClock::GetTime(time);
  }
  Gate inside;
  Gate proceed;
};

// The stream time is read on a streaming thread while the application takes
// the clock away: the reading call works on a reference of its own, so the
// clock it asks is never one the change released.
TEST_F(FilterBaseTest, CurrentStreamTimeHoldsTheClockWhileSetSyncSourceLetsGo) {
  HeldClock clock;
  clock.now = 5000;
  // Run stores the start of 2000 without needing a clock. The reading below then gives 5000 - 2000
  // = 3000.
  ASSERT_EQ(filter->Run(2000), S_OK);
  ASSERT_EQ(filter->SetSyncSource(&clock), S_OK);
  REFERENCE_TIME now = 0;
  std::thread streaming([&] { EXPECT_EQ(raw->CurrentStreamTime(&now), S_OK); });
  // From here on the streaming thread is inside GetTime, so it has already fetched the clock from
  // the filter. Taking the clock away any earlier could leave it with no clock to ask.
  ASSERT_TRUE(clock.inside.Wait());
  EXPECT_EQ(filter->SetSyncSource(nullptr), S_OK) << "nothing the reading thread holds blocks the change";
  // Taken while the reader is still held. SetSyncSource has dropped the filter's reference, so the
  // one that remains belongs to the reader. After the join it would be gone.
  const LONG heldDuringTheCall = clock.Outstanding();
  clock.proceed.Open();
  streaming.join();
  EXPECT_EQ(heldDuringTheCall, 1) << "the reading call holds the clock it asks";
  EXPECT_EQ(now, 3000);
  EXPECT_EQ(clock.Outstanding(), 0);
  ASSERT_EQ(filter->Stop(), S_OK);
}

// A graph whose AddRef, once armed, signals and waits for the test before it
// counts.
class HeldGraph : public FakeGraph {
 public:
  HeldGraph() : FakeGraph(nullptr, false) {}
  ULONG STDMETHODCALLTYPE AddRef() override {
    // exchange tests and clears the flag in one step, so just one AddRef waits for each arming;
    // the others go straight on to the count.
    if (armed.exchange(false)) {
      inside.Open();
      EXPECT_TRUE(proceed.Wait());
    }
    return FakeGraph::AddRef();
  }
  // Set by the test thread and cleared by whichever thread calls AddRef, hence atomic.
  std::atomic<bool> armed{false};
  Gate inside;
  Gate proceed;
};

// QueryFilterInfo hands out the graph, which the filter holds uncounted,
// with a reference: a JoinFilterGraph on another thread waits until that
// reference is taken, so the caller never counts on a graph that has let the
// filter go (and may be gone), and name and graph come from one membership.
TEST_F(FilterBaseTest, QueryFilterInfoCountsTheGraphBeforeALeaveCanEndIt) {
  HeldGraph graph;
  ASSERT_EQ(filter->JoinFilterGraph(&graph, u"Old"), S_OK);
  // Armed after the join, so that the AddRef that waits is the one made by QueryFilterInfo.
  graph.armed = true;
  FILTER_INFO info{};
  std::thread reader([&] { EXPECT_EQ(filter->QueryFilterInfo(&info), S_OK); });
  // The leaving thread may start only once the reader is inside AddRef. Started sooner, it could
  // go first, and the reader would then find the name "New" and no graph.
  ASSERT_TRUE(graph.inside.Wait());
  std::promise<void> leftDone;
  std::future<void> left = leftDone.get_future();
  std::thread leaving([&] {
    EXPECT_EQ(filter->JoinFilterGraph(nullptr, u"New"), S_OK);
    leftDone.set_value();
  });
  // Bounded: a slow machine can only make this pass wrongly, never fail.
  EXPECT_EQ(left.wait_for(100ms), std::future_status::timeout)
      << "the graph was left while a caller was still taking its reference";
  // Has to come before both joins: the reader waits for this gate, and the leaving thread waits
  // for the reader.
  graph.proceed.Open();
  reader.join();
  leaving.join();
  EXPECT_EQ(info.pGraph, static_cast<IFilterGraph*>(&graph));
  EXPECT_EQ(std::u16string(info.achName), u"Old");
  ASSERT_NE(info.pGraph, nullptr);
  // The reference in pGraph belongs to the caller. The filter's own pointer is not counted, so
  // this release brings the count to 0.
  info.pGraph->Release();
  EXPECT_EQ(graph.Outstanding(), 0);
  FILTER_INFO after{};
  ASSERT_EQ(filter->QueryFilterInfo(&after), S_OK);
  EXPECT_EQ(after.pGraph, nullptr);
  EXPECT_EQ(std::u16string(after.achName), u"New");
}

TEST_F(FilterBaseTest, JoinFilterGraphAndQueryFilterInfo) {
  FakeEventSink sink;
  FakeGraph withSink(&sink, false);
  FakeGraph withoutSink(nullptr, false);
  // Longer than achName, which has room for 128 units: 127 characters and the terminator.
  const std::u16string longName(200, u'n');
  struct Case {
    const char* why;
    FakeGraph* graph;
    const WCHAR* name;
    std::u16string wantName;
    HRESULT wantRaise;  // RaiseEvent afterwards
  };
  const Case kCases[] = {
      {"graph with an event sink, long name cut to 127", &withSink, longName.c_str(), longName.substr(0, 127), S_OK},
      {"graph without an event sink", &withoutSink, u"Filter", u"Filter", E_NOTIMPL},
      {"a null name leaves the filter nameless", &withSink, nullptr, u"", S_OK},
      {"leaving the graph with a name", nullptr, u"Gone", u"Gone", E_NOTIMPL},
      {"leaving the graph", nullptr, nullptr, u"", E_NOTIMPL},
  };
  // The rows run in order on one filter, so they also check that nothing stays behind: "Filter"
  // must be gone after the row with the null name, and the sink of the first row must not be
  // reached from the second.
  for (const auto& c : kCases) {
    ASSERT_EQ(filter->JoinFilterGraph(c.graph, c.name), S_OK) << c.why;
    EXPECT_EQ(withSink.Outstanding(), 0) << c.why << ": the graph is held without a reference";
    EXPECT_EQ(sink.Outstanding(), 0) << c.why << ": the sink is held without a reference";
    FILTER_INFO info;
    ASSERT_EQ(filter->QueryFilterInfo(&info), S_OK) << c.why;
    EXPECT_EQ(std::u16string(info.achName), c.wantName) << c.why;
    EXPECT_EQ(info.pGraph, static_cast<IFilterGraph*>(c.graph)) << c.why;
    if (c.graph != nullptr) {
      EXPECT_EQ(c.graph->Outstanding(), 1) << c.why << ": pGraph carries a reference";
      // Gives back the caller's reference, so that the next row's check for a count of 0 holds for
      // the same graph.
      info.pGraph->Release();
    }
    EXPECT_EQ(raw->RaiseEvent(EC_USER, 1, 2), c.wantRaise) << c.why;
  }
  // The last row took the filter out of its graph, so there is none to ask for a reconnection.
  EXPECT_EQ(raw->RequestReconnect(raw->Pin(0), nullptr), E_NOINTERFACE) << "no graph";
}

TEST_F(FilterBaseTest, JoinWithoutMemoryForTheNameLeavesTheFilterNameless) {
  PE_SKIP_UNLESS_HEAP_FAILURES_INJECTABLE();
  // Skips 0 allocations and fails 1, so the first allocation inside JoinFilterGraph fails. Joining
  // still reports success, and the name then reads back as it would after a null name.
  const HRESULT hr = WithFailingAllocations(0, 1, [&] { return filter->JoinFilterGraph(nullptr, u"Name"); });
  EXPECT_EQ(hr, S_OK);
  FILTER_INFO info;
  ASSERT_EQ(filter->QueryFilterInfo(&info), S_OK);
  EXPECT_EQ(info.achName[0], 0);
}

TEST_F(FilterBaseTest, RaiseEvent) {
  FakeEventSink sink;
  FakeGraph graph(&sink, false);
  ASSERT_EQ(filter->JoinFilterGraph(&graph, u"F"), S_OK);
  // Converted to the base first: reinterpreting `raw` directly would give the address of the whole
  // object, which need not be that of its IBaseFilter part.
  const auto self = reinterpret_cast<LONG_PTR>(static_cast<IBaseFilter*>(raw));
  struct Case {
    const char* why;
    LONG code;
    LONG_PTR param1, param2;
    HRESULT notifyResult;
    LONG_PTR wantParam2;
  };
  // In the first row the caller's param2 of 99 must not arrive: the sink gets the filter's
  // IBaseFilter pointer in its place. The second row passes 0 and the sink must see 0.
  const Case kCases[] = {
      {"EC_COMPLETE carries the filter as param2", EC_COMPLETE, 7, 99, S_OK, self},
      {"other codes pass unchanged", EC_ERRORABORT, static_cast<LONG_PTR>(VFW_E_TYPE_NOT_ACCEPTED), 0, S_OK, 0},
      {"the sink's result is returned", EC_QUALITY_CHANGE, 0, 0, E_FAIL, 0},
  };
  for (const auto& c : kCases) {
    sink.notifyResult = c.notifyResult;
    EXPECT_EQ(raw->RaiseEvent(c.code, c.param1, c.param2), c.notifyResult) << c.why;
    const auto events = sink.Events();
    ASSERT_FALSE(events.empty()) << c.why;
    // back() is the event just raised, whether or not events of earlier cases are still in the
    // list.
    EXPECT_EQ(events.back().code, c.code) << c.why;
    EXPECT_EQ(events.back().param1, c.param1) << c.why;
    EXPECT_EQ(events.back().param2, c.wantParam2) << c.why;
  }
  EXPECT_EQ(raw->References(), 1) << "no reference added for param2";
  EXPECT_EQ(sink.Outstanding(), 0);
}

TEST_F(FilterBaseTest, RequestReconnect) {
  // Its contents play no part: the test compares only the address that reaches the graph.
  MediaTypeRecord type;
  struct Case {
    const char* why;
    bool graph2;
    HRESULT reconnectResult;
    bool wantExtended;
  };
  const Case kCases[] = {
      {"IFilterGraph2: ReconnectEx with the type", true, S_OK, true},
      {"plain graph: Reconnect with the pin alone", false, S_OK, false},
      {"the graph's failure is returned", false, E_FAIL, false},
      {"the graph's failure is returned through ReconnectEx", true, VFW_E_NOT_CONNECTED, true},
  };
  for (const auto& c : kCases) {
    // A new graph for each case, so `reconnections` holds this case's call alone.
    FakeGraph graph(nullptr, c.graph2);
    graph.reconnectResult = c.reconnectResult;
    ASSERT_EQ(filter->JoinFilterGraph(&graph, nullptr), S_OK);
    IPin* const pin = raw->Pin(1);
    EXPECT_EQ(raw->RequestReconnect(pin, &type), c.reconnectResult) << c.why;
    ASSERT_EQ(graph.reconnections.size(), 1u) << c.why;
    EXPECT_EQ(graph.reconnections[0].pin, pin) << c.why;
    EXPECT_EQ(graph.reconnections[0].extended, c.wantExtended) << c.why;
    // Reconnect has no parameter for a type, so on a plain graph the caller's type is dropped and
    // null is recorded.
    EXPECT_EQ(graph.reconnections[0].type, c.wantExtended ? &type : nullptr) << c.why;
    EXPECT_EQ(graph.Outstanding(), 0) << c.why;
    // The filter holds the graph uncounted, so it has to leave before this iteration's graph is
    // destroyed; otherwise it would keep a pointer to a dead object.
    ASSERT_EQ(filter->JoinFilterGraph(nullptr, nullptr), S_OK);
  }
}

TEST_F(FilterBaseTest, EnumPinsWithoutMemory) {
  PE_SKIP_UNLESS_HEAP_FAILURES_INJECTABLE();
  // Points at itself to be non-null, so the null found afterwards must have been written by
  // EnumPins.
  IEnumPins* pins = reinterpret_cast<IEnumPins*>(&pins);
  const HRESULT hr = WithFailingAllocations(0, 1, [&] { return filter->EnumPins(&pins); });
  EXPECT_EQ(hr, E_OUTOFMEMORY);
  EXPECT_EQ(pins, nullptr);
  // An enumerator that could not be created must leave no reference on the filter behind.
  EXPECT_EQ(raw->References(), 1);
}

TEST_F(FilterBaseTest, MovieSetupWithoutARecordTouchesNothing) {
  ComPtr<IAMovieSetup> setup;
  ASSERT_EQ(filter.QueryInto(IID_IAMovieSetup, setup), S_OK);
  // S_FALSE is a success code: having nothing to register does not count as a failure.
  EXPECT_EQ(setup->Register(), S_FALSE);
  EXPECT_EQ(setup->Unregister(), S_FALSE);
}

// With a record, the filter mapper is asked for; in a process that offers
// none, Register reports nothing and Unregister reports the creation failure.
TEST_F(FilterBaseTest, MovieSetupWithARecordAsksForTheMapper) {
  // Static because the filter is given a pointer to it and outlives this test body.
  static const FilterSetupRecord kRecord = {&kTestFilterClass, u"Test filter", MERIT_DO_NOT_USE, 0, nullptr};
  raw->setupRecord = &kRecord;
  ComPtr<IAMovieSetup> setup;
  ASSERT_EQ(filter.QueryInto(IID_IAMovieSetup, setup), S_OK);
  EXPECT_EQ(setup->Register(), S_OK);
  EXPECT_TRUE(FAILED(setup->Unregister()));
}

// The streaming thread raises a pin's run-time error while the filter's
// thread clears it (Deactivate, EndFlush) and the streaming checks read it;
// no one lock covers them all. The thread sanitizer build shows a race here
// unless the flag is atomic.
TEST_F(FilterBaseTest, RuntimeErrorFlagIsSharedSafelyBetweenThreads) {
  TestPin* const pin = raw->Pin(0);
  constexpr int kRounds = 1000;
  std::thread streaming([pin] {
    for (int i = 0; i < kRounds; ++i) pin->runtimeError = true;
  });
  int seen = 0;
  for (int i = 0; i < kRounds; ++i) {
    if (pin->runtimeError) ++seen;
    pin->runtimeError = false;
  }
  streaming.join();
  // How many times true is seen depends on scheduling, and anything from 0 to 1000 is valid. What
  // matters is that both threads touch the flag at the same time.
  EXPECT_LE(seen, kRounds);
}

}  // namespace
