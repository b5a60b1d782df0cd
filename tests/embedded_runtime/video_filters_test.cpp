// The test source and renderer connected directly, without a graph: a fake
// graph gives them an event sink, a manual clock drives presentation.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <vector>

#include "com/com_ptr.h"
#include "embedded_runtime/embedded_runtime.h"
#include "embedded_runtime/graph_event_sequence.h"
#include "embedded_runtime/video_format.h"
#include "embedded_runtime/video_renderer_control.h"
#include "embedded_runtime/video_source_control.h"
#include "embedded_runtime/video_test_pattern.h"
#include "platform/plain_lock.h"
#include "platform/test_hooks.h"
#include "runtime/dshow.h"
#include "tests/embedded_runtime/manual_clock.h"
#include "tests/embedded_runtime/runtime_test_support.h"
#include "tests/support/failure_injection.h"
#include "tests/support/fake_graph.h"

namespace {

// The longest a test waits for something that must happen. It is a bound for failures, not a pace:
// a passing wait ends as soon as its event or frame arrives.
constexpr auto kBound = std::chrono::seconds(20);
// The same bound in milliseconds, for WaitForFrames; change the two together.
constexpr DWORD kBoundMs = 20000;
// 25 frames a second: 400 000 units a frame.
constexpr REFERENCE_TIME kFrame = 400000;

// The check inside is not fatal, so a failed creation comes back as a null pointer. The caller has
// to test it, as SetUp does, before using the object.
template <class T>
ComPtr<T> Create(const CLSID& clsid, REFIID iid) {
  ComPtr<T> object;
  EXPECT_EQ(CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, iid, object.ReceiveVoid()), S_OK);
  return object;
}

ComPtr<IPin> PinOf(IBaseFilter* filter, LPCWSTR id) {
  ComPtr<IPin> pin;
  EXPECT_EQ(filter->FindPin(id, pin.Receive()), S_OK);
  return pin;
}

// Drops the parameters, so a test can compare the whole list of codes at once; comparing the whole
// list also catches an event too many.
std::vector<LONG> EventCodes(const FakeEventSink& sink) {
  std::vector<LONG> codes;
  for (const auto& event : sink.Events()) codes.push_back(event.code);
  return codes;
}

// Holds one source and one renderer, both joined to the same fake graph. Stream options are set
// first, then Connect, then Pause or Run, because the source refuses a new format, rate or count
// once it is connected.
class VideoFilters : public RuntimeTest {
 protected:
  // Also called by hand from a test that needs a fresh pair, so it must work again after a
  // TearDown on the same object.
  void SetUp() override {
    RuntimeTest::SetUp();
    source = Create<IBaseFilter>(CLSID_EmbeddedVideoSource, IID_IBaseFilter);
    renderer = Create<IBaseFilter>(CLSID_EmbeddedVideoRenderer, IID_IBaseFilter);
    ASSERT_TRUE(source && renderer);
    ASSERT_EQ(source.QueryInto(IID_IVideoSourceControl, sourceControl), S_OK);
    ASSERT_EQ(renderer.QueryInto(IID_IVideoRendererControl, rendererControl), S_OK);
    ASSERT_EQ(source->JoinFilterGraph(&graph, u"source"), S_OK);
    ASSERT_EQ(renderer->JoinFilterGraph(&graph, u"renderer"), S_OK);
    // 25/1 is what makes kFrame right: 10 000 000 units a second / 25 = 400 000. A test that sets
    // another rate cannot use kFrame for its times.
    ASSERT_EQ(sourceControl->SetFrameRate(25, 1), S_OK);
    // With the check on, framesFailedCheck counts the frames whose bytes are not the test pattern.
    ASSERT_EQ(rendererControl->SetCheckPattern(TRUE), S_OK);
  }

  // The order matters: stop, disconnect, leave the graph, drop the references, and then look for
  // leaks. If SetUp failed before both filters existed there is nothing to undo but the base
  // fixture.
  void TearDown() override {
    if (!source || !renderer) return RuntimeTest::TearDown();
    // Downstream first: stopping the renderer lets go of a frame it still holds, so the source is
    // not stopped with its frame stuck in Receive. A test may have stopped both already, so a
    // second Stop must also return S_OK.
    EXPECT_EQ(renderer->Stop(), S_OK);
    EXPECT_EQ(source->Stop(), S_OK);
    // A set `out` is taken to mean that `in` is set as well. A test that looks up the output pin
    // alone therefore resets it before it ends.
    if (out) {
      out->Disconnect();
      in->Disconnect();
    }
    // A filter keeps no reference on its graph, so it has to be told to leave before the graph
    // goes away.
    source->JoinFilterGraph(nullptr, nullptr);
    renderer->JoinFilterGraph(nullptr, nullptr);
    out.Reset();
    in.Reset();
    sourceControl.Reset();
    rendererControl.Reset();
    source.Reset();
    renderer.Reset();
    // Meaningful only here, after the last ComPtr to the filters is reset: until then a filter may
    // rightly hold the sink or the clock it was given.
    EXPECT_EQ(sink.Outstanding(), 0);
    EXPECT_EQ(clock.Outstanding(), 0);
    RuntimeTest::TearDown();
  }

  // Both pins are stored before the connection is tried, so TearDown disconnects them even when
  // Connect fails. The null media type leaves the choice of type to the pins.
  void Connect() {
    out = PinOf(source.Get(), u"Out");
    in = PinOf(renderer.Get(), u"In");
    ASSERT_EQ(out->Connect(in.Get(), nullptr), S_OK);
  }
  // Both filters paused or run, downstream first, as a graph does.
  void Pause() {
    // The renderer has to be ready before the source starts, since the source sends its first
    // frame as soon as it is paused.
    ASSERT_EQ(renderer->Pause(), S_OK);
    ASSERT_EQ(source->Pause(), S_OK);
  }
  // `start` is the clock time of stream time zero, so a frame is due at `start` plus its own start
  // time. With a start of 5 000 000, frame 1 is due at 5 400 000.
  void Run(REFERENCE_TIME start) {
    ASSERT_EQ(renderer->Run(start), S_OK);
    ASSERT_EQ(source->Run(start), S_OK);
  }
  // Call it before Pause or Run. Time on this clock moves when the test calls AdvanceTo, so a
  // timed frame stays held until then.
  void UseClock() {
    ASSERT_EQ(renderer->SetSyncSource(&clock), S_OK);
    ASSERT_EQ(source->SetSyncSource(&clock), S_OK);
  }
  // A stream of `frames` off the clock, run until its end is reported.
  void StreamToTheEnd(LONG frames) {
    // The options come before Connect because the source refuses a count afterwards. The wait is
    // for the first event of any kind, so the caller checks whether it was EC_COMPLETE or an
    // abort. It also relies on a sink that is still empty.
    ASSERT_EQ(sourceControl->SetFrameCount(frames), S_OK);
    ASSERT_EQ(rendererControl->SetRenderOnClock(FALSE), S_OK);
    Connect();
    Run(0);
    ASSERT_TRUE(sink.WaitForEvents(1, kBound));
  }
  // A stream of `frames` on the clock, paused with its first frame held at
  // the renderer.
  void PauseHoldingTheFirstFrame(LONG frames) {
    // An ASSERT here leaves this helper and not the test, which is why the tests call it inside
    // ASSERT_NO_FATAL_FAILURE. On return the source's thread is waiting in the renderer with frame
    // 0.
    ASSERT_EQ(sourceControl->SetFrameCount(frames), S_OK);
    Connect();
    UseClock();
    Pause();
    ASSERT_EQ(rendererControl->WaitForFrames(1, kBoundMs), S_OK);
  }
  // `index` counts frames in the order they reached the renderer, not by their place in the
  // stream: after a seek to frame 10, record 1 can be frame 10. A failed call yields a zeroed
  // record and a test failure.
  VideoFrameRecord Record(LONG index) {
    VideoFrameRecord record{};
    EXPECT_EQ(rendererControl->GetFrameRecord(index, &record), S_OK) << "frame record " << index;
    return record;
  }
  VideoRendererCounters Counters() {
    VideoRendererCounters counters{};
    EXPECT_EQ(rendererControl->GetCounters(&counters), S_OK);
    return counters;
  }
  // Starts at -1 so that a call that fails without writing cannot pass for a count of zero.
  LONG FramesSent() {
    LONG sent = -1;
    EXPECT_EQ(sourceControl->GetFramesSent(&sent), S_OK);
    return sent;
  }
  // Needs Connect first, since it asks the stored output pin.
  ComPtr<IMediaSeeking> Seeking() {
    ComPtr<IMediaSeeking> seeking;
    EXPECT_EQ(out.QueryInto(IID_IMediaSeeking, seeking), S_OK);
    return seeking;
  }

  // The order of these members is part of the design. The graph takes a pointer to the sink, so
  // the sink comes first, and members are destroyed in reverse, so the filters go before the
  // clock, graph and sink they may still refer to.
  FakeEventSink sink;
  FakeGraph graph{&sink, true};
  ManualClock clock;
  ComPtr<IBaseFilter> source;
  ComPtr<IBaseFilter> renderer;
  ComPtr<IVideoSourceControl> sourceControl;
  ComPtr<IVideoRendererControl> rendererControl;
  ComPtr<IPin> out;
  ComPtr<IPin> in;
};

struct StreamCase {
  const char* why;
  // Points at the MEDIASUBTYPE constant itself, not at a copy, because the test picks the expected
  // VideoSubtype by comparing addresses.
  const GUID* subtype;
  LONG width;
  LONG height;
  BOOL readOnly;
};

const StreamCase kStreamCases[] = {
    {"RGB32", &MEDIASUBTYPE_RGB32, 32, 16, FALSE},
    {"YUY2", &MEDIASUBTYPE_YUY2, 32, 16, FALSE},
    {"I420", &MEDIASUBTYPE_I420, 32, 16, FALSE},
    {"I420 with the allocator offered read-only", &MEDIASUBTYPE_I420, 32, 16, TRUE},
};

TEST_F(VideoFilters, AsFastAsPossibleEveryFrameArrivesIntactWithItsTimesAndFlags) {
  for (const auto& c : kStreamCases) {
    SCOPED_TRACE(c.why);
    // A fresh pair for each case; the sink keeps the earlier cases' events.
    TearDown();
    SetUp();
    // Earlier passes leave their events in the sink, so the wait below is for one more than this.
    // In the third case two events are already there and the test waits for a third.
    const size_t eventsBefore = sink.Events().size();
    constexpr LONG kFrames = 12;
    ASSERT_EQ(sourceControl->SetFormat(*c.subtype, c.width, c.height), S_OK);
    ASSERT_EQ(sourceControl->SetFrameCount(kFrames), S_OK);
    ASSERT_EQ(sourceControl->SetReadOnlyAllocator(c.readOnly), S_OK);
    ASSERT_EQ(rendererControl->SetRenderOnClock(FALSE), S_OK);
    Connect();
    AM_MEDIA_TYPE type{};
    ASSERT_EQ(in->ConnectionMediaType(&type), S_OK);
    EXPECT_EQ(type.subtype, *c.subtype);
    // For 32 x 16 pixels the sizes are 2048 bytes for RGB32 (4 a pixel), 1024 for YUY2 (2 a pixel)
    // and 768 for I420 (one and a half).
    EXPECT_EQ(type.lSampleSize,
              static_cast<ULONG>(VideoFrameSize({c.subtype == &MEDIASUBTYPE_RGB32  ? VideoSubtype::kRgb32
                                                 : c.subtype == &MEDIASUBTYPE_YUY2 ? VideoSubtype::kYuy2
                                                                                   : VideoSubtype::kI420,
                                                 c.width, c.height})));
    // ConnectionMediaType fills in a copy whose format block belongs to the caller.
    CoTaskMemFree(type.pbFormat);
    Run(0);
    ASSERT_TRUE(sink.WaitForEvents(eventsBefore + 1, kBound));
    EXPECT_EQ(EventCodes(sink).back(), EC_COMPLETE);
    const VideoRendererCounters counters = Counters();
    EXPECT_EQ(counters.framesReceived, kFrames);
    EXPECT_EQ(counters.framesFailedCheck, 0);
    EXPECT_EQ(counters.endOfStream, TRUE);
    EXPECT_EQ(FramesSent(), kFrames);
    // Media times count frames and sample times count 100 ns units. Frame 3 has media time 3 to 4
    // and runs from 1 200 000 to 1 600 000.
    for (LONG i = 0; i < kFrames; ++i) {
      const VideoFrameRecord r = Record(i);
      EXPECT_EQ(r.patternFrame, i);
      EXPECT_EQ(r.mediaTimeValid, TRUE);
      EXPECT_EQ(r.mediaStart, i);
      EXPECT_EQ(r.mediaStop, i + 1);
      EXPECT_EQ(r.start, i * kFrame);
      EXPECT_EQ(r.stop, (i + 1) * kFrame);
      // Uncompressed frames can each be decoded alone, so all are splice points. Only the first
      // follows a break in the stream.
      const DWORD want = AM_SAMPLE_SPLICEPOINT | AM_SAMPLE_TIMEVALID | AM_SAMPLE_STOPVALID |
                         (i == 0 ? AM_SAMPLE_DATADISCONTINUITY : 0);
      EXPECT_EQ(r.sampleFlags, want) << "frame " << i;
      EXPECT_EQ(r.eventSequence, -1) << "the fake graph has no event sequence";
      EXPECT_EQ(r.segmentCount, 1) << "one new segment, before the first frame";
      EXPECT_EQ(r.segmentStart, 0);
    }
  }
}

TEST_F(VideoFilters, ReadOnlyOptionReachesTheDownstreamPin) {
  // The renderer's own allocator is the one offered; the flag is all that
  // differs, and the stream is the same.
  ASSERT_EQ(sourceControl->SetReadOnlyAllocator(TRUE), S_OK);
  ASSERT_EQ(sourceControl->SetFrameCount(2), S_OK);
  ASSERT_EQ(rendererControl->SetRenderOnClock(FALSE), S_OK);
  Connect();
  ComPtr<IMemInputPin> input;
  ASSERT_EQ(in.QueryInto(IID_IMemInputPin, input), S_OK);
  ComPtr<IMemAllocator> allocator;
  ASSERT_EQ(input->GetAllocator(allocator.Receive()), S_OK);
  ALLOCATOR_PROPERTIES props{};
  ASSERT_EQ(allocator->GetProperties(&props), S_OK);
  // No format was set, so this is the size for the source's default one: at least 320 * 240 * 4 =
  // 307 200 bytes a buffer.
  EXPECT_GE(props.cbBuffer, 320 * 240 * 4);
  EXPECT_GE(props.cBuffers, 3);
}

TEST_F(VideoFilters, WithoutTimesTheRendererOnTheClockShowsAtOnce) {
  // A rate of 0/1 makes the source send frames without sample times. The media times still count
  // the frames, as the last check shows.
  ASSERT_EQ(sourceControl->SetFrameRate(0, 1), S_OK);
  ASSERT_EQ(sourceControl->SetFrameCount(5), S_OK);
  Connect();
  UseClock();
  Run(0);
  // Nobody advances the manual clock here, so a renderer that waited for a time would never reach
  // the end and this wait would run out.
  ASSERT_TRUE(sink.WaitForEvents(1, kBound));
  EXPECT_EQ(Counters().framesReceived, 5);
  EXPECT_TRUE(clock.Requested().empty()) << "no sample had a time to wait for";
  const VideoFrameRecord r = Record(3);
  EXPECT_EQ(r.sampleFlags & (AM_SAMPLE_TIMEVALID | AM_SAMPLE_STOPVALID), 0u);
  EXPECT_EQ(r.mediaStart, 3);
}

TEST_F(VideoFilters, OnTheClockPausedHoldsTheFrameUntilRunAndItsTime) {
  constexpr LONG kFrames = 4;
  constexpr REFERENCE_TIME kStart = 5000000;
  ASSERT_NO_FATAL_FAILURE(PauseHoldingTheFirstFrame(kFrames));
  // The first frame is held in Receive, so the source cannot send another.
  EXPECT_EQ(rendererControl->WaitForFrames(2, 0), E_ABORT);
  EXPECT_EQ(clock.Pending(), 0u) << "paused: no advise yet";
  // Running gives the held frame its due time; before this the renderer had no start to add the
  // frame's time to.
  Run(kStart);
  for (LONG i = 0; i < kFrames; ++i) {
    // The due times are 5 000 000, 5 400 000, 5 800 000 and 6 200 000. Waiting for the advise
    // first makes sure the renderer is really waiting before the clock moves.
    const REFERENCE_TIME due = clock.WaitForPendingAdvise(kBound);
    ASSERT_EQ(due, kStart + i * kFrame) << "frame " << i;
    // A frame is counted when it arrives, not when it is shown, so the count already includes the
    // one being held.
    EXPECT_EQ(Counters().framesReceived, i + 1) << "the next frame waits behind this one";
    clock.AdvanceTo(due);
    // After the last frame there is no next arrival to wait for; the end of the stream follows
    // instead.
    if (i + 1 < kFrames) {
      ASSERT_EQ(rendererControl->WaitForFrames(i + 2, kBoundMs), S_OK);
    }
  }
  ASSERT_TRUE(sink.WaitForEvents(1, kBound));
  EXPECT_EQ(EventCodes(sink), std::vector<LONG>{EC_COMPLETE});
  EXPECT_EQ(Counters().framesFailedCheck, 0);
}

TEST_F(VideoFilters, OnTheSystemClockEachFrameWaitsForItsTimeWithoutTheTimerThread) {
  // 100 frames a second, so the test takes a few tens of milliseconds.
  constexpr LONG kFrames = 4;
  // Here a frame lasts 100 000 units, not kFrame, and the last of the four is due 30 ms after the
  // start.
  ASSERT_EQ(sourceControl->SetFrameRate(100, 1), S_OK);
  ASSERT_EQ(sourceControl->SetFrameCount(kFrames), S_OK);
  ComPtr<IReferenceClock> systemClock = Create<IReferenceClock>(CLSID_SystemClock, IID_IReferenceClock);
  ASSERT_TRUE(systemClock);
  Connect();
  ASSERT_EQ(renderer->SetSyncSource(systemClock.Get()), S_OK);
  ASSERT_EQ(source->SetSyncSource(systemClock.Get()), S_OK);
  REFERENCE_TIME start = 0;
  // Starting at the present time makes frame 0 due at once and keeps the others only milliseconds
  // away.
  ASSERT_EQ(systemClock->GetTime(&start), S_OK);
  Run(start);
  ASSERT_TRUE(sink.WaitForEvents(1, kBound));
  EXPECT_EQ(EventCodes(sink), std::vector<LONG>{EC_COMPLETE});
  ASSERT_EQ(Counters().framesReceived, kFrames);
  // Each frame is held until its time, so the next one arrives after it.
  for (LONG i = 0; i + 1 < kFrames; ++i) {
    const VideoFrameRecord held = Record(i);
    ASSERT_NE(held.sampleFlags & AM_SAMPLE_TIMEVALID, 0u);
    // Arrival is compared with the time of the frame before. Frame 2 cannot arrive before start +
    // 100 000, when frame 1 is let go. No upper limit is checked, as a busy machine may be late.
    EXPECT_GE(Record(i + 1).receivedTime, start + held.start) << "frame " << i + 1 << " came before its time";
  }
  EXPECT_EQ(EmbeddedClockThreadRunning(), FALSE) << "the renderer's waits needed no advise";
  // Both filters are stopped before their clock is taken away, so no wait is under way on it when
  // they let it go.
  ASSERT_EQ(renderer->Stop(), S_OK);
  ASSERT_EQ(source->Stop(), S_OK);
  ASSERT_EQ(renderer->SetSyncSource(nullptr), S_OK);
  ASSERT_EQ(source->SetSyncSource(nullptr), S_OK);
}

TEST_F(VideoFilters, StopLetsGoOfAFrameHeldOnTheSystemClock) {
  ComPtr<IReferenceClock> systemClock = Create<IReferenceClock>(CLSID_SystemClock, IID_IReferenceClock);
  ASSERT_TRUE(systemClock);
  Connect();
  ASSERT_EQ(renderer->SetSyncSource(systemClock.Get()), S_OK);
  ASSERT_EQ(source->SetSyncSource(systemClock.Get()), S_OK);
  REFERENCE_TIME now = 0;
  ASSERT_EQ(systemClock->GetTime(&now), S_OK);
  // The first frame's time is an hour away: only Stop can end its wait.
  Run(now + 3600LL * 10'000'000);
  // The frame must have reached the renderer before the stop, or Stop would have no wait to end
  // and the test would prove nothing.
  ASSERT_EQ(rendererControl->WaitForFrames(1, kBoundMs), S_OK);
  ASSERT_EQ(renderer->Stop(), S_OK);
  ASSERT_EQ(source->Stop(), S_OK);
  // Stop keeps the counters, so they can still be read. One frame shows that letting go of the
  // held frame did not let another in.
  EXPECT_EQ(Counters().framesReceived, 1);
  ASSERT_EQ(renderer->SetSyncSource(nullptr), S_OK);
  ASSERT_EQ(source->SetSyncSource(nullptr), S_OK);
}

TEST_F(VideoFilters, EndOfStreamWhilePausedIsReportedOnRunOnce) {
  ASSERT_EQ(sourceControl->SetFrameCount(3), S_OK);
  ASSERT_EQ(rendererControl->SetRenderOnClock(FALSE), S_OK);
  Connect();
  // Off the clock a paused renderer does not hold its frames, so all three pass through and the
  // end of the stream arrives while still paused.
  Pause();
  ASSERT_EQ(rendererControl->WaitForFrames(4, kBoundMs), S_OK);  // ends at end of stream
  EXPECT_EQ(Counters().endOfStream, TRUE);
  EXPECT_TRUE(sink.Events().empty()) << "no EC_COMPLETE while paused";
  Run(0);
  ASSERT_TRUE(sink.WaitForEvents(1, kBound));
  // Pausing and running again after the end must not report it a second time, hence the comparison
  // with a list of exactly one event.
  ASSERT_EQ(renderer->Pause(), S_OK);
  ASSERT_EQ(renderer->Run(0), S_OK);
  EXPECT_EQ(EventCodes(sink), std::vector<LONG>{EC_COMPLETE});
}

TEST_F(VideoFilters, SeekWhileHeldFlushesAndGoesOnFromTheNewPosition) {
  ASSERT_NO_FATAL_FAILURE(PauseHoldingTheFirstFrame(20));
  // Through the renderer's input pin, as a graph seeks: it passes upstream.
  ComPtr<IMediaSeeking> seeking;
  ASSERT_EQ(in.QueryInto(IID_IMediaSeeking, seeking), S_OK);
  LONGLONG duration = 0;
  EXPECT_EQ(seeking->GetDuration(&duration), S_OK);
  EXPECT_EQ(duration, 20 * kFrame);
  // The stop position is exclusive: from 4 000 000 to 5 200 000 is frames 10, 11 and 12.
  LONGLONG position = 10 * kFrame;
  LONGLONG stop = 13 * kFrame;
  ASSERT_EQ(seeking->SetPositions(&position, AM_SEEKING_AbsolutePositioning, &stop, AM_SEEKING_AbsolutePositioning),
            S_OK);
  // The count goes on across the flush. Frame 0, dropped by the seek, stays as record 0, so the
  // first frame from the new position is the second to arrive.
  ASSERT_EQ(rendererControl->WaitForFrames(2, kBoundMs), S_OK);
  const VideoFrameRecord first = Record(1);
  EXPECT_EQ(first.mediaStart, 10);
  EXPECT_EQ(first.start, 0) << "times start again with the new segment";
  EXPECT_NE(first.sampleFlags & AM_SAMPLE_DATADISCONTINUITY, 0u);
  EXPECT_EQ(Record(0).segmentCount, 1);
  EXPECT_EQ(first.segmentCount, 2) << "a new segment after the flush";
  // The segment carries the position in the stream, 4 000 000, while the sample times inside it
  // start from zero.
  EXPECT_EQ(first.segmentStart, 10 * kFrame);
  Run(1000);
  // Due times follow the new segment's sample times, not the stream position: 1000, 401 000 and
  // 801 000. Frame 10 has been waiting since the pause.
  for (int i = 0; i < 3; ++i) {
    const REFERENCE_TIME due = clock.WaitForPendingAdvise(kBound);
    ASSERT_EQ(due, 1000 + i * kFrame);
    clock.AdvanceTo(due);
  }
  ASSERT_TRUE(sink.WaitForEvents(1, kBound));
  seeking.Reset();
  const VideoRendererCounters counters = Counters();
  EXPECT_EQ(counters.framesReceived, 4) << "frame 0, then 10 to 12";
  EXPECT_EQ(counters.framesFailedCheck, 0);
  // Record 3 is the third frame after the seek, 10 + 2 = 12. The discontinuity was marked on the
  // first of them alone.
  EXPECT_EQ(Record(3).mediaStart, 12);
  EXPECT_EQ(Record(3).sampleFlags & AM_SAMPLE_DATADISCONTINUITY, 0u);
}

TEST_F(VideoFilters, StopWhileAFrameIsHeldAndStartAgainFromTheStart) {
  ASSERT_NO_FATAL_FAILURE(PauseHoldingTheFirstFrame(6));
  ASSERT_EQ(renderer->Stop(), S_OK);
  ASSERT_EQ(source->Stop(), S_OK);
  // Allowed now because both filters are stopped. The manual clock is still set on them but is
  // never advanced, so the second run would hang on its first frame if it kept to the clock.
  ASSERT_EQ(rendererControl->SetRenderOnClock(FALSE), S_OK);
  EXPECT_TRUE(sink.Events().empty()) << "a stop downstream first is no error of the source's";
  Run(0);
  ASSERT_TRUE(sink.WaitForEvents(1, kBound));
  EXPECT_EQ(EventCodes(sink), std::vector<LONG>{EC_COMPLETE});
  // Six and not seven: the counters start again with the new run, so the frame held before the
  // stop is not among them.
  EXPECT_EQ(Counters().framesReceived, 6);
  EXPECT_EQ(Record(0).mediaStart, 0);
  EXPECT_EQ(FramesSent(), 6);
}

TEST_F(VideoFilters, SeekingAnswersInMediaTime) {
  ASSERT_EQ(sourceControl->SetFrameCount(50), S_OK);
  Connect();
  ComPtr<IMediaSeeking> seeking = Seeking();
  LONGLONG value = 0;
  EXPECT_EQ(seeking->GetDuration(&value), S_OK);
  EXPECT_EQ(value, 50 * kFrame);
  EXPECT_EQ(seeking->GetCurrentPosition(&value), S_OK);
  EXPECT_EQ(value, 0);
  GUID format{};
  EXPECT_EQ(seeking->GetTimeFormat(&format), S_OK);
  EXPECT_EQ(format, TIME_FORMAT_MEDIA_TIME);
  EXPECT_EQ(seeking->IsFormatSupported(&TIME_FORMAT_MEDIA_TIME), S_OK);
  // An unsupported format is an answer, S_FALSE, when asked about, but an error when a caller
  // tries to set it.
  EXPECT_EQ(seeking->IsFormatSupported(&TIME_FORMAT_FRAME), S_FALSE);
  EXPECT_EQ(seeking->SetTimeFormat(&TIME_FORMAT_FRAME), E_INVALIDARG);
  DWORD caps = 0;
  EXPECT_EQ(seeking->GetCapabilities(&caps), S_OK);
  EXPECT_NE(caps & AM_SEEKING_CanSeekAbsolute, 0u);
  EXPECT_NE(caps & AM_SEEKING_CanGetDuration, 0u);

  // Positions land on frame starts; ReturnTime gives back where.
  struct Case {
    const char* why;
    LONGLONG current;
    DWORD flags;
    LONGLONG want;
  };
  // The rows run in order on one source, and the second depends on the first. 1 200 001 moves up
  // to 1 600 000, the start of frame 4; 800 000 further on is 2 400 000, the start of frame 6. The
  // last two are clamped to 0 and to the end at 20 000 000.
  const Case cases[] = {
      {"absolute, inside a frame: the next frame", 3 * kFrame + 1, AM_SEEKING_AbsolutePositioning, 4 * kFrame},
      {"relative from there", 2 * kFrame, AM_SEEKING_RelativePositioning, 6 * kFrame},
      {"before the start: the first frame", -kFrame, AM_SEEKING_AbsolutePositioning, 0},
      {"beyond the end: the end", 99 * kFrame, AM_SEEKING_AbsolutePositioning, 50 * kFrame},
  };
  for (const auto& c : cases) {
    // A copy, because with AM_SEEKING_ReturnTime the call writes the position it landed on back
    // into its argument.
    LONGLONG current = c.current;
    ASSERT_EQ(seeking->SetPositions(&current, c.flags | AM_SEEKING_ReturnTime, nullptr, AM_SEEKING_NoPositioning), S_OK)
        << c.why;
    EXPECT_EQ(current, c.want) << c.why;
    EXPECT_EQ(seeking->GetCurrentPosition(&value), S_OK);
    EXPECT_EQ(value, c.want) << c.why;
  }
  EXPECT_EQ(seeking->SetPositions(nullptr, AM_SEEKING_AbsolutePositioning, nullptr, 0), E_POINTER);
  EXPECT_EQ(seeking->SetRate(2.0), E_INVALIDARG);
}

TEST_F(VideoFilters, OptionsAreRefusedWhenBadOrTooLate) {
  struct Case {
    const char* why;
    HRESULT got;
    HRESULT want;
  };
  // The calls are made while the array is built, from the first row to the last, and the loop
  // below only compares results. The good format has to stay last, as the size check after the
  // loop reads it.
  const Case before[] = {
      {"an unknown subtype", sourceControl->SetFormat(MEDIATYPE_Video, 16, 16), VFW_E_TYPE_NOT_ACCEPTED},
      {"an odd YUY2 width", sourceControl->SetFormat(MEDIASUBTYPE_YUY2, 15, 16), E_INVALIDARG},
      {"a zero height", sourceControl->SetFormat(MEDIASUBTYPE_RGB32, 16, 0), E_INVALIDARG},
      {"a zero denominator", sourceControl->SetFrameRate(25, 0), E_INVALIDARG},
      {"a negative count", sourceControl->SetFrameCount(-1), E_INVALIDARG},
      {"a good format", sourceControl->SetFormat(MEDIASUBTYPE_YUY2, 16, 8), S_OK},
  };
  for (const auto& c : before) EXPECT_EQ(c.got, c.want) << c.why;
  LONG size = 0;
  EXPECT_EQ(sourceControl->GetFrameSize(&size), S_OK);
  // 16 x 8 pixels at 2 bytes each, 256, which shows that the refused formats left nothing behind.
  EXPECT_EQ(size, 16 * 8 * 2);
  Connect();
  Pause();
  // Built after Pause for the same reason: these calls have to be made while the filters are
  // connected and paused. The first four are refused for the connection, the others for not being
  // stopped.
  const Case after[] = {
      {"format while connected", sourceControl->SetFormat(MEDIASUBTYPE_RGB32, 16, 8), VFW_E_ALREADY_CONNECTED},
      {"rate while connected", sourceControl->SetFrameRate(30, 1), VFW_E_ALREADY_CONNECTED},
      {"count while connected", sourceControl->SetFrameCount(3), VFW_E_ALREADY_CONNECTED},
      {"read-only while connected", sourceControl->SetReadOnlyAllocator(TRUE), VFW_E_ALREADY_CONNECTED},
      {"provider while paused", sourceControl->SetFrameProvider(nullptr), VFW_E_NOT_STOPPED},
      {"observer while paused", sourceControl->SetObserver(nullptr), VFW_E_NOT_STOPPED},
      {"check while paused", rendererControl->SetCheckPattern(FALSE), VFW_E_NOT_STOPPED},
      {"clock while paused", rendererControl->SetRenderOnClock(FALSE), VFW_E_NOT_STOPPED},
      {"sink while paused", rendererControl->SetFrameSink(nullptr), VFW_E_NOT_STOPPED},
  };
  for (const auto& c : after) EXPECT_EQ(c.got, c.want) << c.why;
  VideoFrameRecord record{};
  // An index that was never received is an invalid argument. A frame that was received and has
  // since left the window gives VFW_E_NOT_FOUND instead.
  EXPECT_EQ(rendererControl->GetFrameRecord(-1, &record), E_INVALIDARG);
  EXPECT_EQ(rendererControl->GetFrameRecord(1000, &record), E_INVALIDARG);
  EXPECT_EQ(rendererControl->GetCounters(nullptr), E_POINTER);
}

TEST_F(VideoFilters, TheSourceOffersOneVideoInfoTypeOfItsFormat) {
  ASSERT_EQ(sourceControl->SetFormat(MEDIASUBTYPE_I420, 64, 48), S_OK);
  out = PinOf(source.Get(), u"Out");
  ComPtr<IEnumMediaTypes> types;
  ASSERT_EQ(out->EnumMediaTypes(types.Receive()), S_OK);
  AM_MEDIA_TYPE* got[2] = {};
  ULONG fetched = 0;
  // Two types are asked for and one is delivered, which COM enumerators report as S_FALSE with the
  // count in `fetched`.
  EXPECT_EQ(types->Next(2, got, &fetched), S_FALSE);
  ASSERT_EQ(fetched, 1u);
  const AM_MEDIA_TYPE& type = *got[0];
  EXPECT_EQ(type.majortype, MEDIATYPE_Video);
  EXPECT_EQ(type.subtype, MEDIASUBTYPE_I420);
  EXPECT_EQ(type.formattype, FORMAT_VideoInfo);
  EXPECT_EQ(type.lSampleSize, 64u * 48 * 3 / 2);
  // Fatal, because the cast below reads a whole VIDEOINFOHEADER from the block.
  ASSERT_EQ(type.cbFormat, sizeof(VIDEOINFOHEADER));
  const auto* info = reinterpret_cast<const VIDEOINFOHEADER*>(type.pbFormat);
  EXPECT_EQ(info->AvgTimePerFrame, kFrame);
  EXPECT_EQ(info->bmiHeader.biSize, sizeof(BITMAPINFOHEADER));
  EXPECT_EQ(info->bmiHeader.biWidth, 64);
  EXPECT_EQ(info->bmiHeader.biHeight, 48);
  EXPECT_EQ(info->bmiHeader.biPlanes, 1);
  // I420 averages 12 bits a pixel: 8 of luma and a quarter each of two 8-bit chroma planes. For 64
  // x 48 that gives 4608 bytes.
  EXPECT_EQ(info->bmiHeader.biBitCount, 12);
  EXPECT_EQ(info->bmiHeader.biCompression, 0x30323449u);
  EXPECT_EQ(info->bmiHeader.biSizeImage, 64u * 48 * 3 / 2);
  EXPECT_EQ(out->QueryAccept(&type), S_OK);
  // The type and its format block are two allocations, both the caller's. The block goes first,
  // since its address is stored in the type.
  CoTaskMemFree(type.pbFormat);
  CoTaskMemFree(got[0]);
  // This test never connected and left `in` null, so `out` must be null as well when TearDown
  // runs.
  out.Reset();
}

TEST_F(VideoFilters, TheRendererTakesOnlyWholeVideoTypesItKnows) {
  // A good RGB32 type, then one fault per row.
  VIDEOINFOHEADER info{};
  info.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
  info.bmiHeader.biWidth = 16;
  info.bmiHeader.biHeight = 8;
  info.bmiHeader.biPlanes = 1;
  info.bmiHeader.biBitCount = 32;
  // The rows do not change this field. The good YUY2 row is thus accepted with 512 here although
  // its frame needs only 16 * 8 * 2 = 256.
  info.bmiHeader.biSizeImage = 16 * 8 * 4;
  struct Case {
    const char* why;
    GUID major;
    GUID subtype;
    GUID formatType;
    ULONG cbFormat;
    LONG width;
    LONG height;
    WORD bitCount;
    DWORD compression;
    HRESULT want;
  };
  // A refused type is answered with S_FALSE, not with an error code. A negative height is no
  // fault: it marks an RGB image stored from the top down.
  const Case cases[] = {
      {"RGB32 bottom-up", MEDIATYPE_Video, MEDIASUBTYPE_RGB32, FORMAT_VideoInfo, sizeof(info), 16, 8, 32, 0, S_OK},
      {"RGB32 top-down", MEDIATYPE_Video, MEDIASUBTYPE_RGB32, FORMAT_VideoInfo, sizeof(info), 16, -8, 32, 0, S_OK},
      {"YUY2", MEDIATYPE_Video, MEDIASUBTYPE_YUY2, FORMAT_VideoInfo, sizeof(info), 16, 8, 16, 0x32595559, S_OK},
      {"audio", MEDIATYPE_Audio, MEDIASUBTYPE_RGB32, FORMAT_VideoInfo, sizeof(info), 16, 8, 32, 0, S_FALSE},
      {"an unknown subtype", MEDIATYPE_Video, MEDIASUBTYPE_RGB24, FORMAT_VideoInfo, sizeof(info), 16, 8, 24, 0,
       S_FALSE},
      {"no format type", MEDIATYPE_Video, MEDIASUBTYPE_RGB32, GUID_NULL, sizeof(info), 16, 8, 32, 0, S_FALSE},
      {"a short format block", MEDIATYPE_Video, MEDIASUBTYPE_RGB32, FORMAT_VideoInfo, sizeof(info) - 1, 16, 8, 32, 0,
       S_FALSE},
      {"bits that do not match", MEDIATYPE_Video, MEDIASUBTYPE_RGB32, FORMAT_VideoInfo, sizeof(info), 16, 8, 24, 0,
       S_FALSE},
      {"a compression that does not match", MEDIATYPE_Video, MEDIASUBTYPE_YUY2, FORMAT_VideoInfo, sizeof(info), 16, 8,
       16, 0, S_FALSE},
      {"an odd YUY2 width", MEDIATYPE_Video, MEDIASUBTYPE_YUY2, FORMAT_VideoInfo, sizeof(info), 15, 8, 16, 0x32595559,
       S_FALSE},
      {"a zero width", MEDIATYPE_Video, MEDIASUBTYPE_RGB32, FORMAT_VideoInfo, sizeof(info), 0, 8, 32, 0, S_FALSE},
  };
  in = PinOf(renderer.Get(), u"In");
  for (const auto& c : cases) {
    VIDEOINFOHEADER block = info;
    block.bmiHeader.biWidth = c.width;
    block.bmiHeader.biHeight = c.height;
    block.bmiHeader.biBitCount = c.bitCount;
    block.bmiHeader.biCompression = c.compression;
    AM_MEDIA_TYPE type{};
    type.majortype = c.major;
    type.subtype = c.subtype;
    type.formattype = c.formatType;
    // The short row only claims a size one byte too small; the block behind it is whole, so the
    // size alone must cause the refusal.
    type.cbFormat = c.cbFormat;
    // Points at a local, so this type must not be freed like the ones the pins hand out.
    type.pbFormat = reinterpret_cast<BYTE*>(&block);
    EXPECT_EQ(in->QueryAccept(&type), c.want) << c.why;
  }
  in.Reset();
}

// A graph whose event sequence moves on by one at each read, so each
// frame's record shows that it was read once, at that frame.
class SequencedGraph : public FakeGraph, public IGraphEventSequence {
 public:
  explicit SequencedGraph(FakeEventSink* eventSink) : FakeGraph(eventSink, true) {}
  // Answers for the one added interface and leaves the rest to FakeGraph. The cast picks the right
  // base: with two bases a plain `this` could give the caller the wrong vtable.
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
    if (out != nullptr && riid == IID_IGraphEventSequence) {
      *out = static_cast<IGraphEventSequence*>(this);
      AddRef();
      return S_OK;
    }
    return FakeGraph::QueryInterface(riid, out);
  }
  // Both bases declare AddRef and Release. Overriding them here sends calls through either
  // interface to the same count.
  ULONG STDMETHODCALLTYPE AddRef() override { return FakeGraph::AddRef(); }
  ULONG STDMETHODCALLTYPE Release() override { return FakeGraph::Release(); }
  // Counts before returning, so the first read gives 1.
  LONGLONG STDMETHODCALLTYPE LastQueuedSequence() override { return ++reads; }
  HRESULT STDMETHODCALLTYPE GetEventWithSequence(LONG*, LONG_PTR*, LONG_PTR*, LONGLONG*, LONG) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE GetDroppedEventCount(LONGLONG*) override { return E_NOTIMPL; }
  std::atomic<LONGLONG> reads{0};
};

TEST_F(VideoFilters, EachFrameRecordsTheGraphsSequenceReadAtItsArrival) {
  SequencedGraph sequenced(&sink);
  // Replaces, for the renderer alone, the graph that SetUp joined; the source stays with the plain
  // one.
  ASSERT_EQ(renderer->JoinFilterGraph(&sequenced, u"renderer"), S_OK);
  ASSERT_NO_FATAL_FAILURE(StreamToTheEnd(5));
  // Frame 0 gets 1 and frame 4 gets 5. A second read at some frame would leave a gap in the later
  // values.
  for (LONG i = 0; i < 5; ++i) EXPECT_EQ(Record(i).eventSequence, i + 1);
  EXPECT_EQ(renderer->Stop(), S_OK);
  EXPECT_EQ(source->Stop(), S_OK);
  // The sequenced graph is a local and is gone before TearDown runs, so the renderer has to leave
  // it here.
  ASSERT_EQ(renderer->JoinFilterGraph(nullptr, nullptr), S_OK);
  // Five reads for five frames, so stopping and leaving the graph read nothing either.
  EXPECT_EQ(sequenced.reads, 5);
}

// Feeds numbered frames of its own, ends after `frames`, and records hand-offs.
class Feeder : public IVideoFrameProvider, public IVideoSourceObserver {
 public:
  HRESULT STDMETHODCALLTYPE FillFrame(LONG frameNumber, BYTE* buffer, LONG size) override {
    // S_FALSE ends the stream without an error, even when the source's own frame count is higher.
    if (frameNumber >= frames) return S_FALSE;
    // Frame 0 is filled with 1, frame 1 with 2 and so on, so a buffer left at zero cannot pass for
    // a frame.
    std::memset(buffer, frameNumber + 1, static_cast<size_t>(size));
    return S_OK;
  }
  void STDMETHODCALLTYPE FrameHandedOff(LONG frameNumber, REFERENCE_TIME handOffTime) override {
    ScopedPlainLock guard(handOffsLock);
    handOffs.push_back({frameNumber, handOffTime});
  }
  LONG frames = 3;
  PlainLock handOffsLock;
  std::vector<std::pair<LONG, REFERENCE_TIME>> handOffs GUARDED_BY(handOffsLock);
};

// Keeps each frame's first byte; fails at `failAt`.
class Keeper : public IVideoFrameSink {
 public:
  HRESULT STDMETHODCALLTYPE FrameReceived(LONG index, const BYTE* data, LONG size) override {
    ScopedPlainLock guard(firstBytesLock);
    // -1 stands for an empty frame; it cannot be mistaken for a byte, which is 0 to 255. The entry
    // is made before the failure is returned, so a refused frame is listed too.
    firstBytes.push_back(size > 0 ? data[0] : -1);
    return index == failAt ? E_FAIL : S_OK;
  }
  // No frame has index -1, so by default nothing fails.
  LONG failAt = -1;
  PlainLock firstBytesLock;
  std::vector<int> firstBytes GUARDED_BY(firstBytesLock);
};

TEST_F(VideoFilters, ProviderFramesReachTheSinkAndHandOffsComeBeforeArrival) {
  Feeder feeder;
  Keeper keeper;
  ASSERT_EQ(sourceControl->SetFrameProvider(&feeder), S_OK);
  ASSERT_EQ(sourceControl->SetObserver(&feeder), S_OK);
  ASSERT_EQ(rendererControl->SetFrameSink(&keeper), S_OK);
  // The source is told 10 frames but the provider stops at 3, and the earlier end wins.
  ASSERT_NO_FATAL_FAILURE(StreamToTheEnd(10));
  EXPECT_EQ(EventCodes(sink), std::vector<LONG>{EC_COMPLETE}) << "the provider ended the stream after 3";
  const VideoRendererCounters counters = Counters();
  EXPECT_EQ(counters.framesReceived, 3);
  // A failed check is only counted. It neither stops the stream nor keeps the frame from the sink.
  EXPECT_EQ(counters.framesFailedCheck, 3) << "not the pattern";
  ScopedPlainLock guard(keeper.firstBytesLock);
  EXPECT_EQ(keeper.firstBytes, (std::vector<int>{1, 2, 3}));
  ScopedPlainLock feederGuard(feeder.handOffsLock);
  ASSERT_EQ(feeder.handOffs.size(), 3u);
  for (LONG i = 0; i < 3; ++i) {
    EXPECT_EQ(feeder.handOffs[static_cast<size_t>(i)].first, i);
    // Equal times are accepted, since both events can fall within one tick of the clock.
    EXPECT_LE(feeder.handOffs[static_cast<size_t>(i)].second, Record(i).receivedTime);
  }
}

// Sends the test pattern with one byte of frame 1 changed at `position`.
class OneByteChanger : public IVideoFrameProvider {
 public:
  explicit OneByteChanger(const VideoFormat& frameFormat) : format(frameFormat) {}
  HRESULT STDMETHODCALLTYPE FillFrame(LONG frameNumber, BYTE* buffer, LONG size) override {
    if (!FillTestPattern(format, static_cast<uint32_t>(frameNumber), buffer, static_cast<size_t>(size))) {
      return E_FAIL;
    }
    // Flipping a bit always gives a different byte, whatever the pattern holds there. Storing a
    // fixed value could happen to match it.
    if (frameNumber == 1) buffer[position.load()] ^= 0x04;
    return S_OK;
  }
  const VideoFormat format;
  // Written by the test between runs and read by the source's thread while filling.
  std::atomic<size_t> position{0};
};

// The renderer's check of the pattern is a CRC of the whole frame: one
// changed byte anywhere fails it, the first and the last byte, the number's,
// each plane's edges and the seams where the CRC's streams meet.
TEST_F(VideoFilters, OneChangedByteAnywhereFailsTheCheck) {
  const VideoFormat format = {VideoSubtype::kI420, 321, 241};
  const auto size = static_cast<size_t>(VideoFrameSize(format));
  VideoFrameLayout layout{};
  ASSERT_EQ(DescribeVideoFrame(format.subtype, format.width, format.height, &layout), VideoLayoutProblem::kNone);
  const size_t positions[] = {0,
                              3,
                              4,
                              static_cast<size_t>(layout.plane[1].offset) - 1,
                              static_cast<size_t>(layout.plane[1].offset),
                              static_cast<size_t>(layout.plane[2].offset),
                              32767,
                              32768,
                              3 * 32768 - 1,
                              3 * 32768,
                              size / 2,
                              size - 1};
  OneByteChanger changer(format);
  ASSERT_EQ(sourceControl->SetFormat(MEDIASUBTYPE_I420, format.width, format.height), S_OK);
  ASSERT_EQ(sourceControl->SetFrameProvider(&changer), S_OK);
  ASSERT_EQ(sourceControl->SetFrameCount(3), S_OK);
  ASSERT_EQ(rendererControl->SetRenderOnClock(FALSE), S_OK);
  Connect();
  // The pair is connected once and run again for each position; only `position` changes, and only
  // while both filters are stopped.
  for (size_t position : positions) {
    ASSERT_LT(position, size);
    changer.position = position;
    Run(0);
    // Waits for frames rather than for an event, because the events of the earlier runs are still
    // in the sink and would satisfy a wait for one.
    ASSERT_EQ(rendererControl->WaitForFrames(3, kBoundMs), S_OK);
    const VideoRendererCounters counters = Counters();
    EXPECT_EQ(counters.framesReceived, 3) << "byte " << position;
    // Exactly one: frames 0 and 2 must still pass, so a check that failed everything would be
    // caught too.
    EXPECT_EQ(counters.framesFailedCheck, 1) << "byte " << position << ": only frame 1 was changed";
    ASSERT_EQ(renderer->Stop(), S_OK);
    ASSERT_EQ(source->Stop(), S_OK);
  }
}

TEST_F(VideoFilters, AFailingFrameSinkAbortsTheStream) {
  Keeper keeper;
  keeper.failAt = 1;
  ASSERT_EQ(rendererControl->SetFrameSink(&keeper), S_OK);
  // The first event to arrive is the abort here, and that is what ends the helper's wait.
  ASSERT_NO_FATAL_FAILURE(StreamToTheEnd(10));
  const auto events = sink.Events();
  EXPECT_EQ(events[0].code, EC_ERRORABORT);
  EXPECT_EQ(events[0].param1, E_FAIL);
  EXPECT_EQ(Counters().framesReceived, 1) << "the failed frame is not counted";
  // Frame 0 was accepted and frame 1 refused, so both sides count one frame.
  EXPECT_EQ(FramesSent(), 1);
}

// Makes the streaming thread's next allocation fail while the renderer
// takes frame `failAt`: the growth of its list of records.
class RecordShortage : public IVideoFrameSink {
 public:
  HRESULT STDMETHODCALLTYPE FrameReceived(LONG index, const BYTE*, LONG) override {
    // The failure is set for the calling thread only, so it has to be armed here, on the thread
    // that goes on to store the record once this call returns.
    if (index == failAt) PlatformFailAllocationsOnThisThread(0, 1);
    if (index == failAt + 1) {
      // Read before the injection is switched off, one frame later, when the record of `failAt`
      // has already been tried.
      failures = PlatformThreadFailedAllocationCount();
      PlatformFailAllocationsOnThisThread(0, 0);
    }
    return S_OK;
  }
  LONG failAt = 2;  // records 0 and 1 fill a capacity of 2: the third grows it
  // -1 shows that the frame after `failAt` never came, as opposed to 0, when no allocation failed.
  std::atomic<LONG> failures{-1};
};

TEST_F(VideoFilters, AFrameRecordLostToOutOfMemoryIsNeverAnotherFramesRecord) {
  PE_SKIP_UNLESS_HEAP_FAILURES_INJECTABLE();
  constexpr LONG kFrames = 6;
  RecordShortage shortage;
  ASSERT_EQ(rendererControl->SetFrameSink(&shortage), S_OK);
  ASSERT_NO_FATAL_FAILURE(StreamToTheEnd(kFrames));
  EXPECT_EQ(EventCodes(sink), std::vector<LONG>{EC_COMPLETE});
  EXPECT_EQ(Counters().framesReceived, kFrames) << "a lost record loses no frame";
  EXPECT_EQ(shortage.failures.load(), 1) << "the record of frame " << shortage.failAt << " could not be kept";
  for (LONG i = 0; i < kFrames; ++i) {
    VideoFrameRecord record{};
    const HRESULT hr = rendererControl->GetFrameRecord(i, &record);
    // Once a record is lost no later one is kept: frames 0 and 1 answer S_OK, 2 to 5
    // E_OUTOFMEMORY. If frame 3 were stored in the place frame 2 should have had, index 2 would
    // return the wrong frame.
    if (i < shortage.failAt) {
      EXPECT_EQ(hr, S_OK) << "frame " << i;
      EXPECT_EQ(record.patternFrame, i) << "frame " << i;
    } else {
      EXPECT_EQ(hr, E_OUTOFMEMORY) << "frame " << i << ": received, its record not kept";
    }
  }
  VideoFrameRecord record{};
  EXPECT_EQ(rendererControl->GetFrameRecord(kFrames, &record), E_INVALIDARG) << "not received";
}

TEST_F(VideoFilters, OnlyTheLatestWindowOfFrameRecordsIsKept) {
  // One and a half windows and a bit: the list has gone round once.
  constexpr LONG kFrames = kVideoRendererRecordWindow + kVideoRendererRecordWindow / 2 + 3;
  // Tiny frames of 2 * 2 * 4 = 16 bytes keep the long stream quick.
  ASSERT_EQ(sourceControl->SetFormat(MEDIASUBTYPE_RGB32, 2, 2), S_OK);
  ASSERT_EQ(sourceControl->SetFrameCount(kFrames), S_OK);
  ASSERT_EQ(rendererControl->SetRenderOnClock(FALSE), S_OK);
  Connect();
  Run(0);
  ASSERT_EQ(rendererControl->WaitForFrames(kFrames, kBoundMs), S_OK);
  ASSERT_TRUE(sink.WaitForEvents(1, kBound));
  EXPECT_EQ(Counters().framesReceived, kFrames);
  EXPECT_EQ(Counters().framesFailedCheck, 0);
  // With a window of 100, for example, there would be 153 frames: 0 to 52 gone and 53 to 152 kept.
  const LONG oldestKept = kFrames - kVideoRendererRecordWindow;
  struct Case {
    LONG index;
    HRESULT expected;
  };
  // Tries both sides of each edge: the oldest kept record, the point where the list goes round,
  // and the end of the stream.
  for (const Case& c : {Case{0, VFW_E_NOT_FOUND}, Case{oldestKept - 1, VFW_E_NOT_FOUND}, Case{oldestKept, S_OK},
                        Case{kVideoRendererRecordWindow - 1, S_OK}, Case{kVideoRendererRecordWindow, S_OK},
                        Case{kFrames - 1, S_OK}, Case{kFrames, E_INVALIDARG}}) {
    VideoFrameRecord record{};
    EXPECT_EQ(rendererControl->GetFrameRecord(c.index, &record), c.expected) << "frame " << c.index;
    if (c.expected == S_OK) {
      EXPECT_EQ(record.patternFrame, c.index) << "frame " << c.index << " is its own record";
    }
  }
}

// Holds frame `holdAt` inside the renderer until the allocator it came from
// is decommitted, that is until the source is being stopped: the frame is
// then accepted all the same.
class StopInsideReceive : public IVideoFrameSink {
 public:
  HRESULT STDMETHODCALLTYPE FrameReceived(LONG index, const BYTE*, LONG) override {
    if (index != holdAt) return S_OK;
    // Every other buffer taken, then one more waited for: GetBuffer returns
    // only when Stop decommits the allocator.
    std::vector<ComPtr<IMediaSample>> taken;
    // The samples stay in `taken`, so their buffers are not returned to the allocator while this
    // frame is held. The loop ends when no buffer is free.
    for (;;) {
      ComPtr<IMediaSample> sample;
      if (allocator->GetBuffer(sample.Receive(), nullptr, nullptr, AM_GBF_NOWAIT) != S_OK) break;
      taken.push_back(sample);
    }
    {
      // The lock is released before the blocking GetBuffer below; held across it, it would keep
      // the test from ever seeing `reached`.
      ScopedPlainLock guard(reachedLock);
      reached = true;
    }
    changed.notify_all();
    ComPtr<IMediaSample> more;
    // With all buffers out this call blocks, and the decommit ends it with an error. The result is
    // kept for the test, which reads it after the source has stopped.
    waitResult = allocator->GetBuffer(more.Receive(), nullptr, nullptr, 0);
    return S_OK;
  }
  ComPtr<IMemAllocator> allocator;
  // Counted from zero, so the held frame is the third.
  LONG holdAt = 2;
  PlainLock reachedLock;
  std::condition_variable changed;
  bool reached GUARDED_BY(reachedLock) = false;
  HRESULT waitResult = E_FAIL;
};

TEST_F(VideoFilters, AFrameAcceptedWhileTheSourceStopsIsCounted) {
  StopInsideReceive holder;
  ASSERT_EQ(sourceControl->SetFrameCount(10), S_OK);
  ASSERT_EQ(rendererControl->SetFrameSink(&holder), S_OK);
  ASSERT_EQ(rendererControl->SetRenderOnClock(FALSE), S_OK);
  Connect();
  ComPtr<IMemInputPin> memInput;
  ASSERT_EQ(in.QueryInto(IID_IMemInputPin, memInput), S_OK);
  // Has to be fetched after Connect, when the allocator has been agreed, and before Run, since the
  // sink uses it on the streaming thread without a lock.
  ASSERT_EQ(memInput->GetAllocator(holder.allocator.Receive()), S_OK);
  Run(0);
  {
    const auto deadline = std::chrono::steady_clock::now() + kBound;
    ScopedPlainLock lock(holder.reachedLock);
    // The flag is tested again after each wake-up, because a condition variable may wake without a
    // notification. The wait gives up at the deadline.
    while (!holder.reached && lock.WaitUntil(holder.changed, deadline)) {
    }
    ASSERT_TRUE(holder.reached);
  }
  // The source is stopped first, unlike in the other tests, so that the renderer's acceptance
  // reaches a source that is already stopping.
  ASSERT_EQ(source->Stop(), S_OK);
  EXPECT_EQ(holder.waitResult, VFW_E_NOT_COMMITTED) << "the frame was held until the stop";
  const VideoRendererCounters counters = Counters();
  EXPECT_EQ(counters.framesReceived, holder.holdAt + 1);
  // Both sides must say 3. A source that skipped the count once it saw the stop would report 2.
  EXPECT_EQ(FramesSent(), counters.framesReceived) << "every frame the renderer accepted";
  holder.allocator.Reset();
}

}  // namespace
