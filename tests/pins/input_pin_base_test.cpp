// The input pin base: allocator hand-out, sample reception and property
// capture, in-stream type changes, flushing, deactivation and quality
// notices. Every test ends with the filter, its pins and every counted
// reference gone.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "filter_core/media_type_record.h"
#include "platform/plain_lock.h"
#include "tests/pins/input_pin_test_filter.h"
#include "tests/support/fake_allocator.h"
#include "tests/support/fake_graph.h"
#include "tests/support/fake_input_pin.h"
#include "tests/support/fake_output_pin.h"
#include "tests/support/fake_sample.h"
#include "tests/support/gate.h"

namespace {

using input_pin_test::InputTestFilter;
using input_pin_test::TestInputPin;
using input_pin_test::TestOutputPin;

// The severity bit is clear, so SUCCEEDED holds while a comparison with S_OK or S_FALSE fails.
// Rows that use it tell code testing SUCCEEDED apart from code comparing with S_OK.
constexpr HRESULT kOtherSuccess = 0x00040270;  // a success code other than S_OK and S_FALSE

// Each test runs on a fresh fixture: one filter with its input pin, joined to a fake graph, and
// fakes for everything the pin talks to. Tests poke the pin's fields directly to set up a state,
// call it through its COM interfaces and then read the fakes' counters. Tests that loop over a
// case table share one pin between rows, so a row has to undo what it changed.
class InputPinTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // COM must be up before the allocator class is registered. S_FALSE, which COM returns when the
    // thread was already initialised, also passes and still needs the CoUninitialize in TearDown.
    ASSERT_TRUE(SUCCEEDED(CoInitialize(nullptr)));
    ASSERT_EQ(factory.RegisterAsMemoryAllocator(), S_OK);
    // Taken before the filter exists, so that TearDown can demand the same number again whatever
    // other objects the process already counted.
    baseObjects = ActiveObjectCount;
    Make(1);
  }

  void TearDown() override {
    // Has to come first, since the live counters below can reach zero only once the filter and its
    // pins are gone. It does nothing when the test already destroyed the filter.
    Destroy();
    EXPECT_EQ(InputTestFilter::live, 0);
    EXPECT_EQ(TestInputPin::live, 0);
    EXPECT_EQ(TestOutputPin::live, 0);
    EXPECT_EQ(FakeSample::live, 0);
    EXPECT_EQ(ActiveObjectCount, baseObjects);
    // The class is revoked while COM is still initialised. The fakes' reference counts are read
    // only after that, so a reference that lasts as long as the registration is not reported as a
    // leak.
    EXPECT_EQ(factory.Revoke(), S_OK);
    CoUninitialize();
    EXPECT_EQ(factory.Outstanding(), 0);
    EXPECT_EQ(allocatorA.Outstanding(), 0);
    EXPECT_EQ(allocatorB.Outstanding(), 0);
    EXPECT_EQ(upstream.Outstanding(), 0);
    EXPECT_EQ(graph.Outstanding(), 0);
    EXPECT_EQ(sink.Outstanding(), 0);
    EXPECT_EQ(typeToken.Outstanding(), 0) << "every media type handed out was freed";
  }

  // A filter with the input pin and `outputCount` output pins, in the graph.
  void Make(size_t outputCount) {
    // `filter` owns the one reference, while `raw` and `pin` are plain pointers into the same
    // object. The ASSERT below leaves only this helper on failure, not the calling test.
    filter = InputTestFilter::Make(outputCount, &raw);
    pin = raw->input.get();
    ASSERT_EQ(filter->JoinFilterGraph(&graph, u"F"), S_OK);
  }
  // Undoes Make and can be called twice: a null `filter` means the work is done. Leaving the graph
  // and clearing the peers first drops the links the test set up, so that the count checked next
  // should be exactly the one held by `filter`.
  void Destroy() {
    if (!filter) return;
    static_cast<void>(filter->JoinFilterGraph(nullptr, nullptr));
    pin->SetPeer(nullptr);
    for (auto& output : raw->outputs) output->SetPeer(nullptr);
    // References on the pins land on the filter too, so an interface pointer a test forgot to
    // release, even one to a pin, shows up here as a count above 1.
    EXPECT_EQ(raw->References(), 1) << "every reference the test took on the filter was given back";
    // This drops the last reference and destroys the filter with its pins, so both plain pointers
    // would dangle if they were not cleared below.
    filter.Reset();
    pin = nullptr;
    raw = nullptr;
  }

  // The conversion adds no reference; the pointer is good only until Destroy.
  IMemInputPin* MemInput() { return pin; }
  // As the connection protocol calls it: under the pin's lock.
  HRESULT ReleaseConnection() {
    ScopedLock guard(pin->pinLock);
    return pin->ReleaseConnection();
  }
  IPin* PinInterface() { return pin; }

  // Gives `sample` a type change to hand out: a video type with a format
  // block and `typeToken` as pUnk, so every copy alive shows in its count.
  void GiveType(FakeSample& sample, HRESULT result = S_OK) {
    // This fills in the pattern the sample hands out, and the pattern itself is not counted on
    // `typeToken`: after one captured type the tests expect a count of 1, not 2. A type that is
    // freed twice or not at all therefore moves the count away from the expected value.
    sample.mediaType.majortype = MEDIATYPE_Video;
    sample.mediaType.formattype = FORMAT_VideoInfo;
    sample.mediaType.cbFormat = sizeof(formatBytes);
    sample.mediaType.pbFormat = formatBytes;
    sample.mediaType.pUnk = &typeToken;
    sample.mediaTypeResult = result;
  }
  // Media types handed out by samples and not yet freed.
  LONG TypesHandedOutAlive() const { return typeToken.Outstanding(); }

  size_t Events() const { return sink.Events().size(); }

  // Declared before the filter, so they outlive it.
  CountedUnknown typeToken;
  BYTE formatBytes[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  FakeEventSink sink;
  FakeGraph graph{&sink, false};
  FakeOutputPin upstream;
  FakeAllocator allocatorA{"A"};
  FakeAllocator allocatorB{"B"};
  // The class produces `allocatorA`, so finding `allocatorA` in the pin after GetAllocator proves
  // that it came through creation. `allocatorB` gets into the pin only when a test offers it.
  FakeAllocatorClass factory{&allocatorA};
  LONG baseObjects = 0;
  // Neither this pointer nor `pin` holds a reference; both are valid exactly as long as `filter`
  // is set.
  InputTestFilter* raw = nullptr;
  TestInputPin* pin = nullptr;
  ComPtr<IBaseFilter> filter;
};

// A pin has no lifetime of its own: a successful query raises the filter's count by one and
// releasing the result lowers it again. A refused query must leave the count alone and null the
// output.
TEST_F(InputPinTest, InterfacesAnswerInOrderAndCountOnTheFilter) {
  struct Case {
    const char* why;
    const IID* iid;
    HRESULT want;
  };
  const Case kCases[] = {
      {"IMemInputPin is the pin's own", &IID_IMemInputPin, S_OK},
      {"IPin comes from the pin base", &IID_IPin, S_OK},
      {"IQualityControl comes from the pin base", &IID_IQualityControl, S_OK},
      {"IUnknown is the pin's inner unknown", &IID_IUnknown, S_OK},
      {"the filter's interfaces are not the pin's", &IID_IBaseFilter, E_NOINTERFACE},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.why);
    const LONG before = raw->References();
    // A non-null marker, so that a refused query passes only if it really writes null to the
    // output.
    void* out = reinterpret_cast<void*>(1);
    EXPECT_EQ(MemInput()->QueryInterface(*c.iid, &out), c.want);
    EXPECT_EQ(out == nullptr, FAILED(c.want));
    if (SUCCEEDED(c.want)) {
      EXPECT_EQ(raw->References(), before + 1) << "the reference lands on the filter";
      // Every COM interface starts with the IUnknown methods, so this cast works for whichever
      // interface the row asked for.
      static_cast<IUnknown*>(out)->Release();
    }
    EXPECT_EQ(raw->References(), before);
  }
  void* memInput = nullptr;
  // Asking through IPin has to lead to the same IMemInputPin pointer that the direct conversion
  // gives, so both routes reach one object.
  ASSERT_EQ(PinInterface()->QueryInterface(IID_IMemInputPin, &memInput), S_OK);
  EXPECT_EQ(memInput, static_cast<void*>(MemInput()));
  static_cast<IMemInputPin*>(memInput)->Release();
}

// Fixes the order of the checks at the start of Receive: null first, then VerifyStreaming, and the
// sample only after an exact S_OK. A dropped sample must leave no trace, neither a call on it nor
// a change in `sampleProps`.
TEST_F(InputPinTest, Receive_RefusedBeforeTheSampleIsLookedAt) {
  struct Case {
    const char* why;
    bool nullSample;
    HRESULT verify;
    HRESULT want;
    int verifyCalls;
  };
  const Case kCases[] = {
      {"a null sample is refused before VerifyStreaming", true, S_OK, E_POINTER, 0},
      {"flushing drops the sample without an error", false, S_FALSE, S_FALSE, 1},
      {"a failure of the check passes unchanged", false, VFW_E_WRONG_STATE, VFW_E_WRONG_STATE, 1},
      {"any success but S_OK refuses too", false, kOtherSuccess, kOtherSuccess, 1},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.why);
    FakeSample sample(true);
    sample.properties.dwSampleFlags = AM_SAMPLE_SPLICEPOINT;
    // A marker that cannot survive a capture: both ways of capturing a sample set cbData to the
    // size of the structure, so 1234 afterwards means nothing was captured.
    pin->sampleProps.cbData = 1234;
    pin->verifyCalls = 0;
    pin->verifyScript = {c.verify};
    EXPECT_EQ(MemInput()->Receive(c.nullSample ? nullptr : &sample), c.want);
    EXPECT_EQ(pin->verifyCalls, c.verifyCalls);
    EXPECT_EQ(sample.Calls(), 0) << "the sample was asked nothing";
    EXPECT_EQ(pin->sampleProps.cbData, 1234u) << "sampleProps untouched";
    EXPECT_EQ(sample.Outstanding(), 0);
    pin->verifyScript.clear();
  }
}

// With IMediaSample2 the pin lets GetProperties write straight into `sampleProps` and does not
// correct the result. Even when the call fails, the part already written stays, mixed with the
// values of the previous sample.
TEST_F(InputPinTest, Receive_Sample2_TakesExactlyWhatGetPropertiesWrites) {
  struct Case {
    const char* why;
    HRESULT propertiesResult;
    DWORD writtenBytes;
    HRESULT want;
  };
  const Case kCases[] = {
      {"everything written, S_OK", S_OK, sizeof(AM_SAMPLE2_PROPERTIES), S_OK},
      {"a success code other than S_OK is a success", S_FALSE, sizeof(AM_SAMPLE2_PROPERTIES), S_OK},
      {"a failure is returned; what it wrote stays", E_FAIL, 12, E_FAIL},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.why);
    FakeSample sample(true);
    sample.properties = {sizeof(AM_SAMPLE2_PROPERTIES),
                         7,
                         AM_SAMPLE_SPLICEPOINT | AM_SAMPLE_TIMEVALID,
                         100,
                         1000,
                         2000,
                         5,
                         nullptr,
                         sample.buffer,
                         64};
    sample.propertiesResult = c.propertiesResult;
    sample.writtenBytes = c.writtenBytes;
    // The old stream id of 99 and start of -1 differ from the sample's 5 and 1000, so fields that
    // GetProperties did not reach can be recognised.
    AM_SAMPLE2_PROPERTIES before{};
    before.tStart = -1;
    before.dwStreamId = 99;
    pin->sampleProps = before;

    EXPECT_EQ(MemInput()->Receive(&sample), c.want);
    EXPECT_EQ(sample.askedPropertiesSize, sizeof(AM_SAMPLE2_PROPERTIES));
    AM_SAMPLE2_PROPERTIES want = before;
    // Builds the expected structure the way the sample writes it. In the failing row 12 bytes
    // cover the first three DWORDs, cbData, dwTypeSpecificFlags and dwSampleFlags, so tStart stays
    // -1 and dwStreamId stays 99.
    std::memcpy(&want, &sample.properties, c.writtenBytes);
    // NOLINTNEXTLINE(bugprone-suspicious-memory-comparison): the bytes copied are what is checked
    EXPECT_EQ(std::memcmp(&pin->sampleProps, &want, sizeof(want)), 0);
    EXPECT_EQ(sample.Calls(), 2) << "QueryInterface and GetProperties, no getter";
    // The flags carry no AM_SAMPLE_TYPECHANGED, so the pin has no type to be asked about.
    EXPECT_EQ(pin->acceptCalls, 0);
    EXPECT_EQ(sample.Outstanding(), 0);
  }
}

// A sample without IMediaSample2 has no properties to copy, so the pin collects them one getter at
// a time. The answers are not judged alike: GetTime counts with any success code, whereas the
// yes-or-no getters and GetMediaType count only with S_OK. None of these failures makes Receive
// fail.
TEST_F(InputPinTest, Receive_PlainSample_BuildsThePropertiesGetterByGetter) {
  // The two flags together are 0x110. The second row adds 0x4 for the discontinuity and 0x1 for
  // the sync point, which gives its 0x115.
  constexpr DWORD kTimes = AM_SAMPLE_TIMEVALID | AM_SAMPLE_STOPVALID;
  struct Case {
    const char* why;
    HRESULT discontinuity, preroll, syncPoint, time, mediaType, pointer;
    DWORD wantFlags;
    bool timesWritten, bufferWritten;
  };
  const Case kCases[] = {
      {"nothing present", S_FALSE, S_FALSE, S_FALSE, E_FAIL, S_FALSE, S_OK, 0, false, true},
      {"discontinuity, sync point and times", S_OK, S_FALSE, S_OK, S_OK, S_FALSE, S_OK, 0x115, true, true},
      {"preroll alone", S_FALSE, S_OK, S_FALSE, E_FAIL, S_FALSE, S_OK, AM_SAMPLE_PREROLL, false, true},
      {"times with another success code are both valid", S_FALSE, S_FALSE, S_FALSE, kOtherSuccess, S_FALSE, S_OK,
       kTimes, true, true},
      {"only S_OK sets a flag", kOtherSuccess, kOtherSuccess, kOtherSuccess, E_FAIL, kOtherSuccess, S_OK, 0, false,
       true},
      {"a type handed out with S_OK is a type change", S_FALSE, S_FALSE, S_FALSE, E_FAIL, S_OK, S_OK,
       AM_SAMPLE_TYPECHANGED, false, true},
      {"a failing GetMediaType is no type change", S_FALSE, S_FALSE, S_FALSE, E_FAIL, E_FAIL, S_OK, 0, false, true},
      {"a failing GetPointer is ignored", S_FALSE, S_FALSE, S_FALSE, E_FAIL, S_FALSE, E_FAIL, 0, false, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.why);
    {
      FakeSample sample;
      sample.discontinuityResult = c.discontinuity;
      sample.prerollResult = c.preroll;
      sample.syncPointResult = c.syncPoint;
      sample.timeResult = c.time;
      sample.start = 400;
      sample.stop = 500;
      // The type is filled in for every row, and only the result code varies. A pin that looked at
      // the type rather than at the code would report a change where none was announced.
      GiveType(sample, c.mediaType);
      sample.pointerResult = c.pointer;
      sample.actualLength = 17;
      sample.size = 48;
      CallLog asked;
      sample.log = &asked;
      // Only an address that differs from the sample's buffer; it is compared below and not read
      // through. It shows that a failing GetPointer leaves the earlier pointer in place.
      BYTE* const oldBuffer = reinterpret_cast<BYTE*>(&pin->sampleProps);
      // Every field but pMediaType starts with a value that the capture should replace or visibly
      // keep. The flags start at 0xFFFF, so a capture that only added bits without clearing the
      // old ones would fail in each row.
      pin->sampleProps = {3, 4, 0xFFFF, 5, -1, -2, 6, nullptr, oldBuffer, 7};

      EXPECT_EQ(MemInput()->Receive(&sample), S_OK);
      // Every getter is asked once, in this order, whatever the answers.
      EXPECT_EQ(asked, (CallLog{"sample QueryInterface", "sample IsDiscontinuity", "sample IsPreroll",
                                "sample IsSyncPoint", "sample GetTime", "sample GetMediaType", "sample GetPointer",
                                "sample GetActualDataLength", "sample GetSize"}));
      const AM_SAMPLE2_PROPERTIES& props = pin->sampleProps;
      EXPECT_EQ(props.cbData, sizeof(AM_SAMPLE2_PROPERTIES));
      EXPECT_EQ(props.dwTypeSpecificFlags, 0u);
      EXPECT_EQ(props.dwStreamId, AM_STREAM_MEDIA);
      EXPECT_EQ(props.dwSampleFlags, c.wantFlags);
      EXPECT_EQ(props.tStart, c.timesWritten ? 400 : -1) << "a failing GetTime leaves the times";
      EXPECT_EQ(props.tStop, c.timesWritten ? 500 : -2);
      EXPECT_EQ(props.pMediaType != nullptr, c.mediaType == S_OK);
      EXPECT_EQ(props.pbBuffer, c.bufferWritten ? sample.buffer : oldBuffer);
      EXPECT_EQ(props.lActual, 17);
      EXPECT_EQ(props.cbBuffer, 48);
      EXPECT_EQ(sample.Outstanding(), 0);
    }
    EXPECT_EQ(ReleaseConnection(), S_OK);  // frees a captured type before the next row
  }
}

// A type change is settled inside Receive. On rejection the pin sets `runtimeError`, then runs its
// end of stream, then raises EC_ERRORABORT, and returns VFW_E_INVALIDMEDIATYPE whatever code the
// acceptance check gave. The hook and the recorded flag check that order, not just the outcome.
TEST_F(InputPinTest, Receive_TypeChange_AcceptedPassesRejectedRaisesARuntimeError) {
  struct Case {
    const char* why;
    bool sample2;
    bool withType;  // the sample carries a type with its change flag
    HRESULT accepts;
    bool inGraph;
    HRESULT want;
    int acceptCalls;
    size_t events;
  };
  const Case kCases[] = {
      {"an accepted type passes", false, true, S_OK, true, S_OK, 1, 0},
      {"S_FALSE rejects", false, true, S_FALSE, true, VFW_E_INVALIDMEDIATYPE, 1, 1},
      {"a failure rejects", false, true, E_FAIL, true, VFW_E_INVALIDMEDIATYPE, 1, 1},
      {"an accepted IMediaSample2 type passes", true, true, S_OK, true, S_OK, 1, 0},
      {"a rejected IMediaSample2 type", true, true, VFW_E_TYPE_NOT_ACCEPTED, true, VFW_E_INVALIDMEDIATYPE, 1, 1},
      {"a change flag without a type is rejected unasked", true, false, S_OK, true, VFW_E_INVALIDMEDIATYPE, 0, 1},
      {"outside a graph the result is the same", false, true, E_FAIL, false, VFW_E_INVALIDMEDIATYPE, 1, 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.why);
    {
      FakeSample sample(c.sample2);
      MediaTypeRecord carried;
      // Audio here and video in GiveType, so `acceptedMajor` tells which of the two sources the
      // type offered to the pin came from.
      carried.majortype = MEDIATYPE_Audio;
      if (c.sample2) {
        sample.properties.dwSampleFlags = AM_SAMPLE_TYPECHANGED;
        // The type belongs to the test and lives on its stack. The pin may read it through the
        // copied pointer but must not free it, unlike a type obtained from GetMediaType.
        sample.properties.pMediaType = c.withType ? &carried : nullptr;
      } else {
        GiveType(sample);
      }
      if (!c.inGraph) {
        // Without a graph there is nowhere to send the event. The row expects the error flag and
        // the end of stream all the same, with an event count of 0.
        ASSERT_EQ(filter->JoinFilterGraph(nullptr, nullptr), S_OK);
      }
      pin->acceptResult = c.accepts;
      pin->acceptCalls = 0;
      pin->endOfStreamCalls = 0;
      pin->acceptedMajor = GUID_NULL;
      // The sink keeps the events of earlier rows, so each row compares with this starting count
      // rather than with zero.
      const size_t eventsBefore = Events();
      size_t eventsAtEndOfStream = 0;
      // Runs in the middle of Receive and notes how many events had been raised by then. An equal
      // count before and at that moment proves that the event came later.
      pin->onEndOfStream = [&] { eventsAtEndOfStream = Events(); };

      EXPECT_EQ(MemInput()->Receive(&sample), c.want);
      // The hook refers to locals of this block, so it must not stay on the pin once the row ends.
      pin->onEndOfStream = nullptr;
      const bool rejected = c.want != S_OK;
      EXPECT_EQ(pin->acceptCalls, c.acceptCalls);
      if (c.acceptCalls > 0) {
        EXPECT_TRUE(pin->acceptedMajor == (c.sample2 ? MEDIATYPE_Audio : MEDIATYPE_Video));
      }
      EXPECT_EQ(pin->runtimeError.load(), rejected);
      EXPECT_EQ(pin->endOfStreamCalls, rejected ? 1 : 0) << "the pin's own end of stream";
      EXPECT_EQ(pin->runtimeErrorAtEndOfStream, rejected) << "set before the end of stream";
      if (rejected) {
        EXPECT_EQ(eventsAtEndOfStream, eventsBefore) << "the end of stream goes before the event";
      }
      ASSERT_EQ(Events(), eventsBefore + c.events);
      if (c.events == 1) {
        const FakeEventSink::Event raised = sink.Events().back();
        EXPECT_EQ(raised.code, EC_ERRORABORT);
        // The event and the return value carry different codes: the graph is told
        // VFW_E_TYPE_NOT_ACCEPTED, while the caller of Receive gets VFW_E_INVALIDMEDIATYPE.
        EXPECT_EQ(raised.param1, static_cast<LONG_PTR>(VFW_E_TYPE_NOT_ACCEPTED));
        EXPECT_EQ(raised.param2, 0);
      }
      EXPECT_TRUE(pin->connectionType.majortype == GUID_NULL) << "the connection type is not changed";

      if (!c.inGraph) {
        ASSERT_EQ(filter->JoinFilterGraph(&graph, u"F"), S_OK);
      }
      // Puts the shared pin back for the next row: EndFlush clears the runtime error, which would
      // otherwise refuse the next sample, and ReleaseConnection frees a captured type. The
      // recorded flag has to be cleared by hand.
      pin->runtimeErrorAtEndOfStream = false;
      EXPECT_EQ(pin->EndFlush(), S_OK);
      EXPECT_EQ(ReleaseConnection(), S_OK);
      EXPECT_EQ(sample.Outstanding(), 0);
    }
  }
}

// A runtime error is sticky: later samples are refused with VFW_E_RUNTIME_ERROR without being
// asked anything, even if nothing is wrong with them. Only the two calls in the table are shown to
// lift it.
TEST_F(InputPinTest, Receive_RuntimeErrorRefusesSamplesUntilEndFlushOrDeactivate) {
  struct Case {
    const char* why;
    bool byEndFlush;
    HRESULT clearResult;
  };
  const Case kCases[] = {
      {"EndFlush clears it", true, S_OK},
      {"Deactivate clears it, even without an allocator", false, VFW_E_NO_ALLOCATOR},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.why);
    FakeSample rejectedType;
    GiveType(rejectedType);
    pin->acceptResult = S_FALSE;
    ASSERT_EQ(MemInput()->Receive(&rejectedType), VFW_E_INVALIDMEDIATYPE);

    // This sample carries no type change, so `acceptResult`, still S_FALSE, has no say in whether
    // it passes.
    FakeSample next;
    EXPECT_EQ(MemInput()->Receive(&next), VFW_E_RUNTIME_ERROR);
    EXPECT_EQ(next.Calls(), 0);
    // Deactivate reports VFW_E_NO_ALLOCATOR here and yet has cleared the error, so its failure
    // code does not mean that nothing happened.
    EXPECT_EQ(c.byEndFlush ? pin->EndFlush() : pin->Deactivate(), c.clearResult);
    EXPECT_FALSE(pin->runtimeError.load());
    EXPECT_EQ(MemInput()->Receive(&next), S_OK);
    EXPECT_EQ(ReleaseConnection(), S_OK);
  }
}

// A plain sample hands its type over to the pin, which keeps it valid while
// the filter works on the sample and frees it at the latest safe moment.
TEST_F(InputPinTest, Receive_PlainSampleTypeStaysValidUntilTheNextCaptureAndIsFreedOnce) {
  enum class Then { kNextPlainSample, kNextSample2, kRejection, kReleaseConnection, kDeactivate, kDestruction };
  struct Case {
    const char* why;
    Then then;
    // Counts the captured types still held after the step. The pin holds one at most, because a
    // new capture frees the one before it.
    LONG aliveAfter;
  };
  const Case kCases[] = {
      {"the next plain sample's capture frees it", Then::kNextPlainSample, 0},
      {"the next IMediaSample2 sample's capture frees it", Then::kNextSample2, 0},
      {"a rejected type is freed like an accepted one", Then::kRejection, 1},
      {"ReleaseConnection frees it", Then::kReleaseConnection, 0},
      {"Deactivate keeps it: a Receive may still use it", Then::kDeactivate, 1},
      {"the pin's destruction frees it", Then::kDestruction, 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.why);
    {
      FakeSample typed;
      GiveType(typed);
      ASSERT_EQ(MemInput()->Receive(&typed), S_OK);
      // The pin notes the major type while it handles the sample, which shows that the type was
      // already captured and still alive at that point.
      EXPECT_TRUE(pin->usedMajor == MEDIATYPE_Video) << "the filter could read the type in the same Receive";
      EXPECT_EQ(TypesHandedOutAlive(), 1);
      ASSERT_NE(pin->sampleProps.pMediaType, nullptr);
      EXPECT_TRUE(pin->sampleProps.pMediaType->majortype == MEDIATYPE_Video) << "still valid after Receive";

      FakeSample plain;
      FakeSample sample2(true);
      switch (c.then) {
        case Then::kNextPlainSample:
          EXPECT_EQ(MemInput()->Receive(&plain), S_OK);
          EXPECT_EQ(pin->sampleProps.pMediaType, nullptr) << "no pointer to the freed type remains";
          break;
        case Then::kNextSample2:
          EXPECT_EQ(MemInput()->Receive(&sample2), S_OK);
          break;
        case Then::kRejection:
          // The same sample hands out a second type. Capturing it frees the first, and the
          // rejection leaves the second with the pin, hence two handed out and one alive.
          pin->acceptResult = S_FALSE;
          EXPECT_EQ(MemInput()->Receive(&typed), VFW_E_INVALIDMEDIATYPE);
          EXPECT_EQ(typed.mediaTypesHandedOut, 2);
          pin->acceptResult = S_OK;
          break;
        case Then::kReleaseConnection:
          EXPECT_EQ(ReleaseConnection(), S_OK);
          EXPECT_EQ(pin->sampleProps.pMediaType, nullptr);
          break;
        case Then::kDeactivate:
          // Deactivate can run while the streaming thread is still inside Receive, so freeing the
          // type here could pull it from under that thread. It waits for the next capture,
          // ReleaseConnection or destruction.
          EXPECT_EQ(pin->Deactivate(), VFW_E_NO_ALLOCATOR);
          EXPECT_TRUE(pin->sampleProps.pMediaType->majortype == MEDIATYPE_Video);
          break;
        case Then::kDestruction:
          Destroy();
          break;
      }
      EXPECT_EQ(TypesHandedOutAlive(), c.aliveAfter);
      // The destruction row leaves no pin behind, and the cleanup below needs one.
      if (!filter) Make(1);
      // Lifts the runtime error of the rejection row. The ReleaseConnection after it frees the
      // type in the rows that still hold one, and the final count of 0 also shows that it was not
      // freed twice.
      EXPECT_EQ(pin->EndFlush(), S_OK);
      EXPECT_EQ(ReleaseConnection(), S_OK);
      EXPECT_EQ(TypesHandedOutAlive(), 0);
    }
  }
}

// The batch stops at the first answer that is not exactly S_OK and returns that answer, so even
// the success code S_FALSE ends it.
TEST_F(InputPinTest, ReceiveMultiple_ReceivesInOrderUntilTheFirstAnswerThatIsNotSOk) {
  struct Case {
    const char* why;
    bool nullArray, nullProcessed, nullSecond;
    LONG count;
    std::vector<HRESULT> verify;  // VerifyStreaming's answers, one per sample
    HRESULT want;
    // Counts the samples that passed, while `received` also counts the one that stopped the batch.
    // With S_OK followed by S_FALSE that makes 1 processed and 2 received.
    LONG processed;
    int received;
  };
  const Case kCases[] = {
      {"no samples", false, false, false, 0, {}, S_OK, 0, 0},
      {"a negative count is no samples", false, false, false, -2, {}, S_OK, 0, 0},
      {"all three pass", false, false, false, 3, {S_OK, S_OK, S_OK}, S_OK, 3, 3},
      {"S_FALSE on the second stops before the third", false, false, false, 3, {S_OK, S_FALSE, S_OK}, S_FALSE, 1, 2},
      {"a failure on the first", false, false, false, 3, {VFW_E_WRONG_STATE}, VFW_E_WRONG_STATE, 0, 1},
      {"a null sample in the array stops there", false, false, true, 3, {S_OK}, E_POINTER, 1, 2},
      {"a null array", true, false, false, 3, {}, E_POINTER, 77, 0},
      {"a null processed count", false, true, false, 3, {}, E_POINTER, 77, 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.why);
    FakeSample samples[3];
    IMediaSample* array[3] = {&samples[0], c.nullSecond ? nullptr : &samples[1], &samples[2]};
    pin->verifyScript = c.verify;
    pin->receiveCalls = 0;
    // A marker for the rows with a null argument, which must leave the count alone. An empty batch
    // writes 0 instead.
    LONG processed = 77;
    EXPECT_EQ(
        MemInput()->ReceiveMultiple(c.nullArray ? nullptr : array, c.count, c.nullProcessed ? nullptr : &processed),
        c.want);
    EXPECT_EQ(processed, c.processed);
    EXPECT_EQ(pin->receiveCalls, c.received) << "each sample goes through the derived pin's Receive";
    // Starts at the first sample the batch should not have reached: with two received, only index
    // 2 is checked.
    for (int i = c.received; i < 3; ++i) EXPECT_EQ(samples[i].Calls(), 0) << "sample " << i << " not offered";
    pin->verifyScript.clear();
  }
}

// The pin answers for the whole filter: it walks the pins, skips inputs and unconnected outputs,
// and asks each connected peer. S_FALSE, meaning never blocks, needs at least one connected output
// and S_FALSE from every one; anything doubtful becomes S_OK. Only a failing QueryDirection comes
// back as an error.
TEST_F(InputPinTest, ReceiveCanBlock_SFalseOnlyWhenEveryConnectedDownstreamPinNeverBlocks) {
  enum class Peer { kNone, kNoMemInput, kAnswers };
  struct Output {
    Peer peer;
    HRESULT answer;
  };
  struct Case {
    const char* why;
    std::vector<Output> outputs;
    bool holeBeforeOutputs;
    bool firstDirectionFails;
    HRESULT want;
    // Shows where the walk stopped. A peer without IMemInputPin cannot be asked, so a row that
    // starts with one expects 0, even though a second peer follows.
    int asked;  // downstream ReceiveCanBlock calls
  };
  const Case kCases[] = {
      {"no output pin may block", {}, false, false, S_OK, 0},
      {"an unconnected output pin is not counted", {{Peer::kNone, S_OK}}, false, false, S_OK, 0},
      {"every downstream pin says S_FALSE",
       {{Peer::kAnswers, S_FALSE}, {Peer::kAnswers, S_FALSE}},
       false,
       false,
       S_FALSE,
       2},
      {"the first that may block ends the walk",
       {{Peer::kAnswers, S_OK}, {Peer::kAnswers, S_FALSE}},
       false,
       false,
       S_OK,
       1},
      {"a failure counts as may block", {{Peer::kAnswers, S_FALSE}, {Peer::kAnswers, E_FAIL}}, false, false, S_OK, 2},
      {"a downstream pin without IMemInputPin may block",
       {{Peer::kNoMemInput, S_OK}, {Peer::kAnswers, S_FALSE}},
       false,
       false,
       S_OK,
       0},
      {"unconnected pins beside S_FALSE ones",
       {{Peer::kNone, S_OK}, {Peer::kAnswers, S_FALSE}},
       false,
       false,
       S_FALSE,
       1},
      {"a position without a pin is skipped", {{Peer::kAnswers, S_FALSE}}, true, false, S_FALSE, 1},
      {"a failing QueryDirection is returned", {{Peer::kAnswers, S_FALSE}}, false, true, E_UNEXPECTED, 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.why);
    // The number of outputs is fixed when the filter is made, so every row needs a filter of its
    // own.
    Destroy();
    Make(c.outputs.size());
    // Final, so the deque may destroy them; a deque never moves what it holds.
    struct Downstream final : FakeInputPin {
      using FakeInputPin::FakeInputPin;
    };
    std::deque<Downstream> peers;
    for (size_t i = 0; i < c.outputs.size(); ++i) {
      const Output& o = c.outputs[i];
      // The constructor argument decides whether the peer offers IMemInputPin; without it the pin
      // has nothing to put its question to.
      FakeInputPin& peer = peers.emplace_back(o.peer == Peer::kAnswers);
      peer.receiveCanBlockResult = o.answer;
      if (o.peer != Peer::kNone) raw->outputs[i]->SetPeer(&peer);
    }
    // Leaves position 1 empty and moves the outputs up by one. A walk that took the first gap for
    // the end would miss the connected output and answer S_OK instead of S_FALSE.
    if (c.holeBeforeOutputs) raw->slots.insert(raw->slots.begin() + 1, nullptr);
    if (c.firstDirectionFails) raw->outputs[0]->directionResult = E_UNEXPECTED;

    EXPECT_EQ(MemInput()->ReceiveCanBlock(), c.want);
    int asked = 0;
    for (const auto& peer : peers) asked += peer.Calls();  // ReceiveCanBlock is all they are asked
    EXPECT_EQ(asked, c.asked);
    // The peers are locals of this row, so the outputs must let go of them before they are
    // destroyed and before their counts are read.
    Destroy();
    for (const auto& peer : peers) EXPECT_EQ(peer.Outstanding(), 0);
  }
}

TEST_F(InputPinTest, GetAllocator_MakesOneDefaultAllocatorAndHandsItOutWithAReferenceEachTime) {
  // Any non-null pointer will do; it shows that a failed call sets the output to null.
  IMemAllocator* out = reinterpret_cast<IMemAllocator*>(&allocatorB);
  EXPECT_EQ(MemInput()->GetAllocator(nullptr), E_POINTER);

  // The failure is not remembered: the next call tries the creation again, which is why two
  // creation calls are expected in the end.
  factory.createResult = E_OUTOFMEMORY;
  EXPECT_EQ(MemInput()->GetAllocator(&out), E_OUTOFMEMORY);
  EXPECT_EQ(out, nullptr);
  EXPECT_FALSE(pin->allocator) << "a failed creation leaves no allocator";

  factory.createResult = S_OK;
  ComPtr<IMemAllocator> first, second;
  ASSERT_EQ(MemInput()->GetAllocator(first.Receive()), S_OK);
  ASSERT_EQ(MemInput()->GetAllocator(second.Receive()), S_OK);
  EXPECT_EQ(first.Get(), static_cast<IMemAllocator*>(&allocatorA));
  EXPECT_EQ(second.Get(), first.Get());
  EXPECT_EQ(factory.createCalls, 2) << "one failed, one made; the second call made nothing";
  EXPECT_EQ(allocatorA.Outstanding(), 3) << "the pin's and one per call";
  first.Reset();
  second.Reset();

  // Unconnected, the default allocator stays until ReleaseConnection.
  EXPECT_EQ(allocatorA.Outstanding(), 1);
  // Releasing the connection decommits the allocator before giving it up, even though no
  // connection was ever made.
  EXPECT_EQ(ReleaseConnection(), S_OK);
  EXPECT_EQ(allocatorA.decommits, 1);
  EXPECT_EQ(allocatorA.Outstanding(), 0);
}

// The offered allocator replaces the held one without any decommit. The row that offers the
// allocator already held is the delicate one, because releasing first would drop the only
// reference before the new one is added.
TEST_F(InputPinTest, NotifyAllocator_TakesTheOfferedAllocatorAndGivesBackTheOldOne) {
  struct Case {
    const char* why;
    FakeAllocator* held;
    FakeAllocator* offered;
    BOOL readOnly;
    HRESULT want;
    FakeAllocator* heldAfter;
  };
  const Case kCases[] = {
      {"null is refused and nothing changes", &allocatorA, nullptr, FALSE, E_POINTER, &allocatorA},
      {"null without an allocator", nullptr, nullptr, FALSE, E_POINTER, nullptr},
      {"the first allocator", nullptr, &allocatorA, FALSE, S_OK, &allocatorA},
      {"the allocator already held stays held once", &allocatorA, &allocatorA, FALSE, S_OK, &allocatorA},
      {"a new one replaces the old", &allocatorA, &allocatorB, FALSE, S_OK, &allocatorB},
      {"the read-only flag makes no difference here", nullptr, &allocatorB, TRUE, S_OK, &allocatorB},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.why);
    pin->allocator = ComPtr<IMemAllocator>(c.held);
    // Counts how often the references fell to none. It is cleared after the row has installed its
    // allocator, so that only what NotifyAllocator does is counted. Offering A over A must give 0,
    // while replacing A with B gives 1.
    allocatorA.releasesToNone = 0;
    EXPECT_EQ(MemInput()->NotifyAllocator(c.offered, c.readOnly), c.want);
    EXPECT_EQ(allocatorA.releasesToNone, c.held == &allocatorA && c.heldAfter != &allocatorA ? 1 : 0)
        << "the new reference is added before the old one goes";
    EXPECT_EQ(pin->allocator.Get(), static_cast<IMemAllocator*>(c.heldAfter));
    EXPECT_EQ(allocatorA.Outstanding(), c.heldAfter == &allocatorA ? 1 : 0);
    EXPECT_EQ(allocatorB.Outstanding(), c.heldAfter == &allocatorB ? 1 : 0);
    EXPECT_EQ(allocatorA.decommits + allocatorB.decommits, 0) << "NotifyAllocator decommits nothing";
    pin->allocator.Reset();
  }
}

TEST_F(InputPinTest, RequirementsAndQualityNoticesAreOnlyAnswered) {
  // Four distinct values, so a write into the structure would show even though the call returns
  // E_NOTIMPL.
  ALLOCATOR_PROPERTIES properties = {1, 2, 3, 4};
  EXPECT_EQ(MemInput()->GetAllocatorRequirements(&properties), E_NOTIMPL);
  EXPECT_EQ(properties.cBuffers, 1);
  EXPECT_EQ(properties.cbPrefix, 4);

  // Upstream is connected and able to take notices, so the empty list at the end means that Notify
  // chose not to forward, not that it had nowhere to send to.
  pin->SetPeer(&upstream);
  IQualityControl* const quality = pin;
  const Quality notice = {Flood, 900, 10, 20};
  EXPECT_EQ(quality->Notify(nullptr, notice), E_POINTER);
  EXPECT_EQ(quality->Notify(filter.Get(), notice), S_OK);
  EXPECT_TRUE(upstream.notices.empty()) << "the notice is not acted on";
}

// The runtime error is cleared in every case, but the flushing flag only when there is an
// allocator. A failing Decommit is reported after flushing has ended, and the pin keeps its
// allocator in each row.
TEST_F(InputPinTest, Deactivate_ClearsTheRuntimeErrorAndDecommitsTheAllocator) {
  struct Case {
    const char* why;
    FakeAllocator* held;
    HRESULT decommit;
    HRESULT want;
    bool flushingAfter;
  };
  const Case kCases[] = {
      {"without an allocator flushing stays", nullptr, S_OK, VFW_E_NO_ALLOCATOR, true},
      {"with an allocator flushing ends", &allocatorA, S_OK, S_OK, false},
      {"a failing Decommit is returned", &allocatorA, E_FAIL, E_FAIL, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.why);
    allocatorA.decommitResult = c.decommit;
    allocatorA.decommits = 0;
    pin->allocator = ComPtr<IMemAllocator>(c.held);
    pin->flushing = true;
    pin->runtimeError = true;
    EXPECT_EQ(pin->Deactivate(), c.want);
    EXPECT_FALSE(pin->runtimeError.load());
    EXPECT_EQ(pin->flushing.load(), c.flushingAfter);
    EXPECT_EQ(allocatorA.decommits, c.held ? 1 : 0);
    EXPECT_EQ(pin->allocator.Get(), static_cast<IMemAllocator*>(c.held)) << "the allocator is kept";
    pin->allocator.Reset();
    pin->flushing = false;
  }
}

// Disconnect depends on ReleaseConnection: if the decommit fails, the error is returned and the
// pin stays connected with its allocator, so the two never come apart.
TEST_F(InputPinTest, Disconnect_ReleasesTheAllocatorUnlessItsDecommitFails) {
  struct Case {
    const char* why;
    FakeAllocator* held;
    HRESULT decommit;
    HRESULT want;
    bool connectedAfter;
  };
  const Case kCases[] = {
      {"nothing to release", nullptr, S_OK, S_OK, false},
      {"the allocator is decommitted and released", &allocatorA, S_OK, S_OK, false},
      {"a failing Decommit keeps allocator and connection", &allocatorA, E_FAIL, E_FAIL, true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.why);
    allocatorA.decommitResult = c.decommit;
    allocatorA.decommits = 0;
    // Sets the peer directly, without a connection handshake, because only the way out is tested.
    pin->SetPeer(&upstream);
    pin->allocator = ComPtr<IMemAllocator>(c.held);
    EXPECT_EQ(PinInterface()->Disconnect(), c.want);
    EXPECT_EQ(pin->IsConnected(), c.connectedAfter);
    EXPECT_EQ(allocatorA.decommits, c.held ? 1 : 0);
    EXPECT_EQ(static_cast<bool>(pin->allocator), c.connectedAfter);
    // The failing row leaves both the peer and the allocator in place, so they are dropped by hand
    // here.
    pin->SetPeer(nullptr);
    pin->allocator.Reset();
  }
}

// Only the reference is given back when the pin dies. Decommitting belongs to Deactivate and
// ReleaseConnection, so a filter destroyed without either leaves the allocator's state as it was.
TEST_F(InputPinTest, DestructionReleasesTheAllocatorWithoutDecommit) {
  ASSERT_EQ(MemInput()->NotifyAllocator(&allocatorA, FALSE), S_OK);
  Destroy();
  EXPECT_EQ(allocatorA.decommits, 0);
  EXPECT_EQ(allocatorA.Outstanding(), 0);
}

TEST_F(InputPinTest, FlushBaseSteps_SetAndClearTheFlags) {
  FakeSample sample;
  EXPECT_EQ(PinInterface()->BeginFlush(), S_OK);
  EXPECT_TRUE(pin->flushing.load());
  // No answer is scripted for VerifyStreaming here, so S_FALSE comes from the flag that BeginFlush
  // set.
  EXPECT_EQ(MemInput()->Receive(&sample), S_FALSE);
  EXPECT_EQ(sample.Calls(), 0);
  // Set by hand to show that EndFlush clears both flags, not only the one that BeginFlush raised.
  pin->runtimeError = true;
  EXPECT_EQ(PinInterface()->EndFlush(), S_OK);
  EXPECT_FALSE(pin->flushing.load());
  EXPECT_FALSE(pin->runtimeError.load());
  EXPECT_EQ(MemInput()->Receive(&sample), S_OK);
}

// The downstream thread forwards a notice while the upstream thread
// disconnects the input pin: the forwarding call works on a reference of its
// own, so the peer it asks is never one that the disconnection freed.
TEST_F(InputPinTest, ForwardQualityNotice_HoldsTheUpstreamPinWhileADisconnectLetsGo) {
  // The two gates fix the order of the threads: `inside` reports that the forwarding call has
  // reached the upstream pin, and `proceed` keeps it there until the disconnection is over.
  Gate inside;
  Gate proceed;
  pin->SetPeer(&upstream);
  LONG heldDuringTheCall = -1;
  // Runs on the downstream thread while upstream is being asked for IQualityControl, the moment at
  // which a borrowed pointer would be at risk.
  upstream.inQualityControlQuery = [&] {
    inside.Open();
    EXPECT_TRUE(proceed.Wait());
  };
  std::thread downstreamThread([&] { EXPECT_EQ(pin->ForwardQualityNotice({Famine, 800, -30, 4000}), S_OK); });
  ASSERT_TRUE(inside.Wait());
  // Runs while the other thread is parked in its query. If that thread kept a lock which
  // Disconnect needs, this call could not return before the gate is opened.
  EXPECT_EQ(PinInterface()->Disconnect(), S_OK) << "nothing the forwarding thread holds blocks the disconnection";
  // Disconnect has given back the pin's own reference, so the one that remains can only belong to
  // the forwarding call.
  heldDuringTheCall = upstream.Outstanding();
  // Must come before the join, because the other thread is waiting on this gate.
  proceed.Open();
  downstreamThread.join();
  // The hook refers to the local gates, so it is removed once no thread can be running it.
  upstream.inQualityControlQuery = nullptr;
  EXPECT_EQ(heldDuringTheCall, 1) << "the forwarding call holds the upstream pin it asks";
  EXPECT_EQ(upstream.notices.size(), 1u);
  EXPECT_EQ(upstream.Outstanding(), 0);
}

// A sink set on the pin takes precedence, and the upstream pin is asked only when there is none.
// The answer of whoever took the notice is returned unchanged.
TEST_F(InputPinTest, ForwardQualityNotice_GoesToTheSinkElseUpstreamWithTheFilterAsSender) {
  enum class Upstream { kNone, kWithoutQualityControl, kWithQualityControl };
  struct Case {
    const char* why;
    bool withSink;
    Upstream peer;
    HRESULT want;
    size_t sinkNotices, upstreamNotices;
  };
  const Case kCases[] = {
      {"the sink takes it even when upstream could", true, Upstream::kWithQualityControl, E_ABORT, 1, 0},
      {"without a sink, upstream takes it", false, Upstream::kWithQualityControl, S_FALSE, 0, 1},
      {"upstream without IQualityControl", false, Upstream::kWithoutQualityControl, VFW_E_NOT_FOUND, 0, 0},
      {"no sink and no upstream pin", false, Upstream::kNone, VFW_E_NOT_FOUND, 0, 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.why);
    FakeOutputPin sinkPin;
    // The sink answers E_ABORT and upstream S_FALSE, so the returned code alone tells which of
    // them was asked.
    sinkPin.notifyResult = E_ABORT;
    FakeOutputPin plainUpstream(false);
    upstream.notifyResult = S_FALSE;
    upstream.notices.clear();
    ASSERT_EQ(static_cast<IQualityControl*>(pin)->SetSink(c.withSink ? &sinkPin : nullptr), S_OK);
    pin->SetPeer(c.peer == Upstream::kWithQualityControl      ? static_cast<IPin*>(&upstream)
                 : c.peer == Upstream::kWithoutQualityControl ? static_cast<IPin*>(&plainUpstream)
                                                              : nullptr);
    const Quality notice = {Famine, 800, -30, 4000};
    EXPECT_EQ(pin->ForwardQualityNotice(notice), c.want);
    ASSERT_EQ(sinkPin.notices.size(), c.sinkNotices);
    ASSERT_EQ(upstream.notices.size(), c.upstreamNotices);
    // At most one of the two lists holds a notice in any row, so one loop checks whichever
    // received it and does nothing for the other.
    for (const auto* notices : {&sinkPin.notices, &upstream.notices}) {
      for (const FakeOutputPin::Notice& n : *notices) {
        EXPECT_EQ(n.sender, filter.Get()) << "the filter is the sender, not the pin";
        EXPECT_EQ(n.quality.Type, Famine);
        EXPECT_EQ(n.quality.Proportion, 800);
        EXPECT_EQ(n.quality.Late, -30);
        EXPECT_EQ(n.quality.TimeStamp, 4000);
      }
    }
    // The sink and the plain upstream pin are locals of this row, so the input pin has to drop
    // both before they go out of scope.
    ASSERT_EQ(static_cast<IQualityControl*>(pin)->SetSink(nullptr), S_OK);
    pin->SetPeer(nullptr);
    EXPECT_EQ(sinkPin.Outstanding(), 0);
    EXPECT_EQ(plainUpstream.Outstanding(), 0);
  }
}

// The allocator exchange and the flush steps hold the filter lock; the
// streaming and quality calls take none, so a thread that holds the lock
// never stops them.
TEST_F(InputPinTest, WhichCallsTakeTheFilterLock) {
  // How long a call stuck behind the held lock is given to get through
  // anyway: a slow machine can only make a locking row pass wrongly, never
  // fail wrongly.
  constexpr auto kBlockedBound = std::chrono::milliseconds(100);
  // An upper limit, not a delay: a call that needs no lock ends the wait as soon as it returns, so
  // only a stuck call uses up the ten seconds.
  constexpr auto kFinishBound = std::chrono::seconds(10);
  struct Case {
    const char* why;
    bool locks;
    std::function<void()> call;
  };
  const Case kCases[] = {
      {"GetAllocator", true,
       [this] {
         ComPtr<IMemAllocator> got;
         static_cast<void>(MemInput()->GetAllocator(got.Receive()));
       }},
      {"NotifyAllocator", true, [this] { static_cast<void>(MemInput()->NotifyAllocator(&allocatorB, FALSE)); }},
      {"BeginFlush", true, [this] { static_cast<void>(PinInterface()->BeginFlush()); }},
      {"EndFlush", true, [this] { static_cast<void>(PinInterface()->EndFlush()); }},
      {"GetAllocatorRequirements", false,
       [this] {
         ALLOCATOR_PROPERTIES wanted{};
         static_cast<void>(MemInput()->GetAllocatorRequirements(&wanted));
       }},
      {"Receive", false,
       [this] {
         FakeSample sample;
         static_cast<void>(MemInput()->Receive(&sample));
       }},
      {"ReceiveMultiple", false,
       [this] {
         FakeSample sample;
         IMediaSample* samples[] = {&sample};
         LONG processed = 0;
         static_cast<void>(MemInput()->ReceiveMultiple(samples, 1, &processed));
       }},
      {"ReceiveCanBlock", false, [this] { static_cast<void>(MemInput()->ReceiveCanBlock()); }},
      {"Notify", false, [this] { static_cast<void>(static_cast<IQualityControl*>(pin)->Notify(filter.Get(), {})); }},
      {"ForwardQualityNotice", false, [this] { static_cast<void>(pin->ForwardQualityNotice({})); }},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.why);
    // Declared outside the locked block on purpose. The future of std::async waits for its task
    // when destroyed, so inside the block a call that needs the lock would be waited for while the
    // lock is still held, and the test would hang.
    std::future<void> call;
    bool finishedWhileHeld = false;
    {
      ScopedLock hold(&raw->filterLock);
      call = std::async(std::launch::async, c.call);
      // Rows that lock wait briefly and expect a timeout, while the others get the long bound and
      // expect to finish. The test thread holds the lock throughout the wait.
      finishedWhileHeld = call.wait_for(c.locks ? kBlockedBound : kFinishBound) == std::future_status::ready;
    }
    EXPECT_EQ(call.wait_for(kFinishBound), std::future_status::ready) << "the call goes on once the lock is free";
    EXPECT_EQ(finishedWhileHeld, !c.locks);
    // GetAllocator and NotifyAllocator leave an allocator in the pin and BeginFlush leaves it
    // flushing; both are undone so that the next row starts clean.
    pin->allocator.Reset();
    EXPECT_EQ(pin->EndFlush(), S_OK);
  }
}

// A flush that begins while samples stream in takes effect from the next
// Receive; the flag is shared between the two threads without a lock.
TEST_F(InputPinTest, FlushFromAnotherThreadTakesEffectOnTheNextReceive) {
  struct {
    PlainLock streamingLock;
    std::condition_variable changed;
    bool streaming GUARDED_BY(streamingLock) = false;
  } started;
  // Written by the streaming thread without a lock and read here only after the join, which is
  // what orders the two accesses.
  HRESULT last = S_OK;

  std::thread streamer([&] {
    FakeSample sample;
    // Bounds the loop: if the flush were never noticed, the thread would end with `last` still
    // S_OK and the test would fail instead of hanging.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    do {
      last = MemInput()->Receive(&sample);
      ScopedPlainLock guard(started.streamingLock);
      // Reported only after the first Receive has returned, so the flush below meets a stream that
      // is already running. Later rounds find the flag set and notify no more.
      if (!started.streaming) {
        started.streaming = true;
        started.changed.notify_all();
      }
    } while (last == S_OK && std::chrono::steady_clock::now() < deadline);
  });
  {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    ScopedPlainLock guard(started.streamingLock);
    // The flag is tested again after each wake-up, so a spurious one does no harm, and a
    // notification sent before the wait began is not missed. WaitUntil returning false at the
    // deadline ends the loop.
    while (!started.streaming && guard.WaitUntil(started.changed, deadline)) {
    }
    // An EXPECT rather than an ASSERT, because returning here would destroy a thread that is still
    // joinable, and that terminates the process.
    EXPECT_TRUE(started.streaming);
  }
  EXPECT_EQ(PinInterface()->BeginFlush(), S_OK);
  // The thread leaves its loop at the first answer other than S_OK, so the join waits for one more
  // Receive at the latest or for the deadline.
  streamer.join();
  EXPECT_EQ(last, S_FALSE) << "the streaming thread saw the flush";
  EXPECT_EQ(PinInterface()->EndFlush(), S_OK);
}

}  // namespace
