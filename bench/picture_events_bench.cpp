// The per-sample cost of the picture event rule: with events off it is one
// read of the flag, with events on one Notify call; nothing is allocated,
// copied or locked either way. Run: build/bin/pe_picture_events_bench
#include <benchmark/benchmark.h>

#include "picture_events/picture_events_control.h"

namespace {

// A sink that only counts, so the benchmark measures the rule, not a queue.
class CountingSink final : public IMediaEventSink {
 public:
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void** out) override {
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return 1; }
  ULONG STDMETHODCALLTYPE Release() override { return 1; }
  HRESULT STDMETHODCALLTYPE Notify(LONG code, LONG_PTR, LONG_PTR) override {
    benchmark::DoNotOptimize(code);
    ++events;
    return S_OK;
  }
  long long events = 0;
};

void EventsDisabled(benchmark::State& state) {
  PictureEventsSwitch events;
  CountingSink sink;
  for (auto _ : state) benchmark::DoNotOptimize(events.TransformInPlace(nullptr, &sink));
  state.counters["events"] = static_cast<double>(sink.events);
}
BENCHMARK(EventsDisabled);

void EventsEnabled(benchmark::State& state) {
  PictureEventsSwitch events;
  static_cast<void>(events.EnableEvents());
  CountingSink sink;
  for (auto _ : state) benchmark::DoNotOptimize(events.TransformInPlace(nullptr, &sink));
  state.counters["events_per_sample"] =
      benchmark::Counter(static_cast<double>(sink.events), benchmark::Counter::kAvgIterations);
}
BENCHMARK(EventsEnabled);

}  // namespace
