// Out of memory (and registry failures) at every step of a whole graph's life: the built module's
// picture events filter between the embedded runtime's source and renderer,
// created by CLSID (the module loaded from the registry), connected,
// switched on, run, streamed, stopped and taken apart. One untouched run
// counts the allocations of the thread under test; then for each N the Nth
// of them fails. Every run must end in a failure that some call or event
// reports, or in a full success; either way everything is released, the
// module may unload and does, and the registry is as it was.
//
// Each thread's allocations are failed through its own switch, so that the
// Nth allocation is the same one on every run while the graph's other
// threads go on untouched: once for the application's thread (creation,
// connection, state changes, the event queue's reader, teardown) and once
// for the source's streaming thread, armed when it fills its first frame.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <string>

#include "com/com_ptr.h"
#include "embedded_runtime/embedded_runtime.h"
#include "embedded_runtime/graph_event_sequence.h"
#include "embedded_runtime/video_renderer_control.h"
#include "embedded_runtime/video_source_control.h"
#include "embedded_runtime/video_test_pattern.h"
#include "picture_events/picture_events_ids.h"
#include "platform/test_hooks.h"
#include "runtime/dshow.h"
#include "tests/platform/registry/registry_test_util.h"
#include "tests/reliability/sweep_watchdog.h"
#include "tests/support/failure_injection.h"
#include "tests/support/module_exports.h"

namespace {

constexpr LONG kFrames = 6;
constexpr LONG kWidth = 32;
constexpr LONG kHeight = 16;
// A run that waits longer than this for its stream to end has hung.
constexpr LONG kStreamBoundMs = 10000;
// Events a run may take off the queue: one per frame, the end, and room for
// the error reports of a run that fails.
constexpr size_t kMostEvents = kFrames + 16;

// What fails: an allocation of one thread, or a registry call (the graph
// reads the registry only to find the module, on the application's thread).
enum class Armed { kNothing, kApplicationThread, kStreamingThread, kRegistry };

// How the graph streams.
struct GraphCase {
  const char* why;
  BOOL readOnly;  // the source's allocator read-only: the filter copies each frame
  BOOL onClock;   // the renderer waits for each frame's time on the graph's clock
};

const GraphCase kGraphCases[] = {
    {"in place, as fast as possible", FALSE, FALSE},
    {"copied, as fast as possible", TRUE, FALSE},
    {"in place, on the clock", FALSE, TRUE},
};
// Frames a second on the clock: fast, so a sweep of many runs stays short.
constexpr DWORD kClockRate = 1000;

// What the armed thread met, as it read its own counts.
struct ThreadCounts {
  std::atomic<LONG> allocations{-1};
  std::atomic<LONG> failed{-1};
  // The streaming thread's allocations before its first frame, which the
  // sweep cannot reach (it arms the switch there).
  std::atomic<LONG> beforeArming{0};
};

// Read on the streaming thread as it ends (a thread-local object's
// destructor runs on its thread's exit, before the join that Stop makes
// returns).
struct StreamingThreadReport {
  ThreadCounts* counts = nullptr;
  ~StreamingThreadReport() {
    if (counts == nullptr) return;
    counts->allocations = PlatformThreadAllocationCount();
    counts->failed = PlatformThreadFailedAllocationCount();
  }
};
thread_local StreamingThreadReport streamingThreadReport;

// Fills the frames with the test pattern; on the streaming thread's first
// frame it arms that thread's switch.
class ArmingProvider : public IVideoFrameProvider {
 public:
  ArmingProvider(bool arming, LONG toSkip, ThreadCounts* into) : arm(arming), skip(toSkip), counts(into) {}
  HRESULT STDMETHODCALLTYPE FillFrame(LONG frameNumber, BYTE* buffer, LONG size) override {
    if (arm && !armed.exchange(true)) {
      counts->beforeArming = PlatformThreadAllocationCount();
      streamingThreadReport.counts = counts;
      PlatformFailAllocationsOnThisThread(skip, skip >= 0 ? 1 : 0);
    }
    const VideoFormat format{VideoSubtype::kRgb32, kWidth, kHeight};
    return FillTestPattern(format, static_cast<uint32_t>(frameNumber), buffer, static_cast<size_t>(size)) ? S_OK
                                                                                                          : E_FAIL;
  }

 private:
  const bool arm;
  const LONG skip;
  ThreadCounts* const counts;
  std::atomic<bool> armed{false};
};

struct Event {
  LONG code;
  LONG_PTR param1;
};

// How one run ended. Filled without allocating while a switch is armed.
struct RunOutcome {
  const char* failedStep = nullptr;  // the first call that failed
  HRESULT failure = S_OK;
  Event events[kMostEvents] = {};
  size_t eventCount = 0;
  bool ended = false;    // EC_COMPLETE or an abort arrived
  bool aborted = false;  // EC_ERRORABORT or EC_USERABORT arrived
  LONG pictureEvents = 0;
  LONG framesReceived = -1;
  LONG framesFailedCheck = -1;
  // Every frame record read was the frame's own (pattern and media time).
  bool recordsRight = true;
  // Records answered, and those that the renderer reported lost.
  LONG recordsRead = 0;
  LONG recordsLost = 0;
  ThreadCounts counts;

  bool Failed() const { return failedStep != nullptr || aborted || recordsLost > 0; }
  // Everything that a run without failures delivers.
  bool Complete() const {
    return failedStep == nullptr && !aborted && ended && pictureEvents == kFrames && framesReceived == kFrames &&
           framesFailedCheck == 0 && recordsRight && recordsRead == kFrames;
  }
  std::string Describe() const {
    char text[256];
    std::snprintf(text, sizeof text,
                  "failed step %s (0x%08X), %zu events, ended %d, aborted %d, picture events %d, frames %d, "
                  "failed checks %d, records read %d, lost %d, right %d, thread allocations %d, thread failures %d",
                  failedStep != nullptr ? failedStep : "none", static_cast<unsigned>(failure), eventCount, ended,
                  aborted, pictureEvents, framesReceived, framesFailedCheck, recordsRead, recordsLost, recordsRight,
                  counts.allocations.load(), counts.failed.load());
    return text;
  }
};

// The whole graph's life, once. With `armed` the chosen thread's switch
// fails its allocation number `skip` + 1 (none when skip is -1: the run
// only counts).
void RunGraph(const GraphCase& graphCase, Armed armed, LONG skip, RunOutcome& outcome) {
  ArmingProvider provider(armed == Armed::kStreamingThread, skip, &outcome.counts);
  if (armed == Armed::kApplicationThread) PlatformFailAllocationsOnThisThread(skip, skip >= 0 ? 1 : 0);
  if (armed == Armed::kRegistry && skip >= 0) PlatformFailRegistryCall(skip, ERROR_ACCESS_DENIED);
  {
    // Stops at the first failure; what was made is taken apart below.
    auto step = [&outcome](const char* name, HRESULT hr) {
      if (SUCCEEDED(hr)) return true;
      outcome.failedStep = name;
      outcome.failure = hr;
      return false;
    };
    ComPtr<IGraphBuilder> graph;
    ComPtr<IMediaControl> control;
    ComPtr<IMediaEvent> events;
    ComPtr<IGraphEventSequence> sequence;
    ComPtr<IBaseFilter> source, filter, renderer;
    ComPtr<IVideoSourceControl> sourceControl;
    ComPtr<IVideoRendererControl> rendererControl;
    ComPtr<IPictureEventsControl> pictureControl;
    ComPtr<IPin> sourceOut, filterIn, filterOut, rendererIn;
    bool started = false;
    const bool built =
        step("create the graph", CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC_SERVER, IID_IGraphBuilder,
                                                  graph.ReceiveVoid())) &&
        step("IMediaControl", graph.QueryInto(IID_IMediaControl, control)) &&
        step("IMediaEvent", graph.QueryInto(IID_IMediaEvent, events)) &&
        step("IGraphEventSequence", graph.QueryInto(IID_IGraphEventSequence, sequence)) &&
        step("create the source", CoCreateInstance(CLSID_EmbeddedVideoSource, nullptr, CLSCTX_INPROC_SERVER,
                                                   IID_IBaseFilter, source.ReceiveVoid())) &&
        step("create the filter", CoCreateInstance(CLSID_PictureEventsFilter, nullptr, CLSCTX_INPROC_SERVER,
                                                   IID_IBaseFilter, filter.ReceiveVoid())) &&
        step("create the renderer", CoCreateInstance(CLSID_EmbeddedVideoRenderer, nullptr, CLSCTX_INPROC_SERVER,
                                                     IID_IBaseFilter, renderer.ReceiveVoid())) &&
        step("IVideoSourceControl", source.QueryInto(IID_IVideoSourceControl, sourceControl)) &&
        step("IVideoRendererControl", renderer.QueryInto(IID_IVideoRendererControl, rendererControl)) &&
        step("IPictureEventsControl", filter.QueryInto(IID_IPictureEventsControl, pictureControl)) &&
        step("SetFormat", sourceControl->SetFormat(MEDIASUBTYPE_RGB32, kWidth, kHeight)) &&
        step("SetFrameRate", sourceControl->SetFrameRate(graphCase.onClock ? kClockRate : 0, 1)) &&
        step("SetReadOnlyAllocator", sourceControl->SetReadOnlyAllocator(graphCase.readOnly)) &&
        step("SetFrameCount", sourceControl->SetFrameCount(kFrames)) &&
        step("SetFrameProvider", sourceControl->SetFrameProvider(&provider)) &&
        step("SetCheckPattern", rendererControl->SetCheckPattern(TRUE)) &&
        step("SetRenderOnClock", rendererControl->SetRenderOnClock(graphCase.onClock)) &&
        step("add the source", graph->AddFilter(source.Get(), u"Source")) &&
        step("add the filter", graph->AddFilter(filter.Get(), u"Picture Events")) &&
        step("add the renderer", graph->AddFilter(renderer.Get(), u"Renderer")) &&
        step("source's Out", source->FindPin(u"Out", sourceOut.Receive())) &&
        step("filter's In", filter->FindPin(u"In", filterIn.Receive())) &&
        step("filter's Out", filter->FindPin(u"Out", filterOut.Receive())) &&
        step("renderer's In", renderer->FindPin(u"In", rendererIn.Receive())) &&
        step("connect the source", graph->Connect(sourceOut.Get(), filterIn.Get())) &&
        step("connect the renderer", graph->Connect(filterOut.Get(), rendererIn.Get())) &&
        step("EnableEvents", pictureControl->EnableEvents());
    if (built && step("Run", control->Run())) {
      started = true;
      while (!outcome.ended && outcome.eventCount < kMostEvents) {
        Event& event = outcome.events[outcome.eventCount];
        LONG_PTR param2 = 0;
        LONGLONG number = 0;
        const HRESULT hr = sequence->GetEventWithSequence(&event.code, &event.param1, &param2, &number, kStreamBoundMs);
        if (hr == E_ABORT) break;  // nothing for the whole bound: the stream hangs
        if (!step("GetEventWithSequence", hr)) break;
        ++outcome.eventCount;
        static_cast<void>(events->FreeEventParams(event.code, event.param1, param2));
        if (event.code == EC_PICTURE_EVENT) ++outcome.pictureEvents;
        if (event.code == EC_ERRORABORT || event.code == EC_USERABORT) outcome.aborted = true;
        outcome.ended = event.code == EC_COMPLETE || outcome.aborted;
      }
      VideoRendererCounters counters{};
      if (step("GetCounters", rendererControl->GetCounters(&counters))) {
        outcome.framesReceived = counters.framesReceived;
        outcome.framesFailedCheck = counters.framesFailedCheck;
      }
      // The data that arrived, frame by frame: the pattern of its own number.
      for (LONG i = 0; i < outcome.framesReceived; ++i) {
        VideoFrameRecord record{};
        const HRESULT hr = rendererControl->GetFrameRecord(i, &record);
        if (hr == E_OUTOFMEMORY) {
          ++outcome.recordsLost;
          continue;
        }
        if (!step("GetFrameRecord", hr)) break;
        ++outcome.recordsRead;
        if (record.patternFrame != i || record.mediaStart != i) outcome.recordsRight = false;
      }
    }
    if (control) {
      const HRESULT stopped = control->Stop();
      if (started) step("Stop", stopped);
    }
    // Leaving the scope releases everything; the graph, released last,
    // disconnects its filters and lets go of them.
  }
  if (armed == Armed::kApplicationThread) {
    outcome.counts.allocations = PlatformThreadAllocationCount();
    outcome.counts.failed = PlatformThreadFailedAllocationCount();
  }
  if (armed == Armed::kRegistry) {
    // The registry's calls are not counted: the sweep goes on until a run
    // no longer reaches the failing one.
    outcome.counts.allocations = -1;
    outcome.counts.failed = skip >= 0 && !PlatformRegistryFailurePending() ? 1 : 0;
    PlatformFailRegistryCall(0, ERROR_SUCCESS);
  }
  PlatformFailAllocationsOnThisThread(0, 0);
}

class AllocationSweep : public ::testing::Test {
 protected:
  void SetUp() override {
    registry_test::RestartRegistry();
    ASSERT_EQ(CoInitialize(nullptr), S_OK);
    ASSERT_EQ(EmbeddedRuntimeRegistered(), TRUE);
    modulePath = BuiltModulePath();
    ASSERT_FALSE(modulePath.empty());
    ASSERT_EQ(CallModuleExport(modulePath, "DllRegisterServer"), S_OK);
    registryBefore = registry_test::DumpRegistry();
  }
  void TearDown() override {
    PlatformFailAllocationsOnThisThread(0, 0);
    EXPECT_EQ(CallModuleExport(modulePath, "DllUnregisterServer"), S_OK);
    CoUninitialize();
    registry_test::RestartRegistry();
  }

  // After a run: nothing of the module is left alive, it unloads, and the
  // registry is as it was. False (with failures added) otherwise.
  bool LeftClean(const char* what, LONG n) {
    const bool loaded = ModuleLoaded(modulePath);
    const HRESULT canUnload = loaded ? CallModuleExport(modulePath, "DllCanUnloadNow", true) : S_OK;
    CoFreeUnusedLibraries();
    const bool stillLoaded = ModuleLoaded(modulePath);
    const bool clockStopped = EmbeddedClockThreadRunning() == FALSE;
    const std::string registry = registry_test::DumpRegistry();
    EXPECT_EQ(canUnload, S_OK) << what << " allocation " << n << ": an object of the module is still alive";
    EXPECT_FALSE(stillLoaded) << what << " allocation " << n << ": the module stays loaded";
    EXPECT_TRUE(clockStopped) << what << " allocation " << n << ": a clock is still alive";
    EXPECT_EQ(registry, registryBefore) << what << " allocation " << n << ": the registry changed";
    return canUnload == S_OK && !stillLoaded && clockStopped && registry == registryBefore;
  }

  // Counts the armed thread's allocations in an untouched run, then fails
  // each of them in turn, and goes on until a run meets no failure.
  void Sweep(Armed armed, const char* thread) {
    for (const GraphCase& graphCase : kGraphCases) {
      const std::string what = std::string(thread) + ", " + graphCase.why;
      SweepCase(graphCase, armed, what.c_str());
      if (HasFatalFailure()) return;
    }
  }

  void SweepCase(const GraphCase& graphCase, Armed armed, const char* what) {
    // A first run makes what the process keeps from first use on (the
    // COM runtime's and the registry's caches); the second one counts.
    RunOutcome warmUp;
    Run(graphCase, armed, -1, warmUp, what);
    ASSERT_TRUE(warmUp.Complete()) << what << ", first run: " << warmUp.Describe();
    ASSERT_TRUE(LeftClean(what, 0));
    RunOutcome untouched;
    Run(graphCase, armed, -1, untouched, what);
    ASSERT_TRUE(untouched.Complete()) << what << ", untouched: " << untouched.Describe();
    ASSERT_TRUE(LeftClean(what, 0));
    // -1: not counted (registry calls).
    const LONG total = untouched.counts.allocations.load();
    if (armed != Armed::kRegistry) {
      ASSERT_GT(total, 0) << what << ": the thread under test allocates nothing";
    }

    LONG swept = 0, failedRuns = 0, completeRuns = 0;
    for (LONG n = 1;; ++n) {
      RunOutcome run;
      Run(graphCase, armed, n - 1, run, what);
      const bool reached = run.counts.failed.load() > 0;
      if (!reached) {
        // The first run that met no failure is the untouched one again.
        EXPECT_TRUE(run.Complete()) << what << " allocation " << n << ", none failed: " << run.Describe();
        // On the clock the streaming thread's allocations depend on timing
        // (an advise for a time already past, the timer thread's start), so
        // only there the count may differ from the untouched run's.
        const bool exact = total >= 0 && !(armed == Armed::kStreamingThread && graphCase.onClock);
        if (exact) {
          EXPECT_EQ(n, total + 1) << what << ": the untouched run made " << total << " allocations";
        }
        EXPECT_TRUE(LeftClean(what, n));
        break;
      }
      ++swept;
      EXPECT_EQ(run.counts.failed.load(), 1) << what << " allocation " << n;
      // A failure reported somewhere, or a run that is whole despite it;
      // never a record of another frame.
      const bool clear = (run.Failed() || run.Complete()) && run.recordsRight;
      EXPECT_TRUE(clear) << what << " allocation " << n << " failed unreported: " << run.Describe();
      if (run.Failed()) ++failedRuns;
      if (run.Complete()) ++completeRuns;
      const bool clean = LeftClean(what, n);
      if (!clear || !clean || n > 4 * total + 1000) {
        ADD_FAILURE() << what << ": stopped at allocation " << n;
        break;
      }
    }
    std::printf("%s: swept %d %s (%d runs failed with a report, %d completed despite the failure)\n", what, swept,
                armed == Armed::kRegistry ? "registry calls" : "allocations", failedRuns, completeRuns);
    if (armed == Armed::kStreamingThread) {
      std::printf("%s: %d allocations before the first frame, not swept\n", what, untouched.counts.beforeArming.load());
    }
  }

  // One run under the watchdog, which ends the process if it hangs.
  void Run(const GraphCase& graphCase, Armed armed, LONG skip, RunOutcome& outcome, const char* what) {
    watchdog.Start(what, skip + 1);
    RunGraph(graphCase, armed, skip, outcome);
    watchdog.Stop();
  }

  std::string modulePath;
  std::string registryBefore;
  SweepWatchdog watchdog{std::chrono::seconds(60)};
};

// Where C++ heap failures cannot be injected (under the thread sanitizer)
// this sweeps the task memory and kernel objects alone.
TEST_F(AllocationSweep, EveryAllocationOfTheApplicationThreadFailsCleanly) {
  Sweep(Armed::kApplicationThread, "application thread");
}

// The streaming thread allocates C++ heap memory only.
TEST_F(AllocationSweep, EveryAllocationOfTheStreamingThreadFailsCleanly) {
  PE_SKIP_UNLESS_HEAP_FAILURES_INJECTABLE();
  Sweep(Armed::kStreamingThread, "streaming thread");
}

// Each registry call of the graph's life (those that find the module's
// server) fails in turn.
TEST_F(AllocationSweep, EveryRegistryCallFailsCleanly) {
  Sweep(Armed::kRegistry, "registry");
}

}  // namespace
