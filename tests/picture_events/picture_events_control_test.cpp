/*
 * Drives the picture events switch directly, with no filter or graph around it, then checks the
 * module's factory table and registration data. A test sets the flag through EnableEvents or
 * DisableEvents and passes a sample together with a sink, or a callable that finds one, to the
 * switch. Then it compares the result code, the events sent and the calls made on the sample. The
 * fakes live on the test's stack and count calls and references, so a leaked reference shows as a
 * nonzero Outstanding. The last test follows the table's single row down to its pins and uses its
 * create function to obtain a working control interface.
 */
#include "picture_events/picture_events_control.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "com/com_ptr.h"
#include "picture_events/picture_events_registration.h"
#include "platform/plain_lock.h"
#include "tests/support/counted_unknown.h"
#include "tests/support/fake_graph.h"

namespace {

// A sample that counts every call made on it: the rule must make none.
class UntouchableSample : public IMediaSample {
 public:
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void**) override { return Touch(E_NOINTERFACE); }
  // AddRef and Release count as touches too, so merely holding a reference on the sample would
  // fail a test that expects zero calls. The returned 1 is fixed and tracks nothing.
  ULONG STDMETHODCALLTYPE AddRef() override { return static_cast<ULONG>(Touch(1)); }
  ULONG STDMETHODCALLTYPE Release() override { return static_cast<ULONG>(Touch(1)); }
  HRESULT STDMETHODCALLTYPE GetPointer(BYTE**) override { return Touch(E_NOTIMPL); }
  LONG STDMETHODCALLTYPE GetSize() override { return Touch(0); }
  HRESULT STDMETHODCALLTYPE GetTime(REFERENCE_TIME*, REFERENCE_TIME*) override { return Touch(E_NOTIMPL); }
  HRESULT STDMETHODCALLTYPE SetTime(REFERENCE_TIME*, REFERENCE_TIME*) override { return Touch(E_NOTIMPL); }
  HRESULT STDMETHODCALLTYPE IsSyncPoint() override { return Touch(E_NOTIMPL); }
  HRESULT STDMETHODCALLTYPE SetSyncPoint(BOOL) override { return Touch(E_NOTIMPL); }
  HRESULT STDMETHODCALLTYPE IsPreroll() override { return Touch(E_NOTIMPL); }
  HRESULT STDMETHODCALLTYPE SetPreroll(BOOL) override { return Touch(E_NOTIMPL); }
  LONG STDMETHODCALLTYPE GetActualDataLength() override { return Touch(0); }
  HRESULT STDMETHODCALLTYPE SetActualDataLength(LONG) override { return Touch(E_NOTIMPL); }
  HRESULT STDMETHODCALLTYPE GetMediaType(AM_MEDIA_TYPE**) override { return Touch(E_NOTIMPL); }
  HRESULT STDMETHODCALLTYPE SetMediaType(AM_MEDIA_TYPE*) override { return Touch(E_NOTIMPL); }
  HRESULT STDMETHODCALLTYPE IsDiscontinuity() override { return Touch(E_NOTIMPL); }
  HRESULT STDMETHODCALLTYPE SetDiscontinuity(BOOL) override { return Touch(E_NOTIMPL); }
  HRESULT STDMETHODCALLTYPE GetMediaTime(LONGLONG*, LONGLONG*) override { return Touch(E_NOTIMPL); }
  HRESULT STDMETHODCALLTYPE SetMediaTime(LONGLONG*, LONGLONG*) override { return Touch(E_NOTIMPL); }

  int calls = 0;

 private:
  // Every interface method funnels through here, so one counter covers them all. HRESULT is a
  // LONG, which lets the same helper also serve the methods that return sizes and, with a cast,
  // reference counts.
  HRESULT Touch(HRESULT result) {
    ++calls;
    return result;
  }
};

// A sink whose Notify throws, counting the attempts.
class ThrowingSink : public IMediaEventSink {
 public:
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void**) override { return E_NOINTERFACE; }
  ULONG STDMETHODCALLTYPE AddRef() override { return counter.Add(); }
  ULONG STDMETHODCALLTYPE Release() override { return counter.Drop(); }
  HRESULT STDMETHODCALLTYPE Notify(LONG, LONG_PTR, LONG_PTR) override {
    // Counted before the throw, because nothing after it runs and the attempt must still be
    // visible to the test.
    ++calls;
    throw std::runtime_error("sink failed");
  }
  int calls = 0;
  ReferenceCounter counter;
};

TEST(PictureEventsSwitchTest, EnableAndDisableReportWhetherTheyChangedTheFlag) {
  PictureEventsSwitch events;
  struct Step {
    const char* why;
    bool enable;
    HRESULT want;
    bool enabledAfter;
  };
  // The steps share one switch and run in order, each starting from the state the previous one
  // left. S_FALSE is also a success code, so the results are compared exactly and not with
  // SUCCEEDED.
  const Step kSteps[] = {
      {"a new switch is off: disabling changes nothing", false, S_FALSE, false},
      {"enabling switches it on", true, S_OK, true},
      {"a second enable changes nothing", true, S_FALSE, true},
      {"disabling switches it off", false, S_OK, false},
      {"a second disable changes nothing", false, S_FALSE, false},
  };
  for (const Step& s : kSteps) {
    SCOPED_TRACE(s.why);
    EXPECT_EQ(s.enable ? events.EnableEvents() : events.DisableEvents(), s.want);
    EXPECT_EQ(events.EventsEnabled(), s.enabledAfter);
  }
}

TEST(PictureEventsSwitchTest, TransformInPlaceRaisesOneEventPerSampleWhileEnabled) {
  enum class Sink { kNone, kAccepting, kFailing, kThrowing };
  struct Case {
    const char* why;
    bool enabled;
    Sink sink;
    HRESULT want;
    int notifies;
  };
  const Case kCases[] = {
      {"disabled, with a sink: nothing is sent", false, Sink::kAccepting, S_OK, 0},
      {"disabled and no sink is still fine", false, Sink::kNone, S_OK, 0},
      {"enabled with a sink: one event", true, Sink::kAccepting, S_OK, 1},
      {"a failure from Notify does not stop the sample", true, Sink::kFailing, S_OK, 1},
      {"a throwing Notify is caught and fails the sample", true, Sink::kThrowing, E_FAIL, 1},
      {"enabled without a sink fails the sample", true, Sink::kNone, E_FAIL, 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.why);
    PictureEventsSwitch events;
    if (c.enabled) {
      ASSERT_EQ(events.EnableEvents(), S_OK);
    }
    FakeEventSink recording;
    // The recording sink fails unless the row asks for an accepting one, so kFailing needs no line
    // of its own. For kNone the sink pointer stays null.
    recording.notifyResult = E_UNEXPECTED;
    if (c.sink == Sink::kAccepting) recording.notifyResult = S_OK;
    ThrowingSink throwing;
    IMediaEventSink* sink = nullptr;
    if (c.sink == Sink::kAccepting || c.sink == Sink::kFailing) sink = &recording;
    if (c.sink == Sink::kThrowing) sink = &throwing;
    UntouchableSample sample;

    EXPECT_EQ(events.TransformInPlace(&sample, sink), c.want);
    const auto sent = recording.Events();
    // A row reaches at most one of the two sinks, so the sum is the number of Notify attempts. The
    // throwing row gives 0 + 1 = 1.
    EXPECT_EQ(static_cast<int>(sent.size()) + throwing.calls, c.notifies);
    for (const auto& event : sent) {
      EXPECT_EQ(event.code, 0x800A);
      EXPECT_EQ(event.param1, 0);
      EXPECT_EQ(event.param2, 0);
    }
    EXPECT_EQ(sample.calls, 0) << "the sample is neither read nor changed";
    EXPECT_EQ(recording.Outstanding(), 0);
    EXPECT_EQ(throwing.counter.Outstanding(), 0);
  }
}

TEST(PictureEventsSwitchTest, TheSinkIsLookedUpOnlyWhileEventsAreOn) {
  struct Case {
    const char* why;
    bool enabled;
    int wantLookups;
    size_t wantEvents;
  };
  const Case kCases[] = {
      {"off: the flag alone decides", false, 0, 0},
      {"on: one look-up, one event", true, 1, 1},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.why);
    PictureEventsSwitch events;
    if (c.enabled) {
      ASSERT_EQ(events.EnableEvents(), S_OK);
    }
    FakeEventSink sink;
    UntouchableSample sample;
    int lookups = 0;
    // The callable stands in for finding the graph's sink. It returns the pointer without adding a
    // reference, so a Release by the switch with no AddRef of its own would unbalance the sink's
    // count.
    EXPECT_EQ(events.TransformInPlaceFrom(&sample,
                                          [&]() -> IMediaEventSink* {
                                            ++lookups;
                                            return &sink;
                                          }),
              S_OK);
    EXPECT_EQ(lookups, c.wantLookups);
    EXPECT_EQ(sink.Events().size(), c.wantEvents);
    EXPECT_EQ(sample.calls, 0);
    EXPECT_EQ(sink.Outstanding(), 0);
  }
}

TEST(PictureEventsSwitchTest, AChangeTakesEffectFromTheNextSample) {
  PictureEventsSwitch events;
  FakeEventSink sink;
  UntouchableSample sample;
  // Starting from off, the flag at the six samples is off, on, on, on, off, on, so the expected
  // running total is 0, 1, 2, 3, 3, 4.
  const bool kSwitchBefore[] = {false, true, false, false, true, true};  // true: toggle before the sample
  size_t expected = 0;
  for (bool toggle : kSwitchBefore) {
    if (toggle) (void)(events.EventsEnabled() ? events.DisableEvents() : events.EnableEvents());
    if (events.EventsEnabled()) ++expected;
    EXPECT_EQ(events.TransformInPlace(&sample, &sink), S_OK);
    EXPECT_EQ(sink.Events().size(), expected);
  }
}

TEST(PictureEventsSwitchTest, ConcurrentEnablesChangeTheFlagExactlyOnce) {
  constexpr int kThreads = 8;
  PictureEventsSwitch events;
  // The lock, the condition and the flag sit in one struct so that GUARDED_BY can name the lock as
  // a fellow member.
  struct {
    PlainLock startedLock;
    std::condition_variable go;
    bool started GUARDED_BY(startedLock) = false;
  } start;
  std::atomic<int> changed{0};
  std::atomic<int> unchanged{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      {
        // The inner block gives the lock back before EnableEvents; held any longer, it would make
        // the threads call one at a time instead of racing. The loop copes with spurious wakeups,
        // and a thread that arrives after the start sees the flag and does not wait.
        ScopedPlainLock hold(start.startedLock);
        while (!start.started) hold.Wait(start.go);
      }
      (events.EnableEvents() == S_OK ? changed : unchanged)++;
    });
  }
  {
    // Set under the lock, so a thread cannot check the flag, miss the notification and then wait
    // for ever.
    ScopedPlainLock hold(start.startedLock);
    start.started = true;
  }
  start.go.notify_all();
  for (auto& thread : threads) thread.join();
  // Exactly one thread may see S_OK. With eight threads, the other seven must have been told that
  // nothing changed.
  EXPECT_EQ(changed.load(), 1);
  EXPECT_EQ(unchanged.load(), kThreads - 1);
}

// Building a string from a null pointer is undefined, so null becomes empty. A null name and an
// empty one therefore compare equal here.
std::u16string Text(LPCWSTR text) {
  return text == nullptr ? std::u16string() : std::u16string(text);
}

TEST(PictureEventsRegistrationTest, TheTableHasOneRowThatRegistersBothPinsForEveryType) {
  // Fatal on mismatch, because the next line indexes the first entry.
  ASSERT_EQ(ModuleFactoryTable.count, 1);
  const FactoryEntry& row = ModuleFactoryTable.entries[0];
  EXPECT_EQ(Text(row.name), u"QIRO Picture Events Embedded");
  const CLSID kFilter = {0x0173EEF5, 0x1FDE, 0x479C, {0x9F, 0x24, 0x34, 0xC3, 0xCB, 0x0B, 0x32, 0x43}};
  EXPECT_EQ(*row.classId, kFilter);
  EXPECT_EQ(row.initHook, nullptr);
  // Compares addresses, not contents: the row must point at this very record. The class id above
  // is compared by value through its pointer.
  ASSERT_EQ(row.setupRecord, &kPictureEventsSetupRecord);
  const FilterSetupRecord& record = *row.setupRecord;
  EXPECT_EQ(*record.classId, kFilter);
  EXPECT_EQ(Text(record.name), Text(row.name));
  EXPECT_EQ(record.merit, 0x00200000u);
  ASSERT_EQ(record.pinCount, 2u);

  struct Want {
    const char16_t* name;
    BOOL output;
    const char16_t* connectsTo;
  };
  // The two pins mirror each other: each names the other as the pin it connects to, and only the
  // second is an output.
  const Want kWant[] = {{u"In", FALSE, u"Out"}, {u"Out", TRUE, u"In"}};
  for (UINT i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    const REGFILTERPINS& pin = record.pins[i];
    EXPECT_EQ(Text(pin.strName), kWant[i].name);
    EXPECT_EQ(pin.bRendered, FALSE);
    EXPECT_EQ(pin.bOutput, kWant[i].output);
    EXPECT_EQ(pin.bZero, FALSE);
    EXPECT_EQ(pin.bMany, FALSE);
    EXPECT_EQ(*pin.clsConnectsToFilter, CLSID_NULL);
    EXPECT_EQ(Text(pin.strConnectsToPin), kWant[i].connectsTo);
    ASSERT_EQ(pin.nMediaTypes, 1u);
    EXPECT_EQ(*pin.lpMediaType[0].clsMajorType, GUID_NULL);
    EXPECT_EQ(*pin.lpMediaType[0].clsMinorType, GUID_NULL);
  }
  EXPECT_NE(record.pins[0].lpMediaType, record.pins[1].lpMediaType) << "each pin has its own type record";

  // The row creates the filter, which answers the control interface.
  HRESULT result = S_OK;
  ComObjectBase* object = row.create(nullptr, &result);
  ASSERT_NE(object, nullptr);
  // The object arrives without a counted reference. This call makes the count 1, the query raises
  // it to 2, the reset returns it to 1 and InnerRelease brings it to 0. If the control pointer
  // were not reset first, the last call would return 1.
  object->InnerAddRef();
  ComPtr<IPictureEventsControl> control;
  EXPECT_EQ(object->InnerQueryInterface(IID_IPictureEventsControl, control.ReceiveVoid()), S_OK);
  control.Reset();
  EXPECT_EQ(object->InnerRelease(), 0u);
}

}  // namespace
