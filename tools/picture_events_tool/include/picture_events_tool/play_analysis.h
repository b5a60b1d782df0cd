// What play concludes from what it recorded: which picture event belongs to
// which frame (through the graph's event sequence numbers), whether each was
// queued before the renderer took its frame, the latencies, and whether the
// events followed the application's switching. All of it is worked out as
// the frames and events arrive, in memory that does not grow with the
// number of frames.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace picture_events_tool {

// Times are monotonic, in 100 ns units.
struct FrameTrace {
  int64_t handOffTime = 0;    // the source handed the frame downstream
  int64_t eventSequence = 0;  // the graph's last event sequence number when the renderer took it
  int64_t receivedTime = 0;   // the renderer took it
};

struct PictureEventTrace {
  int64_t sequence = 0;   // the graph's number of the event
  int64_t takenTime = 0;  // the application had the event from GetEvent
};

// One switch of the events from the application thread.
struct EventSwitch {
  int64_t callStart = 0;
  int64_t callReturn = 0;
  bool on = false;
};

// Latencies (100 ns units) in a fixed number of log-linear buckets: values
// below 128 each have their own, above that every power of two is cut into
// 128, so a percentile read from it is within 1/256 of the exact one; the
// count and the maximum are exact.
class LatencyRecorder {
 public:
  void Add(int64_t latency);
  int64_t Count() const { return count; }
  // The exact largest latency; 0 when none was added.
  int64_t Max() const { return max; }
  // The nearest-rank percentile (`fraction` in (0, 1]) as the middle of its
  // bucket, never above the maximum; 0 when none was added.
  int64_t Percentile(double fraction) const;
  // Counts by power-of-two microseconds: [0, 1), [1, 2), [2, 4), ... the last
  // holding everything longer.
  static constexpr int kPowerBuckets = 24;
  const std::array<int64_t, kPowerBuckets>& PowerCounts() const { return powerCounts; }

 private:
  static constexpr int kSubBits = 7;  // 128 buckets a power of two
  static constexpr int kBuckets = (64 - kSubBits) << kSubBits;
  static int BucketOf(uint64_t value);
  static uint64_t BucketLow(int bucket);
  static uint64_t BucketWidth(int bucket);

  std::array<int64_t, kBuckets> counts{};
  std::array<int64_t, kPowerBuckets> powerCounts{};
  int64_t count = 0;
  int64_t max = 0;
};

struct PlayAnalysis {
  int64_t framesWithEvent = 0;
  int64_t framesWithoutEvent = 0;
  int64_t framesWithSeveralEvents = 0;
  int64_t eventsAfterLastFrame = 0;  // queued after the renderer took the last frame
  // Every picture event belongs to one frame, queued before the renderer took
  // that frame, and no frame has more than one.
  bool eventsBeforeDelivery = true;

  // Frames that passed wholly while the application had the events on (or
  // off), and of those the ones that broke the rule.
  int64_t framesSurelyOn = 0;
  int64_t framesOnWithoutEvent = 0;
  int64_t framesSurelyOff = 0;
  int64_t framesOffWithEvent = 0;
  // By the state the application had set when each frame left the source:
  // the picture events of the frames while on, and the frames while off.
  int64_t eventsWhileOn = 0;
  int64_t framesWhileOff = 0;

  // Hand-off to the application having the event, per frame with one event.
  LatencyRecorder latencies;
};

// Takes the events, the switches and the frames as they come and keeps only
// what is still to be matched: the events whose frame has not arrived yet
// (at most kMostWaitingEvents; more is itself a failure) and the switches
// not yet passed by a frame.
class PlayAnalyser {
 public:
  static constexpr size_t kMostWaitingEvents = 65536;

  explicit PlayAnalyser(bool initiallyOn) : on(initiallyOn) {}
  // Picture events in queue order.
  void AddEvent(const PictureEventTrace& event);
  // Switches in call order.
  void AddSwitch(const EventSwitch& change);
  // Frames in the order the renderer took them, each once every picture
  // event queued before it arrived was added.
  void AddFrame(const FrameTrace& frame);
  // The frames so far; `Finish` counts the events left over as after the
  // last frame.
  const PlayAnalysis& Analysis() const { return analysis; }
  PlayAnalysis Finish();

 private:
  PlayAnalysis analysis;
  std::deque<PictureEventTrace> events;
  std::deque<EventSwitch> switches;  // not yet returned before a frame's hand-off
  bool on;
  int64_t previousSequence = std::numeric_limits<int64_t>::min();
  int64_t eventsOverflowed = 0;
};

// The whole analysis of recorded traces at once: `frames` in the order the
// renderer took them, `events` in queue order, `switches` in call order;
// `initiallyOn` is the state before the first switch.
PlayAnalysis AnalysePlay(const std::vector<FrameTrace>& frames, const std::vector<PictureEventTrace>& events,
                         bool initiallyOn, const std::vector<EventSwitch>& switches);

// Percentiles in µs; absent when there was no latency to measure.
struct LatencySummary {
  double p50Us = 0;
  double p99Us = 0;
  double maxUs = 0;
};
std::optional<LatencySummary> SummariseLatencies(const LatencyRecorder& latencies);

// A small text histogram of the latencies, power-of-two buckets in µs; empty
// without latencies.
std::string LatencyHistogram(const LatencyRecorder& latencies);

}  // namespace picture_events_tool
