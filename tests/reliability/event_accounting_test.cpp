// The accounting that the graph stress tests rely on, fed by hand: a stream
// that keeps the rules passes, and each way of breaking them is named.
#include "tests/reliability/event_accounting.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// The graph's sequence as the observer reads it: the number of the last
// event queued.
class FakeSequence : public IGraphEventSequence {
 public:
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void** out) override {
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return 1; }
  ULONG STDMETHODCALLTYPE Release() override { return 1; }
  LONGLONG STDMETHODCALLTYPE LastQueuedSequence() override { return last; }
  HRESULT STDMETHODCALLTYPE GetEventWithSequence(LONG*, LONG_PTR*, LONG_PTR*, LONGLONG*, LONG) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE GetDroppedEventCount(LONGLONG*) override { return E_NOTIMPL; }

  LONGLONG last = 0;
};

// The renderer's counters and records, as the stream below leaves them.
class FakeRenderer : public IVideoRendererControl {
 public:
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void** out) override {
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return 1; }
  ULONG STDMETHODCALLTYPE Release() override { return 1; }
  HRESULT STDMETHODCALLTYPE SetCheckPattern(BOOL) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE SetRenderOnClock(BOOL) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE SetFrameSink(IVideoFrameSink*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetCounters(VideoRendererCounters* counters) override {
    *counters = {static_cast<LONG>(records.size()), 0, FALSE};
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetFrameRecord(LONG index, VideoFrameRecord* record) override {
    if (index < 0 || static_cast<size_t>(index) >= records.size()) return E_INVALIDARG;
    *record = records[static_cast<size_t>(index)];
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE WaitForFrames(LONG, DWORD) override { return E_NOTIMPL; }

  std::vector<VideoFrameRecord> records;
};

// Plays the parts of the source, the filter and the renderer, one sample
// at a time, as the accounting sees them.
class Stream {
 public:
  Stream() : accounting(&sequence, &events, &disturbance) {
    // Events on and settled, nothing disturbing, one run started.
    events.Step(2);
    accounting.StartRun();
  }
  void HandOff() { accounting.FrameHandedOff(++frame, 0); }
  void RaiseEvent() { pictures.push_back(++sequence.last); }
  void Arrive() {
    VideoFrameRecord record{};
    record.eventSequence = sequence.last;
    record.mediaTimeValid = TRUE;
    record.mediaStart = frame;
    renderer.records.push_back(record);
    static_cast<void>(accounting.FrameReceived(static_cast<LONG>(renderer.records.size() - 1), nullptr, 0));
  }
  // A sample as the filter should take it: its event, then its arrival.
  void Sample() {
    HandOff();
    RaiseEvent();
    Arrive();
  }
  AccountingVerdict Check() {
    accounting.CollectRecords(&renderer);
    return accounting.Check(pictures);
  }

  FakeSequence sequence;
  FakeRenderer renderer;
  PhaseCounter events;
  PhaseCounter disturbance;
  EventAccounting accounting;
  std::vector<LONGLONG> pictures;
  LONG frame = -1;
};

std::string Faults(const AccountingVerdict& verdict) {
  std::string all;
  for (const std::string& fault : verdict.faults) all += fault + "\n";
  return all;
}

TEST(EventAccounting, AStreamThatKeepsTheRulesPasses) {
  Stream stream;
  stream.Sample();
  stream.Sample();
  // Switched off: a sample without an event.
  stream.events.Step(2);
  stream.HandOff();
  stream.Arrive();
  // On again, and refused by a flush after its event was raised.
  stream.events.Step(2);
  stream.disturbance.Step();
  stream.HandOff();
  stream.RaiseEvent();
  stream.disturbance.Step();
  const AccountingVerdict verdict = stream.Check();
  EXPECT_TRUE(verdict.faults.empty()) << Faults(verdict);
  EXPECT_EQ(verdict.handOffs, 4u);
  EXPECT_EQ(verdict.delivered, 3u);
  EXPECT_EQ(verdict.mustHaveEvent, 2u);
  EXPECT_EQ(verdict.mustNotHaveEvent, 1u);
  EXPECT_EQ(verdict.refused, 1u);
  EXPECT_EQ(verdict.refusedWithEvent, 1u);
}

struct Breach {
  const char* why;
  void (*play)(Stream&);
  const char* named;  // in the fault
};

const Breach kBreaches[] = {
    {"two events for one sample",
     [](Stream& s) {
       s.HandOff();
       s.RaiseEvent();
       s.RaiseEvent();
       s.Arrive();
     },
     "2 picture events"},
    {"no event while events were on",
     [](Stream& s) {
       s.HandOff();
       s.Arrive();
     },
     "events were on throughout, yet 0 events"},
    {"an event while events were off",
     [](Stream& s) {
       s.events.Step(2);
       s.Sample();
     },
     "events were off throughout, yet an event"},
    {"the event after the frame arrived",
     [](Stream& s) {
       s.HandOff();
       s.Arrive();
       s.RaiseEvent();
     },
     "was queued after the frame reached the renderer"},
    {"a sample lost with nothing disturbing the stream",
     [](Stream& s) {
       s.HandOff();
       s.RaiseEvent();
       s.Sample();
     },
     "lost, though no flush or state change came near it"},
    {"an event before any sample",
     [](Stream& s) {
       s.RaiseEvent();
       s.Sample();
     },
     "queued before any sample reached the filter"},
    {"a record of another frame",
     [](Stream& s) {
       s.HandOff();
       s.RaiseEvent();
       s.Arrive();
       s.renderer.records.back().mediaStart = 7;
     },
     "the renderer's record is of frame 7"},
};

TEST(EventAccounting, EachBreachOfTheRulesIsNamed) {
  for (const Breach& breach : kBreaches) {
    SCOPED_TRACE(breach.why);
    Stream stream;
    breach.play(stream);
    const AccountingVerdict verdict = stream.Check();
    EXPECT_NE(Faults(verdict).find(breach.named), std::string::npos) << Faults(verdict);
  }
}

TEST(EventAccounting, ARendererCountOtherThanTheArrivalsIsAFault) {
  Stream stream;
  stream.Sample();
  stream.renderer.records.push_back(stream.renderer.records.back());
  const AccountingVerdict verdict = stream.Check();
  EXPECT_NE(Faults(verdict).find("the renderer counts 2 frames, its sink saw 1"), std::string::npos) << Faults(verdict);
}

}  // namespace
