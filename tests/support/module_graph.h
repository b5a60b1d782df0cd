// The built module as a host uses it, for tests: its file (PE_MODULE_PATH, set
// by the test's target), its exports called without the COM runtime, and a
// graph of the embedded runtime with the test source, the picture events
// filter made by CLSID and the test renderer.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "com/com_ptr.h"
#include "embedded_runtime/embedded_runtime.h"
#include "embedded_runtime/graph_event_sequence.h"
#include "embedded_runtime/video_renderer_control.h"
#include "embedded_runtime/video_source_control.h"
#include "picture_events/picture_events_ids.h"
#include "platform/test_hooks.h"
#include "runtime/dshow.h"
#include "tests/support/module_exports.h"

// Source -> picture events filter -> renderer in one graph of the runtime.
struct ModuleGraph {
  ComPtr<IGraphBuilder> graph;
  ComPtr<IMediaControl> control;
  ComPtr<IMediaEvent> events;
  ComPtr<IMediaSeeking> seeking;
  ComPtr<IGraphEventSequence> sequence;
  ComPtr<IBaseFilter> source;
  ComPtr<IBaseFilter> filter;
  ComPtr<IBaseFilter> renderer;
  ComPtr<IVideoSourceControl> sourceControl;
  ComPtr<IVideoRendererControl> rendererControl;
  ComPtr<IPictureEventsControl> pictureControl;
  ComPtr<IPin> sourceOut;
  ComPtr<IPin> filterIn;
  ComPtr<IPin> filterOut;
  ComPtr<IPin> rendererIn;

  template <class T>
  static ComPtr<T> Create(const CLSID& clsid, REFIID iid) {
    ComPtr<T> object;
    EXPECT_EQ(CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, iid, object.ReceiveVoid()), S_OK);
    return object;
  }
  static ComPtr<IPin> Pin(IBaseFilter* owner, LPCWSTR id) {
    ComPtr<IPin> pin;
    EXPECT_EQ(owner->FindPin(id, pin.Receive()), S_OK);
    return pin;
  }

  // Made and put in the graph, not yet connected.
  void Make() {
    graph = Create<IGraphBuilder>(CLSID_FilterGraph, IID_IGraphBuilder);
    source = Create<IBaseFilter>(CLSID_EmbeddedVideoSource, IID_IBaseFilter);
    filter = Create<IBaseFilter>(CLSID_PictureEventsFilter, IID_IBaseFilter);
    renderer = Create<IBaseFilter>(CLSID_EmbeddedVideoRenderer, IID_IBaseFilter);
    ASSERT_TRUE(graph && source && filter && renderer);
    ASSERT_EQ(graph.QueryInto(IID_IMediaControl, control), S_OK);
    ASSERT_EQ(graph.QueryInto(IID_IMediaEvent, events), S_OK);
    ASSERT_EQ(graph.QueryInto(IID_IMediaSeeking, seeking), S_OK);
    ASSERT_EQ(graph.QueryInto(IID_IGraphEventSequence, sequence), S_OK);
    ASSERT_EQ(source.QueryInto(IID_IVideoSourceControl, sourceControl), S_OK);
    ASSERT_EQ(renderer.QueryInto(IID_IVideoRendererControl, rendererControl), S_OK);
    ASSERT_EQ(filter.QueryInto(IID_IPictureEventsControl, pictureControl), S_OK);
    ASSERT_EQ(graph->AddFilter(source.Get(), u"Source"), S_OK);
    ASSERT_EQ(graph->AddFilter(filter.Get(), u"Picture Events"), S_OK);
    ASSERT_EQ(graph->AddFilter(renderer.Get(), u"Renderer"), S_OK);
    sourceOut = Pin(source.Get(), u"Out");
    filterIn = Pin(filter.Get(), u"In");
    filterOut = Pin(filter.Get(), u"Out");
    rendererIn = Pin(renderer.Get(), u"In");
  }
  void Connect() {
    ASSERT_EQ(graph->Connect(sourceOut.Get(), filterIn.Get()), S_OK);
    ASSERT_EQ(graph->Connect(filterOut.Get(), rendererIn.Get()), S_OK);
  }
  // Stops the graph and lets go of everything; the graph disconnects and
  // releases its filters.
  void Release() {
    if (control) {
      EXPECT_EQ(control->Stop(), S_OK);
    }
    *this = ModuleGraph();
  }
};

// Each test registers the built module, and ends with everything released:
// the module answers that it may go, and goes. `Graph` is ModuleGraph or a
// test's own extension of it.
template <class Graph = ModuleGraph>
class RegisteredModuleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    PlatformResetRegistry();
    ASSERT_EQ(CoInitialize(nullptr), S_OK);
    ASSERT_EQ(EmbeddedRuntimeRegistered(), TRUE);
    modulePath = BuiltModulePath();
    ASSERT_FALSE(modulePath.empty());
    ASSERT_EQ(CallModuleExport(modulePath, "DllRegisterServer"), S_OK);
  }
  void TearDown() override {
    graph.Release();
    EXPECT_EQ(CallModuleExport(modulePath, "DllCanUnloadNow", true), S_OK);
    CoFreeUnusedLibraries();
    EXPECT_FALSE(ModuleLoaded(modulePath));
    EXPECT_EQ(CallModuleExport(modulePath, "DllUnregisterServer"), S_OK);
    CoUninitialize();
    PlatformResetRegistry();
  }

  std::string modulePath;
  Graph graph;
};
