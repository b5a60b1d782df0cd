// What play concludes from what it recorded: which picture event belongs to
// which frame (through the graph's event sequence numbers), whether each was
// queued before the renderer took its frame, the latencies, and whether the
// events followed the application's switching.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace picture_events_tool {

// Times are monotonic, in 100 ns units.
struct FrameTrace {
  int64_t handOffTime = 0;    // the source handed the frame downstream
  int64_t eventSequence = 0;  // the graph's last event sequence number when the renderer took it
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

  // Hand-off to the application having the event, per frame with one event.
  std::vector<int64_t> latencies;
};

// `frames` in the order the renderer took them, `events` in queue order,
// `switches` in call order; `initiallyOn` is the state before the first
// switch. `receivedTimes` (same order as frames) bound each frame's passage.
PlayAnalysis AnalysePlay(const std::vector<FrameTrace>& frames, const std::vector<int64_t>& receivedTimes,
                         const std::vector<PictureEventTrace>& events, bool initiallyOn,
                         const std::vector<EventSwitch>& switches);

struct LatencySummary {
  double p50Us = 0;
  double p99Us = 0;
  double maxUs = 0;
};

// Nearest-rank percentiles; reorders `latencies`.
LatencySummary SummariseLatencies(std::vector<int64_t>& latencies);

// A small text histogram of the latencies, power-of-two buckets in µs.
std::string LatencyHistogram(const std::vector<int64_t>& latencies);

}  // namespace picture_events_tool
