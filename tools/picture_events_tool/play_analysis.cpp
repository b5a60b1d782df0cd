/*
 * Matches picture events to the frames that caused them, checks them against the times events were
 * switched on or off, and summarises the delays. AnalysePlay walks frames, events and switches
 * once, side by side, with indexes that only move forward, so each list must be in rising order.
 * The latencies it collects are in 100 ns units, which SummariseLatencies and LatencyHistogram
 * divide by ten to get microseconds.
 */
#include "picture_events_tool/play_analysis.h"

#include <fmt/core.h>

#include <algorithm>
#include <limits>

namespace picture_events_tool {

PlayAnalysis AnalysePlay(const std::vector<FrameTrace>& frames, const std::vector<int64_t>& receivedTimes,
                         const std::vector<PictureEventTrace>& events, bool initiallyOn,
                         const std::vector<EventSwitch>& switches) {
  PlayAnalysis analysis;
  size_t event = 0;
  size_t lastSwitch = 0;  // switches[0, lastSwitch) returned before the frame's hand-off
  // The lowest value lets the first frame count every event up to its own number.
  int64_t previousSequence = std::numeric_limits<int64_t>::min();
  for (size_t i = 0; i < frames.size(); ++i) {
    const FrameTrace& frame = frames[i];
    // The frame's own event was queued after the previous frame reached the
    // renderer and before this one did.
    size_t count = 0;
    size_t first = event;
    // With frames numbered 3 and 5 and events 3, 4 and 5, the first frame takes one event and the
    // second takes two.
    while (event < events.size() && events[event].sequence <= frame.eventSequence) {
      if (events[event].sequence > previousSequence) ++count;
      ++event;
    }
    previousSequence = std::max(previousSequence, frame.eventSequence);
    if (count == 0) {
      ++analysis.framesWithoutEvent;
    } else {
      ++analysis.framesWithEvent;
      if (count > 1) ++analysis.framesWithSeveralEvents;
      // With several events it is unclear which one belongs to the frame, so only a single event
      // gives a latency.
      if (count == 1) analysis.latencies.push_back(events[first].takenTime - frame.handOffTime);
    }

    while (lastSwitch < switches.size() && switches[lastSwitch].callReturn <= frame.handOffTime) ++lastSwitch;
    const bool on = lastSwitch == 0 ? initiallyOn : switches[lastSwitch - 1].on;
    // A frame without a receive time gets the largest value, so a switch still pending makes its
    // state uncertain.
    const int64_t received = i < receivedTimes.size() ? receivedTimes[i] : std::numeric_limits<int64_t>::max();
    // No switch started before the frame reached the renderer.
    const bool settled = lastSwitch == switches.size() || switches[lastSwitch].callStart >= received;
    if (settled && on) {
      ++analysis.framesSurelyOn;
      if (count == 0) ++analysis.framesOnWithoutEvent;
    } else if (settled) {
      ++analysis.framesSurelyOff;
      if (count != 0) ++analysis.framesOffWithEvent;
    }
  }
  analysis.eventsAfterLastFrame = static_cast<int64_t>(events.size() - event);
  analysis.eventsBeforeDelivery = analysis.framesWithSeveralEvents == 0 && analysis.eventsAfterLastFrame == 0;
  return analysis;
}

// Reorders the caller's vector while selecting. An empty one gives the default summary.
LatencySummary SummariseLatencies(std::vector<int64_t>& latencies) {
  LatencySummary summary;
  if (latencies.empty()) return summary;
  const auto at = [&latencies](double fraction) {
    // Adding almost one rounds the rank up: for 5 values, 0.50 gives 2.5, then 3.499999, so the
    // third smallest is taken. The clamp keeps the rank inside the vector.
    size_t rank = static_cast<size_t>(fraction * static_cast<double>(latencies.size()) + 0.999999);
    rank = std::clamp<size_t>(rank, 1, latencies.size()) - 1;
    std::nth_element(latencies.begin(), latencies.begin() + static_cast<std::ptrdiff_t>(rank), latencies.end());
    return static_cast<double>(latencies[rank]) / 10.0;
  };
  summary.p50Us = at(0.50);
  summary.p99Us = at(0.99);
  summary.maxUs = static_cast<double>(*std::max_element(latencies.begin(), latencies.end())) / 10.0;
  return summary;
}

std::string LatencyHistogram(const std::vector<int64_t>& latencies) {
  constexpr int kBuckets = 24;  // up to 2^23 µs, about 8 s; longer goes in the last
  std::vector<int64_t> counts(kBuckets, 0);
  for (int64_t latency : latencies) {
    const int64_t us = std::max<int64_t>(latency / 10, 0);
    // Bucket 0 holds times under 1 us, and bucket b starts at 2^(b-1). For 5 us the loop passes 1,
    // 2 and 4 and stops at 8, so bucket 3 covers 4 to 8.
    int bucket = 0;
    while (bucket < kBuckets - 1 && (int64_t{1} << bucket) <= us) ++bucket;
    ++counts[static_cast<size_t>(bucket)];
  }
  // These start crossed, so with no latencies the printing loop does not run and the text stays
  // empty.
  int firstUsed = kBuckets, lastUsed = -1;
  for (int b = 0; b < kBuckets; ++b) {
    if (counts[static_cast<size_t>(b)] != 0) {
      firstUsed = std::min(firstUsed, b);
      lastUsed = b;
    }
  }
  std::string text;
  const int64_t most = latencies.empty() ? 1 : *std::max_element(counts.begin(), counts.end());
  for (int b = firstUsed; b <= lastUsed; ++b) {
    const int64_t count = counts[static_cast<size_t>(b)];
    const int64_t low = b == 0 ? 0 : int64_t{1} << (b - 1);
    const std::string upper = b == kBuckets - 1 ? std::string("   ...") : fmt::format("{:>6}", int64_t{1} << b);
    // Rounding up gives a rare bucket at least one mark: a count of 1 beside a peak of 1000 still
    // draws one.
    const auto bar = static_cast<size_t>((count * 50 + most - 1) / most);
    text += fmt::format("  {:>6} - {} us {:>10} {}\n", low, upper, count, std::string(bar, '#'));
  }
  return text;
}

}  // namespace picture_events_tool
