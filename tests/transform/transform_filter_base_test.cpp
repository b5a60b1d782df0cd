// The transform filter base: pin creation and lookup, the Stop and Pause
// sequences, the sample path and its refusals, flushes, segments, quality
// notices, connection forwarding and the seeking pass-through. Every test
// ends with the filter, its pins and every counted reference gone.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <string>
#include <thread>
#include <vector>

#include "filter_core/media_type_record.h"
#include "platform/plain_lock.h"
#include "platform/test_hooks.h"
#include "tests/support/fake_allocator.h"
#include "tests/support/fake_graph.h"
#include "tests/support/fake_input_pin.h"
#include "tests/support/fake_output_pin.h"
#include "tests/support/fake_sample.h"
#include "tests/support/gate.h"
#include "tests/transform/connected_filter_rig.h"
#include "tests/transform/transform_test_doubles.h"

using namespace transform_test;

namespace {

// The severity bit is clear, so SUCCEEDED holds. Expecting this exact value shows that a result is
// passed through unchanged: code that folded any success into S_OK would fail the comparison.
constexpr HRESULT kOtherSuccess = 0x00040270;                    // a success code other than S_OK and S_FALSE
// The top bit makes this a failure. As a signed 32-bit HRESULT it is -2147024891, hence the cast
// from the unsigned literal.
constexpr HRESULT kRefused = static_cast<HRESULT>(0x80070005u);  // access denied
// Upper limit on the wait for a Decommit, so that a Stop which never gets that far fails the test
// instead of hanging it.
constexpr auto kBound = std::chrono::seconds(10);

// Holds one filter between a fake upstream pin and a fake downstream pin. A test sets result
// fields on the fakes and on `raw`, drives the filter through its COM interfaces, then reads the
// two call logs. The fakes are plain members, not heap objects, so all references to them must be
// given back before the fixture is destroyed; TearDown checks that.
class TransformFilterTest : public ::testing::Test {
 protected:
  // COM has to be up before the fake class can be registered. With the registration in place,
  // creating CLSID_SeekingPassThru in this process reaches `seekingClass`.
  void SetUp() override {
    ASSERT_TRUE(SUCCEEDED(CoInitialize(nullptr)));
    ASSERT_EQ(CoRegisterClassObject(CLSID_SeekingPassThru, &seekingClass, CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE,
                                    &seekingCookie),
              S_OK);
    // Taken before the filter is made, so TearDown can demand exactly this number again whatever
    // earlier tests left in the counter.
    baseObjects = ActiveObjectCount;
    // `filter` owns the only reference. `raw` is a borrowed pointer to the same object for
    // reaching its test fields, and is valid only as long as `filter` holds on.
    filter = TestTransformFilter::Make(&raw);
    // Makes this the allocator the output connection settles on, so commits and decommits of the
    // output pin can be counted on it.
    downstream.offeredAllocator = &outAllocator;
  }

  // Runs even when an assertion in SetUp failed, hence the null check on `raw`. The order matters:
  // disconnect, drop the filter, check the object counts, revoke the class, and only then check
  // the references on the fakes, because the class registration itself holds one on
  // `seekingClass`.
  void TearDown() override {
    if (raw != nullptr) {
      // A failing stop hook makes Stop keep the old state. The last row of the Pause and Stop
      // table ends that way, with the filter still running and the hook set to E_FAIL, so the hook
      // is set to succeed before the filter is stopped here.
      raw->streamingStopResult = S_OK;
      StopAndDisconnect(filter.Get(), *raw, downstream);
      // The one reference left is the fixture's own. Checking it before Reset reports a leaked
      // reference directly, rather than only as an object that stays alive.
      EXPECT_EQ(raw->References(), 1) << "every reference the test took on the filter was given back";
      filter.Reset();
    }
    EXPECT_EQ(TestTransformFilter::live, 0);
    EXPECT_EQ(FakeSeekingPassThrough::live, 0);
    EXPECT_EQ(FakeSample::live, 0);
    EXPECT_EQ(ActiveObjectCount, baseObjects) << "filter and pins destroyed";
    EXPECT_EQ(CoRevokeClassObject(seekingCookie), S_OK);
    CoUninitialize();
    EXPECT_EQ(seekingClass.Outstanding(), 0);
    EXPECT_EQ(upstream.Outstanding(), 0);
    EXPECT_EQ(downstream.Outstanding(), 0);
    EXPECT_EQ(outAllocator.Outstanding(), 0);
    EXPECT_EQ(inAllocator.Outstanding(), 0);
    // Allocation failures are switched on for the whole process, so a test that ended early must
    // not leave them on for the next one.
    PlatformFailAllocations(0, 0);
  }

  // The pins, made on demand.
  IPin* In() { return static_cast<IPin*>(Input()); }
  IPin* Out() { return static_cast<IPin*>(Output()); }
  // PinAt is called only for its side effect of making the pins when they do not exist yet. The
  // pointer returned is borrowed from the filter, no reference is taken, and it is null when the
  // filter could not make its pins.
  TestTransformInputPin* Input() {
    raw->PinAt(0);
    return static_cast<TestTransformInputPin*>(raw->inputPin.get());
  }
  TestTransformOutputPin* Output() {
    raw->PinAt(1);
    return static_cast<TestTransformOutputPin*>(raw->outputPin.get());
  }
  IMemInputPin* MemInput() { return Input(); }

  // A failed ASSERT leaves only this helper, not the test that called it, so the test's later
  // checks still run against an unconnected pin.
  void ConnectInput() { ASSERT_EQ(In()->ReceiveConnection(&upstream, &type), S_OK); }
  void ConnectOutput() { ASSERT_EQ(Out()->Connect(&downstream, &type), S_OK); }
  // Input first: the output pin refuses to connect until the input side has a connection.
  void ConnectBoth() {
    ConnectInput();
    ConnectOutput();
  }
  // Calls of `method` on the downstream pin.
  int Downstream(const std::string& method) const {
    // Entries must match in full, including the "input " prefix the fake pin writes. The count
    // covers everything since the log was last cleared, which only a test does, so most
    // expectations on it are running totals.
    return static_cast<int>(std::count(downstreamLog.begin(), downstreamLog.end(), "input " + method));
  }
  // Hooks called since the last Clear.
  int Calls(const std::string& hook) const { return raw->log.Count("filter " + hook); }

  FakeSeekingClass seekingClass;
  DWORD seekingCookie = 0;
  LONG baseObjects = 0;
  FakeOutputPin upstream;
  CallLog downstreamLog;
  // Writes into `downstreamLog`, which is declared first so that it is constructed before this pin
  // and destroyed after it.
  FakeInputPin downstream{true, &downstreamLog};
  FakeAllocator outAllocator{"out-allocator"};
  FakeAllocator inAllocator{"in-allocator"};
  AM_MEDIA_TYPE type = VideoRgb32Type();
  TestTransformFilter* raw = nullptr;
  // Declared last, so that even without TearDown's Reset it would be released before the fakes it
  // refers to.
  ComPtr<IBaseFilter> filter;
};

TEST_F(TransformFilterTest, FindPinMatchesExactIdsAndMakesThePinsOnce) {
  // The count is answered without making the pins, which the zero creations on the next line
  // confirm.
  EXPECT_EQ(raw->PinCount(), 2) << "before the pins exist";
  EXPECT_EQ(raw->pinCreations, 0);

  struct Case {
    const char* why;
    LPCWSTR id;
    HRESULT want;
    int pin;  // 0 input, 1 output, -1 none
  };
  const Case kCases[] = {
      {"the input pin's id", u"In", S_OK, 0},
      {"the output pin's id", u"Out", S_OK, 1},
      {"ids are case-sensitive", u"in", VFW_E_NOT_FOUND, -1},
      {"ids are case-sensitive", u"OUT", VFW_E_NOT_FOUND, -1},
      {"a display-name-like id is not an id", u"Input", VFW_E_NOT_FOUND, -1},
      {"a display-name-like id is not an id", u"Output", VFW_E_NOT_FOUND, -1},
      {"a prefix does not match", u"Ou", VFW_E_NOT_FOUND, -1},
      {"trailing units do not match", u"In ", VFW_E_NOT_FOUND, -1},
      {"the empty id", u"", VFW_E_NOT_FOUND, -1},
      {"no id at all", nullptr, E_POINTER, -1},
  };
  for (const auto& c : kCases) {
    IPin* found = reinterpret_cast<IPin*>(&upstream);  // must be overwritten
    // Taken again for each row, because the expected change is relative: none for a refused id,
    // one for a match.
    const LONG before = raw->References();
    EXPECT_EQ(filter->FindPin(c.id, &found), c.want) << c.why;
    // A refusal has to clear the caller's pointer as well as return the error. `found` starts out
    // non-null, so a pointer left untouched would show.
    if (c.pin < 0) {
      EXPECT_EQ(found, nullptr) << c.why;
      EXPECT_EQ(raw->References(), before) << c.why;
      continue;
    }
    // Read after the call, since the first successful FindPin is what makes the pins; before it
    // both members are null.
    IPin* const expected = c.pin == 0 ? static_cast<IPin*>(raw->inputPin.get()) : raw->outputPin.get();
    EXPECT_EQ(found, expected) << c.why;
    EXPECT_EQ(raw->References(), before + 1) << c.why << ": the reference counts on the filter";
    // The temporary takes over the reference FindPin handed out and releases it at the end of the
    // statement, so the next row starts from the same count.
    ComPtr<IPin>::Adopt(found);
  }
  EXPECT_EQ(raw->pinCreations, 1) << "both pins made together, once";
  EXPECT_EQ(filter->FindPin(u"In", nullptr), E_POINTER);
}

TEST_F(TransformFilterTest, FindPinIsOutOfMemoryWhenThePinsCannotBeMade) {
  raw->canMakePins = false;
  for (LPCWSTR id : {u"In", u"Out"}) {
    IPin* found = reinterpret_cast<IPin*>(&upstream);
    EXPECT_EQ(filter->FindPin(id, &found), E_OUTOFMEMORY);
    EXPECT_EQ(found, nullptr);
  }
  // Neither pin may be left behind by the failed attempt, or a later request would find a
  // half-made pair.
  EXPECT_FALSE(raw->inputPin);
  EXPECT_FALSE(raw->outputPin);
  EXPECT_EQ(raw->PinCount(), 2);
  raw->canMakePins = true;
  // Released when the test body ends, which is before TearDown expects a single reference on the
  // filter.
  ComPtr<IPin> found;
  EXPECT_EQ(filter->FindPin(u"Out", found.Receive()), S_OK) << "a later request may succeed";
}

TEST_F(TransformFilterTest, QueryIdHandsOutTaskMemoryCopies) {
  struct Case {
    const char* why;
    IPin* pin;
    std::u16string want;
  };
  const Case kCases[] = {{"input pin", In(), u"In"}, {"output pin", Out(), u"Out"}};
  for (const auto& c : kCases) {
    LPWSTR id = nullptr;
    ASSERT_EQ(c.pin->QueryId(&id), S_OK) << c.why;
    EXPECT_EQ(std::u16string(id), c.want) << c.why;
    CoTaskMemFree(id);
    EXPECT_EQ(c.pin->QueryId(nullptr), E_POINTER) << c.why;
    // Any non-null address will do: it shows that the failing call writes null. It is not task
    // memory and must not be freed.
    id = reinterpret_cast<LPWSTR>(&type);
    PlatformFailAllocations(0, 1);
    EXPECT_EQ(c.pin->QueryId(&id), E_OUTOFMEMORY) << c.why;
    // Switched off straight away, because the next row's first QueryId needs its allocation to
    // succeed.
    PlatformFailAllocations(0, 0);
    EXPECT_EQ(id, nullptr) << c.why;
  }
}

// Input side unconnected (the output pin is still connected downstream):
// end of stream goes downstream on the first Pause of each Stop cycle.
TEST_F(TransformFilterTest, EndOfStreamIsSentOncePerStopCycleWithoutInput) {
  // The output pin can only connect while the input is connected, so the wanted state is reached
  // by connecting both and then dropping the input.
  ConnectBoth();
  ASSERT_EQ(In()->Disconnect(), S_OK);
  downstream.endOfStreamResult = E_FAIL;  // ignored, and still counts as sent
  // Removes the hooks logged while connecting, so the check for an empty log after the loop covers
  // only the steps.
  raw->log.Clear();

  enum Op { kPause, kRun, kStop };
  // The steps share one filter and build on each other, so their order is part of the test.
  // `sentSoFar` is a running total: it goes to 2 on the Pause after the first Stop and to 3 on the
  // final Run, which passes through the paused state on its way from stopped.
  struct Step {
    const char* why;
    Op op;
    int sentSoFar;
    FILTER_STATE want;
  };
  const Step kSteps[] = {
      {"the first Pause sends it", kPause, 1, State_Paused},
      {"a second Pause does not", kPause, 1, State_Paused},
      {"nor a Run", kRun, 1, State_Running},
      {"nor a Pause from running", kPause, 1, State_Paused},
      {"Stop re-arms it", kStop, 1, State_Stopped},
      {"the next Pause sends it again", kPause, 2, State_Paused},
      {"Stop re-arms it", kStop, 2, State_Stopped},
      {"a Run from stopped pauses first", kRun, 3, State_Running},
  };
  for (const auto& s : kSteps) {
    const HRESULT hr = s.op == kPause ? filter->Pause() : s.op == kRun ? filter->Run(0) : filter->Stop();
    EXPECT_EQ(hr, S_OK) << s.why;
    EXPECT_EQ(raw->state, s.want) << s.why;
    EXPECT_EQ(Downstream("EndOfStream"), s.sentSoFar) << s.why;
  }
  EXPECT_TRUE(raw->log.Entries().empty()) << "no streaming hook runs while the input side is missing";
  EXPECT_EQ(outAllocator.commits, 0) << "no pin is activated";
}

TEST_F(TransformFilterTest, PauseWithoutPinsOrOutputOnlyChangesTheState) {
  // No pins at all: nothing to send through, the state still changes.
  EXPECT_EQ(filter->Pause(), S_OK);
  EXPECT_EQ(raw->state, State_Paused);
  {
    // The flag is read under the filter's lock, and the block gives the lock back before the test
    // calls into the filter again.
    ScopedLock guard(&raw->filterLock);
    // Nothing was sent, so the flag must not claim that it was; otherwise a later Pause with the
    // output connected would keep quiet.
    EXPECT_FALSE(raw->endOfStreamSent);
  }
  EXPECT_FALSE(raw->inputPin) << "Pause makes no pins";
  EXPECT_EQ(filter->Stop(), S_OK);

  // Input connected, output not: state only, no hook, no end of stream.
  ConnectInput();
  // Connecting the input logs hooks of its own, which would spoil the check for an empty log
  // below.
  raw->log.Clear();
  EXPECT_EQ(filter->Pause(), S_OK);
  EXPECT_EQ(raw->state, State_Paused);
  EXPECT_EQ(filter->Stop(), S_OK);
  EXPECT_EQ(raw->state, State_Stopped);
  EXPECT_TRUE(raw->log.Entries().empty());
  EXPECT_EQ(Downstream("EndOfStream"), 0);
}

// Both pins connected: every {state, operation} pair that matters.
TEST_F(TransformFilterTest, PauseAndStopWithBothPinsConnected) {
  // `from` is reached with all hooks succeeding; only then are the row's results put in place and
  // the single operation performed. The four counts are what that one operation adds. A Commit
  // that fails still counts, which is why the row with E_OUTOFMEMORY wants one.
  struct Case {
    const char* why;
    FILTER_STATE from;
    bool pause;  // else Stop
    HRESULT startResult;
    HRESULT stopResult;
    HRESULT commitResult;
    HRESULT want;
    FILTER_STATE wantState;
    int wantStarts;
    int wantStops;
    int wantCommits;
    int wantDecommits;
  };
  const Case kCases[] = {
      {"Pause from stopped starts streaming", State_Stopped, true, S_OK, S_OK, S_OK, S_OK, State_Paused, 1, 0, 1, 0},
      {"a failing start keeps it stopped, no pin activated", State_Stopped, true, E_FAIL, S_OK, S_OK, E_FAIL,
       State_Stopped, 1, 0, 0, 0},
      {"a pin failing to activate fails the Pause", State_Stopped, true, S_OK, S_OK, E_OUTOFMEMORY, E_OUTOFMEMORY,
       State_Stopped, 1, 0, 1, 0},
      {"Pause when paused calls nothing", State_Paused, true, E_FAIL, S_OK, S_OK, S_OK, State_Paused, 0, 0, 0, 0},
      {"Pause from running does not start again", State_Running, true, E_FAIL, S_OK, S_OK, S_OK, State_Paused, 0, 0, 0,
       0},
      {"Stop when stopped calls nothing", State_Stopped, false, S_OK, E_FAIL, S_OK, S_OK, State_Stopped, 0, 0, 0, 0},
      {"Stop from paused stops streaming", State_Paused, false, S_OK, S_OK, S_OK, S_OK, State_Stopped, 0, 1, 0, 1},
      {"Stop from running stops streaming", State_Running, false, S_OK, S_OK, S_OK, S_OK, State_Stopped, 0, 1, 0, 1},
      {"a failing stop keeps the state, pins deactivated anyway", State_Running, false, S_OK, E_FAIL, S_OK, E_FAIL,
       State_Running, 0, 1, 0, 1},
  };
  ConnectBoth();
  for (const auto& c : kCases) {
    // The previous row's results are still set. For example, the row that pauses a paused filter
    // leaves the start hook at E_FAIL, and the next row could then not reach the running state.
    raw->streamingStartResult = S_OK;
    raw->streamingStopResult = S_OK;
    outAllocator.commitResult = S_OK;
    ASSERT_EQ(filter->Stop(), S_OK) << c.why;
    if (c.from == State_Paused) {
      ASSERT_EQ(filter->Pause(), S_OK) << c.why;
    }
    if (c.from == State_Running) {
      ASSERT_EQ(filter->Run(0), S_OK) << c.why;
    }
    raw->log.Clear();
    // Taken after the starting state is reached, since getting there commits too. For Pause from
    // running, the Run commits once and the Pause adds nothing, so the difference is 0.
    const int commits = outAllocator.commits;
    const int decommits = outAllocator.decommits;
    raw->streamingStartResult = c.startResult;
    raw->streamingStopResult = c.stopResult;
    outAllocator.commitResult = c.commitResult;
    // Both flags are raised by hand so that clearing them is visible. Even the Pause that finds
    // the filter already paused, and calls no hook, must clear them.
    raw->sampleSkipped = TRUE;
    raw->qualityChanged = TRUE;

    EXPECT_EQ(c.pause ? filter->Pause() : filter->Stop(), c.want) << c.why;
    EXPECT_EQ(raw->state, c.wantState) << c.why;
    EXPECT_EQ(Calls("OnStreamingStart"), c.wantStarts) << c.why;
    EXPECT_EQ(Calls("OnStreamingStop"), c.wantStops) << c.why;
    EXPECT_EQ(outAllocator.commits - commits, c.wantCommits) << c.why;
    EXPECT_EQ(outAllocator.decommits - decommits, c.wantDecommits) << c.why;
    // Every Pause clears the per-run flags, whatever its outcome; Stop
    // leaves them.
    EXPECT_EQ(raw->sampleSkipped.load(), c.pause ? FALSE : TRUE) << c.why;
    EXPECT_EQ(raw->qualityChanged.load(), c.pause ? FALSE : TRUE) << c.why;
  }
  EXPECT_EQ(Downstream("EndOfStream"), 0) << "a connected input side never sends end of stream from Pause";
}

// What the input pin refuses before the filter sees a sample or an end of
// stream.
TEST_F(TransformFilterTest, StreamingRefusalsNeverReachTheFilter) {
  enum Setup { kOutputUnconnected, kFlushing, kStopped, kRuntimeError };
  struct Case {
    const char* why;
    Setup setup;
    HRESULT want;
  };
  // Each row puts one obstacle in the way, and Receive and EndOfStream must give the same answer
  // to it. Flushing is the only row answered with a success code, which tells the sender to stop
  // without reporting an error.
  const Case kCases[] = {
      {"output pin unconnected", kOutputUnconnected, VFW_E_NOT_CONNECTED},
      {"flushing drops without an error", kFlushing, S_FALSE},
      {"stopped", kStopped, VFW_E_WRONG_STATE},
      {"after a run-time error", kRuntimeError, VFW_E_RUNTIME_ERROR},
  };
  for (const auto& c : kCases) {
    ConnectInput();
    if (c.setup != kOutputUnconnected) ConnectOutput();
    // With the output unconnected, Pause still moves the filter to paused, so that row is refused
    // for the missing connection and not for its state.
    if (c.setup != kStopped) {
      ASSERT_EQ(filter->Pause(), S_OK) << c.why;
    }
    if (c.setup == kFlushing) {
      ASSERT_EQ(In()->BeginFlush(), S_OK) << c.why;
    }
    // Set directly instead of provoked, to test the refusal alone. The rejected type change has a
    // test of its own that raises it through Receive.
    if (c.setup == kRuntimeError) Input()->runtimeError = true;
    raw->log.Clear();
    // Cleared after the set-up, because BeginFlush has already been passed downstream and logged
    // by then.
    downstreamLog.clear();

    FakeSample sample;
    EXPECT_EQ(MemInput()->Receive(&sample), c.want) << c.why;
    EXPECT_EQ(In()->EndOfStream(), c.want) << c.why;
    EXPECT_EQ(Calls("ReceiveSample"), 0) << c.why;
    EXPECT_EQ(Downstream("EndOfStream"), 0) << c.why << ": nothing passed on";
    EXPECT_EQ(sample.Outstanding(), 0) << c.why;

    Input()->runtimeError = false;
    if (c.setup == kFlushing) {
      // Must come before the disconnects: EndFlush is refused unless both pins are connected.
      ASSERT_EQ(In()->EndFlush(), S_OK) << c.why;
    }
    ASSERT_EQ(filter->Stop(), S_OK) << c.why;
    if (Output()->IsConnected()) {
      ASSERT_EQ(Out()->Disconnect(), S_OK) << c.why;
    }
    // Disconnecting one pin does not disconnect its peer, so the fake is told separately. The
    // result is dropped because in the first row it was never connected.
    static_cast<void>(downstream.Disconnect());
    ASSERT_EQ(In()->Disconnect(), S_OK) << c.why;
  }
}

TEST_F(TransformFilterTest, AcceptedSamplesAndEndOfStreamReachTheFilter) {
  ConnectBoth();
  ASSERT_EQ(filter->Pause(), S_OK);
  struct Case {
    const char* why;
    HRESULT receiveResult;
  };
  const Case kCases[] = {
      {"S_OK goes back upstream", S_OK},
      {"S_FALSE (stop sending) goes back upstream", S_FALSE},
      {"another success goes back unchanged", kOtherSuccess},
      {"a failure goes back unchanged", E_FAIL},
  };
  for (const auto& c : kCases) {
    // The filter's own receive hook supplies the answer, so each row shows that the input pin
    // hands it back without changing it.
    raw->receiveResult = c.receiveResult;
    raw->log.Clear();
    FakeSample sample;
    EXPECT_EQ(MemInput()->Receive(&sample), c.receiveResult) << c.why;
    EXPECT_EQ(Calls("ReceiveSample"), 1) << c.why;
    EXPECT_EQ(sample.Outstanding(), 0) << c.why;
  }
  raw->log.Clear();
  // The null sample is turned away by the pin itself; the hook count of zero below shows it went
  // no further.
  EXPECT_EQ(MemInput()->Receive(nullptr), E_POINTER);
  EXPECT_EQ(Calls("ReceiveSample"), 0);

  downstream.endOfStreamResult = kOtherSuccess;
  EXPECT_EQ(In()->EndOfStream(), kOtherSuccess) << "the downstream answer comes back";
  EXPECT_EQ(Downstream("EndOfStream"), 1);
}

// Receive, rejecting a type change, ends the stream on its own pin while it
// holds the streaming lock: the lock is taken again on the same thread.
TEST_F(TransformFilterTest, ARejectedTypeChangeRaisesARuntimeErrorWithoutDeadlock) {
  // Both live on this test's stack, so the filter has to leave the graph before the test ends.
  FakeEventSink sink;
  FakeGraph graph(&sink, false);
  ASSERT_EQ(filter->JoinFilterGraph(&graph, u"T"), S_OK);
  ConnectBoth();
  ASSERT_EQ(filter->Pause(), S_OK);
  raw->log.Clear();
  // Set only now, because connecting asks the same hook whether the type is acceptable and would
  // have failed.
  raw->acceptsInputResult = S_FALSE;

  FakeSample sample;
  sample.mediaTypeResult = S_OK;  // the sample carries a new type
  sample.mediaType.majortype = MEDIATYPE_Video;
  EXPECT_EQ(MemInput()->Receive(&sample), VFW_E_INVALIDMEDIATYPE);
  EXPECT_EQ(Calls("ReceiveSample"), 0);
  EXPECT_TRUE(Input()->runtimeError);
  EXPECT_EQ(Downstream("EndOfStream"), 0) << "the run-time error stops the end of stream here";
  const auto events = sink.Events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].code, EC_ERRORABORT);

  // Nothing about this sample is objectionable. It is refused because the error stays raised on
  // the pin after the sample that caused it.
  FakeSample next;
  EXPECT_EQ(MemInput()->Receive(&next), VFW_E_RUNTIME_ERROR);
  EXPECT_EQ(Calls("ReceiveSample"), 0);
  EXPECT_EQ(next.Outstanding(), 0);
  EXPECT_EQ(sample.Outstanding(), 0);
  // Leaving the graph gives back what the filter held on the graph and the sink, which the two
  // checks below rely on.
  ASSERT_EQ(filter->JoinFilterGraph(nullptr, nullptr), S_OK);
  EXPECT_EQ(graph.Outstanding(), 0);
  EXPECT_EQ(sink.Outstanding(), 0);
}

TEST_F(TransformFilterTest, FlushesNeedBothPinsAndEndFlushFailureKeepsFlushing) {
  ConnectInput();
  EXPECT_EQ(In()->BeginFlush(), VFW_E_NOT_CONNECTED) << "output pin unconnected";
  // A refused BeginFlush must not leave the pin flushing, or later samples would be dropped
  // without an error.
  EXPECT_FALSE(Input()->flushing);
  EXPECT_EQ(In()->EndFlush(), VFW_E_NOT_CONNECTED);
  ConnectOutput();
  ASSERT_EQ(filter->Pause(), S_OK);

  downstream.beginFlushResult = kOtherSuccess;
  EXPECT_EQ(In()->BeginFlush(), kOtherSuccess) << "OnBeginFlush's (downstream's) answer";
  EXPECT_TRUE(Input()->flushing);
  EXPECT_EQ(Downstream("BeginFlush"), 1);
  EXPECT_EQ(In()->EndOfStream(), S_FALSE) << "end of stream while flushing";
  EXPECT_EQ(Downstream("EndOfStream"), 0);

  struct Case {
    const char* why;
    HRESULT downstreamEndFlush;
    HRESULT want;
    bool stillFlushing;
  };
  // Both rows work on the flush begun above: the first attempt to end it fails and leaves it open,
  // the second ends it. The rows cannot be swapped.
  const Case kCases[] = {
      {"a failing end of flush downstream keeps the pin flushing", E_FAIL, E_FAIL, true},
      {"a successful one ends flushing", S_OK, S_OK, false},
  };
  for (const auto& c : kCases) {
    downstream.endFlushResult = c.downstreamEndFlush;
    // Raised again on each pass so that both outcomes show: kept when EndFlush fails, cleared when
    // it succeeds.
    Input()->runtimeError = true;
    EXPECT_EQ(In()->EndFlush(), c.want) << c.why;
    EXPECT_EQ(Input()->flushing.load(), c.stillFlushing) << c.why;
    EXPECT_EQ(Input()->runtimeError.load(), c.stillFlushing) << c.why << ": cleared only with flushing";
  }
  // The log has not been cleared in this test, so a total of two also proves that the EndFlush
  // refused for the missing output connection never reached the hook.
  EXPECT_EQ(Calls("OnEndFlush"), 2);
  raw->endFlushResult = E_ABORT;
  EXPECT_EQ(In()->BeginFlush(), kOtherSuccess);
  EXPECT_EQ(In()->EndFlush(), E_ABORT) << "the filter's own hook decides first";
  EXPECT_TRUE(Input()->flushing);
  // Still two, from the two rows above: when the filter's hook fails, the call is not passed
  // downstream and the pin goes on flushing.
  EXPECT_EQ(Downstream("EndFlush"), 2);
}

TEST_F(TransformFilterTest, NewSegmentIsRecordedAndPassedOn) {
  ConnectInput();
  EXPECT_EQ(In()->NewSegment(10, 20, 2.0), VFW_E_NOT_CONNECTED) << "the output pin's answer";
  // The values are stored although the call returned a failure, so recording does not depend on
  // the output side.
  EXPECT_EQ(Input()->segmentStart, 10);
  EXPECT_EQ(Input()->segmentStop, 20);
  EXPECT_EQ(Input()->segmentRate, 2.0);

  ConnectOutput();
  downstream.newSegmentResult = kOtherSuccess;
  EXPECT_EQ(In()->NewSegment(30, 40, 0.5), kOtherSuccess);
  // One entry, not two: the first segment had no connected pin to go to. The ASSERT also protects
  // the indexing below.
  ASSERT_EQ(downstream.segments.size(), 1u);
  EXPECT_EQ(downstream.segments[0].start, 30);
  EXPECT_EQ(downstream.segments[0].stop, 40);
  EXPECT_EQ(downstream.segments[0].rate, 0.5);
  EXPECT_EQ(Input()->segmentStart, 30);
}

TEST_F(TransformFilterTest, QualityNoticesGoToTheFilterThenUpstream) {
  ConnectBoth();
  // Borrowed from the output pin, with no reference taken; it is good for as long as the filter
  // lives.
  IQualityControl* const control = Output();
  struct Case {
    const char* why;
    // An empty optional leaves the decision to the base class, which the other rows override with
    // a fixed answer.
    std::optional<HRESULT> adjust;  // unset: the base's default
    HRESULT upstreamResult;
    HRESULT want;
    size_t wantForwarded;
    bool upstreamThrows;
  };
  const Case kCases[] = {
      {"the default does not handle it: upstream answers", std::nullopt, kOtherSuccess, kOtherSuccess, 1, false},
      {"S_FALSE from the filter: upstream answers", S_FALSE, E_FAIL, E_FAIL, 1, false},
      {"S_OK: handled, not forwarded", S_OK, E_FAIL, S_OK, 0, false},
      {"a failure: returned, not forwarded", E_ABORT, S_OK, E_ABORT, 0, false},
      {"upstream throws: the notice fails and nothing escapes", S_FALSE, S_OK, E_FAIL, 1, true},
  };
  for (const auto& c : kCases) {
    raw->adjustQualityResult = c.adjust;
    upstream.notifyResult = c.upstreamResult;
    upstream.throws = c.upstreamThrows;
    upstream.notices.clear();
    const Quality notice{Famine, 750, 1234, 5678};
    // No row expects this value, so an exception that kept Notify from returning could not pass
    // for a result.
    HRESULT hr = E_UNEXPECTED;
    EXPECT_NO_THROW(hr = control->Notify(nullptr, notice)) << c.why;
    EXPECT_EQ(hr, c.want) << c.why << " (the sender is not used)";
    // Checked in every row, since the filter sees the notice first whether or not it is then
    // forwarded.
    EXPECT_EQ(raw->lastQuality.Proportion, 750) << c.why;
    ASSERT_EQ(upstream.notices.size(), c.wantForwarded) << c.why;
    if (c.wantForwarded == 1) {
      EXPECT_EQ(upstream.notices[0].quality.Late, 1234) << c.why;
      // The notice goes upstream in the filter's name, not with the null sender passed in.
      EXPECT_EQ(upstream.notices[0].sender, raw->BaseFilterInterface()) << c.why;
    }
  }
}

TEST_F(TransformFilterTest, OutputPinRefusesConnectionWorkBeforeTheInputConnects) {
  TestTransformOutputPin* const out = Output();
  MediaTypeRecord proposed;
  {
    ScopedLock guard(out->pinLock);  // as the connection protocol calls it
    EXPECT_EQ(out->VetPeer(&downstream), E_UNEXPECTED);
  }
  EXPECT_EQ(out->AcceptsMediaType(&type), E_INVALIDARG);
  EXPECT_EQ(out->ProposedMediaType(0, &proposed), VFW_S_NO_MORE_ITEMS);
  // Only failure is asked for, not a particular code, because the test is about the connection
  // being refused at all.
  EXPECT_TRUE(FAILED(Out()->Connect(&downstream, &type)));
  EXPECT_FALSE(out->IsConnected());
  // Only the clean-up after the refusal reaches the filter.
  for (const auto& entry : raw->log.Entries()) EXPECT_EQ(entry, "filter OnConnectionBroken out");
  static_cast<void>(downstream.Disconnect());
}

// The hooks each pin calls, in order, while both pins connect and
// disconnect.
TEST_F(TransformFilterTest, ConnectionStepsReachTheFilterHooks) {
  // Connected alone first: with no output connection the input pin asks only about its own type,
  // so AcceptsTransform is absent from the expected list.
  ConnectInput();
  const std::vector<std::string> inputSteps = {"filter OnConnectCheck in", "filter AcceptsInputType",
                                               "filter OnMediaTypeSet in", "filter OnConnectionComplete in"};
  EXPECT_EQ(raw->log.Entries(), inputSteps);
  raw->log.Clear();

  MediaTypeRecord proposed;
  EXPECT_EQ(Output()->ProposedMediaType(0, &proposed), S_OK);
  EXPECT_EQ(proposed.majortype, MEDIATYPE_Video);
  EXPECT_EQ(Output()->ProposedMediaType(1, &proposed), VFW_S_NO_MORE_ITEMS);
  raw->log.Clear();

  ConnectOutput();
  // The order is the contract a derived filter builds on: the type is set before completion, and
  // buffers are sized last, when the type is known.
  const std::vector<std::string> outputSteps = {"filter OnConnectCheck out", "filter AcceptsTransform",
                                                "filter OnMediaTypeSet out", "filter OnConnectionComplete out",
                                                "filter SizeOutputBuffers"};
  EXPECT_EQ(raw->log.Entries(), outputSteps);
  // Compares addresses, not contents: the hook must be given the input pin's own stored type as
  // its first argument.
  EXPECT_EQ(raw->transformInput, &Input()->connectionType) << "the input side's type first";
  EXPECT_EQ(Output()->allocator.Get(), &outAllocator) << "sized by the filter and agreed";
  EXPECT_EQ(outAllocator.properties.cbBuffer, 4096);
  raw->log.Clear();

  // With the output connected, the input pin also checks the transform.
  struct Case {
    const char* why;
    HRESULT acceptsInput;
    HRESULT acceptsTransform;
    HRESULT want;
    int wantTransformChecks;
  };
  // The input check runs first and anything but S_OK ends the matter, S_FALSE included even though
  // it is a success code. The transform check is therefore expected only in the two rows where the
  // input check gives S_OK.
  const Case kCases[] = {
      {"both accept", S_OK, S_OK, S_OK, 1},
      {"S_FALSE from the input check is returned unchanged", S_FALSE, S_OK, S_FALSE, 0},
      {"a failure from the input check is returned unchanged", E_FAIL, S_OK, E_FAIL, 0},
      {"the transform check decides last", S_OK, VFW_E_TYPE_NOT_ACCEPTED, VFW_E_TYPE_NOT_ACCEPTED, 1},
  };
  for (const auto& c : kCases) {
    raw->log.Clear();
    raw->acceptsInputResult = c.acceptsInput;
    raw->acceptsTransformResult = c.acceptsTransform;
    EXPECT_EQ(Input()->AcceptsMediaType(&type), c.want) << c.why;
    EXPECT_EQ(Calls("AcceptsTransform"), c.wantTransformChecks) << c.why;
    // The recorded pointers mean something only if this row ran the transform check; otherwise
    // they are left over from an earlier row.
    if (c.wantTransformChecks == 1) {
      // The candidate type takes the input's place here, paired with the type already agreed on
      // the output.
      EXPECT_EQ(raw->transformInput, &type) << c.why;
      EXPECT_EQ(raw->transformOutput, &Output()->connectionType) << c.why;
    }
  }
  raw->log.Clear();
  ASSERT_EQ(Out()->Disconnect(), S_OK);
  ASSERT_EQ(In()->Disconnect(), S_OK);
  const std::vector<std::string> brokenSteps = {"filter OnConnectionBroken out", "filter OnConnectionBroken in"};
  EXPECT_EQ(raw->log.Entries(), brokenSteps) << "their failures are ignored";
  static_cast<void>(downstream.Disconnect());
}

TEST_F(TransformFilterTest, FailingHooksFailTheConnection) {
  struct Case {
    const char* why;
    HRESULT connectCheck;
    HRESULT complete;
  };
  const Case kCases[] = {
      {"OnConnectCheck refuses the peer", kRefused, S_OK},
      {"OnConnectionComplete fails the last step", S_OK, kRefused},
  };
  for (const auto& c : kCases) {
    // The hook results apply to both pins. They are set for the input attempt, lifted so the input
    // can really connect, then set again for the output, which cannot be tried without a connected
    // input.
    raw->connectCheckResult = c.connectCheck;
    raw->connectionCompleteResult = c.complete;
    EXPECT_EQ(In()->ReceiveConnection(&upstream, &type), kRefused) << c.why;
    EXPECT_FALSE(Input()->IsConnected()) << c.why;
    raw->connectCheckResult = S_OK;
    raw->connectionCompleteResult = S_OK;
    ConnectInput();
    raw->connectCheckResult = c.connectCheck;
    raw->connectionCompleteResult = c.complete;
    EXPECT_EQ(Out()->Connect(&downstream, &type), kRefused) << c.why;
    EXPECT_FALSE(Output()->IsConnected()) << c.why;
    // Matters most for the second row, where the failure comes at the last step and the connection
    // has to be undone on the peer too.
    EXPECT_FALSE(downstream.connector) << c.why << ": the downstream side let go again";
    ASSERT_EQ(In()->Disconnect(), S_OK) << c.why;
  }
  raw->connectCheckResult = S_OK;
  raw->connectionCompleteResult = S_OK;
}

TEST_F(TransformFilterTest, OneSeekingPassThroughServesEveryRequest) {
  ConnectInput();
  IPin* const out = Out();
  // Read after the pins exist and before any interface is handed out, so every difference below
  // comes from the seeking requests.
  const LONG before = raw->References();
  ComPtr<IMediaSeeking> first;
  ComPtr<IMediaSeeking> second;
  ASSERT_EQ(out->QueryInterface(IID_IMediaSeeking, first.ReceiveVoid()), S_OK);
  ASSERT_EQ(out->QueryInterface(IID_IMediaSeeking, second.ReceiveVoid()), S_OK);
  EXPECT_EQ(seekingClass.creations, 1);
  EXPECT_EQ(FakeSeekingPassThrough::live, 1);
  EXPECT_EQ(first.Get(), second.Get());
  EXPECT_EQ(seekingClass.lastOuter, Output()->Owner()) << "aggregated into the pin";
  EXPECT_EQ(seekingClass.last->initCalls, 1);
  EXPECT_EQ(seekingClass.last->initRenderer, FALSE);
  EXPECT_EQ(seekingClass.last->initPin, In()) << "bound to the input pin";
  // An aggregated object passes reference counting on its outward interfaces to its outer object,
  // so `first` and `second` add one each to the filter's count even though there is a single
  // pass-through.
  EXPECT_EQ(raw->References(), before + 2) << "the interfaces count on the filter";

  // Back to the pin through the aggregate.
  ComPtr<IPin> pin;
  ASSERT_EQ(first.QueryInto(IID_IPin, pin), S_OK);
  EXPECT_EQ(pin.Get(), out);
  // An interface the pass-through lacks is refused; it is not made again.
  void* position = &type;
  EXPECT_EQ(out->QueryInterface(IID_IMediaPosition, &position), E_NOINTERFACE);
  EXPECT_EQ(position, nullptr);
  EXPECT_EQ(seekingClass.creations, 1);
  EXPECT_EQ(out->QueryInterface(IID_IMediaSeeking, nullptr), E_POINTER);
  // All three interfaces have to go before the count can be compared with `before`.
  pin.Reset();
  first.Reset();
  second.Reset();
  EXPECT_EQ(raw->References(), before);
  // The pin's own hold on the pass-through is what remains, and it does not show in the filter's
  // count. Without it the next request would have to create another.
  EXPECT_EQ(FakeSeekingPassThrough::live, 1) << "kept until the output pin goes";
}

TEST_F(TransformFilterTest, AFailedSeekingPassThroughLeavesNothingBehind) {
  struct Case {
    const char* why;
    HRESULT createResult;
    bool offersPassThru;
    HRESULT initResult;
    HRESULT want;
  };
  // The rows fail one stage later each time, so by the last one an object exists and has been
  // asked for its interface, and must still be destroyed when Init fails.
  const Case kCases[] = {
      {"creation fails", REGDB_E_CLASSNOTREG, true, S_OK, REGDB_E_CLASSNOTREG},
      {"no ISeekingPassThru", S_OK, false, S_OK, E_NOINTERFACE},
      {"Init fails", S_OK, true, E_ABORT, E_ABORT},
  };
  IPin* const out = Out();
  const LONG before = raw->References();
  for (const auto& c : kCases) {
    seekingClass.createResult = c.createResult;
    seekingClass.offersPassThru = c.offersPassThru;
    seekingClass.initResult = c.initResult;
    // Compared by difference, because the class keeps counting attempts across rows, failed ones
    // included.
    const int creations = seekingClass.creations;
    void* seeking = &type;
    EXPECT_EQ(out->QueryInterface(IID_IMediaSeeking, &seeking), c.want) << c.why;
    EXPECT_EQ(seeking, nullptr) << c.why;
    EXPECT_EQ(seekingClass.creations, creations + 1) << c.why << ": every request tries again";
    EXPECT_EQ(FakeSeekingPassThrough::live, 0) << c.why;
    EXPECT_EQ(raw->References(), before) << c.why;

    IUnknown* made = reinterpret_cast<IUnknown*>(&type);
    // The same failures through the function itself, as a renderer and without a pin, to show that
    // the clean-up does not depend on the output pin's code.
    EXPECT_EQ(CreateSeekingPassThrough(Output()->Owner(), TRUE, nullptr, &made), c.want) << c.why;
    EXPECT_EQ(made, nullptr) << c.why;
    EXPECT_EQ(FakeSeekingPassThrough::live, 0) << c.why;
  }
  seekingClass.createResult = S_OK;
  seekingClass.offersPassThru = true;
  seekingClass.initResult = S_OK;
  // Goes out of scope before TearDown, which gives back the reference it holds on the filter.
  ComPtr<IMediaSeeking> seeking;
  EXPECT_EQ(out->QueryInterface(IID_IMediaSeeking, seeking.ReceiveVoid()), S_OK) << "a later request succeeds";
  EXPECT_EQ(seekingClass.last->initPin, In()) << "the input pin existed";
  EXPECT_EQ(CreateSeekingPassThrough(nullptr, FALSE, nullptr, nullptr), E_POINTER);
}

// An allocator that tells a waiting test when it has been decommitted.
class SignallingAllocator final : public FakeAllocator {
 public:
  using FakeAllocator::FakeAllocator;
  // The base does its work first, so a woken test finds the allocator already decommitted. The
  // flag is set under the lock, so a waiter cannot miss the change between testing the flag and
  // going to sleep.
  HRESULT STDMETHODCALLTYPE Decommit() override {
    const HRESULT hr = FakeAllocator::Decommit();
    ScopedPlainLock guard(decommittedLock);
    decommitted = true;
    changed.notify_all();
    return hr;
  }
  // Returns at once if the Decommit has already happened. The deadline is fixed before the loop,
  // so spurious wake-ups do not extend it, and the flag itself is returned, so a Decommit noticed
  // right at the deadline still counts.
  bool WaitDecommitted() {
    const auto deadline = std::chrono::steady_clock::now() + kBound;
    ScopedPlainLock guard(decommittedLock);
    while (!decommitted && guard.WaitUntil(changed, deadline)) {
    }
    return decommitted;
  }

 private:
  PlainLock decommittedLock;
  std::condition_variable changed;
  // Goes from false to true once and is not reset, so an instance can report only its first
  // Decommit.
  bool decommitted GUARDED_BY(decommittedLock) = false;
};

// Two threads meet here. The streaming thread is held inside the receive hook by a gate while the
// control thread calls Stop; the allocator shows that Stop has got past the input pin, and the log
// shows that it has not yet run the stop hook.
TEST_F(TransformFilterTest, StopWaitsForTheSampleInProgress) {
  // Local to the test, so the input pin must give up its reference before the test ends; the
  // Disconnect at the end sees to that.
  SignallingAllocator sharedInput{"in-allocator"};
  ConnectBoth();
  ASSERT_EQ(MemInput()->NotifyAllocator(&sharedInput, FALSE), S_OK);
  ASSERT_EQ(filter->Pause(), S_OK);

  Gate entered;
  Gate release;
  bool released = false;
  // Runs on the streaming thread inside Receive. It captures locals by reference, so it is removed
  // from the filter once both threads are done.
  raw->duringReceive = [&] {
    entered.Open();
    released = release.Wait();
  };
  FakeSample sample;
  HRESULT receiveResult = E_FAIL;
  std::thread streaming([&] { receiveResult = MemInput()->Receive(&sample); });
  // Stop may only be called once the sample is known to be in the hook; otherwise it could finish
  // before the sample arrived and prove nothing.
  ASSERT_TRUE(entered.Wait());

  HRESULT stopResult = E_FAIL;
  std::thread control([&] { stopResult = filter->Stop(); });
  // The input pin goes first; then Stop waits for the streaming lock.
  EXPECT_TRUE(sharedInput.WaitDecommitted());
  // By now Stop has decommitted the input's allocator, so it is under way and not merely late in
  // starting.
  EXPECT_EQ(Calls("OnStreamingStop"), 0) << "not while a sample is in progress";
  release.Open();
  // Joining both threads is also what makes it valid to read the results and `released`, which
  // they wrote without a lock.
  streaming.join();
  control.join();
  raw->duringReceive = nullptr;

  EXPECT_TRUE(released);
  EXPECT_EQ(receiveResult, S_OK);
  EXPECT_EQ(stopResult, S_OK);
  EXPECT_EQ(raw->state, State_Stopped);
  EXPECT_EQ(outAllocator.decommits, 1);
  const auto entries = raw->log.Entries();
  ASSERT_FALSE(entries.empty());
  // The stop hook must be the last entry: anything logged for the sample has to come before it.
  EXPECT_EQ(entries.back(), "filter OnStreamingStop") << "after the sample finished";
  EXPECT_EQ(sample.Outstanding(), 0);
  // Makes the input pin release `sharedInput`, which the next check confirms before the allocator
  // goes out of scope.
  ASSERT_EQ(In()->Disconnect(), S_OK);
  EXPECT_EQ(sharedInput.Outstanding(), 0);
}

}  // namespace
