/*
 * Judges whether samples passing through the filter get the picture events they should, by
 * matching event sequence numbers to the window between one hand-off and the next. A streaming
 * sample is recorded in FrameHandedOff and, if it gets through, marked in FrameReceived;
 * CollectRecords then adds what the renderer noted, and Check compares it all with the events
 * taken off the queue. EventSwitch steps a phase around its calls, so that a sample can tell
 * whether events stayed on or off throughout. StartRun must come before a run's first hand-off,
 * and CollectRecords before the next StartRun. The list of hand-offs is shared under recordsLock.
 */
#include "tests/reliability/event_accounting.h"

#include <limits>
#include <sstream>

namespace {

// Faults past this many are dropped. Check starts from the faults recorded while streaming, so
// those use up the same allowance.
constexpr size_t kFaultsShown = 20;

void AddFault(std::vector<std::string>* faults, const std::string& fault) {
  if (faults->size() < kFaultsShown) faults->push_back(fault);
}

}  // namespace

// Only this thread steps the phase, so it reads where it is.
HRESULT EventSwitch::On() {
  const bool already = PhaseCounter::SettledOn(phase.Now());
  // Stepped before the call as well as after it, so a sample handed over while the call is under
  // way does not read a settled phase.
  phase.Step();
  const HRESULT hr = picture->EnableEvents();
  // From off, one step ends in settled on. From on, two more are needed to come round to it again,
  // and the number still differs from the one before the call, so a sample that spans a repeated
  // On does not count as steady.
  phase.Step(already ? 3 : 1);
  return hr;
}

HRESULT EventSwitch::Off() {
  const bool already = PhaseCounter::SettledOff(phase.Now());
  phase.Step();
  const HRESULT hr = picture->DisableEvents();
  phase.Step(already ? 3 : 1);
  return hr;
}

std::string AccountingVerdict::Summary() const {
  std::ostringstream text;
  text << handOffs << " samples handed to the filter, " << delivered << " delivered, " << pictureEvents
       << " picture events; " << mustHaveEvent << " delivered with events on throughout, " << mustNotHaveEvent
       << " with events off throughout, " << refused << " refused by a flush or stop (" << refusedWithEvent
       << " of them after their event)";
  return text.str();
}

EventAccounting::EventAccounting(IGraphEventSequence* graphSequence, const PhaseCounter* events,
                                 const PhaseCounter* disturbances)
    : sequence(graphSequence), eventsPhase(events), disturbance(disturbances) {}

void EventAccounting::FrameHandedOff(LONG frameNumber, REFERENCE_TIME) {
  // Read before the sample goes into the filter: nothing of this sample is
  // queued yet, everything of the samples before it is.
  if (Watchdog::Post* const post = streamingPost.load()) post->At("handing a sample to the filter");
  HandOff handOff{};
  handOff.frame = frameNumber;
  // The window's lower bound: an event of this sample must have a higher number than this.
  handOff.sequenceBefore = sequence->LastQueuedSequence();
  handOff.eventsAtHandOff = eventsPhase->Now();
  handOff.disturbanceAtHandOff = disturbance->Now();
  {
    // Held only to store the finished entry, so the calls to the graph above are made without it.
    ScopedPlainLock guard(recordsLock);
    handOff.run = run;
    handOffs.push_back(handOff);
  }
  changed.notify_all();
}

HRESULT EventAccounting::FrameReceived(LONG index, const BYTE*, LONG) {
  // Read before waiting for the lock, so that a switch made during the wait is not taken for one
  // before the arrival.
  const uint64_t phase = eventsPhase->Now();
  if (Watchdog::Post* const post = streamingPost.load()) post->At("a frame arrived at the renderer");
  ScopedPlainLock guard(recordsLock);
  // The renderer takes the frame inside the Receive of the last hand-off.
  if (handOffs.size() <= firstOfRun || handOffs.back().recordIndex >= 0) {
    // Either nothing was handed off since StartRun, or the last hand-off already has its frame.
    // The fault is kept for Check and the stream goes on.
    AddFault(&recordFaults, "a frame arrived at the renderer without a hand-off of its own");
    return S_OK;
  }
  HandOff& last = handOffs.back();
  last.recordIndex = index;
  last.eventsAtArrival = phase;
  return S_OK;
}

void EventAccounting::StartRun() {
  ScopedPlainLock guard(recordsLock);
  ++run;
  // Earlier entries stay for Check, but CollectRecords no longer visits them; a delivered one not
  // read by now is reported as unread.
  firstOfRun = handOffs.size();
}

void EventAccounting::CollectRecords(IVideoRendererControl* renderer) {
  VideoRendererCounters counters{};
  if (renderer->GetCounters(&counters) != S_OK) {
    ScopedPlainLock guard(recordsLock);
    AddFault(&recordFaults, "GetCounters failed");
    return;
  }
  ScopedPlainLock guard(recordsLock);
  LONG arrivals = 0;
  for (size_t i = firstOfRun; i < handOffs.size(); ++i) {
    HandOff& handOff = handOffs[i];
    if (handOff.recordIndex < 0) continue;
    ++arrivals;
    VideoFrameRecord record{};
    if (renderer->GetFrameRecord(handOff.recordIndex, &record) != S_OK) {
      AddFault(&recordFaults, "no record of a frame the renderer took");
      // recordRead stays false, so Check also names the sample.
      continue;
    }
    handOff.recordRead = true;
    handOff.recordSequence = record.eventSequence;
    // Without a valid media time -1 stands in, which matches no frame number counted from zero.
    handOff.recordMediaStart = record.mediaTimeValid ? record.mediaStart : -1;
  }
  std::ostringstream text;
  if (counters.framesReceived != arrivals) {
    text << "run " << run << ": the renderer counts " << counters.framesReceived << " frames, its sink saw "
         << arrivals;
    AddFault(&recordFaults, text.str());
  }
  if (counters.framesFailedCheck != 0) {
    text.str("");
    text << "run " << run << ": " << counters.framesFailedCheck << " frames arrived changed";
    AddFault(&recordFaults, text.str());
  }
}

bool EventAccounting::WaitForHandOffs(size_t count, std::chrono::milliseconds bound) {
  // One fixed deadline for the whole wait, so wake-ups for earlier hand-offs do not extend it.
  const auto deadline = std::chrono::steady_clock::now() + bound;
  ScopedPlainLock guard(recordsLock);
  while (handOffs.size() < count) {
    // The count is tested again after a timeout, since the last hand-off may have come just as the
    // time ran out.
    if (!guard.WaitUntil(changed, deadline) && handOffs.size() < count) return false;
  }
  return true;
}

size_t EventAccounting::HandOffs() {
  ScopedPlainLock guard(recordsLock);
  return handOffs.size();
}

// The caller holds recordsLock, and h must be a valid index. The two final phases matter only for
// the last hand-off, which has no successor to read them from.
EventAccounting::Judgement EventAccounting::Judge(size_t h, uint64_t finalEvents, uint64_t finalDisturbance) const {
  const HandOff& handOff = handOffs[h];
  Judgement judged{};
  judged.lastOne = h + 1 == handOffs.size();
  judged.delivered = handOff.recordIndex >= 0;
  // What held until the sample's Receive was surely over: its arrival at
  // the renderer, else the next hand-off (or the end of the test).
  judged.eventsAfter = judged.delivered ? handOff.eventsAtArrival
                       : judged.lastOne ? finalEvents
                                        : handOffs[h + 1].eventsAtHandOff;
  const uint64_t disturbanceAfter = judged.lastOne ? finalDisturbance : handOffs[h + 1].disturbanceAtHandOff;
  judged.eventsSteady = handOff.eventsAtHandOff == judged.eventsAfter;
  // Equal phases are not enough: a flush or state change under way at both ends would also compare
  // equal, so the phase must be settled too.
  judged.undisturbed =
      handOff.disturbanceAtHandOff == disturbanceAfter && PhaseCounter::Settled(handOff.disturbanceAtHandOff);
  return judged;
}

AccountingVerdict EventAccounting::Coverage() {
  AccountingVerdict coverage;
  ScopedPlainLock guard(recordsLock);
  // The last hand-off's case waits for the next one (or the end).
  for (size_t h = 0; h + 1 < handOffs.size(); ++h) {
    // The zeros are never used, because the loop leaves out the last hand-off.
    const Judgement judged = Judge(h, 0, 0);
    const uint64_t phase = handOffs[h].eventsAtHandOff;
    if (judged.delivered && judged.eventsSteady && PhaseCounter::SettledOn(phase)) ++coverage.mustHaveEvent;
    if (!judged.delivered) ++coverage.refused;
    if (judged.eventsSteady && PhaseCounter::SettledOff(phase)) ++coverage.mustNotHaveEvent;
  }
  return coverage;
}

AccountingVerdict EventAccounting::Check(const std::vector<LONGLONG>& pictures) {
  AccountingVerdict verdict;
  ScopedPlainLock guard(recordsLock);
  verdict.faults = recordFaults;
  verdict.handOffs = handOffs.size();
  verdict.pictureEvents = pictures.size();
  const uint64_t finalEvents = eventsPhase->Now();
  const uint64_t finalDisturbance = disturbance->Now();

  for (size_t i = 1; i < pictures.size(); ++i) {
    if (pictures[i] <= pictures[i - 1]) {
      AddFault(&verdict.faults, "picture events taken off the queue out of order");
      break;
    }
  }
  // With no hand-offs the bound is the maximum, so every picture event is reported as queued too
  // early.
  const LONGLONG firstWindow = handOffs.empty() ? std::numeric_limits<LONGLONG>::max() : handOffs[0].sequenceBefore;
  size_t next = 0;
  while (next < pictures.size() && pictures[next] <= firstWindow) {
    std::ostringstream text;
    text << "picture event " << pictures[next] << " was queued before any sample reached the filter";
    AddFault(&verdict.faults, text.str());
    ++next;
  }

  for (size_t h = 0; h < handOffs.size(); ++h) {
    const HandOff& handOff = handOffs[h];
    const bool lastOne = h + 1 == handOffs.size();
    // Windows exclude their start and include their end. With sequenceBefore 4 and then 6, event 5
    // or 6 belongs to the first sample and 7 to the second; the last window is open-ended.
    const LONGLONG windowEnd = lastOne ? std::numeric_limits<LONGLONG>::max() : handOffs[h + 1].sequenceBefore;
    if (windowEnd < handOff.sequenceBefore) {
      AddFault(&verdict.faults, "the event sequence went backwards between two hand-offs");
    }
    size_t events = 0;
    LONGLONG firstEvent = 0;
    while (next < pictures.size() && pictures[next] <= windowEnd) {
      if (events == 0) firstEvent = pictures[next];
      ++events;
      ++next;
    }
    const Judgement judged = Judge(h, finalEvents, finalDisturbance);
    const bool delivered = judged.delivered;
    const uint64_t eventsAfter = judged.eventsAfter;
    const bool eventsSteady = judged.eventsSteady;
    const bool undisturbed = judged.undisturbed;

    std::ostringstream where;
    where << "sample " << h << " (run " << handOff.run << ", frame " << handOff.frame << ", "
          << (delivered ? "delivered" : "not delivered") << ", events phase " << handOff.eventsAtHandOff << ".."
          << eventsAfter << ")";
    if (events > 1) AddFault(&verdict.faults, where.str() + ": " + std::to_string(events) + " picture events");
    if (delivered) {
      ++verdict.delivered;
      if (!handOff.recordRead) {
        AddFault(&verdict.faults, where.str() + ": the renderer's record was not read");
      } else {
        if (handOff.recordMediaStart != handOff.frame) {
          AddFault(&verdict.faults,
                   where.str() + ": the renderer's record is of frame " + std::to_string(handOff.recordMediaStart));
        }
        // The event must be queued by the time the renderer notes its sequence: with 6 noted,
        // event 6 passes and event 7 is a fault.
        if (events == 1 && firstEvent > handOff.recordSequence) {
          AddFault(&verdict.faults, where.str() + ": its event (" + std::to_string(firstEvent) +
                                        ") was queued after the frame reached the renderer (at " +
                                        std::to_string(handOff.recordSequence) + ")");
        }
      }
      if (eventsSteady && PhaseCounter::SettledOn(handOff.eventsAtHandOff)) {
        ++verdict.mustHaveEvent;
        // Catches a missing event; two or more are reported here as well as above.
        if (events != 1)
          AddFault(&verdict.faults,
                   where.str() + ": events were on throughout, yet " + std::to_string(events) + " events");
      }
    } else {
      ++verdict.refused;
      if (events == 1) ++verdict.refusedWithEvent;
      // A sample may go missing only near a flush or state change, so a loss in a quiet stretch is
      // a fault.
      if (undisturbed) {
        AddFault(&verdict.faults, where.str() + ": lost, though no flush or state change came near it");
      }
    }
    // Applies to refused samples too, since those can also have had an event queued.
    if (eventsSteady && PhaseCounter::SettledOff(handOff.eventsAtHandOff)) {
      ++verdict.mustNotHaveEvent;
      if (events != 0) AddFault(&verdict.faults, where.str() + ": events were off throughout, yet an event");
    }
  }
  return verdict;
}
