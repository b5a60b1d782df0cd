// The built module's class factory and filters under many threads at once:
// factories got, locked and released; filters created plain and aggregated,
// queried for their interfaces and pins, switched, handed from one thread to
// another and released; while another thread keeps asking the module
// whether it may go and telling the COM runtime to free unused libraries.
// Throughout, a server lock held by the test keeps the module loaded;
// afterwards both of the module's counters are exactly zero.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/plain_lock.h"
#include "tests/reliability/module_graph.h"
#include "tests/reliability/watchdog.h"

namespace {

// An object that aggregates a filter: it answers IUnknown itself and hands
// every other request to the filter's inner unknown. It counts its
// references and lives on its thread's stack; the inner unknown is dropped
// before it goes.
class Aggregator : public IUnknown {
 public:
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
    if (out == nullptr) return E_POINTER;
    if (riid == IID_IUnknown) {
      *out = static_cast<IUnknown*>(this);
      AddRef();
      return S_OK;
    }
    if (!inner) {
      *out = nullptr;
      return E_NOINTERFACE;
    }
    return inner->QueryInterface(riid, out);
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return static_cast<ULONG>(++count); }
  ULONG STDMETHODCALLTYPE Release() override { return static_cast<ULONG>(--count); }

  std::atomic<LONG> count{0};
  ComPtr<IUnknown> inner;
};

// Filters made on one thread and released on another.
class Exchange {
 public:
  // Leaves `filter` here and takes whatever another thread left in its
  // place (maybe nothing).
  ComPtr<IBaseFilter> Swap(size_t slot, ComPtr<IBaseFilter> filter) {
    ScopedPlainLock guard(slotsLock);
    ComPtr<IBaseFilter> taken = slots[slot % slots.size()];
    slots[slot % slots.size()] = std::move(filter);
    return taken;
  }
  void Clear() {
    ScopedPlainLock guard(slotsLock);
    for (auto& slot : slots) slot.Reset();
  }

 private:
  PlainLock slotsLock;
  std::array<ComPtr<IBaseFilter>, 5> slots GUARDED_BY(slotsLock);
};

class FactoryStress : public ModuleGraphTest {
 protected:
  static ComPtr<IClassFactory> Factory() {
    ComPtr<IClassFactory> factory;
    EXPECT_EQ(CoGetClassObject(CLSID_PictureEventsFilter, CLSCTX_INPROC_SERVER, nullptr, IID_IClassFactory,
                               factory.ReceiveVoid()),
              S_OK);
    return factory;
  }
  HRESULT CanUnload() { return CallModuleExport(modulePath, "DllCanUnloadNow", true); }
};

// Counts a failed expectation of a worker; the first few are reported.
struct FaultCount {
  std::atomic<int> count{0};
  void Add(const std::string& what) {
    if (++count <= 10) ADD_FAILURE() << what;
  }
};

void Expect(FaultCount* faults, HRESULT got, HRESULT want, const char* what) {
  if (got != want) {
    faults->Add(std::string(what) + " returned " + std::to_string(got) + ", not " + std::to_string(want));
  }
}

// One round of a worker: everything a client of the module does with it.
void WorkerRound(std::mt19937& random, IBaseFilter* shared, Exchange* exchange, FaultCount* faults,
                 Watchdog::Post* post) {
  post->At("CoGetClassObject");
  ComPtr<IClassFactory> factory;
  Expect(faults,
         CoGetClassObject(CLSID_PictureEventsFilter, CLSCTX_INPROC_SERVER, nullptr, IID_IClassFactory,
                          factory.ReceiveVoid()),
         S_OK, "CoGetClassObject");
  if (!factory) return;
  const bool lock = random() % 2 == 0;
  if (lock) Expect(faults, factory->LockServer(TRUE), S_OK, "LockServer(TRUE)");

  // A plain filter: its interfaces, its pins, its switch.
  post->At("CreateInstance");
  ComPtr<IBaseFilter> filter;
  Expect(faults, factory->CreateInstance(nullptr, IID_IBaseFilter, filter.ReceiveVoid()), S_OK, "CreateInstance");
  if (filter) {
    post->At("querying a filter");
    ComPtr<IPictureEventsControl> control;
    Expect(faults, filter.QueryInto(IID_IPictureEventsControl, control), S_OK, "QueryInterface(control)");
    if (control) {
      Expect(faults, control->EnableEvents(), S_OK, "EnableEvents");
      Expect(faults, control->EnableEvents(), S_FALSE, "EnableEvents again");
      Expect(faults, control->DisableEvents(), S_OK, "DisableEvents");
    }
    ComPtr<IPin> in;
    ComPtr<IPin> out;
    Expect(faults, filter->FindPin(u"In", in.Receive()), S_OK, "FindPin(In)");
    Expect(faults, filter->FindPin(u"Out", out.Receive()), S_OK, "FindPin(Out)");
    if (in) {
      ComPtr<IMemInputPin> memInput;
      Expect(faults, in.QueryInto(IID_IMemInputPin, memInput), S_OK, "QueryInterface(IMemInputPin)");
    }
    if (out && random() % 4 == 0) {
      // Made by the runtime, aggregated into the pin.
      post->At("IMediaSeeking on the output pin");
      ComPtr<IMediaSeeking> seeking;
      Expect(faults, out.QueryInto(IID_IMediaSeeking, seeking), S_OK, "QueryInterface(IMediaSeeking)");
    }
    ComPtr<IEnumPins> pins;
    Expect(faults, filter->EnumPins(pins.Receive()), S_OK, "EnumPins");
    if (pins) {
      IPin* got[3] = {};
      ULONG fetched = 0;
      Expect(faults, pins->Next(3, got, &fetched), S_FALSE, "IEnumPins::Next");
      if (fetched != 2) faults->Add("EnumPins gave " + std::to_string(fetched) + " pins");
      for (ULONG i = 0; i < fetched; ++i) ComPtr<IPin>::Adopt(got[i]);
    }
  }

  // An aggregated filter: one identity and one count, the aggregator's.
  post->At("aggregating");
  {
    Aggregator outer;
    Expect(faults, factory->CreateInstance(&outer, IID_IUnknown, outer.inner.ReceiveVoid()), S_OK,
           "CreateInstance(aggregated)");
    if (outer.inner) {
      ComPtr<IBaseFilter> asFilter;
      Expect(faults, outer.QueryInterface(IID_IBaseFilter, asFilter.ReceiveVoid()), S_OK,
             "QueryInterface(aggregated IBaseFilter)");
      if (outer.count.load() != 1) faults->Add("the aggregated filter's reference did not go to its owner");
      if (asFilter) {
        ComPtr<IUnknown> identity;
        Expect(faults, asFilter.QueryInto(IID_IUnknown, identity), S_OK, "QueryInterface(IUnknown)");
        if (identity.Get() != static_cast<IUnknown*>(&outer)) faults->Add("the aggregate has two identities");
      }
    }
    void* refused = nullptr;
    Expect(faults, factory->CreateInstance(&outer, IID_IBaseFilter, &refused), E_NOINTERFACE,
           "CreateInstance(aggregated, IBaseFilter)");
    outer.inner.Reset();
    if (outer.count.load() != 0) faults->Add("the aggregate left references on its owner");
  }

  // The one filter every thread shares, and a filter handed to another
  // thread to release.
  post->At("the shared filter");
  {
    ComPtr<IBaseFilter> copy(shared);
    ComPtr<IPictureEventsControl> control;
    Expect(faults, copy.QueryInto(IID_IPictureEventsControl, control), S_OK, "QueryInterface(shared control)");
    if (control) {
      const HRESULT hr = random() % 2 == 0 ? control->EnableEvents() : control->DisableEvents();
      if (hr != S_OK && hr != S_FALSE) faults->Add("the shared switch failed");
    }
    ComPtr<IPin> pin;
    Expect(faults, copy->FindPin(random() % 2 == 0 ? u"In" : u"Out", pin.Receive()), S_OK, "FindPin(shared)");
  }
  post->At("exchanging a filter");
  static_cast<void>(exchange->Swap(random(), filter));
  if (random() % 8 == 0) {
    ComPtr<IBaseFilter> viaRuntime;
    Expect(faults,
           CoCreateInstance(CLSID_PictureEventsFilter, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                            viaRuntime.ReceiveVoid()),
           S_OK, "CoCreateInstance");
    static_cast<void>(exchange->Swap(random(), viaRuntime));
  }
  post->At("releasing");
  if (lock) Expect(faults, factory->LockServer(FALSE), S_OK, "LockServer(FALSE)");
}

TEST_F(FactoryStress, ManyThreadsCreateAggregateQueryAndReleaseAndTheCountersEndAtZero) {
  constexpr int kWorkers = 8;
  const int rounds = 20000 / kStressScale;
  Watchdog watchdog("FactoryStress", kStressWatchdogBound);
  Watchdog::Post& main = watchdog.Enlist("main");

  // The test's own lock keeps the module loaded while the workers run.
  main.At("locking the module");
  {
    ComPtr<IClassFactory> factory = Factory();
    ASSERT_TRUE(factory);
    ASSERT_EQ(factory->LockServer(TRUE), S_OK);
  }
  ComPtr<IBaseFilter> shared;
  ASSERT_EQ(
      CoCreateInstance(CLSID_PictureEventsFilter, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter, shared.ReceiveVoid()),
      S_OK);
  Exchange exchange;
  FaultCount faults;
  std::atomic<int> running{kWorkers};
  std::vector<std::thread> workers;
  for (int w = 0; w < kWorkers; ++w) {
    Watchdog::Post* post = &watchdog.Enlist("worker " + std::to_string(w));
    workers.emplace_back([&, w, post] {
      CoInitialize(nullptr);
      std::mt19937 random(static_cast<unsigned>(1000 + w));
      for (int round = 0; round < rounds; ++round) {
        post->Round(round);
        WorkerRound(random, shared.Get(), &exchange, &faults, post);
      }
      post->At("done");
      CoUninitialize();
      --running;
    });
  }
  // Asks all the while whether the module may go: never, with the lock
  // held; and the runtime must not unload it.
  Watchdog::Post& unloader = watchdog.Enlist("unloader");
  std::thread unloading([&] {
    int64_t round = 0;
    while (running.load() > 0) {
      unloader.Round(++round);
      unloader.At("DllCanUnloadNow");
      const HRESULT hr = CanUnload();
      if (hr != S_FALSE) faults.Add("DllCanUnloadNow returned " + std::to_string(hr) + " with a lock held");
      unloader.At("CoFreeUnusedLibraries");
      CoFreeUnusedLibraries();
      if (!ModuleLoaded(modulePath)) faults.Add("the module was unloaded with a lock held");
    }
    unloader.At("done");
  });
  main.At("joining the workers");
  for (auto& worker : workers) worker.join();
  unloading.join();
  exchange.Clear();
  shared.Reset();
  watchdog.Finish();
  EXPECT_EQ(faults.count.load(), 0);

  // Only the test's lock is left: its release lets the module go, so no
  // object is left (the object count is not 0 otherwise) and no lock.
  EXPECT_EQ(CanUnload(), S_FALSE);
  {
    ComPtr<IClassFactory> factory = Factory();
    ASSERT_TRUE(factory);
    ASSERT_EQ(factory->LockServer(FALSE), S_OK);
    EXPECT_EQ(CanUnload(), S_FALSE) << "this factory is an object";
  }
  EXPECT_EQ(CanUnload(), S_OK);
  // A lock count below zero would hold nothing either: one more lock makes
  // the module stay only if the count was exactly zero.
  {
    ComPtr<IClassFactory> factory = Factory();
    ASSERT_TRUE(factory);
    ASSERT_EQ(factory->LockServer(TRUE), S_OK);
    factory.Reset();
    EXPECT_EQ(CanUnload(), S_FALSE) << "the lock count was below zero";
    factory = Factory();
    ASSERT_EQ(factory->LockServer(FALSE), S_OK);
  }
  EXPECT_EQ(CanUnload(), S_OK);
}

}  // namespace
