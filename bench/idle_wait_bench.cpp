// An application idle on its graph's event handle: source -> picture events
// filter -> renderer on the clock, paused, while the application waits on
// the handle with 100 ms time-outs as a player's message loop does. Prints,
// as JSON, the CPU the whole process used over the waits (every thread of the
// graph included) against the wall time they took.
//   idle_wait_bench [SECONDS]   (default 10)
// The module is registered into the in-memory registry first. bench/run runs
// this beside the paced plays (bench/wait_cpu.py).
#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <string>

#include "bench_module.h"
#include "com/com_ptr.h"
#include "embedded_runtime/embedded_runtime.h"
#include "embedded_runtime/runtime_ids.h"
#include "embedded_runtime/video_renderer_control.h"
#include "embedded_runtime/video_source_control.h"
#include "picture_events/picture_events_control.h"
#include "picture_events/picture_events_ids.h"
#include "platform/kernel_api.h"
#include "platform/plain_lock.h"
#include "process_cpu.h"
#include "runtime/dshow.h"

namespace {

using bench_module::Create;

template <class T>
ComPtr<T> Query(IUnknown* object, REFIID iid) {
  ComPtr<T> result;
  if (object->QueryInterface(iid, result.ReceiveVoid()) != S_OK) return nullptr;
  return result;
}

ComPtr<IPin> PinOf(IBaseFilter* filter, PIN_DIRECTION wanted) {
  ComPtr<IEnumPins> pins;
  if (filter->EnumPins(pins.Receive()) != S_OK) return nullptr;
  ComPtr<IPin> pin;
  while (pins->Next(1, pin.Receive(), nullptr) == S_OK) {
    PIN_DIRECTION direction;
    if (pin->QueryDirection(&direction) == S_OK && direction == wanted) return pin;
    pin.Reset();
  }
  return nullptr;
}

// The floor of the same loop on this machine: 100 ms timed waits on a bare
// condition variable that nobody signals, in a process with no graph.
double FloorCpuPerSecond(double seconds) {
  PlainLock floorLock;
  std::condition_variable never;
  ScopedPlainLock hold(floorLock);
  const double cpuBefore = ProcessCpuSeconds();
  const auto start = std::chrono::steady_clock::now();
  const auto end = start + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < end) {
    hold.WaitUntil(never, std::chrono::steady_clock::now() + std::chrono::milliseconds(100));
  }
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return (ProcessCpuSeconds() - cpuBefore) / wall;
}

int Fail(const char* what) {
  std::fprintf(stderr, "idle_wait_bench: %s\n", what);
  return 1;
}

int Run(double seconds, double floor) {
  ComPtr<IGraphBuilder> graph = Create<IGraphBuilder>(CLSID_FilterGraph, IID_IGraphBuilder);
  ComPtr<IBaseFilter> source = Create<IBaseFilter>(CLSID_EmbeddedVideoSource, IID_IBaseFilter);
  ComPtr<IBaseFilter> filter = Create<IBaseFilter>(CLSID_PictureEventsFilter, IID_IBaseFilter);
  ComPtr<IBaseFilter> renderer = Create<IBaseFilter>(CLSID_EmbeddedVideoRenderer, IID_IBaseFilter);
  if (!graph || !source || !filter || !renderer) return Fail("a filter or the graph could not be made");
  auto sourceControl = Query<IVideoSourceControl>(source.Get(), IID_IVideoSourceControl);
  auto rendererControl = Query<IVideoRendererControl>(renderer.Get(), IID_IVideoRendererControl);
  auto eventsControl = Query<IPictureEventsControl>(filter.Get(), IID_IPictureEventsControl);
  if (!sourceControl || !rendererControl || !eventsControl) return Fail("a control interface is missing");
  if (sourceControl->SetFormat(MEDIASUBTYPE_RGB32, 320, 240) != S_OK || sourceControl->SetFrameRate(30, 1) != S_OK ||
      rendererControl->SetRenderOnClock(TRUE) != S_OK) {
    return Fail("the source or the renderer refused its settings");
  }
  if (graph->AddFilter(source.Get(), u"Source") != S_OK || graph->AddFilter(filter.Get(), u"Picture Events") != S_OK ||
      graph->AddFilter(renderer.Get(), u"Renderer") != S_OK) {
    return Fail("a filter could not be added");
  }
  ComPtr<IPin> sourceOut = PinOf(source.Get(), PINDIR_OUTPUT);
  ComPtr<IPin> filterIn = PinOf(filter.Get(), PINDIR_INPUT);
  ComPtr<IPin> filterOut = PinOf(filter.Get(), PINDIR_OUTPUT);
  ComPtr<IPin> rendererIn = PinOf(renderer.Get(), PINDIR_INPUT);
  if (!sourceOut || !filterIn || !filterOut || !rendererIn || graph->Connect(sourceOut.Get(), filterIn.Get()) != S_OK ||
      graph->Connect(filterOut.Get(), rendererIn.Get()) != S_OK) {
    return Fail("the filters could not be connected");
  }
  auto control = Query<IMediaControl>(graph.Get(), IID_IMediaControl);
  auto events = Query<IMediaEvent>(graph.Get(), IID_IMediaEvent);
  OAEVENT handleValue = 0;
  if (!control || !events || events->GetEventHandle(&handleValue) != S_OK) return Fail("no event handle");
  const auto handle = reinterpret_cast<HANDLE>(handleValue);
  if (eventsControl->EnableEvents() != S_OK) return Fail("EnableEvents failed");
  if (FAILED(control->Pause())) return Fail("Pause failed");
  OAFilterState state = State_Stopped;
  // The paused graph settles (the source fills what the renderer holds)
  // before the count starts.
  if (control->GetState(5000, &state) != S_OK || state != State_Paused) return Fail("the graph did not pause");

  using Clock = std::chrono::steady_clock;
  long waits = 0, signalled = 0;
  const double cpuBefore = ProcessCpuSeconds();
  const auto start = Clock::now();
  const auto end = start + std::chrono::duration<double>(seconds);
  while (Clock::now() < end) {
    ++waits;
    if (WaitForSingleObject(handle, 100) != WAIT_OBJECT_0) continue;
    ++signalled;
    LONG code = 0;
    LONG_PTR param1 = 0, param2 = 0;
    while (events->GetEvent(&code, &param1, &param2, 0) == S_OK) events->FreeEventParams(code, param1, param2);
  }
  const double wall = std::chrono::duration<double>(Clock::now() - start).count();
  const double cpu = ProcessCpuSeconds() - cpuBefore;
  control->Stop();
  std::printf(
      "{\"wall_seconds\": %.6f, \"cpu_seconds\": %.6f, \"cpu_per_second\": %.9f, \"waits\": %ld, "
      "\"signalled_waits\": %ld, \"floor_cpu_per_second\": %.9f}\n",
      wall, cpu, cpu / wall, waits, signalled, floor);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 10.0;
  if (!(seconds > 0)) return Fail("usage: idle_wait_bench [SECONDS]");
  if (CoInitialize(nullptr) != S_OK || EmbeddedRuntimeRegistered() != TRUE ||
      !bench_module::RegisterModule(PE_MODULE_PATH)) {
    return Fail("the runtime or the module could not be set up");
  }
  // Measured first, before any graph thread exists.
  const double floor = FloorCpuPerSecond(seconds < 5 ? seconds : 5);
  const int status = Run(seconds, floor);
  CoUninitialize();
  return status;
}
