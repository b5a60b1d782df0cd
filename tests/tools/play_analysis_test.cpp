/*
 * Feeds hand-made traces to AnalysePlay and lists of latencies to the two latency helpers, and
 * compares the results with fixed expected values. Times are in steps of 100 ns, so 10 make a
 * microsecond. Frames builds the frames and their receipt times, and each AnalysePlay test adds
 * its own events before the call.
 */
#include "picture_events_tool/play_analysis.h"

#include <gtest/gtest.h>

namespace picture_events_tool {
namespace {

// Index i is the same frame in frames and received, while events has a length of its own.
struct Trace {
  std::vector<FrameTrace> frames;
  std::vector<int64_t> received;
  std::vector<PictureEventTrace> events;
};

// Frames handed off at 100 * i, received 10 later; the renderer saw the
// sequence numbers in `reached`.
Trace Frames(const std::vector<int64_t>& reached) {
  Trace trace;
  for (size_t i = 0; i < reached.size(); ++i) {
    trace.frames.push_back({static_cast<int64_t>(100 * i), reached[i]});
    trace.received.push_back(static_cast<int64_t>(100 * i + 10));
  }
  return trace;
}

// An event goes to the first frame whose number has reached its own. With {5, 9, 12} reached,
// event 8 is past 5 but not past 9, so it is frame 1's; with {0, 1} reached, event 2 finds no
// frame and counts as after the last.
TEST(AnalysePlay, MatchesEventsToFramesBySequence) {
  struct Case {
    const char* why;
    std::vector<int64_t> reached;
    std::vector<int64_t> eventSequences;
    int64_t withEvent, without, several, after;
    bool beforeDelivery;
  };
  const Case kCases[] = {
      {"one event per frame", {1, 2, 3}, {1, 2, 3}, 3, 0, 0, 0, true},
      {"other events between keep their numbers", {5, 9, 12}, {3, 8, 11}, 3, 0, 0, 0, true},
      {"an event queued after its frame arrived", {0, 1}, {1, 2}, 1, 1, 0, 1, false},
      {"two events before one frame", {2, 3}, {1, 2, 3}, 2, 0, 1, 0, false},
      {"no events at all", {4, 4, 4}, {}, 0, 3, 0, 0, true},
  };
  for (const Case& c : kCases) {
    Trace trace = Frames(c.reached);
    for (int64_t sequence : c.eventSequences) trace.events.push_back({sequence, 0});
    const PlayAnalysis analysis = AnalysePlay(trace.frames, trace.received, trace.events, true, {});
    EXPECT_EQ(analysis.framesWithEvent, c.withEvent) << c.why;
    EXPECT_EQ(analysis.framesWithoutEvent, c.without) << c.why;
    EXPECT_EQ(analysis.framesWithSeveralEvents, c.several) << c.why;
    EXPECT_EQ(analysis.eventsAfterLastFrame, c.after) << c.why;
    EXPECT_EQ(analysis.eventsBeforeDelivery, c.beforeDelivery) << c.why;
  }
}

// Frame 1 is handed off at 100 and its event has the time 175, which makes 75; its receipt at 110
// plays no part.
TEST(AnalysePlay, LatencyRunsFromHandOffToTheApplication) {
  Trace trace = Frames({1, 2});
  trace.events = {{1, 40}, {2, 175}};
  const PlayAnalysis analysis = AnalysePlay(trace.frames, trace.received, trace.events, true, {});
  EXPECT_EQ(analysis.latencies, (std::vector<int64_t>{40, 75}));
}

TEST(AnalysePlay, SwitchingJudgesOnlyFramesThatPassedWhollyInOneState) {
  // Frames at 0, 100, 200, 300 (received 10 later). Events go off by a call
  // over [95, 105], which overlaps frame 1's passage, and on again by one
  // over [250, 260], before frame 3.
  const std::vector<EventSwitch> switches = {{95, 105, false}, {250, 260, true}};
  struct Case {
    const char* why;
    std::vector<int64_t> reached;
    std::vector<int64_t> eventSequences;
    int64_t surelyOn, onWithout, surelyOff, offWith;
  };
  // Frame 0 (0 to 10) and frame 3 (300 to 310) pass wholly while on and frame 2 (200 to 210)
  // wholly while off, so each row expects 2 surely on and 1 surely off. Frame 1 (100 to 110) is in
  // neither count, with or without an event.
  const Case kCases[] = {
      {"as it must be", {1, 1, 1, 2}, {1, 2}, 2, 0, 1, 0},
      {"a frame of an on window without its event", {1, 1, 1, 1}, {1}, 2, 1, 1, 0},
      {"an event while off", {1, 1, 2, 3}, {1, 2, 3}, 2, 0, 1, 1},
      {"the frame during the switch may go either way", {1, 2, 2, 3}, {1, 2, 3}, 2, 0, 1, 0},
  };
  for (const Case& c : kCases) {
    Trace trace = Frames(c.reached);
    for (int64_t sequence : c.eventSequences) trace.events.push_back({sequence, 0});
    const PlayAnalysis analysis = AnalysePlay(trace.frames, trace.received, trace.events, true, switches);
    EXPECT_EQ(analysis.framesSurelyOn, c.surelyOn) << c.why;
    EXPECT_EQ(analysis.framesOnWithoutEvent, c.onWithout) << c.why;
    EXPECT_EQ(analysis.framesSurelyOff, c.surelyOff) << c.why;
    EXPECT_EQ(analysis.framesOffWithEvent, c.offWith) << c.why;
  }
}

TEST(SummariseLatencies, NearestRankPercentilesInMicroseconds) {
  std::vector<int64_t> latencies;
  for (int64_t i = 100; i >= 1; --i) latencies.push_back(i * 10);  // 1 µs .. 100 µs, reversed
  // Of the 100 values in rising order the 50th is 500 steps, or 50 µs. The reversed input shows
  // that the caller need not sort.
  const LatencySummary summary = SummariseLatencies(latencies);
  EXPECT_DOUBLE_EQ(summary.p50Us, 50.0);
  EXPECT_DOUBLE_EQ(summary.p99Us, 99.0);
  EXPECT_DOUBLE_EQ(summary.maxUs, 100.0);
  std::vector<int64_t> none;
  const LatencySummary empty = SummariseLatencies(none);
  EXPECT_EQ(empty.maxUs, 0.0);
}

// Bucket bounds double from 1 µs on, so 35 steps, or 3.5 µs, fall into 2 to 4. The padding is part
// of the searched text: a change of column width fails here.
TEST(LatencyHistogram, CountsEveryLatencyInItsBucket) {
  const std::vector<int64_t> latencies = {5, 15, 15, 35, 70000};  // 0, 1, 1, 3 and 7000 µs
  const std::string text = LatencyHistogram(latencies);
  EXPECT_NE(text.find("     0 -      1 us          1"), std::string::npos) << text;
  EXPECT_NE(text.find("     1 -      2 us          2"), std::string::npos) << text;
  EXPECT_NE(text.find("     2 -      4 us          1"), std::string::npos) << text;
  EXPECT_NE(text.find("  4096 -   8192 us          1"), std::string::npos) << text;
  EXPECT_EQ(LatencyHistogram({}), "");
}

}  // namespace
}  // namespace picture_events_tool
