/*
 * Checks how played frames are matched with the picture events that announce them, and how the
 * resulting latencies are summed up. The batch call AnalysePlay gets complete lists of frames,
 * events and switches, while PlayAnalyser is fed one item at a time and closed with Finish. Both
 * match by sequence number and yield a PlayAnalysis whose latencies sit in a LatencyRecorder. The
 * later tests fill such a recorder directly and compare its percentiles, summary and text
 * histogram with known values. Times are in units of 100 ns, so 10 units make 1 µs.
 */
#include "picture_events_tool/play_analysis.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>

namespace picture_events_tool {
namespace {

// Owns the two lists that AnalysePlay takes. Frames() fills only the frames; each test adds its
// own events.
struct Trace {
  std::vector<FrameTrace> frames;
  std::vector<PictureEventTrace> events;
};

// Frames handed off at 100 * i, received 10 later; the renderer saw the
// sequence numbers in `reached`.
Trace Frames(const std::vector<int64_t>& reached) {
  Trace trace;
  for (size_t i = 0; i < reached.size(); ++i) {
    trace.frames.push_back({static_cast<int64_t>(100 * i), reached[i], static_cast<int64_t>(100 * i + 10)});
  }
  return trace;
}

LatencyRecorder Recorded(const std::vector<int64_t>& latencies) {
  LatencyRecorder recorder;
  for (int64_t latency : latencies) recorder.Add(latency);
  return recorder;
}

TEST(AnalysePlay, MatchesEventsToFramesBySequence) {
  struct Case {
    const char* why;
    std::vector<int64_t> reached;
    std::vector<int64_t> eventSequences;
    int64_t withEvent, without, several, after;
    bool beforeDelivery;
  };
  // A frame takes the events numbered above the previous frame's reached number and up to its own.
  // With {5, 9, 12} reached, event 3 goes to the first frame, 8 to the second (above 5, up to 9)
  // and 11 to the third. With {0, 1} reached, event 1 goes to the second frame and event 2 is
  // beyond both, so it counts as after the last frame.
  const Case kCases[] = {
      {"one event per frame", {1, 2, 3}, {1, 2, 3}, 3, 0, 0, 0, true},
      {"other events between keep their numbers", {5, 9, 12}, {3, 8, 11}, 3, 0, 0, 0, true},
      {"an event queued after its frame arrived", {0, 1}, {1, 2}, 1, 1, 0, 1, false},
      {"two events before one frame", {2, 3}, {1, 2, 3}, 2, 0, 1, 0, false},
      {"no events at all", {4, 4, 4}, {}, 0, 3, 0, 0, true},
  };
  for (const Case& c : kCases) {
    Trace trace = Frames(c.reached);
    // Time 0 will do for all events here, since the counts checked below depend on sequence
    // numbers and not on latencies.
    for (int64_t sequence : c.eventSequences) trace.events.push_back({sequence, 0});
    const PlayAnalysis analysis = AnalysePlay(trace.frames, trace.events, true, {});
    EXPECT_EQ(analysis.framesWithEvent, c.withEvent) << c.why;
    EXPECT_EQ(analysis.framesWithoutEvent, c.without) << c.why;
    EXPECT_EQ(analysis.framesWithSeveralEvents, c.several) << c.why;
    EXPECT_EQ(analysis.eventsAfterLastFrame, c.after) << c.why;
    EXPECT_EQ(analysis.eventsBeforeDelivery, c.beforeDelivery) << c.why;
  }
}

TEST(AnalysePlay, LatencyRunsFromHandOffToTheApplication) {
  Trace trace = Frames({1, 2});
  // The frames were handed off at 0 and 100, so the latencies are 40 - 0 = 40 and 175 - 100 = 75.
  // The median of two values is the lower one, by nearest rank.
  trace.events = {{1, 40}, {2, 175}};
  const PlayAnalysis analysis = AnalysePlay(trace.frames, trace.events, true, {});
  EXPECT_EQ(analysis.latencies.Count(), 2);
  EXPECT_EQ(analysis.latencies.Percentile(0.5), 40);
  EXPECT_EQ(analysis.latencies.Max(), 75);
}

// Events and frames fed as play feeds them: each frame once the events
// queued before it are in, the analysis keeping only what waits.
TEST(PlayAnalyser, FramesAfterTheirEventsGiveTheWholeAnalysis) {
  PlayAnalyser analyser(true);
  analyser.AddEvent({1, 50});
  analyser.AddEvent({2, 60});  // the second frame's, taken before it arrived
  analyser.AddFrame({0, 1, 10});
  // The counts can be read before Finish(). Event 2 is already in, but the first frame reached
  // only 1, so event 2 has to wait for the next frame.
  EXPECT_EQ(analyser.Analysis().framesWithEvent, 1);
  analyser.AddFrame({100, 2, 110});
  analyser.AddEvent({3, 500});  // after the last frame
  const PlayAnalysis analysis = analyser.Finish();
  EXPECT_EQ(analysis.framesWithEvent, 2);
  EXPECT_EQ(analysis.eventsAfterLastFrame, 1);
  EXPECT_FALSE(analysis.eventsBeforeDelivery);
  // Event 2 was taken at 60, before its frame's hand-off at 100. Its latency is still expected in
  // the count, while event 3 has no frame to measure from.
  EXPECT_EQ(analysis.latencies.Count(), 2);
}

TEST(PlayAnalyser, TooManyEventsWaitingForAFrameFailWithoutGrowing) {
  PlayAnalyser analyser(true);
  const auto many = static_cast<int64_t>(PlayAnalyser::kMostWaitingEvents) + 10;
  for (int64_t i = 1; i <= many; ++i) analyser.AddEvent({i, 0});
  // This one frame reaches the last sequence number, so without the limit it would match all the
  // events and leave none over. The 10 expected below are exactly those beyond kMostWaitingEvents.
  analyser.AddFrame({0, many, 10});
  const PlayAnalysis analysis = analyser.Finish();
  EXPECT_FALSE(analysis.eventsBeforeDelivery);
  EXPECT_EQ(analysis.framesWithSeveralEvents, 1);
  EXPECT_EQ(analysis.eventsAfterLastFrame, 10) << "the events pushed out are counted";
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
    // By the state when each frame left the source: on for frames 0, 1
    // (the switch off returned after its hand-off) and 3, off for frame 2.
    int64_t eventsWhileOn, framesWhileOff;
  };
  // Frame 0 passes in [0, 10] and frame 3 in [300, 310], clear of both calls, so two frames are
  // surely on. Frame 2 passes in [200, 210], between the calls, and is surely off. Frame 1 passes
  // in [100, 110], overlaps the first call and is in neither group. In the last row it has event
  // 2, which adds to eventsWhileOn but is no fault.
  const Case kCases[] = {
      {"as it must be", {1, 1, 1, 2}, {1, 2}, 2, 0, 1, 0, 2, 1},
      {"a frame of an on window without its event", {1, 1, 1, 1}, {1}, 2, 1, 1, 0, 1, 1},
      {"an event while off", {1, 1, 2, 3}, {1, 2, 3}, 2, 0, 1, 1, 2, 1},
      {"the frame during the switch may go either way", {1, 2, 2, 3}, {1, 2, 3}, 2, 0, 1, 0, 3, 1},
  };
  for (const Case& c : kCases) {
    Trace trace = Frames(c.reached);
    for (int64_t sequence : c.eventSequences) trace.events.push_back({sequence, 0});
    const PlayAnalysis analysis = AnalysePlay(trace.frames, trace.events, true, switches);
    EXPECT_EQ(analysis.framesSurelyOn, c.surelyOn) << c.why;
    EXPECT_EQ(analysis.framesOnWithoutEvent, c.onWithout) << c.why;
    EXPECT_EQ(analysis.framesSurelyOff, c.surelyOff) << c.why;
    EXPECT_EQ(analysis.framesOffWithEvent, c.offWith) << c.why;
    EXPECT_EQ(analysis.eventsWhileOn, c.eventsWhileOn) << c.why;
    EXPECT_EQ(analysis.framesWhileOff, c.framesWhileOff) << c.why;
  }
}

TEST(SummariseLatencies, NearestRankPercentilesInMicroseconds) {
  std::vector<int64_t> latencies;
  // Added in falling order, so a result that relied on the order of arrival would show. The 50th
  // of the 100 sorted values is 500 units, or 50 µs.
  for (int64_t i = 100; i >= 1; --i) latencies.push_back(i * 10);  // 1 µs .. 100 µs, reversed
  const std::optional<LatencySummary> summary = SummariseLatencies(Recorded(latencies));
  ASSERT_TRUE(summary);
  EXPECT_NEAR(summary->p50Us, 50.0, 0.5);
  EXPECT_NEAR(summary->p99Us, 99.0, 0.99);
  EXPECT_DOUBLE_EQ(summary->maxUs, 100.0);
  EXPECT_FALSE(SummariseLatencies(LatencyRecorder())) << "no latencies: no figures, not zeros";
}

// The histogram's percentiles against the exact nearest-rank ones of the
// same values, over shapes that latencies take.
TEST(LatencyRecorder, PercentilesWithinOnePercentAndTheExactMaximum) {
  // A fixed seed, so a failure comes back with the same values on the next run.
  std::mt19937_64 random(20);
  struct Case {
    const char* why;
    std::vector<int64_t> values;
  };
  std::vector<Case> cases;
  std::vector<int64_t> uniform, skewed, small, spread;
  std::uniform_int_distribution<int64_t> microseconds(10, 100000);
  std::lognormal_distribution<double> logNormal(6.0, 1.5);
  std::uniform_int_distribution<int64_t> tiny(0, 200);
  for (int i = 0; i < 100000; ++i) {
    uniform.push_back(microseconds(random));
    skewed.push_back(static_cast<int64_t>(logNormal(random)));
    small.push_back(tiny(random));
    spread.push_back(int64_t{1} << (i % 50));
  }
  cases.push_back({"uniform 1 us .. 10 ms", uniform});
  cases.push_back({"log-normal with a long tail", skewed});
  cases.push_back({"below 20 us, many equal", small});
  cases.push_back({"every power of two to 2^49", spread});
  cases.push_back({"one value", {123456789}});
  cases.push_back({"a negative is taken as 0", {-5, 0, 0}});
  for (Case& c : cases) {
    const LatencyRecorder recorder = Recorded(c.values);
    // The recorder takes a negative latency as 0, so the reference values must be clamped too
    // before they are sorted.
    for (int64_t& v : c.values) v = std::max<int64_t>(v, 0);
    std::sort(c.values.begin(), c.values.end());
    EXPECT_EQ(recorder.Count(), static_cast<int64_t>(c.values.size())) << c.why;
    EXPECT_EQ(recorder.Max(), c.values.back()) << c.why;
    for (double fraction : {0.5, 0.99}) {
      // Nearest rank counts from 1: of 100000 values, p99 is the 99000th, at index 98999.
      const auto rank = static_cast<size_t>(std::ceil(fraction * static_cast<double>(c.values.size())));
      const double exact = static_cast<double>(c.values[std::max<size_t>(rank, 1) - 1]);
      // The tolerance shrinks with the value: an exact 0, as in the negative case, allows no error
      // at all.
      EXPECT_LE(std::abs(static_cast<double>(recorder.Percentile(fraction)) - exact), exact * 0.01)
          << c.why << ", p" << fraction * 100 << ": exact " << exact;
    }
  }
}

TEST(LatencyHistogram, CountsEveryLatencyInItsBucket) {
  // Bucket bounds double from 1 µs on, so 3.5 µs falls in 2 - 4 and 7000 µs in 4096 - 8192. The
  // searches below include the padding, so a change of column width fails them as well.
  const std::string text = LatencyHistogram(Recorded({5, 15, 15, 35, 70000}));  // 0, 1, 1, 3 and 7000 µs
  EXPECT_NE(text.find("     0 -      1 us          1"), std::string::npos) << text;
  EXPECT_NE(text.find("     1 -      2 us          2"), std::string::npos) << text;
  EXPECT_NE(text.find("     2 -      4 us          1"), std::string::npos) << text;
  EXPECT_NE(text.find("  4096 -   8192 us          1"), std::string::npos) << text;
  EXPECT_EQ(LatencyHistogram(LatencyRecorder()), "");
}

}  // namespace
}  // namespace picture_events_tool
