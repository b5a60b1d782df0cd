// The built module in a real graph of the embedded runtime, with nothing of
// the tests' doubles: registered into the registry, created by CLSID,
// connected between the runtime's source and renderer, streamed, switched,
// paused, flushed, stopped and unloaded.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "com/com_ptr.h"
#include "embedded_runtime/embedded_runtime.h"
#include "embedded_runtime/graph_event_sequence.h"
#include "embedded_runtime/video_format.h"
#include "embedded_runtime/video_renderer_control.h"
#include "embedded_runtime/video_source_control.h"
#include "embedded_runtime/video_test_pattern.h"
#include "picture_events/picture_events_ids.h"
#include "platform/plain_lock.h"
#include "platform/test_hooks.h"
#include "runtime/dshow.h"
#include "tests/support/module_graph.h"

namespace {

constexpr LONG kBoundMs = 20000;
constexpr LONG kRate = 200;  // frames a second on the clock
constexpr REFERENCE_TIME kFrame = 10000000 / kRate;

struct GraphEvent {
  LONG code;
  LONG_PTR param1;
  LONG_PTR param2;
  LONGLONG sequence;
};

// The three filters in a graph, connected source -> picture events -> renderer,
// the renderer checking the test pattern.
struct Playback : ModuleGraph {
  // Made, configured and put in the graph, not yet connected.
  void Make() {
    ASSERT_NO_FATAL_FAILURE(ModuleGraph::Make());
    ASSERT_EQ(rendererControl->SetCheckPattern(TRUE), S_OK);
  }
  // Events off the application's queue, each with its sequence number,
  // until EC_COMPLETE or an abort; an empty queue for kBoundMs ends it too.
  std::vector<GraphEvent> EventsUntilComplete() {
    std::vector<GraphEvent> taken;
    for (;;) {
      GraphEvent event{};
      const HRESULT hr =
          sequence->GetEventWithSequence(&event.code, &event.param1, &event.param2, &event.sequence, kBoundMs);
      if (hr != S_OK) {
        ADD_FAILURE() << "no EC_COMPLETE: GetEventWithSequence " << std::hex << hr;
        return taken;
      }
      events->FreeEventParams(event.code, event.param1, event.param2);
      taken.push_back(event);
      if (event.code == EC_COMPLETE || event.code == EC_ERRORABORT || event.code == EC_USERABORT) return taken;
    }
  }
  VideoRendererCounters Counters() {
    VideoRendererCounters counters{};
    EXPECT_EQ(rendererControl->GetCounters(&counters), S_OK);
    return counters;
  }
  std::vector<VideoFrameRecord> Records() {
    std::vector<VideoFrameRecord> records(static_cast<size_t>(Counters().framesReceived));
    for (size_t i = 0; i < records.size(); ++i) {
      EXPECT_EQ(rendererControl->GetFrameRecord(static_cast<LONG>(i), &records[i]), S_OK);
    }
    return records;
  }
};

// Writes the test pattern into the source's buffers and sees where each frame
// reaches the renderer: the same buffer when the filter works in place, another
// one when it copies.
class BufferWatch : public IVideoFrameProvider, public IVideoFrameSink {
 public:
  explicit BufferWatch(VideoFormat frameFormat) : format(frameFormat) {}
  HRESULT STDMETHODCALLTYPE FillFrame(LONG frameNumber, BYTE* buffer, LONG size) override {
    if (!FillTestPattern(format, static_cast<uint32_t>(frameNumber), buffer, static_cast<size_t>(size))) return E_FAIL;
    ScopedPlainLock guard(countsLock);
    filled.insert(buffer);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE FrameReceived(LONG, const BYTE* data, LONG) override {
    ScopedPlainLock guard(countsLock);
    (filled.count(const_cast<BYTE*>(data)) != 0 ? inPlace : copied) += 1;
    return S_OK;
  }
  const VideoFormat format;
  PlainLock countsLock;
  std::set<BYTE*> filled GUARDED_BY(countsLock);
  int inPlace GUARDED_BY(countsLock) = 0;
  int copied GUARDED_BY(countsLock) = 0;
};

std::vector<GraphEvent> PictureEvents(const std::vector<GraphEvent>& events) {
  std::vector<GraphEvent> pictures;
  for (const auto& e : events) {
    if (e.code == EC_PICTURE_EVENT) pictures.push_back(e);
  }
  return pictures;
}

// The picture events queued when the renderer received `record`.
size_t PicturesQueuedBefore(const std::vector<GraphEvent>& pictures, const VideoFrameRecord& record) {
  size_t before = 0;
  for (const auto& p : pictures) before += p.sequence <= record.eventSequence ? 1 : 0;
  return before;
}

// Every received frame had its own picture event queued before it arrived:
// at the k-th frame at least k + 1 picture events were queued.
void ExpectEachFramePrecededByItsEvent(const std::vector<GraphEvent>& pictures,
                                       const std::vector<VideoFrameRecord>& records) {
  for (size_t k = 0; k < records.size(); ++k) {
    EXPECT_GE(PicturesQueuedBefore(pictures, records[k]), k + 1)
        << "frame " << k << " arrived before its picture event was queued";
  }
}

// Takes every event already queued off the queue, without waiting.
std::vector<GraphEvent> DrainEvents(IGraphEventSequence* sequence, IMediaEvent* events) {
  std::vector<GraphEvent> taken;
  GraphEvent event{};
  while (sequence->GetEventWithSequence(&event.code, &event.param1, &event.param2, &event.sequence, 0) == S_OK) {
    events->FreeEventParams(event.code, event.param1, event.param2);
    taken.push_back(event);
  }
  return taken;
}

class EndToEnd : public RegisteredModuleTest<Playback> {
 protected:
  void TearDown() override {
    graph.Release();
    EXPECT_TRUE(ModuleLoaded(modulePath)) << "the filter was created from the registry";
    RegisteredModuleTest::TearDown();
  }

  Playback& playback = graph;  // the fixture's graph, by the name these tests use
};

enum class Events { kOn, kOff, kOnThenOff };

struct StreamCase {
  const char* why;
  Events events;
  BOOL readOnly;
  BOOL onClock;
  VideoSubtype subtype;
};

const StreamCase kStreamCases[] = {
    {"events on, one allocator, on the clock", Events::kOn, FALSE, TRUE, VideoSubtype::kRgb32},
    {"events on, read-only source allocator: the copy path", Events::kOn, TRUE, FALSE, VideoSubtype::kI420},
    {"events on, copy path on the clock", Events::kOn, TRUE, TRUE, VideoSubtype::kYuy2},
    {"events off", Events::kOff, FALSE, FALSE, VideoSubtype::kYuy2},
    {"events switched on, then off again", Events::kOnThenOff, TRUE, FALSE, VideoSubtype::kRgb32},
};

TEST_F(EndToEnd, EveryFrameGetsOnePictureEventQueuedBeforeItArrivesAndPassesUnchanged) {
  constexpr LONG kFrames = 30;
  for (const auto& c : kStreamCases) {
    SCOPED_TRACE(c.why);
    playback.Make();
    BufferWatch watch({c.subtype, 64, 32});
    ASSERT_EQ(playback.sourceControl->SetFormat(VideoSubtypeGuid(c.subtype), 64, 32), S_OK);
    ASSERT_EQ(playback.sourceControl->SetFrameProvider(&watch), S_OK);
    ASSERT_EQ(playback.rendererControl->SetFrameSink(&watch), S_OK);
    ASSERT_EQ(playback.sourceControl->SetFrameRate(kRate, 1), S_OK);
    ASSERT_EQ(playback.sourceControl->SetFrameCount(kFrames), S_OK);
    ASSERT_EQ(playback.sourceControl->SetReadOnlyAllocator(c.readOnly), S_OK);
    ASSERT_EQ(playback.rendererControl->SetRenderOnClock(c.onClock), S_OK);
    playback.Connect();
    if (c.events != Events::kOff) {
      ASSERT_EQ(playback.pictureControl->EnableEvents(), S_OK);
    }
    if (c.events == Events::kOnThenOff) {
      ASSERT_EQ(playback.pictureControl->DisableEvents(), S_OK);
    }

    ASSERT_EQ(playback.control->Run(), S_OK);
    const std::vector<GraphEvent> events = playback.EventsUntilComplete();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().code, EC_COMPLETE);
    const std::vector<GraphEvent> pictures = PictureEvents(events);
    EXPECT_EQ(pictures.size() + 1, events.size()) << "nothing but picture events and EC_COMPLETE";
    for (const auto& p : pictures) {
      EXPECT_EQ(p.param1, 0);
      EXPECT_EQ(p.param2, 0);
    }

    const VideoRendererCounters counters = playback.Counters();
    EXPECT_EQ(counters.framesReceived, kFrames);
    EXPECT_EQ(counters.framesFailedCheck, 0) << "every frame's data unchanged";
    EXPECT_EQ(counters.endOfStream, TRUE);
    const std::vector<VideoFrameRecord> records = playback.Records();
    ASSERT_EQ(records.size(), static_cast<size_t>(kFrames));
    for (LONG i = 0; i < kFrames; ++i) {
      const VideoFrameRecord& r = records[static_cast<size_t>(i)];
      EXPECT_EQ(r.patternFrame, i);
      EXPECT_EQ(r.mediaTimeValid, TRUE);
      EXPECT_EQ(r.mediaStart, i);
      EXPECT_EQ(r.mediaStop, i + 1);
      EXPECT_EQ(r.actualLength, VideoFrameSize(watch.format));
      EXPECT_EQ(r.start, i * kFrame);
      EXPECT_EQ(r.stop, (i + 1) * kFrame);
      EXPECT_EQ(r.sampleFlags, AM_SAMPLE_SPLICEPOINT | AM_SAMPLE_TIMEVALID | AM_SAMPLE_STOPVALID |
                                   (i == 0 ? AM_SAMPLE_DATADISCONTINUITY : 0))
          << "frame " << i;
    }
    {
      ScopedPlainLock guard(watch.countsLock);
      EXPECT_EQ(watch.copied, c.readOnly ? kFrames : 0) << "read-only: every frame copied";
      EXPECT_EQ(watch.inPlace, c.readOnly ? 0 : kFrames) << "otherwise every frame in place";
    }
    if (c.events == Events::kOn) {
      ASSERT_EQ(pictures.size(), static_cast<size_t>(kFrames)) << "exactly one picture event per frame";
      for (size_t k = 0; k < records.size(); ++k) {
        EXPECT_LE(pictures[k].sequence, records[k].eventSequence) << "frame " << k;
        // Frames pass one at a time: when frame k arrives, the events of
        // frames 0..k are queued and the next frame's is not.
        EXPECT_EQ(PicturesQueuedBefore(pictures, records[k]), k + 1) << "frame " << k << ": one event each";
      }
    } else {
      EXPECT_TRUE(pictures.empty());
    }
    playback.Release();
  }
}

TEST_F(EndToEnd, StopPauseRunAndAFlushWhileStreaming) {
  constexpr LONG kFrames = 120;
  playback.Make();
  ASSERT_EQ(playback.sourceControl->SetFrameRate(kRate, 1), S_OK);
  ASSERT_EQ(playback.sourceControl->SetFrameCount(kFrames), S_OK);
  ASSERT_EQ(playback.sourceControl->SetFormat(MEDIASUBTYPE_RGB32, 32, 16), S_OK);
  playback.Connect();
  ASSERT_EQ(playback.pictureControl->EnableEvents(), S_OK);

  ASSERT_EQ(playback.control->Run(), S_OK);
  ASSERT_EQ(playback.rendererControl->WaitForFrames(5, kBoundMs), S_OK);
  ASSERT_EQ(playback.control->Pause(), S_OK);
  OAFilterState state = -1;
  EXPECT_EQ(playback.control->GetState(kBoundMs, &state), S_OK);
  EXPECT_EQ(state, State_Paused);
  ASSERT_EQ(playback.control->Run(), S_OK);
  ASSERT_EQ(playback.rendererControl->WaitForFrames(10, kBoundMs), S_OK);

  // A seek through the graph: the renderer passes it upstream, the picture
  // events filter's pass-through to the source, which flushes.
  ComPtr<IMediaSeeking> seeking;
  ASSERT_EQ(playback.graph.QueryInto(IID_IMediaSeeking, seeking), S_OK);
  LONGLONG position = 90 * kFrame;
  ASSERT_EQ(seeking->SetPositions(&position, AM_SEEKING_AbsolutePositioning, nullptr, AM_SEEKING_NoPositioning), S_OK);
  seeking.Reset();
  std::vector<GraphEvent> events = playback.EventsUntilComplete();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().code, EC_COMPLETE);

  VideoRendererCounters counters = playback.Counters();
  EXPECT_EQ(counters.framesFailedCheck, 0);
  std::vector<VideoFrameRecord> records = playback.Records();
  ASSERT_FALSE(records.empty());
  // After the seek the frames go on from 90, the first marked as a
  // discontinuity, to the end.
  size_t resumed = records.size();
  for (size_t k = 1; k < records.size(); ++k) {
    if (records[k].mediaStart == 90) resumed = k;
  }
  ASSERT_LT(resumed, records.size()) << "frame 90 never arrived";
  EXPECT_NE(records[resumed].sampleFlags & AM_SAMPLE_DATADISCONTINUITY, 0u);
  // The flush brought a new segment through the filter, at the new position;
  // the frames' times start again with it.
  EXPECT_EQ(records[resumed].segmentCount, records[resumed - 1].segmentCount + 1);
  EXPECT_EQ(records[resumed].segmentStart, 90 * kFrame);
  EXPECT_EQ(records[resumed].start, 0);
  EXPECT_EQ(records.size() - resumed, static_cast<size_t>(kFrames - 90));
  for (size_t k = resumed; k < records.size(); ++k) {
    EXPECT_EQ(records[k].mediaStart, static_cast<LONGLONG>(90 + (k - resumed)));
  }
  for (size_t k = 1; k < resumed; ++k) EXPECT_EQ(records[k].mediaStart, records[k - 1].mediaStart + 1);
  ExpectEachFramePrecededByItsEvent(PictureEvents(events), records);

  // Stopped and run again: a whole new stream, every frame checked.
  ASSERT_EQ(playback.control->Stop(), S_OK);
  ASSERT_EQ(playback.control->Run(), S_OK);
  events = playback.EventsUntilComplete();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().code, EC_COMPLETE);
  counters = playback.Counters();
  EXPECT_GT(counters.framesReceived, 0);
  EXPECT_EQ(counters.framesFailedCheck, 0);
  records = playback.Records();
  ExpectEachFramePrecededByItsEvent(PictureEvents(events), records);
  EXPECT_EQ(static_cast<LONG>(PictureEvents(events).size()), counters.framesReceived);
}

TEST_F(EndToEnd, StopWhileStreamingThenRunAgainSendsTheWholeStream) {
  constexpr LONG kFrames = 60;
  playback.Make();
  ASSERT_EQ(playback.sourceControl->SetFrameRate(kRate, 1), S_OK);
  ASSERT_EQ(playback.sourceControl->SetFrameCount(kFrames), S_OK);
  ASSERT_EQ(playback.sourceControl->SetFormat(MEDIASUBTYPE_YUY2, 32, 16), S_OK);
  ASSERT_EQ(playback.sourceControl->SetReadOnlyAllocator(TRUE), S_OK);
  playback.Connect();
  ASSERT_EQ(playback.pictureControl->EnableEvents(), S_OK);

  // Stopped mid-stream, on the clock: the renderer may be holding a frame
  // for its time and the source waiting for a buffer.
  ASSERT_EQ(playback.control->Run(), S_OK);
  ASSERT_EQ(playback.rendererControl->WaitForFrames(3, kBoundMs), S_OK);
  ASSERT_EQ(playback.control->Stop(), S_OK);
  OAFilterState state = -1;
  EXPECT_EQ(playback.control->GetState(kBoundMs, &state), S_OK);
  EXPECT_EQ(state, State_Stopped);
  const LONG before = playback.Counters().framesReceived;
  EXPECT_GE(before, 3);
  const std::vector<GraphEvent> stopped = DrainEvents(playback.sequence.Get(), playback.events.Get());
  for (const auto& e : stopped) EXPECT_EQ(e.code, EC_PICTURE_EVENT) << "no completion for a stopped stream";
  EXPECT_GE(PictureEvents(stopped).size(), static_cast<size_t>(before));
  EXPECT_EQ(playback.Counters().framesReceived, before) << "nothing arrives after Stop";

  // Run again: the stream starts over, every frame with its own event.
  ASSERT_EQ(playback.control->Run(), S_OK);
  const std::vector<GraphEvent> events = playback.EventsUntilComplete();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().code, EC_COMPLETE);
  const std::vector<GraphEvent> pictures = PictureEvents(events);
  EXPECT_EQ(pictures.size() + 1, events.size());
  const VideoRendererCounters counters = playback.Counters();
  EXPECT_EQ(counters.framesReceived, kFrames);
  EXPECT_EQ(counters.framesFailedCheck, 0);
  const std::vector<VideoFrameRecord> records = playback.Records();
  ASSERT_EQ(records.size(), static_cast<size_t>(kFrames));
  ASSERT_EQ(pictures.size(), static_cast<size_t>(kFrames));
  for (size_t k = 0; k < records.size(); ++k) {
    EXPECT_EQ(records[k].mediaStart, static_cast<LONGLONG>(k));
    EXPECT_EQ(PicturesQueuedBefore(pictures, records[k]), k + 1) << "frame " << k;
  }
  EXPECT_NE(records[0].sampleFlags & AM_SAMPLE_DATADISCONTINUITY, 0u);
}

TEST_F(EndToEnd, ASeekAfterTheEndPlaysTheRestAgainAndCompletesAgain) {
  constexpr LONG kFrames = 20;
  constexpr LONG kFrom = 17;
  playback.Make();
  ASSERT_EQ(playback.sourceControl->SetFrameRate(kRate, 1), S_OK);
  ASSERT_EQ(playback.sourceControl->SetFrameCount(kFrames), S_OK);
  ASSERT_EQ(playback.sourceControl->SetFormat(MEDIASUBTYPE_RGB32, 32, 16), S_OK);
  ASSERT_EQ(playback.rendererControl->SetRenderOnClock(FALSE), S_OK);
  playback.Connect();
  ASSERT_EQ(playback.pictureControl->EnableEvents(), S_OK);
  ASSERT_EQ(playback.control->Run(), S_OK);
  std::vector<GraphEvent> events = playback.EventsUntilComplete();
  ASSERT_FALSE(events.empty());
  ASSERT_EQ(events.back().code, EC_COMPLETE);

  // Still running: the last frames again, as fast as they go, so the new
  // stream may end before the seek has returned.
  ComPtr<IMediaSeeking> seeking;
  ASSERT_EQ(playback.graph.QueryInto(IID_IMediaSeeking, seeking), S_OK);
  LONGLONG position = kFrom * kFrame;
  ASSERT_EQ(seeking->SetPositions(&position, AM_SEEKING_AbsolutePositioning, nullptr, AM_SEEKING_NoPositioning), S_OK);
  seeking.Reset();
  events = playback.EventsUntilComplete();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().code, EC_COMPLETE) << "the new stream's end";
  EXPECT_EQ(PictureEvents(events).size(), static_cast<size_t>(kFrames - kFrom));
  const std::vector<VideoFrameRecord> records = playback.Records();
  ASSERT_EQ(records.size(), static_cast<size_t>(kFrames + kFrames - kFrom));
  for (LONG k = 0; k < kFrames - kFrom; ++k) {
    // NOLINTNEXTLINE(bugprone-misplaced-widening-cast): a small non-negative index
    const VideoFrameRecord& r = records[static_cast<size_t>(kFrames + k)];
    EXPECT_EQ(r.mediaStart, kFrom + k);
    EXPECT_EQ(r.patternFrame, kFrom + k);
    EXPECT_EQ(r.sampleFlags & AM_SAMPLE_DATADISCONTINUITY, k == 0 ? AM_SAMPLE_DATADISCONTINUITY : 0u);
  }
  EXPECT_EQ(playback.Counters().framesFailedCheck, 0);
}

}  // namespace
