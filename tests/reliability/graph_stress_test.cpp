// The built module in a graph of the embedded runtime under load from
// several threads at once: the application's thread stops, pauses, runs,
// seeks and flushes the graph thousands of times while the source streams
// from its own thread, a third thread switches the picture events on and
// off, a fourth takes the events off the graph's queue and a fifth asks the
// filter and its pins what an application may ask at any time. Afterwards every
// sample is accounted for against the events (tests/reliability/
// event_accounting.h says how). A watchdog fails the test, with every
// thread's position, if anything hangs.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "embedded_runtime/video_format.h"
#include "embedded_runtime/video_test_pattern.h"
#include "platform/plain_lock.h"
#include "tests/reliability/event_accounting.h"
#include "tests/reliability/module_graph.h"
#include "tests/reliability/watchdog.h"

namespace {

using std::chrono::milliseconds;

// A wait for something that surely comes (frames of a stream that runs).
constexpr milliseconds kSureBound{10000};
// A stress test goes on past its cycles, up to this many times as many,
// until each rule of the accounting has had cases enough.
constexpr int kMoreCyclesAtMost = 20;

constexpr DWORD kRate = 1000;  // frames a second: times on the samples, one frame 10000 units
constexpr REFERENCE_TIME kFrame = 10000000 / kRate;
constexpr LONG kFramesPerStream = 40;

// The picture events the application took off the graph's queue, from a
// thread of its own, until told that nothing more comes.
class EventDrain {
 public:
  EventDrain(IGraphEventSequence* graphSequence, Watchdog::Post* watchPost)
      : sequence(graphSequence), post(watchPost), thread([this] { Drain(); }) {}
  ~EventDrain() { Finish(); }

  // The graph raises nothing more: takes what is left and stops.
  void Finish() {
    done.store(true);
    if (thread.joinable()) thread.join();
  }
  // After Finish.
  const std::vector<LONGLONG>& Pictures() const { return pictures; }
  const std::vector<std::string>& Faults() const { return faults; }

 private:
  void Drain() {
    for (;;) {
      // Whatever is queued once `done` is seen was raised before it.
      const bool last = done.load();
      post->At("waiting for an event");
      LONG code = 0;
      LONG_PTR param1 = 0;
      LONG_PTR param2 = 0;
      LONGLONG number = 0;
      const HRESULT hr = sequence->GetEventWithSequence(&code, &param1, &param2, &number, last ? 0 : 20);
      if (hr != S_OK) {
        if (last) return;
        continue;
      }
      post->Round(number);
      if (code == EC_PICTURE_EVENT) {
        if ((param1 != 0 || param2 != 0) && faults.size() < 10) {
          faults.push_back("a picture event with parameters " + std::to_string(param1) + ", " + std::to_string(param2));
        }
        pictures.push_back(number);
      } else if (code != EC_COMPLETE && faults.size() < 10) {
        faults.push_back("unexpected event " + std::to_string(code) + " (" + std::to_string(param1) + ")");
      }
    }
  }

  IGraphEventSequence* const sequence;
  Watchdog::Post* const post;
  std::atomic<bool> done{false};
  // The drain thread's own until it is joined.
  std::vector<LONGLONG> pictures;
  std::vector<std::string> faults;
  std::thread thread;
};

struct GraphStressCase {
  const char* name;
  BOOL readOnly;  // the source's allocator read-only: the filter copies every sample
  // The renderer waits for each frame's time on the clock, and holds the
  // first frame while paused: a stop, pause or flush finds a sample blocked
  // downstream of the filter, inside its Receive.
  BOOL onClock;
  int cycles;
};

class GraphStress : public ModuleGraphTest, public ::testing::WithParamInterface<GraphStressCase> {
 protected:
  // The graph stopped, the stream configured and connected.
  void Prepare(BOOL readOnly, BOOL onClock) {
    graph.Make();
    ASSERT_EQ(graph.sourceControl->SetFormat(MEDIASUBTYPE_RGB32, 16, 8), S_OK);
    ASSERT_EQ(graph.sourceControl->SetFrameRate(kRate, 1), S_OK);
    ASSERT_EQ(graph.sourceControl->SetFrameCount(kFramesPerStream), S_OK);
    ASSERT_EQ(graph.sourceControl->SetReadOnlyAllocator(readOnly), S_OK);
    ASSERT_EQ(graph.rendererControl->SetCheckPattern(TRUE), S_OK);
    ASSERT_EQ(graph.rendererControl->SetRenderOnClock(onClock), S_OK);
    graph.Connect();
  }
};

// What an application may ask of the filter and its pins from any thread
// while the graph changes: none of it changes the stream. Counts answers
// that are not what any state allows.
// `connectionsChange`: the pins may be found unconnected, and a type that
// was the connection's a moment ago may no longer pass.
int InspectOnce(ModuleGraph& graph, Watchdog::Post* post, std::string* firstFault, bool connectionsChange) {
  int faults = 0;
  auto fault = [&](const char* what, HRESULT hr) {
    if (faults++ == 0 && firstFault->empty()) *firstFault = std::string(what) + ": " + std::to_string(hr);
  };
  auto connected = [&](HRESULT hr) { return hr == S_OK || (connectionsChange && hr == VFW_E_NOT_CONNECTED); };
  post->At("GetState");
  FILTER_STATE state = State_Stopped;
  const HRESULT stateResult = graph.filter->GetState(0, &state);
  if (stateResult != S_OK || state < State_Stopped || state > State_Running) fault("GetState", stateResult);
  post->At("QueryFilterInfo");
  FILTER_INFO info{};
  const HRESULT infoResult = graph.filter->QueryFilterInfo(&info);
  if (infoResult != S_OK || info.pGraph == nullptr) fault("QueryFilterInfo", infoResult);
  if (info.pGraph != nullptr) info.pGraph->Release();
  for (IPin* pin : {graph.filterIn.Get(), graph.filterOut.Get()}) {
    post->At("ConnectedTo");
    ComPtr<IPin> peer;
    if (const HRESULT hr = pin->ConnectedTo(peer.Receive()); !connected(hr)) fault("ConnectedTo", hr);
    post->At("ConnectionMediaType and QueryAccept");
    AM_MEDIA_TYPE type{};
    if (const HRESULT hr = pin->ConnectionMediaType(&type); hr != S_OK) {
      if (!connected(hr)) fault("ConnectionMediaType", hr);
    } else {
      const HRESULT accept = pin->QueryAccept(&type);
      if (accept != S_OK && !connectionsChange) fault("QueryAccept", accept);
      if (type.pbFormat != nullptr) CoTaskMemFree(type.pbFormat);
      if (type.pUnk != nullptr) type.pUnk->Release();
    }
    post->At("EnumMediaTypes");
    ComPtr<IEnumMediaTypes> types;
    if (const HRESULT hr = pin->EnumMediaTypes(types.Receive()); hr != S_OK) {
      if (!connected(hr)) fault("EnumMediaTypes", hr);
    } else {
      AM_MEDIA_TYPE* got = nullptr;
      ULONG fetched = 0;
      if (SUCCEEDED(types->Next(1, &got, &fetched)) && fetched == 1) {
        if (got->pbFormat != nullptr) CoTaskMemFree(got->pbFormat);
        if (got->pUnk != nullptr) got->pUnk->Release();
        CoTaskMemFree(got);
      }
    }
    post->At("QueryPinInfo");
    PIN_INFO pinInfo{};
    if (const HRESULT hr = pin->QueryPinInfo(&pinInfo); hr != S_OK) fault("QueryPinInfo", hr);
    if (pinInfo.pFilter != nullptr) pinInfo.pFilter->Release();
  }
  post->At("ReceiveCanBlock");
  ComPtr<IMemInputPin> memInput;
  if (const HRESULT hr = graph.filterIn.QueryInto(IID_IMemInputPin, memInput); hr != S_OK) {
    fault("QueryInterface(IMemInputPin)", hr);
  } else {
    const HRESULT canBlock = memInput->ReceiveCanBlock();
    if (canBlock != S_OK && canBlock != S_FALSE) fault("ReceiveCanBlock", canBlock);
    ALLOCATOR_PROPERTIES properties{};
    static_cast<void>(memInput->GetAllocatorRequirements(&properties));
  }
  post->At("a quality notice on the output pin");
  ComPtr<IQualityControl> quality;
  if (const HRESULT hr = graph.filterOut.QueryInto(IID_IQualityControl, quality); hr != S_OK) {
    fault("QueryInterface(IQualityControl)", hr);
  } else {
    // Passed upstream, where the source acknowledges it; with no upstream
    // pin there is no one to take it.
    const Quality notice = {Famine, 900, -10000, 0};
    const HRESULT hr2 = quality->Notify(graph.filter.Get(), notice);
    if (hr2 != S_OK && !(connectionsChange && hr2 == VFW_E_NOT_FOUND)) fault("IQualityControl::Notify", hr2);
  }
  post->At("IMediaSeeking on the output pin");
  ComPtr<IMediaSeeking> seeking;
  if (const HRESULT hr = graph.filterOut.QueryInto(IID_IMediaSeeking, seeking); hr != S_OK) {
    fault("QueryInterface(IMediaSeeking)", hr);
  } else {
    LONGLONG position = 0;
    static_cast<void>(seeking->GetCurrentPosition(&position));
  }
  return faults;
}

// One change of the graph by the application's thread, counted as a
// disturbance while it lasts.
template <class Change>
HRESULT Disturb(PhaseCounter* disturbance, Change change) {
  disturbance->Step();
  const HRESULT hr = change();
  disturbance->Step();
  return hr;
}

TEST_P(GraphStress, StopPauseRunFlushAndSwitchFromFourThreadsAccountsForEverySample) {
  const int cycles = GetParam().cycles / kStressScale;
  Prepare(GetParam().readOnly, GetParam().onClock);
  if (HasFatalFailure()) return;

  Watchdog watchdog(std::string("GraphStress/") + GetParam().name, kStressWatchdogBound);
  Watchdog::Post& application = watchdog.Enlist("application (state changes, seeks, flushes)");
  Watchdog::Post& switcher = watchdog.Enlist("event switch");
  Watchdog::Post& streaming = watchdog.Enlist("source streaming thread");
  Watchdog::Post& drainer = watchdog.Enlist("event drain");

  PhaseCounter disturbance;
  EventSwitch eventSwitch(graph.pictureControl.Get());
  EventAccounting accounting(graph.sequence.Get(), &eventSwitch.phase, &disturbance);
  accounting.ReportTo(&streaming);
  ASSERT_EQ(graph.sourceControl->SetObserver(&accounting), S_OK);
  ASSERT_EQ(graph.rendererControl->SetFrameSink(&accounting), S_OK);

  EventDrain drain(graph.sequence.Get(), &drainer);
  std::atomic<bool> stopSwitching{false};
  std::atomic<int> switchFaults{0};
  Watchdog::Post& inspector = watchdog.Enlist("inspector (queries)");
  std::atomic<int> inspectFaults{0};
  std::string firstInspectFault;  // the inspector's own until it is joined
  std::thread inspecting([&] {
    // Its queries may make objects (the output pin's seeking pass-through).
    CoInitialize(nullptr);
    int64_t round = 0;
    while (!stopSwitching.load()) {
      inspector.Round(++round);
      inspectFaults += InspectOnce(graph, &inspector, &firstInspectFault, false);
      // A round a sample or so, rather than a core of its own.
      inspector.At("waiting for a sample");
      static_cast<void>(accounting.WaitForHandOffs(accounting.HandOffs() + 1, milliseconds(2)));
    }
    inspector.At("done");
    CoUninitialize();
  });
  std::thread switching([&] {
    std::mt19937 random(7);
    bool on = false;
    int64_t round = 0;
    while (!stopSwitching.load()) {
      switcher.Round(++round);
      // Now and then the same way twice: the second call changes nothing.
      const bool wantOn = random() % 8 == 0 ? on : !on;
      switcher.At(wantOn ? "EnableEvents" : "DisableEvents");
      const HRESULT hr = wantOn ? eventSwitch.On() : eventSwitch.Off();
      if (hr != (wantOn == on ? S_FALSE : S_OK)) ++switchFaults;
      on = wantOn;
      // Let a few samples pass in this phase (none when the source is idle).
      switcher.At("waiting for samples");
      static_cast<void>(accounting.WaitForHandOffs(accounting.HandOffs() + random() % 6, milliseconds(20)));
    }
    switcher.At("done");
  });

  std::mt19937 random(20261225);
  int failedChanges = 0;
  auto expectOk = [&](HRESULT hr, const char* what) {
    if (hr != S_OK && ++failedChanges <= 10) ADD_FAILURE() << what << " returned " << std::hex << hr;
  };
  // Waits for `more` samples after `mark`, the count of hand-offs before
  // the stream started or moved (it has frames enough left for them).
  // On the clock and paused, the renderer holds the first frame that
  // arrives, so only one more comes.
  bool running = false;
  auto waitForSamples = [&](size_t mark, size_t more, const char* after) {
    if (GetParam().onClock && !running) more = 1;
    application.At("waiting for samples");
    if (!accounting.WaitForHandOffs(mark + more, kSureBound) && ++failedChanges <= 10) {
      ADD_FAILURE() << "the stream did not go on after " << after << " in cycle " << application.round.load();
    }
  };
  // The cycles asked for, and then more until every rule of the accounting
  // has cases enough: how many samples fall wholly inside a settled phase
  // depends on the machine's speed, not what the test demands. The extra
  // cycles are bounded in number (and the whole test by the watchdog).
  auto enoughCases = [&] {
    const AccountingVerdict coverage = accounting.Coverage();
    return coverage.mustHaveEvent > static_cast<size_t>(cycles / 2) &&
           coverage.mustNotHaveEvent > static_cast<size_t>(cycles / 2) && coverage.refused > 0;
  };
  for (int cycle = 0; cycle < cycles || (cycle < kMoreCyclesAtMost * cycles && !enoughCases()); ++cycle) {
    application.Round(cycle);
    // From Stopped: a new stream, a new run of the renderer's records.
    const bool runFirst = random() % 2 == 0;
    const size_t started = accounting.HandOffs();
    application.At(runFirst ? "Run from Stopped" : "Pause from Stopped");
    expectOk(Disturb(&disturbance,
                     [&] {
                       accounting.StartRun();
                       return runFirst ? graph.control->Run() : graph.control->Pause();
                     }),
             "starting");
    running = runFirst;
    if (random() % 2 == 0) waitForSamples(started, 1 + random() % 8, "the start");
    const int changes = static_cast<int>(random() % 5);
    for (int c = 0; c < changes; ++c) {
      switch (random() % 4) {
        case 0:
          application.At("Pause");
          expectOk(Disturb(&disturbance, [&] { return graph.control->Pause(); }), "Pause");
          running = false;
          break;
        case 1:
          application.At("Run");
          expectOk(Disturb(&disturbance, [&] { return graph.control->Run(); }), "Run");
          running = true;
          break;
        case 2: {
          // The source flushes the graph and goes on from the new position.
          application.At("seek");
          LONGLONG position = static_cast<LONGLONG>(random() % (kFramesPerStream - 10)) * kFrame;
          const size_t before = accounting.HandOffs();
          expectOk(Disturb(&disturbance,
                           [&] {
                             return graph.seeking->SetPositions(&position, AM_SEEKING_AbsolutePositioning, nullptr,
                                                                AM_SEEKING_NoPositioning);
                           }),
                   "SetPositions");
          if (random() % 2 == 0) waitForSamples(before, 1 + random() % 4, "a seek");
          break;
        }
        default:
          // A flush as an upstream filter sends it, beside the source's own
          // stream: the sample in flight is refused and the source waits.
          application.At("BeginFlush and EndFlush");
          expectOk(Disturb(&disturbance,
                           [&] {
                             const HRESULT begin = graph.filterIn->BeginFlush();
                             const HRESULT end = graph.filterIn->EndFlush();
                             return FAILED(begin) ? begin : end;
                           }),
                   "BeginFlush/EndFlush");
          break;
      }
    }
    application.At("Stop");
    expectOk(Disturb(&disturbance, [&] { return graph.control->Stop(); }), "Stop");
    application.At("reading the renderer's records");
    accounting.CollectRecords(graph.rendererControl.Get());
  }
  application.At("joining the event switch");
  stopSwitching.store(true);
  switching.join();
  inspecting.join();
  application.At("joining the event drain");
  drain.Finish();
  watchdog.Finish();

  ASSERT_EQ(graph.sourceControl->SetObserver(nullptr), S_OK);
  ASSERT_EQ(graph.rendererControl->SetFrameSink(nullptr), S_OK);
  EXPECT_EQ(switchFaults.load(), 0) << "EnableEvents/DisableEvents answered S_OK or S_FALSE wrongly";
  EXPECT_EQ(inspectFaults.load(), 0) << "a query of the filter or its pins failed while the graph changed, first "
                                     << firstInspectFault;
  for (const std::string& fault : drain.Faults()) ADD_FAILURE() << fault;
  LONGLONG dropped = -1;
  EXPECT_EQ(graph.sequence->GetDroppedEventCount(&dropped), S_OK);
  EXPECT_EQ(dropped, 0);

  const AccountingVerdict verdict = accounting.Check(drain.Pictures());
  std::printf("%s\n", verdict.Summary().c_str());
  for (const std::string& fault : verdict.faults) ADD_FAILURE() << fault;
  // Every rule had cases to check, so the accounting could have failed.
  EXPECT_GT(verdict.mustHaveEvent, static_cast<size_t>(cycles / 2));
  EXPECT_GT(verdict.mustNotHaveEvent, static_cast<size_t>(cycles / 2));
  EXPECT_GT(verdict.refused, 0u);
}

// Sees where each frame reaches the renderer: in the very buffer the source
// filled when the filter works in place, in another one when it copies. It
// fills the source's frames with the test pattern and passes every arrival
// on to the accounting.
class BufferWatch : public IVideoFrameProvider, public IVideoFrameSink {
 public:
  explicit BufferWatch(EventAccounting* events) : accounting(events) {}

  // While the graph is stopped: the format of the next stream.
  void NewStream(const VideoFormat& streamFormat) {
    ScopedPlainLock guard(countsLock);
    format = streamFormat;
    filled.clear();
    inPlace = 0;
    copied = 0;
  }
  HRESULT STDMETHODCALLTYPE FillFrame(LONG frameNumber, BYTE* buffer, LONG size) override {
    ScopedPlainLock guard(countsLock);
    if (!FillTestPattern(format, static_cast<uint32_t>(frameNumber), buffer, static_cast<size_t>(size))) {
      return E_FAIL;
    }
    filled.insert(buffer);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE FrameReceived(LONG index, const BYTE* data, LONG size) override {
    {
      ScopedPlainLock guard(countsLock);
      (filled.count(const_cast<BYTE*>(data)) != 0 ? inPlace : copied) += 1;
    }
    return accounting->FrameReceived(index, data, size);
  }
  int InPlace() {
    ScopedPlainLock guard(countsLock);
    return inPlace;
  }
  int Copied() {
    ScopedPlainLock guard(countsLock);
    return copied;
  }

 private:
  EventAccounting* const accounting;
  PlainLock countsLock;
  VideoFormat format GUARDED_BY(countsLock) = {VideoSubtype::kRgb32, 16, 8};
  std::set<BYTE*> filled GUARDED_BY(countsLock);
  int inPlace GUARDED_BY(countsLock) = 0;
  int copied GUARDED_BY(countsLock) = 0;
};

HRESULT Disconnect(IGraphBuilder* graph, IPin* output, IPin* input) {
  const HRESULT first = graph->Disconnect(output);
  const HRESULT second = graph->Disconnect(input);
  return FAILED(first) ? first : second;
}

// The filter connected, taken apart and connected again, a thousand times,
// each time on the other path: the source's allocator read-only (the filter
// copies into its own) or shared through the filter (in place). Half of the
// cycles also change the frame format, so the graph reconnects the filter's
// output as well; half take both links apart. Each cycle is stopped while
// frames are still in flight. Every frame arrives unchanged, on the path of
// its cycle, with exactly one event queued before it. Another thread queries
// the filter and its pins all the while.
TEST_F(GraphStress, ReconnectingBetweenTheCopyAndTheSharedPathWithFramesInFlight) {
  const int cycles = 2000 / kStressScale;
  const VideoFormat kFormats[] = {{VideoSubtype::kRgb32, 16, 8}, {VideoSubtype::kYuy2, 32, 6}};
  graph.Make();
  ASSERT_EQ(graph.sourceControl->SetFrameRate(kRate, 1), S_OK);
  ASSERT_EQ(graph.sourceControl->SetFrameCount(kFramesPerStream), S_OK);
  ASSERT_EQ(graph.rendererControl->SetCheckPattern(TRUE), S_OK);
  ASSERT_EQ(graph.rendererControl->SetRenderOnClock(FALSE), S_OK);

  Watchdog watchdog("GraphStress.Reconnecting", kStressWatchdogBound);
  Watchdog::Post& application = watchdog.Enlist("application (connections, state changes)");
  Watchdog::Post& streaming = watchdog.Enlist("source streaming thread");
  Watchdog::Post& drainer = watchdog.Enlist("event drain");
  PhaseCounter disturbance;
  EventSwitch eventSwitch(graph.pictureControl.Get());
  ASSERT_EQ(eventSwitch.On(), S_OK);
  EventAccounting accounting(graph.sequence.Get(), &eventSwitch.phase, &disturbance);
  accounting.ReportTo(&streaming);
  BufferWatch watch(&accounting);
  ASSERT_EQ(graph.sourceControl->SetObserver(&accounting), S_OK);
  ASSERT_EQ(graph.sourceControl->SetFrameProvider(&watch), S_OK);
  ASSERT_EQ(graph.rendererControl->SetFrameSink(&watch), S_OK);
  EventDrain drain(graph.sequence.Get(), &drainer);
  // Queries from another thread while the pins connect and disconnect.
  Watchdog::Post& inspector = watchdog.Enlist("inspector (queries)");
  std::atomic<bool> stopInspecting{false};
  std::atomic<int> inspectFaults{0};
  std::string firstInspectFault;  // the inspector's own until it is joined
  std::thread inspecting([&] {
    CoInitialize(nullptr);
    int64_t round = 0;
    while (!stopInspecting.load()) {
      inspector.Round(++round);
      inspectFaults += InspectOnce(graph, &inspector, &firstInspectFault, true);
    }
    inspector.At("done");
    CoUninitialize();
  });

  std::mt19937 random(1225);
  int faults = 0;
  auto expect = [&](HRESULT got, HRESULT want, const char* what, int cycle) {
    if (got != want && ++faults <= 10) {
      ADD_FAILURE() << what << " returned " << std::hex << got << " in cycle " << std::dec << cycle;
    }
  };
  bool outputConnected = false;
  for (int cycle = 0; cycle < cycles; ++cycle) {
    application.Round(cycle);
    const BOOL copy = cycle % 2 == 1 ? TRUE : FALSE;
    const bool both = (cycle / 2) % 2 == 0 || !outputConnected;
    const VideoFormat& format = kFormats[(cycle / 4) % 2];

    application.At("taking the links apart");
    if (cycle > 0) {
      expect(Disconnect(graph.graph.Get(), graph.sourceOut.Get(), graph.filterIn.Get()), S_OK, "Disconnect(in)", cycle);
      if (both) {
        expect(Disconnect(graph.graph.Get(), graph.filterOut.Get(), graph.rendererIn.Get()), S_OK, "Disconnect(out)",
               cycle);
      }
    }
    expect(graph.sourceControl->SetReadOnlyAllocator(copy), S_OK, "SetReadOnlyAllocator", cycle);
    expect(graph.sourceControl->SetFormat(VideoSubtypeGuid(format.subtype), format.width, format.height), S_OK,
           "SetFormat", cycle);
    watch.NewStream(format);
    application.At("connecting");
    expect(graph.graph->Connect(graph.sourceOut.Get(), graph.filterIn.Get()), S_OK, "Connect(in)", cycle);
    if (both) {
      expect(graph.graph->Connect(graph.filterOut.Get(), graph.rendererIn.Get()), S_OK, "Connect(out)", cycle);
    }
    outputConnected = true;
    // Whichever side changed, both links carry the source's type.
    AM_MEDIA_TYPE delivered{};
    expect(graph.rendererIn->ConnectionMediaType(&delivered), S_OK, "ConnectionMediaType", cycle);
    if (delivered.cbFormat >= sizeof(VIDEOINFOHEADER) && delivered.pbFormat != nullptr) {
      const auto* header = reinterpret_cast<const VIDEOINFOHEADER*>(delivered.pbFormat);
      if ((header->bmiHeader.biWidth != format.width || header->bmiHeader.biHeight != format.height) &&
          ++faults <= 10) {
        ADD_FAILURE() << "the renderer kept the old format in cycle " << cycle;
      }
    }
    if (delivered.pbFormat != nullptr) CoTaskMemFree(delivered.pbFormat);
    if (delivered.pUnk != nullptr) delivered.pUnk->Release();

    application.At("Run");
    const size_t mark = accounting.HandOffs();
    expect(Disturb(&disturbance,
                   [&] {
                     accounting.StartRun();
                     return graph.control->Run();
                   }),
           S_OK, "Run", cycle);
    // Streaming: the connections and the options stay as they are.
    expect(graph.filterIn->Disconnect(), VFW_E_NOT_STOPPED, "Disconnect while running", cycle);
    expect(graph.sourceControl->SetReadOnlyAllocator(!copy), VFW_E_ALREADY_CONNECTED,
           "SetReadOnlyAllocator while connected", cycle);
    application.At("waiting for frames");
    if (!accounting.WaitForHandOffs(mark + 1 + random() % 10, kSureBound) && ++faults <= 10) {
      ADD_FAILURE() << "no frames in cycle " << cycle;
    }
    application.At("Stop with frames in flight");
    expect(Disturb(&disturbance, [&] { return graph.control->Stop(); }), S_OK, "Stop", cycle);
    accounting.CollectRecords(graph.rendererControl.Get());
    if (copy ? watch.InPlace() != 0 : watch.Copied() != 0) {
      if (++faults <= 10) {
        ADD_FAILURE() << "cycle " << cycle << " on the " << (copy ? "copy" : "shared") << " path: " << watch.InPlace()
                      << " frames in place, " << watch.Copied() << " copied";
      }
    }
  }
  stopInspecting.store(true);
  inspecting.join();
  drain.Finish();
  watchdog.Finish();
  EXPECT_EQ(inspectFaults.load(), 0) << "a query failed while the pins reconnected, first " << firstInspectFault;
  ASSERT_EQ(graph.sourceControl->SetObserver(nullptr), S_OK);
  ASSERT_EQ(graph.sourceControl->SetFrameProvider(nullptr), S_OK);
  ASSERT_EQ(graph.rendererControl->SetFrameSink(nullptr), S_OK);
  for (const std::string& fault : drain.Faults()) ADD_FAILURE() << fault;

  const AccountingVerdict verdict = accounting.Check(drain.Pictures());
  std::printf("%s\n", verdict.Summary().c_str());
  for (const std::string& fault : verdict.faults) ADD_FAILURE() << fault;
  EXPECT_EQ(verdict.mustHaveEvent, verdict.delivered) << "events were on all the while";
  EXPECT_GE(verdict.delivered, static_cast<size_t>(cycles));
}

// One short stream through a graph of its own, from creation to release,
// on the calling thread: every frame arrives unchanged with exactly one
// event queued before it, and the stream completes.
void PlayOneGraph(bool onClock, bool readOnly, Watchdog::Post* post) {
  constexpr LONG kFrames = 5;
  ModuleGraph one;
  post->At("making a graph");
  one.Make();
  if (::testing::Test::HasFatalFailure()) return;
  ASSERT_EQ(one.sourceControl->SetFormat(MEDIASUBTYPE_RGB32, 16, 8), S_OK);
  ASSERT_EQ(one.sourceControl->SetFrameRate(kRate, 1), S_OK);
  ASSERT_EQ(one.sourceControl->SetFrameCount(kFrames), S_OK);
  ASSERT_EQ(one.sourceControl->SetReadOnlyAllocator(readOnly ? TRUE : FALSE), S_OK);
  ASSERT_EQ(one.rendererControl->SetCheckPattern(TRUE), S_OK);
  ASSERT_EQ(one.rendererControl->SetRenderOnClock(onClock ? TRUE : FALSE), S_OK);
  post->At("connecting");
  one.Connect();
  if (::testing::Test::HasFatalFailure()) return;
  ASSERT_EQ(one.pictureControl->EnableEvents(), S_OK);
  post->At("Run");
  ASSERT_EQ(one.control->Run(), S_OK);
  std::vector<LONGLONG> pictures;
  for (;;) {
    post->At("waiting for the stream's end");
    LONG code = 0;
    LONG_PTR param1 = 0;
    LONG_PTR param2 = 0;
    LONGLONG number = 0;
    ASSERT_EQ(
        one.sequence->GetEventWithSequence(&code, &param1, &param2, &number, static_cast<LONG>(kSureBound.count())),
        S_OK)
        << "no EC_COMPLETE";
    if (code == EC_COMPLETE) break;
    ASSERT_EQ(code, EC_PICTURE_EVENT);
    pictures.push_back(number);
  }
  VideoRendererCounters counters{};
  ASSERT_EQ(one.rendererControl->GetCounters(&counters), S_OK);
  EXPECT_EQ(counters.framesReceived, kFrames);
  EXPECT_EQ(counters.framesFailedCheck, 0);
  ASSERT_EQ(pictures.size(), static_cast<size_t>(kFrames));
  for (LONG k = 0; k < counters.framesReceived; ++k) {
    VideoFrameRecord record{};
    ASSERT_EQ(one.rendererControl->GetFrameRecord(k, &record), S_OK);
    // Frames pass one at a time: the events of frames 0..k are queued when
    // frame k arrives, the next one's is not.
    size_t before = 0;
    for (LONGLONG p : pictures) before += p <= record.eventSequence ? 1 : 0;
    EXPECT_EQ(before, static_cast<size_t>(k + 1)) << "frame " << k;
  }
  post->At("releasing the graph");
  one.Release();
}

// Graphs of their own on several threads at once, each made, played to its
// end and released, again and again: the module's class factory and
// counters, the runtime's shared clock thread (started by the first advise,
// joined with the last clock) and the platform's kernel objects all serve
// them at the same time.
TEST_F(GraphStress, IndependentGraphsComeAndGoOnManyThreads) {
  constexpr int kThreads = 4;
  constexpr int kGraphs = 150 / kStressScale;
  Watchdog watchdog("GraphStress.IndependentGraphs", kStressWatchdogBound);
  std::vector<std::thread> players;
  for (int t = 0; t < kThreads; ++t) {
    Watchdog::Post* post = &watchdog.Enlist("player " + std::to_string(t));
    players.emplace_back([t, post] {
      CoInitialize(nullptr);
      for (int g = 0; g < kGraphs; ++g) {
        post->Round(g);
        PlayOneGraph(/*onClock=*/t % 2 == 0, /*readOnly=*/g % 2 == 1, post);
      }
      post->At("done");
      CoUninitialize();
    });
  }
  for (auto& player : players) player.join();
  watchdog.Finish();
}

const GraphStressCase kGraphStressCases[] = {
    {"SharedAllocator", FALSE, FALSE, 3000},
    {"CopyPath", TRUE, FALSE, 3000},
    {"SharedOnTheClock", FALSE, TRUE, 1000},
    {"CopyOnTheClock", TRUE, TRUE, 1000},
};

INSTANTIATE_TEST_SUITE_P(Paths, GraphStress, ::testing::ValuesIn(kGraphStressCases),
                         [](const ::testing::TestParamInfo<GraphStressCase>& c) { return std::string(c.param.name); });

}  // namespace
