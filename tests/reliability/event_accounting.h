// Exact accounting of picture events against samples in a streaming graph
// whose state, flushes and event switch other threads change at random.
//
// The rule under test: the filter raises one EC_PICTURE_EVENT for a sample
// when it reads its switch on during that sample's Receive, before it
// delivers the sample. So
//  - a sample that reached the renderer while events were on for the whole
//    of its Receive has exactly one event, queued before it arrived;
//  - a sample whose whole Receive ran with events off has none;
//  - a sample that a flush or a stop refused on its way (at the filter, or
//    downstream after the filter raised its event) has at most one;
//  - no sample has two, and no event exists without a sample.
//
// How a picture event is tied to its sample: the source hands its samples
// to the filter one at a time on its streaming thread (and a new streaming
// thread starts only after the last one was joined). The observer reads the
// graph's last event sequence number at each hand-off, before Receive, so
// the events raised for hand-off h have numbers in
// (sequence at h, sequence at h + 1]. The renderer's record of each frame
// says which number was reached when the frame arrived.
//
// How the test knows what was on: the thread that flips the switch, and the
// thread that stops, pauses, runs, seeks and flushes, each count a phase
// before and after every change (PhaseCounter). A sample that saw the same
// count at its hand-off and on its arrival (or at the next hand-off) ran
// entirely inside one settled phase.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <string>
#include <vector>

#include "embedded_runtime/graph_event_sequence.h"
#include "embedded_runtime/video_renderer_control.h"
#include "embedded_runtime/video_source_control.h"
#include "picture_events/picture_events_ids.h"
#include "platform/plain_lock.h"
#include "tests/reliability/watchdog.h"

// A count that one thread steps before and after each change it makes.
// For the event switch, the value mod 4 is: 0 off and settled, 1 being
// switched on, 2 on and settled, 3 being switched off. For disturbances
// (flushes and state changes), even is settled and odd is in progress.
class PhaseCounter {
 public:
  uint64_t Now() const { return value.load(); }
  void Step(uint64_t steps = 1) { value.fetch_add(steps); }
  static bool SettledOn(uint64_t phase) { return phase % 4 == 2; }
  static bool SettledOff(uint64_t phase) { return phase % 4 == 0; }
  static bool Settled(uint64_t phase) { return phase % 2 == 0; }

 private:
  std::atomic<uint64_t> value{0};
};

// The filter's switch with its phase: the only way the test changes it.
class EventSwitch {
 public:
  explicit EventSwitch(IPictureEventsControl* control) : picture(control) {}
  // S_OK when the switch changed, as EnableEvents and DisableEvents say. A
  // call that finds the switch already that way counts as unsettled while
  // it lasts and leaves the phase where it was (mod 4).
  HRESULT On();
  HRESULT Off();
  bool IsOn() const { return PhaseCounter::SettledOn(phase.Now()); }

  PhaseCounter phase;

 private:
  IPictureEventsControl* const picture;
};

// Totals of one check, so a test can see that every rule had cases.
struct AccountingVerdict {
  size_t handOffs = 0;
  size_t delivered = 0;
  size_t pictureEvents = 0;
  // Delivered with events on throughout: exactly one event each.
  size_t mustHaveEvent = 0;
  // Events off throughout: none each.
  size_t mustNotHaveEvent = 0;
  // Refused on the way (flush or stop) and yet with their event.
  size_t refusedWithEvent = 0;
  size_t refused = 0;
  std::vector<std::string> faults;
  std::string Summary() const;
};

// The source's observer and the renderer's frame sink: records every
// hand-off and every arrival. Set both while the graph is stopped.
class EventAccounting : public IVideoSourceObserver, public IVideoFrameSink {
 public:
  EventAccounting(IGraphEventSequence* sequence, const PhaseCounter* eventsPhase, const PhaseCounter* disturbance);

  void STDMETHODCALLTYPE FrameHandedOff(LONG frameNumber, REFERENCE_TIME handOffTime) override;
  HRESULT STDMETHODCALLTYPE FrameReceived(LONG index, const BYTE* data, LONG size) override;

  // Before a start from Stopped: the hand-offs after it belong to a new run
  // of the renderer's records.
  void StartRun();
  // After a stop: reads the renderer's record of every frame of the run,
  // ties each to its hand-off and checks the renderer's count against the
  // arrivals seen.
  void CollectRecords(IVideoRendererControl* renderer);
  // Waits until at least `count` hand-offs happened, or the bound passed.
  bool WaitForHandOffs(size_t count, std::chrono::milliseconds bound);
  size_t HandOffs();
  // Where the source's streaming thread is, for the watchdog's report.
  void ReportTo(Watchdog::Post* post) { streamingPost.store(post); }

  // Checks every hand-off against the sequence numbers of the picture
  // events the application took off the queue (in order). Call when the
  // graph is stopped, its records collected and the queue drained.
  AccountingVerdict Check(const std::vector<LONGLONG>& pictureSequences);
  // How many cases each rule has so far (mustHaveEvent, mustNotHaveEvent,
  // refused), counting only the hand-offs whose case is decided for good
  // (every one but the last): Check counts at least these. A test runs until
  // each rule has cases enough, however fast the machine.
  AccountingVerdict Coverage();

 private:
  struct HandOff;
  // What held around the Receive of hand-off `h`: delivered, events steady,
  // no disturbance near it. `finalEvents` and `finalDisturbance` stand in
  // for the next hand-off's after the last one.
  struct Judgement {
    bool delivered;
    bool lastOne;
    uint64_t eventsAfter;
    bool eventsSteady;
    bool undisturbed;
  };
  Judgement Judge(size_t h, uint64_t finalEvents, uint64_t finalDisturbance) const REQUIRES(recordsLock);

  struct HandOff {
    LONG frame;
    int32_t run;
    LONGLONG sequenceBefore;
    uint64_t eventsAtHandOff;
    uint64_t disturbanceAtHandOff;
    // Set on arrival at the renderer.
    int32_t recordIndex = -1;
    uint64_t eventsAtArrival = 0;
    // From the renderer's record, read after the run.
    bool recordRead = false;
    LONGLONG recordSequence = -1;
    LONGLONG recordMediaStart = -1;
  };

  IGraphEventSequence* const sequence;
  const PhaseCounter* const eventsPhase;
  const PhaseCounter* const disturbance;
  PlainLock recordsLock;
  std::condition_variable changed;
  std::vector<HandOff> handOffs GUARDED_BY(recordsLock);
  int32_t run GUARDED_BY(recordsLock) = 0;
  size_t firstOfRun GUARDED_BY(recordsLock) = 0;
  std::vector<std::string> recordFaults GUARDED_BY(recordsLock);
  std::atomic<Watchdog::Post*> streamingPost{nullptr};
};
