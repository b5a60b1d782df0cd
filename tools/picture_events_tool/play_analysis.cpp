/*
 * Matches events to frames by sequence number and sums up how late the events were and whether
 * switching them on and off took effect. AddEvent and AddSwitch queue their input, AddFrame uses
 * up what belongs to its frame, and Finish counts what no frame took. A frame's events must
 * therefore be added before the frame, and so must the switches that bear on it, each kind in
 * order. Latencies go into a recorder that keeps bucket counts instead of values, from which the
 * summary and the text histogram are made.
 */
#include "picture_events_tool/play_analysis.h"

#include <fmt/core.h>

#include <algorithm>
#include <cmath>

namespace picture_events_tool {

// Small values get a bucket each; above them every power of two is split into 2^kSubBits equal
// buckets, so the relative error stays bounded. If kSubBits were 3, the value 20 would have
// exponent 4, shift 1 and sub 10 - 8 = 2, giving bucket (2 << 3) + 2 = 18.
int LatencyRecorder::BucketOf(uint64_t value) {
  if (value < (uint64_t{1} << kSubBits)) return static_cast<int>(value);
  int exponent = 63;
  while ((value >> exponent) == 0) --exponent;
  const int shift = exponent - kSubBits;
  const auto sub = static_cast<int>((value >> shift) - (uint64_t{1} << kSubBits));
  return ((shift + 1) << kSubBits) + sub;
}

// Inverse of BucketOf, and must change with it: with kSubBits 3, bucket 18 gives shift 1 and sub
// 2, so (8 + 2) << 1 = 20. Its width is 2, so it holds 20 and 21.
uint64_t LatencyRecorder::BucketLow(int bucket) {
  if (bucket < (1 << kSubBits)) return static_cast<uint64_t>(bucket);
  const int shift = (bucket >> kSubBits) - 1;
  const auto sub = static_cast<uint64_t>(bucket & ((1 << kSubBits) - 1));
  return ((uint64_t{1} << kSubBits) + sub) << shift;
}

uint64_t LatencyRecorder::BucketWidth(int bucket) {
  if (bucket < (1 << kSubBits)) return 1;
  return uint64_t{1} << ((bucket >> kSubBits) - 1);
}

void LatencyRecorder::Add(int64_t latency) {
  // An event taken before its frame's hand-off counts as no delay; a negative value would have no
  // bucket.
  const int64_t value = std::max<int64_t>(latency, 0);
  ++counts[static_cast<size_t>(BucketOf(static_cast<uint64_t>(value)))];
  // Latencies are in units of 100 ns, hence the division. Power bucket 0 holds less than 1 us and
  // bucket n holds 2^(n-1) up to below 2^n: 5 us passes 1, 2 and 4 and lands in bucket 3.
  const int64_t us = value / 10;
  int power = 0;
  while (power < kPowerBuckets - 1 && (int64_t{1} << power) <= us) ++power;
  ++powerCounts[static_cast<size_t>(power)];
  max = count == 0 ? value : std::max(max, value);
  ++count;
}

int64_t LatencyRecorder::Percentile(double fraction) const {
  if (count == 0) return 0;
  // Nearest rank, rounded up: of 10 values, 0.50 asks for the 5th and 0.99 for the 10th. The clamp
  // keeps a fraction of 0 at the first value.
  const double wanted = std::ceil(fraction * static_cast<double>(count));
  const int64_t rank = std::clamp<int64_t>(static_cast<int64_t>(wanted), 1, count);
  int64_t seen = 0;
  for (int b = 0; b < kBuckets; ++b) {
    seen += counts[static_cast<size_t>(b)];
    if (seen >= rank) {
      const uint64_t middle = BucketLow(b) + BucketWidth(b) / 2;
      // The middle of a bucket can lie above the largest value really seen, so the result is
      // capped there.
      return std::min(static_cast<int64_t>(middle), max);
    }
  }
  return max;
}

void PlayAnalyser::AddEvent(const PictureEventTrace& event) {
  if (events.size() >= kMostWaitingEvents) {
    // So many events without a frame to take them: several to a frame at
    // the least, whichever frames come.
    events.pop_front();
    ++eventsOverflowed;
    analysis.eventsBeforeDelivery = false;
  }
  events.push_back(event);
}

void PlayAnalyser::AddSwitch(const EventSwitch& change) {
  switches.push_back(change);
}

void PlayAnalyser::AddFrame(const FrameTrace& frame) {
  // The frame's own event was queued after the previous frame reached the
  // renderer and before this one did.
  size_t count = 0;
  std::optional<PictureEventTrace> first;
  while (!events.empty() && events.front().sequence <= frame.eventSequence) {
    if (!first) first = events.front();
    // Events at or below the previous frame's sequence are dropped from the queue but not counted
    // for this frame.
    if (events.front().sequence > previousSequence) ++count;
    events.pop_front();
  }
  previousSequence = std::max(previousSequence, frame.eventSequence);
  if (count == 0) {
    ++analysis.framesWithoutEvent;
  } else {
    ++analysis.framesWithEvent;
    if (count > 1) {
      ++analysis.framesWithSeveralEvents;
      analysis.eventsBeforeDelivery = false;
    }
    // With several events it is unclear which one is the frame's own, so no latency is recorded.
    if (count == 1) analysis.latencies.Add(first->takenTime - frame.handOffTime);
  }

  // The switches that returned before the hand-off decide the state...
  while (!switches.empty() && switches.front().callReturn <= frame.handOffTime) {
    on = switches.front().on;
    switches.pop_front();
  }
  if (on) {
    analysis.eventsWhileOn += static_cast<int64_t>(count);
  } else {
    ++analysis.framesWhileOff;
  }
  // ...when no other started before the frame reached the renderer.
  const bool settled = switches.empty() || switches.front().callStart >= frame.receivedTime;
  // A switch call that overlaps the time from hand-off to receipt leaves the state uncertain. Such
  // a frame enters the plain on and off counts above but not the "surely" ones.
  if (settled && on) {
    ++analysis.framesSurelyOn;
    if (count == 0) ++analysis.framesOnWithoutEvent;
  } else if (settled) {
    ++analysis.framesSurelyOff;
    if (count != 0) ++analysis.framesOffWithEvent;
  }
}

PlayAnalysis PlayAnalyser::Finish() {
  // Events dropped for lack of room had no frame either, so they are added to those still waiting.
  analysis.eventsAfterLastFrame = static_cast<int64_t>(events.size()) + eventsOverflowed;
  events.clear();
  if (analysis.eventsAfterLastFrame != 0) analysis.eventsBeforeDelivery = false;
  return analysis;
}

PlayAnalysis AnalysePlay(const std::vector<FrameTrace>& frames, const std::vector<PictureEventTrace>& events,
                         bool initiallyOn, const std::vector<EventSwitch>& switches) {
  PlayAnalyser analyser(initiallyOn);
  // Adding every switch up front is harmless, since AddFrame takes only those that returned by its
  // hand-off time.
  for (const EventSwitch& change : switches) analyser.AddSwitch(change);
  size_t event = 0;
  for (const FrameTrace& frame : frames) {
    while (event < events.size() && events[event].sequence <= frame.eventSequence) analyser.AddEvent(events[event++]);
    analyser.AddFrame(frame);
  }
  while (event < events.size()) analyser.AddEvent(events[event++]);
  return analyser.Finish();
}

std::optional<LatencySummary> SummariseLatencies(const LatencyRecorder& latencies) {
  if (latencies.Count() == 0) return std::nullopt;
  LatencySummary summary;
  summary.p50Us = static_cast<double>(latencies.Percentile(0.50)) / 10.0;
  summary.p99Us = static_cast<double>(latencies.Percentile(0.99)) / 10.0;
  summary.maxUs = static_cast<double>(latencies.Max()) / 10.0;
  return summary;
}

std::string LatencyHistogram(const LatencyRecorder& latencies) {
  constexpr int kBuckets = LatencyRecorder::kPowerBuckets;  // up to 2^23 µs, about 8 s; longer goes in the last
  const auto& counts = latencies.PowerCounts();
  int firstUsed = kBuckets, lastUsed = -1;
  for (int b = 0; b < kBuckets; ++b) {
    if (counts[static_cast<size_t>(b)] != 0) {
      firstUsed = std::min(firstUsed, b);
      lastUsed = b;
    }
  }
  std::string text;
  // At least 1, so that the division for the bars is never by zero when nothing was recorded.
  const int64_t most = std::max<int64_t>(*std::max_element(counts.begin(), counts.end()), 1);
  for (int b = firstUsed; b <= lastUsed; ++b) {
    const int64_t count = counts[static_cast<size_t>(b)];
    const int64_t low = b == 0 ? 0 : int64_t{1} << (b - 1);
    const std::string upper = b == kBuckets - 1 ? std::string("   ...") : fmt::format("{:>6}", int64_t{1} << b);
    // Rounded up, so the fullest bucket gets 50 marks and a single latency beside 1000 still shows
    // one.
    const auto bar = static_cast<size_t>((count * 50 + most - 1) / most);
    text += fmt::format("  {:>6} - {} us {:>10} {}\n", low, upper, count, std::string(bar, '#'));
  }
  return text;
}

}  // namespace picture_events_tool
