// The runtime's filter graph manager against small counted test filters:
// names, connections, the deferred reconnection, state changes and their
// order, the clock, GetState, EC_COMPLETE and WaitForCompletion.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <string>
#include <thread>
#include <vector>

#include "embedded_runtime/embedded_runtime.h"
#include "embedded_runtime/graph_event_sequence.h"
#include "platform/plain_lock.h"
#include "platform/test_hooks.h"
#include "tests/embedded_runtime/graph_test_filter.h"
#include "tests/support/failure_injection.h"
#include "tests/support/fake_clock.h"
#include "tests/support/gate.h"

namespace {

constexpr LONG kWaitMs = 10000;  // bound of every wait on another thread

class FilterGraphTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Checked first, and with ASSERT, because creating CLSID_FilterGraph below relies on the
    // runtime being registered.
    ASSERT_EQ(EmbeddedRuntimeRegistered(), TRUE);
    ASSERT_EQ(CoInitialize(nullptr), S_OK);
    ASSERT_EQ(
        CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC_SERVER, IID_IFilterGraph2, graph.ReceiveVoid()),
        S_OK);
    ASSERT_EQ(graph.QueryInto(IID_IMediaControl, control), S_OK);
    ASSERT_EQ(graph.QueryInto(IID_IMediaEvent, events), S_OK);
    ASSERT_EQ(graph.QueryInto(IID_IMediaEventSink, sink), S_OK);
  }
  // The interfaces go before CoUninitialize, since COM objects must not be used or released once
  // COM is shut down on the thread. The reference counts are read only after that, because until
  // the graph is gone it rightly holds references to the filters that joined it.
  void TearDown() override {
    sink.Reset();
    events.Reset();
    control.Reset();
    graph.Reset();
    CoUninitialize();
    for (GraphTestFilter* f : {&source, &middle, &renderer, &second})
      EXPECT_EQ(f->Outstanding(), 0) << "the graph gave back every reference";
    EXPECT_EQ(clock.Outstanding(), 0);
  }

  // source -> middle -> renderer, added in the order given.
  void Chain(std::initializer_list<GraphTestFilter*> addOrder) {
    // Null names let the graph generate its own. A filter's input pins are numbered before its
    // outputs, so middle's Pin(0) is its input and Pin(1) its output, while source, which has no
    // input, has its output at Pin(0).
    for (GraphTestFilter* f : addOrder) ASSERT_TRUE(SUCCEEDED(graph->AddFilter(f, nullptr)));
    ASSERT_EQ(graph->ConnectDirect(source.Pin(0), middle.Pin(0), nullptr), S_OK);
    ASSERT_EQ(graph->ConnectDirect(middle.Pin(1), renderer.Pin(0), nullptr), S_OK);
  }

  // A graph of its own with source -> renderer, for a sweep that needs a
  // fresh one each run.
  void FreshChain(ComPtr<IFilterGraph2>& fresh, ComPtr<IMediaControl>& freshControl) {
    ASSERT_EQ(
        CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC_SERVER, IID_IFilterGraph2, fresh.ReceiveVoid()),
        S_OK);
    ASSERT_EQ(fresh.QueryInto(IID_IMediaControl, freshControl), S_OK);
    ASSERT_EQ(fresh->AddFilter(&source, nullptr), S_OK);
    ASSERT_EQ(fresh->AddFilter(&renderer, nullptr), S_OK);
    ASSERT_EQ(fresh->ConnectDirect(source.Pin(0), renderer.Pin(0), nullptr), S_OK);
  }

  // What `call` answers with this thread's allocation `n` (1 the first)
  // failing; `failed` says whether the call came that far.
  template <class Call>
  static HRESULT WithAllocationFailing(LONG n, LONG& failed, Call&& call) {
    PlatformFailAllocationsOnThisThread(n - 1, 1);
    const HRESULT hr = call();
    failed = PlatformThreadFailedAllocationCount();
    PlatformFailAllocationsOnThisThread(0, 0);
    return hr;
  }

  // Two chains, source -> renderer and `otherSource` -> second, added in
  // the order given.
  void TwoChains(GraphTestFilter& otherSource, std::initializer_list<GraphTestFilter*> addOrder) {
    for (GraphTestFilter* f : addOrder) ASSERT_EQ(graph->AddFilter(f, nullptr), S_OK);
    ASSERT_EQ(graph->ConnectDirect(source.Pin(0), renderer.Pin(0), nullptr), S_OK);
    ASSERT_EQ(graph->ConnectDirect(otherSource.Pin(0), second.Pin(0), nullptr), S_OK);
  }

  // Takes the next event from the queue, waiting up to kWaitMs. It returns -1 if GetEvent gives
  // anything but S_OK, so a timeout shows up as a mismatch in the caller's comparison. The second
  // parameter is dropped.
  LONG NextEvent(LONG_PTR* param1 = nullptr) {
    LONG code = 0;
    LONG_PTR p1 = 0;
    LONG_PTR p2 = 0;
    if (events->GetEvent(&code, &p1, &p2, kWaitMs) != S_OK) return -1;
    if (param1 != nullptr) *param1 = p1;
    return code;
  }

  // What a pin's connection hook records when it runs on another thread.
  struct Hook {
    PlainLock hookLock;
    std::condition_variable changed;
    int connects GUARDED_BY(hookLock) = 0;
    bool asked GUARDED_BY(hookLock) = false;
    std::thread::id reconnectingThread GUARDED_BY(hookLock);
    HRESULT createOnReconnectingThread GUARDED_BY(hookLock) = E_FAIL;
  };

  // Declared before the filters and the graph, and therefore destroyed after them: a hook still
  // running on the graph's thread keeps valid state to write to.
  Hook hook;
  // Must stay ahead of the filters, which are constructed with its address.
  CallLog log;
  FakeClock clock;
  // The two numbers are the input and output pin counts: a source has only an output, a renderer
  // only an input.
  GraphTestFilter source{"source", &log, 0, 1};
  GraphTestFilter middle{"middle", &log, 1, 1};
  GraphTestFilter renderer{"renderer", &log, 1, 0};
  // A second renderer that Chain does not add; tests that need two ends of stream add it
  // themselves.
  GraphTestFilter second{"second", &log, 1, 0};
  ComPtr<IFilterGraph2> graph;
  ComPtr<IMediaControl> control;
  ComPtr<IMediaEvent> events;
  ComPtr<IMediaEventSink> sink;
};

TEST_F(FilterGraphTest, NamesAreUniqueAndFound) {
  // 200 characters exceed MAX_FILTER_NAME, which is 128 and includes the terminator, so the graph
  // has to shorten the name to at most 127.
  const std::u16string longName(200, u'x');
  struct Case {
    const char* why;
    GraphTestFilter* filter;
    const char16_t* name;
    HRESULT want;
  };
  // The order matters: source takes "A" before middle asks for it, and names[1] further down is
  // middle's name because middle is second here. A cut name is answered with VFW_S_DUPLICATE_NAME
  // too, which tells the caller that the name in use is not the one given.
  const Case kCases[] = {
      {"a free name is kept", &source, u"A", S_OK},
      {"a taken name gets a suffix", &middle, u"A", VFW_S_DUPLICATE_NAME},
      {"a null name gets a generated one", &renderer, nullptr, S_OK},
      {"a name too long for FILTER_INFO is cut", &second, longName.c_str(), VFW_S_DUPLICATE_NAME},
  };
  // Adds all four filters before looking at names, so the checks below see the names as they stand
  // in the full graph.
  for (const Case& c : kCases) EXPECT_EQ(graph->AddFilter(c.filter, c.name), c.want) << c.why;
  EXPECT_EQ(source.JoinedName(), u"A");
  std::vector<std::u16string> names;
  for (const Case& c : kCases) {
    const std::u16string name = c.filter->JoinedName();
    EXPECT_FALSE(name.empty()) << c.why;
    EXPECT_LT(name.size(), MAX_FILTER_NAME) << c.why;
    // Comparing each name with those collected before it covers each pair once.
    for (const std::u16string& other : names) EXPECT_NE(name, other) << c.why;
    names.push_back(name);
    EXPECT_EQ(c.filter->Graph(), static_cast<IFilterGraph*>(graph.Get())) << c.why;
    ComPtr<IBaseFilter> found;
    EXPECT_EQ(graph->FindFilterByName(name.c_str(), found.Receive()), S_OK) << c.why;
    EXPECT_EQ(found.Get(), static_cast<IBaseFilter*>(c.filter)) << c.why;
  }
  // The name "B" is free, so the refusal can only be about the filter, which has already joined.
  EXPECT_EQ(graph->AddFilter(&source, u"B"), E_INVALIDARG) << "a filter joins once";

  ComPtr<IEnumFilters> all;
  ASSERT_EQ(graph->EnumFilters(all.Receive()), S_OK);
  IBaseFilter* got[5] = {};
  ULONG fetched = 0;
  // Asks for five filters where four exist: Next then gives S_FALSE, with the real number in
  // fetched.
  EXPECT_EQ(all->Next(5, got, &fetched), S_FALSE);
  EXPECT_EQ(fetched, 4u);
  // Next hands out a reference with each filter. Without these releases TearDown would find
  // references outstanding.
  for (ULONG i = 0; i < fetched; ++i) got[i]->Release();

  EXPECT_EQ(graph->RemoveFilter(&middle), S_OK);
  EXPECT_EQ(middle.Graph(), nullptr) << "a removed filter leaves the graph";
  EXPECT_EQ(graph->RemoveFilter(&middle), VFW_E_NOT_FOUND);
  ComPtr<IBaseFilter> none;
  // Removal frees the name as well: the lookup that succeeded above for the same string now finds
  // nothing.
  EXPECT_EQ(graph->FindFilterByName(names[1].c_str(), none.Receive()), VFW_E_NOT_FOUND);
}

TEST_F(FilterGraphTest, ConnectionsCheckPinsAndFilters) {
  ASSERT_EQ(graph->AddFilter(&source, u"source"), S_OK);
  ASSERT_EQ(graph->AddFilter(&renderer, u"renderer"), S_OK);
  struct Case {
    const char* why;
    bool refuse;
    IPin* out;
    IPin* in;
    HRESULT want;
  };
  // The cases run in order on one graph and build on each other: middle was never added, the
  // refused attempt must leave both pins free for the fourth case, and the fifth needs the
  // connection the fourth made.
  const Case kCases[] = {
      {"a pin of a filter outside the graph", false, source.Pin(0), middle.Pin(0), VFW_E_NOT_IN_GRAPH},
      {"directions swapped", false, renderer.Pin(0), source.Pin(0), VFW_E_INVALID_DIRECTION},
      {"pins that will not connect", true, source.Pin(0), renderer.Pin(0), VFW_E_CANNOT_CONNECT},
      {"pins that connect", false, source.Pin(0), renderer.Pin(0), S_OK},
      {"a pin already connected", false, source.Pin(0), renderer.Pin(0), VFW_E_ALREADY_CONNECTED},
  };
  for (const Case& c : kCases) {
    // Set anew for each case, so the refusal in the third case is cleared before the fourth one
    // connects the same pins.
    renderer.Pin(0)->refuse = c.refuse;
    EXPECT_EQ(graph->Connect(c.out, c.in), c.want) << c.why;
  }
  EXPECT_EQ(graph->Render(source.Pin(0)), E_NOTIMPL);
  EXPECT_EQ(graph->RenderFile(u"f", nullptr), E_NOTIMPL);
  // Disconnect frees only the pin it is given, so a connection takes two calls to undo, one for
  // each end.
  EXPECT_EQ(graph->Disconnect(renderer.Pin(0)), S_OK);
  EXPECT_EQ(graph->Disconnect(source.Pin(0)), S_OK);
  EXPECT_FALSE(source.Pin(0)->Connected());
}

TEST_F(FilterGraphTest, WhatTheGraphDoesNotBuildAnswersNotImplemented) {
  IDispatch* dispatch = control.Get();
  UINT count = 7;
  // Starts as a valid pointer, so the null check below proves that the failing call cleared its
  // output rather than left it alone. The collection pointer on the next line works the same way.
  IBaseFilter* added = &source;
  IDispatch* collection = dispatch;
  struct Case {
    const char* why;
    HRESULT got;
  };
  // The calls are made while this table is initialised, in the order written; the loop below only
  // compares the results.
  const Case kCases[] = {
      {"IDispatch::GetTypeInfoCount", dispatch->GetTypeInfoCount(&count)},
      {"IDispatch::Invoke", dispatch->Invoke(0, IID_IUnknown, 0, 0, nullptr, nullptr, nullptr, nullptr)},
      {"IMediaControl::RenderFile", control->RenderFile(const_cast<BSTR>(u"file"))},
      {"IMediaControl::get_FilterCollection", control->get_FilterCollection(&collection)},
      {"IGraphBuilder::AddSourceFilter", graph->AddSourceFilter(u"file", u"name", &added)},
      {"IFilterGraph2::RenderEx", graph->RenderEx(source.Pin(0), 0, nullptr)},
  };
  for (const Case& c : kCases) EXPECT_EQ(c.got, E_NOTIMPL) << c.why;
  EXPECT_EQ(added, nullptr) << "no filter handed out";
  EXPECT_EQ(collection, nullptr);
  CLSID id{};
  ComPtr<IPersist> persist;
  ASSERT_EQ(graph.QueryInto(IID_IPersist, persist), S_OK);
  EXPECT_EQ(persist->GetClassID(&id), S_OK);
  EXPECT_TRUE(id == CLSID_FilterGraph);
}

// The pin asks for its own reconnection from inside its Connect: the graph
// must not reconnect before that Connect has returned to it.
TEST_F(FilterGraphTest, ReconnectionWaitsForTheAskingCallToReturn) {
  ASSERT_EQ(graph->AddFilter(&source, u"source"), S_OK);
  ASSERT_EQ(graph->AddFilter(&renderer, u"renderer"), S_OK);
  GraphTestPin* out = source.Pin(0);
  // Keeps -1 if the hook never gets past its Reconnect call, which the comparison with 1 then
  // reports.
  int connectsWhenAskReturned = -1;
  bool asked = false;
  // Runs inside the pin's own Connect. The guard lets only the first connection ask, since the
  // reconnection runs this hook again. It captures locals by reference, so this pin must not
  // connect again after the test body has ended.
  out->onConnected = [&] {
    if (asked) return;
    asked = true;
    EXPECT_EQ(graph->Reconnect(out), S_OK);
    // Read as soon as Reconnect returns: 1 means the request was only noted, 2 would mean that the
    // pin was connected again while its first Connect was still running.
    connectsWhenAskReturned = out->connects;
  };
  // The first connection starts inside a graph call, so the graph carries out the noted request
  // before this call returns, and the count of 2 can be checked below without waiting.
  ASSERT_EQ(graph->ConnectDirect(out, renderer.Pin(0), nullptr), S_OK);
  EXPECT_EQ(connectsWhenAskReturned, 1) << "no reconnection from inside the asking call";
  EXPECT_EQ(out->connects, 2) << "reconnected before the graph call returned";
  EXPECT_TRUE(out->Connected());
  EXPECT_TRUE(renderer.Pin(0)->Connected());
}

TEST_F(FilterGraphTest, ReconnectExConnectsAgainWithTheGivenType) {
  ASSERT_EQ(graph->AddFilter(&source, u"source"), S_OK);
  ASSERT_EQ(graph->AddFilter(&renderer, u"renderer"), S_OK);
  GraphTestPin* in = renderer.Pin(0);
  AM_MEDIA_TYPE type{};
  type.majortype = MEDIATYPE_Video;
  type.subtype = MEDIASUBTYPE_RGB32;
  bool asked = false;
  // The hook sits on the output pin while the request names the input pin: either end can be
  // given, and the connection as a whole is made again.
  source.Pin(0)->onConnected = [&] {
    if (asked) return;
    asked = true;
    // The request keeps its own copy of the type.
    AM_MEDIA_TYPE passing = type;
    EXPECT_EQ(graph->ReconnectEx(in, &passing), S_OK);
    // Spoils the caller's type after the request but before the reconnection. If the graph had
    // kept only the pointer, the input pin would receive GUID_NULL instead of MEDIATYPE_Video.
    passing.majortype = GUID_NULL;
  };
  ASSERT_EQ(graph->ConnectDirect(source.Pin(0), in, nullptr), S_OK);
  EXPECT_EQ(source.Pin(0)->connects, 2);
  EXPECT_TRUE(in->receivedMajor == MEDIATYPE_Video);
  AM_MEDIA_TYPE broken{};
  broken.cbFormat = 8;  // a length without a block
  // A malformed type is refused at the call itself and not later, when the deferred work would
  // have nobody to return the error to.
  EXPECT_EQ(graph->ReconnectEx(in, &broken), E_INVALIDARG);
  EXPECT_EQ(graph->ReconnectEx(nullptr, nullptr), E_POINTER);
}

// Pins connected directly, not through the graph: the graph's own thread
// reconnects them once the request has returned.
TEST_F(FilterGraphTest, ReconnectionOutsideAGraphCallIsDoneByTheGraphsThread) {
  ASSERT_EQ(graph->AddFilter(&source, u"source"), S_OK);
  ASSERT_EQ(graph->AddFilter(&renderer, u"renderer"), S_OK);
  GraphTestPin* out = source.Pin(0);
  // The hook's state lives in the fixture: the graph's thread may still be
  // leaving the hook when the test body ends, until the graph is released.
  out->onConnected = [this, out] {
    bool ask = false;
    {
      ScopedPlainLock hold(hook.hookLock);
      ++hook.connects;
      if (hook.connects == 2) {
        hook.reconnectingThread = std::this_thread::get_id();
        // A reconnecting pin may need to create objects there.
        ComPtr<IMemAllocator> allocator;
        hook.createOnReconnectingThread = CoCreateInstance(CLSID_MemoryAllocator, nullptr, CLSCTX_INPROC_SERVER,
                                                           IID_IMemAllocator, allocator.ReceiveVoid());
      }
      ask = !hook.asked;
      hook.asked = true;
    }
    // The graph's thread may reconnect as soon as the request is queued,
    // even before this hook returns (these test pins hold no lock that
    // would make it wait, as a real filter's lock does), so only the thread
    // tells that it did not happen from inside the asking call.
    if (ask) {
      EXPECT_EQ(graph->Reconnect(out), S_OK);
    }
    hook.changed.notify_all();
  };
  ASSERT_EQ(out->Connect(renderer.Pin(0), nullptr), S_OK);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
  ScopedPlainLock hold(hook.hookLock);
  while (hook.connects != 2 && hold.WaitUntil(hook.changed, deadline)) {
  }
  ASSERT_EQ(hook.connects, 2);
  EXPECT_NE(hook.reconnectingThread, std::this_thread::get_id()) << "no reconnection from inside the asking call";
  EXPECT_EQ(hook.createOnReconnectingThread, S_OK) << "the graph's thread can create objects";
}

TEST_F(FilterGraphTest, AFailedReconnectionIsReportedAndLeavesBothPinsFree) {
  ASSERT_EQ(graph->AddFilter(&source, u"source"), S_OK);
  ASSERT_EQ(graph->AddFilter(&renderer, u"renderer"), S_OK);
  ASSERT_EQ(graph->ConnectDirect(source.Pin(0), renderer.Pin(0), nullptr), S_OK);
  // Set only after the first connection has succeeded, so that it is the reconnection that fails.
  renderer.Pin(0)->refuse = true;
  // S_OK here means only that the request was accepted. The failure comes later and is reported as
  // an event.
  ASSERT_EQ(graph->Reconnect(renderer.Pin(0)), S_OK);
  LONG_PTR param1 = 0;
  EXPECT_EQ(NextEvent(&param1), EC_ERRORABORT);
  // The event carries the error in its first parameter. LONG_PTR and HRESULT are both signed, so
  // on a 64-bit build the code must have been widened with its sign for the two to match.
  EXPECT_EQ(param1, VFW_E_TYPE_NOT_ACCEPTED);
  EXPECT_FALSE(source.Pin(0)->Connected());
  EXPECT_FALSE(renderer.Pin(0)->Connected());
}

TEST_F(FilterGraphTest, StateChangesReachDownstreamFiltersFirst) {
  // The order of adding, source, renderer, middle, is neither the order of the stream nor its
  // reverse, so the expected sequence can only come from the connections.
  Chain({&source, &renderer, &middle});
  // Take returns the calls logged so far and empties the log, so each comparison below sees only
  // the calls of its own step.
  log.Take();
  struct Step {
    const char* why;
    HRESULT (*call)(IMediaControl*);
    std::vector<std::string> want;
  };
  // Each step starts in the state the one before it left, so the steps cannot be reordered or
  // removed singly.
  const Step kSteps[] = {
      {"Pause", [](IMediaControl* c) { return c->Pause(); }, {"renderer.Pause", "middle.Pause", "source.Pause"}},
      {"Run from Paused", [](IMediaControl* c) { return c->Run(); }, {"renderer.Run", "middle.Run", "source.Run"}},
      {"Run while running changes nothing", [](IMediaControl* c) { return c->Run(); }, {}},
      {"Stop", [](IMediaControl* c) { return c->Stop(); }, {"renderer.Stop", "middle.Stop", "source.Stop"}},
      {"Run from Stopped pauses first",
       [](IMediaControl* c) { return c->Run(); },
       {"renderer.Pause", "middle.Pause", "source.Pause", "renderer.Run", "middle.Run", "source.Run"}},
      {"StopWhenReady stops",
       [](IMediaControl* c) { return c->StopWhenReady(); },
       {"renderer.Stop", "middle.Stop", "source.Stop"}},
  };
  for (const Step& s : kSteps) {
    EXPECT_EQ(s.call(control.Get()), S_OK) << s.why;
    EXPECT_EQ(log.Take(), s.want) << s.why;
  }
}

TEST_F(FilterGraphTest, OneClockForAllAndOneStartTime) {
  middle.clockToOffer = &clock;
  // Reference time counts in units of 100 ns, so this is half a second.
  clock.now = 5000000;
  Chain({&source, &middle, &renderer});
  ASSERT_EQ(control->Run(), S_OK);
  for (GraphTestFilter* f : {&source, &middle, &renderer}) {
    EXPECT_EQ(f->Clock().Get(), static_cast<IReferenceClock*>(&clock)) << "the clock a filter offers is used";
    EXPECT_EQ(f->runStart.load(), source.runStart.load());
  }
  // Not compared for equality, since the graph may set the start somewhat ahead of the clock to
  // give the filters time to begin.
  EXPECT_GE(source.runStart.load(), clock.now) << "the start is taken from the clock";
  ComPtr<IReferenceClock> used;
  ComPtr<IMediaFilter> asFilter;
  ASSERT_EQ(graph.QueryInto(IID_IMediaFilter, asFilter), S_OK);
  EXPECT_EQ(asFilter->GetSyncSource(used.Receive()), S_OK);
  EXPECT_EQ(used.Get(), static_cast<IReferenceClock*>(&clock));
  used.Reset();
  // The graph is running here, and a clock may be changed only while it is stopped.
  EXPECT_EQ(asFilter->SetSyncSource(nullptr), VFW_E_NOT_STOPPED);

  // Resumed after a pause, the stream time goes on where it stopped.
  ASSERT_EQ(control->Pause(), S_OK);
  const REFERENCE_TIME firstStart = source.runStart.load();
  clock.now += 3000000;
  ASSERT_EQ(control->Run(), S_OK);
  // The test clock moves only when told to. It goes from 5000000 to 8000000 during the pause, so a
  // start time later by the same 3000000 leaves clock minus start, the stream time, as it was.
  EXPECT_EQ(source.runStart.load(), firstStart + 3000000);
  ASSERT_EQ(control->Stop(), S_OK);
}

TEST_F(FilterGraphTest, WithoutAnOfferedClockTheSystemClockIsUsed) {
  Chain({&source, &middle, &renderer});
  ASSERT_EQ(control->Pause(), S_OK);
  // Pause alone is enough to hand out the clock. The source's serves as the reference, and the
  // other filters must hold the very same object.
  ComPtr<IReferenceClock> used = source.Clock();
  ASSERT_TRUE(used);
  for (GraphTestFilter* f : {&middle, &renderer}) EXPECT_EQ(f->Clock().Get(), used.Get());
  REFERENCE_TIME now = -1;
  EXPECT_EQ(used->GetTime(&now), S_OK) << "the runtime's system clock answers";
  EXPECT_GE(now, 0);
  ASSERT_EQ(control->Stop(), S_OK);
}

TEST_F(FilterGraphTest, GetStateAnswersIntermediateWhileAFilterIsInTransition) {
  Chain({&source, &middle, &renderer});
  struct Case {
    const char* why;
    HRESULT middleAnswers;
    HRESULT want;
  };
  // Only middle's answer changes while the other two filters stay ready, so a single filter
  // decides the graph's answer.
  const Case kCases[] = {
      {"every filter there", S_OK, S_OK},
      {"one filter still in transition", VFW_S_STATE_INTERMEDIATE, VFW_S_STATE_INTERMEDIATE},
      {"one filter that cannot cue", VFW_S_CANT_CUE, VFW_S_CANT_CUE},
      {"a filter's failure", E_FAIL, E_FAIL},
  };
  ASSERT_EQ(control->Pause(), S_OK);
  for (const Case& c : kCases) {
    middle.getStateResult = c.middleAnswers;
    // No valid state is -1, so the check below also proves that the graph wrote the state.
    OAFilterState state = -1;
    EXPECT_EQ(control->GetState(0, &state), c.want) << c.why;
    // The intermediate and cannot-cue codes are success codes and still come with a state; after a
    // real failure the state is not checked.
    if (SUCCEEDED(c.want)) {
      EXPECT_EQ(state, State_Paused) << c.why;
    }
  }
  middle.getStateResult = S_OK;
  ASSERT_EQ(control->Stop(), S_OK);
}

TEST_F(FilterGraphTest, AFailedPauseStopsEveryFilter) {
  Chain({&source, &middle, &renderer});
  middle.pauseResult = E_FAIL;
  log.Take();
  EXPECT_EQ(control->Pause(), E_FAIL);
  // The source is never paused, as the failure at middle ends the pass going upstream, yet Stop
  // still goes to all three filters, in the usual order.
  EXPECT_EQ(log.Take(), (std::vector<std::string>{"renderer.Pause", "middle.Pause", "renderer.Stop", "middle.Stop",
                                                  "source.Stop"}));
  OAFilterState state = -1;
  EXPECT_EQ(control->GetState(0, &state), S_OK);
  EXPECT_EQ(state, State_Stopped);
}

TEST_F(FilterGraphTest, CompletionOnceEveryRendererHasEnded) {
  // source with two outputs would need more pins: two renderers fed by two
  // sources keep the test filters simple.
  GraphTestFilter otherSource{"other", &log, 0, 1};
  ASSERT_NO_FATAL_FAILURE(TwoChains(otherSource, {&source, &otherSource, &renderer, &second}));

  LONG code = -1;
  EXPECT_EQ(events->WaitForCompletion(0, &code), VFW_E_WRONG_STATE) << "not running";
  ASSERT_EQ(control->Run(), S_OK);
  const auto first = reinterpret_cast<LONG_PTR>(static_cast<IBaseFilter*>(&renderer));
  const auto other = reinterpret_cast<LONG_PTR>(static_cast<IBaseFilter*>(&second));
  EXPECT_EQ(sink->Notify(EC_COMPLETE, S_OK, first), S_OK);
  EXPECT_EQ(sink->Notify(EC_COMPLETE, S_OK, first), S_OK) << "a renderer counts once";
  EXPECT_EQ(sink->Notify(EC_USER, 1, 2), S_OK);
  EXPECT_EQ(events->WaitForCompletion(0, &code), E_ABORT) << "one renderer has not ended";
  EXPECT_EQ(code, 0);
  EXPECT_EQ(sink->Notify(EC_COMPLETE, S_OK, other), S_OK);
  EXPECT_EQ(events->WaitForCompletion(kWaitMs, &code), S_OK);
  EXPECT_EQ(code, EC_COMPLETE);

  // Without the default handling, each renderer's own reaches the queue.
  ASSERT_EQ(events->CancelDefaultHandling(EC_COMPLETE), S_OK);
  EXPECT_EQ(events->CancelDefaultHandling(EC_USER), E_INVALIDARG);
  EXPECT_EQ(sink->Notify(EC_COMPLETE, S_OK, first), S_OK);
  LONG_PTR param1 = -1;
  EXPECT_EQ(NextEvent(&param1), EC_COMPLETE);
  EXPECT_EQ(events->GetEvent(&code, &param1, &param1, 0), E_ABORT) << "nothing else queued";
  ASSERT_EQ(events->RestoreDefaultHandling(EC_COMPLETE), S_OK);
  ASSERT_EQ(control->Stop(), S_OK);
  graph->RemoveFilter(&otherSource);
  EXPECT_EQ(otherSource.Outstanding(), 0);
}

// Every allocation of a first start can fail: the start then fails, or it
// succeeds and the renderer's end still completes the stream. A new graph
// for each allocation, so none starts with what an earlier start left.
TEST_F(FilterGraphTest, AFirstStartThatMetOutOfMemoryFailsOrStillCompletes) {
  const auto sender = reinterpret_cast<LONG_PTR>(static_cast<IBaseFilter*>(&renderer));
  for (LONG n = 1;; ++n) {
    ComPtr<IFilterGraph2> fresh;
    ComPtr<IMediaControl> freshControl;
    ComPtr<IMediaEvent> freshEvents;
    ComPtr<IMediaEventSink> freshSink;
    ASSERT_NO_FATAL_FAILURE(FreshChain(fresh, freshControl));
    ASSERT_EQ(fresh.QueryInto(IID_IMediaEvent, freshEvents), S_OK);
    ASSERT_EQ(fresh.QueryInto(IID_IMediaEventSink, freshSink), S_OK);

    LONG failed = 0;
    const HRESULT started = WithAllocationFailing(n, failed, [&] { return freshControl->Run(); });
    if (SUCCEEDED(started)) {
      EXPECT_EQ(freshSink->Notify(EC_COMPLETE, S_OK, sender), S_OK);
      LONG code = 0;
      EXPECT_EQ(freshEvents->WaitForCompletion(kWaitMs, &code), S_OK) << "allocation " << n << " failed quietly";
      EXPECT_EQ(code, EC_COMPLETE) << "allocation " << n;
    } else {
      EXPECT_EQ(started, E_OUTOFMEMORY) << "allocation " << n;
    }
    EXPECT_EQ(freshControl->Stop(), S_OK);
    // Released, the graph disconnects both filters and lets go of them.
    if (failed == 0 || HasFailure()) break;
  }
}

// A graph whose filters offer no clock makes the system clock on its first
// start. A start that cannot make it fails rather than run on no clock for
// good; the next start makes it.
TEST_F(FilterGraphTest, AStartThatCannotMakeTheSystemClockFailsAndTheNextOneMakesIt) {
  for (LONG n = 1;; ++n) {
    ComPtr<IFilterGraph2> fresh;
    ComPtr<IMediaControl> freshControl;
    ASSERT_NO_FATAL_FAILURE(FreshChain(fresh, freshControl));

    LONG failed = 0;
    const HRESULT started = WithAllocationFailing(n, failed, [&] { return freshControl->Run(); });
    if (SUCCEEDED(started)) {
      EXPECT_TRUE(renderer.Clock()) << "allocation " << n << ": started without a clock";
    } else {
      EXPECT_EQ(freshControl->Stop(), S_OK);
      EXPECT_EQ(freshControl->Run(), S_OK) << "allocation " << n << ": with memory again the graph starts";
      EXPECT_TRUE(renderer.Clock()) << "allocation " << n << ": the next start made the clock";
    }
    EXPECT_EQ(freshControl->Stop(), S_OK);
    if (failed == 0 || HasFailure()) break;
  }
}

// A filter whose pins cannot be listed may be a renderer or not: a start
// that cannot count the renderers whose ends complete the stream fails,
// rather than complete it before that filter has ended.
TEST_F(FilterGraphTest, AStartFailsWhenAFiltersPinsCannotBeListed) {
  GraphTestFilter otherSource{"other", &log, 0, 1};
  ASSERT_NO_FATAL_FAILURE(TwoChains(otherSource, {&source, &otherSource, &renderer, &second}));
  second.enumPinsResult = E_OUTOFMEMORY;
  log.Take();
  const HRESULT started = control->Run();
  if (SUCCEEDED(started)) {
    // Had it started, one renderer's end must not complete the stream.
    EXPECT_EQ(sink->Notify(EC_COMPLETE, S_OK, reinterpret_cast<LONG_PTR>(static_cast<IBaseFilter*>(&renderer))), S_OK);
    LONG code = 0;
    EXPECT_EQ(events->WaitForCompletion(0, &code), E_ABORT) << "complete before the second renderer ended";
  }
  EXPECT_EQ(started, E_OUTOFMEMORY);
  EXPECT_EQ(log.Take(), std::vector<std::string>{}) << "no filter was paused";
  OAFilterState state = -1;
  EXPECT_EQ(control->GetState(0, &state), S_OK);
  EXPECT_EQ(state, State_Stopped);

  second.enumPinsResult = S_OK;
  EXPECT_EQ(control->Run(), S_OK) << "listed again, the pins let the graph start";
  ASSERT_EQ(control->Stop(), S_OK);
  graph->RemoveFilter(&otherSource);
  EXPECT_EQ(otherSource.Outstanding(), 0);
}

// The graph pauses and runs downstream filters first, so that no filter
// delivers to one that is still stopped: when it cannot list a filter's
// pins it cannot know that order, and the state change fails.
TEST_F(FilterGraphTest, AStateChangeFailsWhenTheOrderOfTheFiltersCannotBeKnown) {
  Chain({&source, &middle, &renderer});
  struct Case {
    const char* why;
    int succeedFirst;  // EnumPins calls of the middle filter that still succeed
    bool pauseFirst;   // paused before the change that meets the failure
  };
  // A start from stopped lists the pins once more before it needs the order, so one call is let
  // through there to make the later listing fail. A run from paused meets the failure at its first
  // listing.
  const Case kCases[] = {
      {"a start from stopped", 1, false},
      {"a run from paused", 0, true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.why);
    // Paused before the failure is armed, so that this Pause succeeds; the Take below then drops
    // its calls from the log.
    if (c.pauseFirst) {
      ASSERT_EQ(control->Pause(), S_OK);
    }
    middle.enumPinsSucceedFirst = c.succeedFirst;
    middle.enumPinsResult = E_OUTOFMEMORY;
    log.Take();
    EXPECT_EQ(control->Run(), E_OUTOFMEMORY);
    middle.enumPinsResult = S_OK;
    // Stop calls may appear, since a failed change stops the graph, so the log is searched for
    // forbidden calls rather than compared with a fixed list.
    for (const std::string& call : log.Take()) {
      EXPECT_EQ(call.find(".Pause"), std::string::npos) << call << ": no filter is paused in an unknown order";
      EXPECT_EQ(call.find(".Run"), std::string::npos) << call << ": no filter runs in an unknown order";
    }
    OAFilterState state = -1;
    EXPECT_EQ(control->GetState(0, &state), S_OK);
    EXPECT_EQ(state, State_Stopped) << "a failed change stops the graph";
  }
  log.Take();
  EXPECT_EQ(control->Run(), S_OK) << "with its pins listed again the graph runs";
  EXPECT_EQ(log.Take(), (std::vector<std::string>{"renderer.Pause", "middle.Pause", "source.Pause", "renderer.Run",
                                                  "middle.Run", "source.Run"}));
  ASSERT_EQ(control->Stop(), S_OK);
}

TEST_F(FilterGraphTest, SeekingGoesToEveryRenderersInputPin) {
  GraphTestSeeking first;
  GraphTestSeeking other;
  GraphTestSeeking notARenderer;
  first.duration = 20000000;
  other.duration = 30000000;
  // Middle has an output pin and so is no renderer. Its seeking object is there to show that the
  // graph leaves it alone.
  middle.Pin(0)->seeking = &notARenderer;
  Chain({&source, &middle, &renderer});
  // Second stays unconnected: a filter with an input and no output counts as a renderer even so.
  ASSERT_EQ(graph->AddFilter(&second, nullptr), S_OK);
  ComPtr<IMediaSeeking> seeking;
  ComPtr<IMediaPosition> position;
  ASSERT_EQ(graph.QueryInto(IID_IMediaSeeking, seeking), S_OK);
  ASSERT_EQ(graph.QueryInto(IID_IMediaPosition, position), S_OK);
  LONGLONG units = 0;
  EXPECT_EQ(seeking->GetDuration(&units), E_NOTIMPL) << "no renderer pin offers seeking";

  // Offered only after the graph has already answered E_NOTIMPL through the same interface, so
  // that answer must not be remembered.
  renderer.Pin(0)->seeking = &first;
  second.Pin(0)->seeking = &other;
  // The first renderer fails, so the graph has to go on to the second, whose 30000000 is then the
  // duration returned.
  first.answer = E_FAIL;
  EXPECT_EQ(seeking->GetDuration(&units), S_OK) << "a getter takes the first answer";
  EXPECT_EQ(units, other.duration);
  first.answer = S_OK;
  REFTIME seconds = 0;
  EXPECT_EQ(position->get_Duration(&seconds), S_OK);
  // IMediaPosition counts in seconds and IMediaSeeking here in 100 ns units: 20000000 / 10000000 =
  // 2.0. In the other direction, the 1.5 set below arrives at the pins as 15000000.
  EXPECT_DOUBLE_EQ(seconds, 2.0);

  EXPECT_EQ(position->put_CurrentPosition(1.5), S_OK);
  EXPECT_EQ(first.current, 15000000);
  EXPECT_EQ(other.current, 15000000) << "a setter reaches every renderer";
  EXPECT_EQ(notARenderer.setPositions, 0) << "only renderers are asked";
  // One renderer's failure becomes the result of a setter, unlike a getter, which succeeds with
  // the first good answer.
  other.answer = E_UNEXPECTED;
  LONGLONG to = 0;
  EXPECT_EQ(seeking->SetPositions(&to, AM_SEEKING_AbsolutePositioning, nullptr, AM_SEEKING_NoPositioning),
            E_UNEXPECTED);
  LONG can = 0;
  EXPECT_EQ(position->CanSeekForward(&can), S_OK);
  EXPECT_NE(can, 0);
  seeking.Reset();
  position.Reset();
  // The seeking objects are locals of this body, so the filters whose pins offer them leave the
  // graph before the objects' counts are checked.
  for (GraphTestFilter* f : {&middle, &renderer, &second}) graph->RemoveFilter(f);
  for (GraphTestSeeking* s : {&first, &other, &notARenderer}) EXPECT_EQ(s->Outstanding(), 0);
}

TEST_F(FilterGraphTest, AnEndThatArrivesWhileASeekReturnsCountsForTheNewStream) {
  GraphTestFilter otherSource{"other", &log, 0, 1};
  GraphTestSeeking firstSeeking;
  GraphTestSeeking otherSeeking;
  ASSERT_NO_FATAL_FAILURE(TwoChains(otherSource, {&source, &otherSource, &renderer, &second}));
  renderer.Pin(0)->seeking = &firstSeeking;
  second.Pin(0)->seeking = &otherSeeking;
  const auto first = reinterpret_cast<LONG_PTR>(static_cast<IBaseFilter*>(&renderer));
  const auto other = reinterpret_cast<LONG_PTR>(static_cast<IBaseFilter*>(&second));
  ComPtr<IMediaSeeking> seeking;
  ASSERT_EQ(graph.QueryInto(IID_IMediaSeeking, seeking), S_OK);

  ASSERT_EQ(control->Run(), S_OK);
  LONG code = 0;
  for (LONG_PTR sender : {first, other}) EXPECT_EQ(sink->Notify(EC_COMPLETE, S_OK, sender), S_OK);
  ASSERT_EQ(events->WaitForCompletion(0, &code), S_OK);
  EXPECT_EQ(code, EC_COMPLETE);

  // Seeking starts the streams again. The first renderer's new stream is so
  // short that it ends before the seek has returned to the application; the
  // other ends afterwards. Both ends belong to the new stream.
  firstSeeking.onSetPositions = [&] { EXPECT_EQ(sink->Notify(EC_COMPLETE, S_OK, first), S_OK); };
  LONGLONG to = 0;
  ASSERT_EQ(seeking->SetPositions(&to, AM_SEEKING_AbsolutePositioning, nullptr, AM_SEEKING_NoPositioning), S_OK);
  firstSeeking.onSetPositions = nullptr;
  EXPECT_EQ(events->WaitForCompletion(0, &code), E_ABORT) << "the other renderer has not ended its new stream";
  EXPECT_EQ(sink->Notify(EC_COMPLETE, S_OK, other), S_OK);
  EXPECT_EQ(events->WaitForCompletion(0, &code), S_OK) << "the end during the seek was forgotten";
  EXPECT_EQ(code, EC_COMPLETE);

  ASSERT_EQ(control->Stop(), S_OK);
  seeking.Reset();
  for (GraphTestFilter* f : {&otherSource, &renderer, &second}) graph->RemoveFilter(f);
  for (GraphTestSeeking* s : {&firstSeeking, &otherSeeking}) EXPECT_EQ(s->Outstanding(), 0);
}

TEST_F(FilterGraphTest, ReleasingTheGraphDisconnectsAndReleasesEveryFilter) {
  Chain({&source, &middle, &renderer});
  ASSERT_EQ(control->Run(), S_OK);
  // These four are the only references the test holds, so the last Reset destroys the graph while
  // it is still running. TearDown resets the same pointers again, which does nothing once they are
  // null.
  sink.Reset();
  events.Reset();
  control.Reset();
  graph.Reset();
  for (GraphTestFilter* f : {&source, &middle, &renderer}) {
    EXPECT_EQ(f->Graph(), nullptr);
    EXPECT_EQ(f->Outstanding(), 0);
  }
  // Filters are stopped downstream first, so the source is the last one reached, and its Stop as
  // the final entry means that the stop went through the whole chain.
  EXPECT_EQ(log.Take().back(), "source.Stop") << "stopped before release";
  EXPECT_FALSE(middle.Pin(0)->Connected());
}

using SteadyClock = std::chrono::steady_clock;

double MillisecondsSince(SteadyClock::time_point start) {
  return std::chrono::duration<double, std::milli>(SteadyClock::now() - start).count();
}

// Pins connected with IPin::Connect, not through the graph, and a start at
// once: the reconnection that the connection asked for is done before the
// filters leave Stopped (while their pins still let go of each other), and
// a reconnection that fails there fails the start. The test holds the
// graph's lock from inside a seeking call while it connects and starts, so
// the graph's own thread cannot take the request first.
TEST_F(FilterGraphTest, AReconnectionPendingAtAStartIsDoneBeforeTheFiltersLeaveStopped) {
  struct Case {
    const char* why;
    HRESULT (*start)(IMediaControl*);
    bool refuse;  // the renderer refuses the new connection
    HRESULT want;
  };
  const Case kCases[] = {
      {"Run", [](IMediaControl* c) { return c->Run(); }, false, S_OK},
      {"Pause", [](IMediaControl* c) { return c->Pause(); }, false, S_OK},
      {"Run, the reconnection fails", [](IMediaControl* c) { return c->Run(); }, true, VFW_E_TYPE_NOT_ACCEPTED},
      {"Pause, the reconnection fails", [](IMediaControl* c) { return c->Pause(); }, true, VFW_E_TYPE_NOT_ACCEPTED},
  };
  ASSERT_EQ(graph->AddFilter(&source, u"source"), S_OK);
  ASSERT_EQ(graph->AddFilter(&renderer, u"renderer"), S_OK);
  ComPtr<IMediaSeeking> seeking;
  ASSERT_EQ(graph.QueryInto(IID_IMediaSeeking, seeking), S_OK);
  GraphTestPin* out = source.Pin(0);
  GraphTestPin* in = renderer.Pin(0);
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.why);
    out->connects = 0;
    bool asked = false;
    out->onConnected = [&] {
      if (asked) return;
      asked = true;
      EXPECT_EQ(graph->Reconnect(out), S_OK);
    };
    HRESULT started = E_UNEXPECTED;
    bool connected = false;
    in->onSeekingAsked = [&] {
      if (connected) return;
      connected = true;
      ASSERT_EQ(out->Connect(in, nullptr), S_OK);
      in->refuse = c.refuse;
      started = c.start(control.Get());
    };
    LONGLONG duration = 0;
    EXPECT_EQ(seeking->GetDuration(&duration), E_NOTIMPL);
    in->onSeekingAsked = nullptr;
    EXPECT_EQ(started, c.want);
    EXPECT_EQ(out->connects, 2) << "reconnected once, before the start";
    LONG code = 0;
    LONG_PTR param1 = 0;
    LONG_PTR param2 = 0;
    if (SUCCEEDED(c.want)) {
      EXPECT_TRUE(out->Connected());
      EXPECT_TRUE(in->Connected());
      EXPECT_EQ(events->GetEvent(&code, &param1, &param2, 0), E_ABORT) << "no abort: " << std::hex << param1;
    } else {
      EXPECT_FALSE(out->Connected()) << "both ends left free";
      EXPECT_FALSE(in->Connected()) << "both ends left free";
      ASSERT_EQ(events->GetEvent(&code, &param1, &param2, 0), S_OK);
      EXPECT_EQ(code, EC_ERRORABORT);
      EXPECT_EQ(param1, c.want);
      OAFilterState state = -1;
      EXPECT_EQ(control->GetState(0, &state), S_OK);
      EXPECT_EQ(state, State_Stopped) << "a start that failed leaves the graph stopped";
    }
    ASSERT_EQ(control->Stop(), S_OK);
    in->refuse = false;
    out->onConnected = nullptr;
    graph->Disconnect(out);
    graph->Disconnect(in);
  }
}

// The same as an application does it, without holding the graph up: the
// reconnection is done by whichever comes first, the graph's thread or the
// start, never after the start.
TEST_F(FilterGraphTest, PinsConnectedAndRunAtOnceGetAWorkingStream) {
  ASSERT_EQ(graph->AddFilter(&source, u"source"), S_OK);
  ASSERT_EQ(graph->AddFilter(&renderer, u"renderer"), S_OK);
  GraphTestPin* out = source.Pin(0);
  GraphTestPin* in = renderer.Pin(0);
  for (int run = 0; run < 20; ++run) {
    SCOPED_TRACE(run);
    out->connects = 0;
    std::atomic<bool> asked{false};
    out->onConnected = [&] {
      if (!asked.exchange(true)) {
        EXPECT_EQ(graph->Reconnect(out), S_OK);
      }
    };
    ASSERT_EQ(out->Connect(in, nullptr), S_OK);
    ASSERT_EQ(control->Run(), S_OK);
    EXPECT_EQ(out->connects, 2) << "reconnected before the filters ran";
    EXPECT_TRUE(out->Connected());
    LONG code = 0;
    LONG_PTR param1 = 0;
    LONG_PTR param2 = 0;
    EXPECT_EQ(events->GetEvent(&code, &param1, &param2, 0), E_ABORT) << "no abort: " << std::hex << param1;
    ASSERT_EQ(control->Stop(), S_OK);
    out->onConnected = nullptr;
    ASSERT_EQ(graph->Disconnect(out), S_OK);
    ASSERT_EQ(graph->Disconnect(in), S_OK);
  }
}

// Running pins refuse to disconnect: a reconnection asked while either
// filter is not stopped is refused at once, and nothing follows. A chain
// stopped inside a running graph still reconnects.
TEST_F(FilterGraphTest, AReconnectionWhileAFilterIsNotStoppedIsRefusedAtOnce) {
  GraphTestFilter otherSource{"other", &log, 0, 1};
  ASSERT_NO_FATAL_FAILURE(TwoChains(otherSource, {&source, &renderer, &otherSource, &second}));
  AM_MEDIA_TYPE type{};
  type.majortype = MEDIATYPE_Video;
  struct Case {
    const char* why;
    IBaseFilter* paused;  // put in Paused on its own, the graph stopped
    IPin* pin;
    const AM_MEDIA_TYPE* type;
  };
  const Case kCases[] = {
      {"Reconnect, the pin's filter paused", &renderer, renderer.Pin(0), nullptr},
      {"Reconnect, the peer's filter paused", &source, renderer.Pin(0), nullptr},
      {"ReconnectEx, the pin's filter paused", &source, source.Pin(0), &type},
      {"ReconnectEx, the peer's filter paused", &renderer, source.Pin(0), &type},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.why);
    const int connects = source.Pin(0)->connects;
    ASSERT_EQ(c.paused->Pause(), S_OK);
    EXPECT_EQ(graph->ReconnectEx(c.pin, c.type), VFW_E_NOT_STOPPED);
    ASSERT_EQ(c.paused->Stop(), S_OK);
    ASSERT_EQ(graph->SetDefaultSyncSource(), S_OK) << "a graph call: a reconnection queued is done by its end";
    EXPECT_EQ(source.Pin(0)->connects, connects) << "nothing was queued";
    EXPECT_TRUE(source.Pin(0)->Connected());
    EXPECT_TRUE(renderer.Pin(0)->Connected());
    LONG code = 0;
    LONG_PTR param1 = 0;
    LONG_PTR param2 = 0;
    EXPECT_EQ(events->GetEvent(&code, &param1, &param2, 0), E_ABORT) << "no event follows";
  }

  ASSERT_EQ(control->Run(), S_OK);
  EXPECT_EQ(graph->Reconnect(renderer.Pin(0)), VFW_E_NOT_STOPPED) << "a running chain";
  ASSERT_EQ(otherSource.Stop(), S_OK);
  ASSERT_EQ(second.Stop(), S_OK);
  const int connects = otherSource.Pin(0)->connects;
  EXPECT_EQ(graph->Reconnect(second.Pin(0)), S_OK) << "a chain stopped inside a running graph";
  ASSERT_EQ(control->Run(), S_OK) << "a graph call: the reconnection is done by its end";
  EXPECT_EQ(otherSource.Pin(0)->connects, connects + 1);
  EXPECT_TRUE(second.Pin(0)->Connected());
  LONG code = 0;
  LONG_PTR param1 = 0;
  LONG_PTR param2 = 0;
  EXPECT_EQ(events->GetEvent(&code, &param1, &param2, 0), E_ABORT) << "no abort: " << std::hex << param1;
  ASSERT_EQ(control->Stop(), S_OK);
  ASSERT_EQ(graph->RemoveFilter(&otherSource), S_OK);
}

// RemoveFilter while running: a neighbour that is not stopped keeps the
// whole graph as it was; neighbours stopped by the application let the
// filter go with both ends of each connection free; a Disconnect that fails
// is said.
TEST_F(FilterGraphTest, RemoveFilterChecksItsNeighboursFirstAndDisconnectsBothEnds) {
  Chain({&source, &middle, &renderer});
  ASSERT_EQ(control->Run(), S_OK);
  log.Take();
  EXPECT_EQ(graph->RemoveFilter(&middle), VFW_E_NOT_STOPPED) << "its neighbours run";
  EXPECT_EQ(log.Take(), std::vector<std::string>{}) << "the filter was not stopped";
  EXPECT_EQ(middle.Graph(), static_cast<IFilterGraph*>(graph.Get())) << "still in the graph";
  for (GraphTestPin* pin : {source.Pin(0), middle.Pin(0), middle.Pin(1), renderer.Pin(0)}) {
    EXPECT_TRUE(pin->Connected()) << "nothing disconnected";
  }

  ASSERT_EQ(renderer.Stop(), S_OK);
  EXPECT_EQ(graph->RemoveFilter(&middle), VFW_E_NOT_STOPPED) << "one neighbour runs";
  EXPECT_TRUE(renderer.Pin(0)->Connected());
  ASSERT_EQ(source.Stop(), S_OK);
  renderer.Pin(0)->disconnectResult = E_FAIL;
  log.Take();
  EXPECT_EQ(graph->RemoveFilter(&middle), E_FAIL) << "the neighbour's failure to disconnect is said";
  EXPECT_EQ(middle.Graph(), static_cast<IFilterGraph*>(graph.Get())) << "not removed";
  renderer.Pin(0)->disconnectResult = S_OK;

  EXPECT_EQ(graph->RemoveFilter(&middle), S_OK);
  EXPECT_EQ(middle.State(), State_Stopped);
  EXPECT_EQ(middle.Graph(), nullptr);
  for (GraphTestPin* pin : {source.Pin(0), middle.Pin(0), middle.Pin(1), renderer.Pin(0)}) {
    EXPECT_FALSE(pin->Connected()) << "both ends of each connection are free";
  }
  ASSERT_EQ(control->Stop(), S_OK);
  EXPECT_EQ(graph->ConnectDirect(source.Pin(0), renderer.Pin(0), nullptr), S_OK) << "the neighbours connect again";
}

// The renderers whose ends complete the stream are those of the last start
// still in the graph: a chain removed while running no longer counts, and a
// renderer added while running counts from the next start.
TEST_F(FilterGraphTest, CompletionCountsTheRenderersStillInTheGraph) {
  GraphTestFilter otherSource{"other", &log, 0, 1};
  ASSERT_EQ(graph->AddFilter(&source, nullptr), S_OK);
  ASSERT_EQ(graph->AddFilter(&renderer, nullptr), S_OK);
  ASSERT_EQ(graph->ConnectDirect(source.Pin(0), renderer.Pin(0), nullptr), S_OK);
  const auto first = reinterpret_cast<LONG_PTR>(static_cast<IBaseFilter*>(&renderer));
  const auto other = reinterpret_cast<LONG_PTR>(static_cast<IBaseFilter*>(&second));
  auto addOtherChain = [&] {
    ASSERT_EQ(graph->AddFilter(&otherSource, nullptr), S_OK);
    ASSERT_EQ(graph->AddFilter(&second, nullptr), S_OK);
    ASSERT_EQ(otherSource.Pin(0)->Connect(second.Pin(0), nullptr), S_OK);
  };
  auto removeOtherChain = [&] {
    ASSERT_EQ(otherSource.Stop(), S_OK);
    ASSERT_EQ(second.Stop(), S_OK);
    ASSERT_EQ(graph->RemoveFilter(&otherSource), S_OK);
    ASSERT_EQ(graph->RemoveFilter(&second), S_OK);
  };
  struct Case {
    const char* why;
    bool endFirst;  // the first renderer ends before the other chain leaves
  };
  const Case kCases[] = {{"removed, then the end", false}, {"the end, then removed", true}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.why);
    addOtherChain();
    ASSERT_EQ(control->Run(), S_OK);
    if (c.endFirst) {
      EXPECT_EQ(sink->Notify(EC_COMPLETE, S_OK, first), S_OK);
    }
    LONG code = 0;
    EXPECT_EQ(events->WaitForCompletion(0, &code), E_ABORT) << "the other renderer still counts";
    removeOtherChain();
    if (!c.endFirst) {
      EXPECT_EQ(sink->Notify(EC_COMPLETE, S_OK, first), S_OK);
    }
    EXPECT_EQ(events->WaitForCompletion(kWaitMs, &code), S_OK);
    EXPECT_EQ(code, EC_COMPLETE);
    ASSERT_EQ(control->Stop(), S_OK);
  }

  ASSERT_EQ(control->Run(), S_OK);
  addOtherChain();
  EXPECT_EQ(sink->Notify(EC_COMPLETE, S_OK, first), S_OK);
  LONG code = 0;
  EXPECT_EQ(events->WaitForCompletion(kWaitMs, &code), S_OK) << "a renderer added while running does not count";
  EXPECT_EQ(code, EC_COMPLETE);
  ASSERT_EQ(control->Stop(), S_OK);
  ASSERT_EQ(control->Run(), S_OK);
  EXPECT_EQ(sink->Notify(EC_COMPLETE, S_OK, first), S_OK);
  EXPECT_EQ(events->WaitForCompletion(0, &code), E_ABORT) << "from the next start it counts";
  EXPECT_EQ(sink->Notify(EC_COMPLETE, S_OK, other), S_OK);
  EXPECT_EQ(events->WaitForCompletion(kWaitMs, &code), S_OK);
  ASSERT_EQ(control->Stop(), S_OK);
  ASSERT_EQ(graph->RemoveFilter(&otherSource), S_OK);
}

// Every time-out waits at least the time asked, on the monotonic clock.
// (How much later a wait returns is a figure of the benchmark.)
TEST_F(FilterGraphTest, TimeOutsWaitAtLeastTheTimeAsked) {
  Chain({&source, &middle, &renderer});
  ASSERT_EQ(control->Run(), S_OK);
  struct Call {
    const char* name;
    HRESULT (*wait)(IMediaEvent*, LONG);
  };
  const Call kCalls[] = {
      {"GetEvent",
       [](IMediaEvent* e, LONG ms) {
         LONG code = 0;
         LONG_PTR p1 = 0;
         LONG_PTR p2 = 0;
         return e->GetEvent(&code, &p1, &p2, ms);
       }},
      {"WaitForCompletion",
       [](IMediaEvent* e, LONG ms) {
         LONG code = 0;
         return e->WaitForCompletion(ms, &code);
       }},
  };
  for (const Call& call : kCalls) {
    for (LONG ms : {0, 1, 2, 10, 100}) {
      const auto start = SteadyClock::now();
      EXPECT_EQ(call.wait(events.Get(), ms), E_ABORT) << call.name << "(" << ms << ")";
      EXPECT_GE(MillisecondsSince(start), ms) << call.name << "(" << ms << ") ended early";
    }
  }
  ASSERT_EQ(control->Stop(), S_OK);
}

// GetState never waits for the lock a state change holds while its filters
// take their time: it waits up to its time-out for the change to end, and
// answers the state being entered when it has not.
TEST_F(FilterGraphTest, GetStateAnswersWhileAStateChangeIsUnderWay) {
  middle.clockToOffer = &clock;  // nothing to make on the changing thread
  Chain({&source, &middle, &renderer});
  struct Case {
    const char* why;
    HRESULT (*change)(IMediaControl*);
    OAFilterState entering;
  };
  const Case kCases[] = {
      {"Pause", [](IMediaControl* c) { return c->Pause(); }, State_Paused},
      {"Run from stopped", [](IMediaControl* c) { return c->Run(); }, State_Running},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.why);
    Gate entered;
    Gate release;
    renderer.onPause = [&] {
      entered.Open();
      EXPECT_TRUE(release.Wait());
    };
    HRESULT changed = E_UNEXPECTED;
    std::atomic<bool> ended{false};
    std::thread changing([&] {
      changed = c.change(control.Get());
      ended = true;
    });
    if (!entered.Wait()) {
      release.Open();
      changing.join();
      FAIL() << "the change did not reach the renderer: " << std::hex << changed;
    }
    for (LONG ms : {0, 1, 10}) {
      OAFilterState state = -1;
      const auto start = SteadyClock::now();
      EXPECT_EQ(control->GetState(ms, &state), VFW_S_STATE_INTERMEDIATE) << ms;
      EXPECT_EQ(state, c.entering) << ms;
      EXPECT_GE(MillisecondsSince(start), ms) << "GetState(" << ms << ") ended early";
    }
    // Nor does WaitForCompletion wait for the change to end.
    LONG code = -1;
    EXPECT_EQ(events->WaitForCompletion(0, &code), c.entering == State_Running ? E_ABORT : VFW_E_WRONG_STATE);
    EXPECT_FALSE(ended.load()) << "answered while the change was still under way";
    HRESULT waited = E_UNEXPECTED;
    OAFilterState waitedState = -1;
    std::thread asking([&] { waited = control->GetState(kWaitMs, &waitedState); });
    release.Open();
    changing.join();
    asking.join();
    EXPECT_EQ(changed, S_OK);
    EXPECT_EQ(waited, S_OK) << "the change ended within the time-out";
    EXPECT_EQ(waitedState, c.entering);
    renderer.onPause = nullptr;
    ASSERT_EQ(control->Stop(), S_OK);
  }
}

// A name that fits FILTER_INFO (up to 127 characters) and is free is kept as
// given; a taken one gets a suffix that still fits.
TEST_F(FilterGraphTest, NamesThatFitAreKeptAndSuffixesFit) {
  std::vector<std::unique_ptr<GraphTestFilter>> filters;
  for (size_t length = 123; length <= MAX_FILTER_NAME - 1; ++length) {
    SCOPED_TRACE(length);
    const std::u16string name(length, static_cast<char16_t>(u'a' + (length - 123)));
    for (int copy = 0; copy < 2; ++copy) {
      filters.push_back(std::make_unique<GraphTestFilter>("named", &log, 1, 0));
      GraphTestFilter* filter = filters.back().get();
      EXPECT_EQ(graph->AddFilter(filter, name.c_str()), copy == 0 ? S_OK : VFW_S_DUPLICATE_NAME);
      const std::u16string joined = filter->JoinedName();
      EXPECT_LE(joined.size(), MAX_FILTER_NAME - 1);
      if (copy == 0) {
        EXPECT_EQ(joined, name) << "kept as given";
      } else {
        EXPECT_NE(joined, name);
        EXPECT_EQ(joined.substr(0, 100), name.substr(0, 100));
      }
      ComPtr<IBaseFilter> found;
      EXPECT_EQ(graph->FindFilterByName(joined.c_str(), found.Receive()), S_OK);
      EXPECT_EQ(found.Get(), static_cast<IBaseFilter*>(filter));
    }
    ComPtr<IBaseFilter> found;
    EXPECT_EQ(graph->FindFilterByName(name.c_str(), found.Receive()), S_OK) << "the name given finds the first";
    EXPECT_EQ(found.Get(), static_cast<IBaseFilter*>(filters[filters.size() - 2].get()));
  }
  for (const auto& filter : filters) EXPECT_EQ(graph->RemoveFilter(filter.get()), S_OK);
  for (const auto& filter : filters) EXPECT_EQ(filter->Outstanding(), 0);
}

// A pin whose Connect lets a failed allocation escape as an exception: the
// graph's Connect answers E_OUTOFMEMORY rather than let the exception cross
// its own interface. Every allocation of the call fails in turn; each run
// succeeds or runs out of memory, and the pin's own allocation is among them.
TEST_F(FilterGraphTest, ConnectAnswersOutOfMemoryWhenAnAllocationUnderItThrows) {
  PE_SKIP_UNLESS_HEAP_FAILURES_INJECTABLE();
  ASSERT_EQ(graph->AddFilter(&source, nullptr), S_OK);
  ASSERT_EQ(graph->AddFilter(&renderer, nullptr), S_OK);
  source.Pin(0)->onConnected = [this] { log.Add("source.connected"); };  // may throw std::bad_alloc
  bool ranOutOfMemory = false;
  for (LONG n = 1;; ++n) {
    LONG failed = 0;
    const HRESULT connected =
        WithAllocationFailing(n, failed, [&] { return graph->Connect(source.Pin(0), renderer.Pin(0)); });
    if (connected == E_OUTOFMEMORY) {
      ranOutOfMemory = true;
      EXPECT_GT(failed, 0) << "allocation " << n << ": out of memory with every allocation made";
    } else {
      EXPECT_EQ(connected, S_OK) << "allocation " << n;
    }
    source.Pin(0)->Disconnect();
    renderer.Pin(0)->Disconnect();
    if (failed == 0 || HasFailure()) break;
  }
  EXPECT_TRUE(ranOutOfMemory) << "the pin's allocation failed in one of the runs";
  source.Pin(0)->onConnected = nullptr;
}

}  // namespace
