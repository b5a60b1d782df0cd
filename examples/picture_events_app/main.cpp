// count-picture-events: an application of the picture events filter, as one
// on the target would be. It builds a graph with the embedded runtime's test
// source, the picture events filter created by its CLSID (so the filter must
// be registered) and the test renderer, switches the events on, waits on the
// graph's event handle and counts the picture events until the stream ends.
//
//   count-picture-events [FRAMES]       (default 100)
//
// The registry is the file that PICTURE_EVENTS_REGISTRY names, where
// `picture-events register` put the filter. Exit code 0 when every frame
// brought its picture event, 1 otherwise.
#include <cstdio>
#include <cstdlib>

#include "com/com_ptr.h"
#include "embedded_runtime/embedded_runtime.h"
#include "embedded_runtime/runtime_ids.h"
#include "embedded_runtime/video_source_control.h"
#include "picture_events/picture_events_ids.h"
#include "platform/com_api.h"
#include "platform/kernel_api.h"
#include "runtime/dshow.h"

namespace {

// Longest wait for the next event: the stream is over long before.
constexpr DWORD kEventWaitMs = 10000;

bool Succeeded(HRESULT hr, const char* what) {
  if (SUCCEEDED(hr)) return true;
  std::fprintf(stderr, "count-picture-events: %s failed: 0x%08X\n", what, static_cast<unsigned>(hr));
  return false;
}

template <class T>
ComPtr<T> Create(const CLSID& clsid, REFIID iid, const char* what) {
  ComPtr<T> object;
  if (!Succeeded(CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, iid, object.ReceiveVoid()), what)) {
    object.Reset();
  }
  return object;
}

ComPtr<IPin> Pin(IBaseFilter* filter, LPCWSTR id) {
  ComPtr<IPin> pin;
  if (FAILED(filter->FindPin(id, pin.Receive()))) pin.Reset();
  return pin;
}

int Count(LONG frames) {
  if (!EmbeddedRuntimeRegistered()) {
    std::fprintf(stderr, "count-picture-events: the embedded runtime did not register its classes\n");
    return 1;
  }
  ComPtr<IBaseFilter> filter;
  const HRESULT created =
      CoCreateInstance(CLSID_PictureEventsFilter, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter, filter.ReceiveVoid());
  if (created == REGDB_E_CLASSNOTREG) {
    std::fprintf(stderr,
                 "count-picture-events: the picture events filter is not registered in the registry file that "
                 "PICTURE_EVENTS_REGISTRY names: run picture-events register\n");
    return 1;
  }
  if (!Succeeded(created, "creating the picture events filter")) return 1;
  auto graph = Create<IGraphBuilder>(CLSID_FilterGraph, IID_IGraphBuilder, "creating the graph");
  auto source = Create<IBaseFilter>(CLSID_EmbeddedVideoSource, IID_IBaseFilter, "creating the source");
  auto renderer = Create<IBaseFilter>(CLSID_EmbeddedVideoRenderer, IID_IBaseFilter, "creating the renderer");
  if (!graph || !source || !renderer) return 1;

  ComPtr<IVideoSourceControl> sourceControl;
  ComPtr<IPictureEventsControl> pictures;
  ComPtr<IMediaControl> control;
  ComPtr<IMediaEvent> events;
  if (!Succeeded(source.QueryInto(IID_IVideoSourceControl, sourceControl), "the source's control") ||
      !Succeeded(filter.QueryInto(IID_IPictureEventsControl, pictures), "IPictureEventsControl") ||
      !Succeeded(graph.QueryInto(IID_IMediaControl, control), "IMediaControl") ||
      !Succeeded(graph.QueryInto(IID_IMediaEvent, events), "IMediaEvent") ||
      !Succeeded(sourceControl->SetFrameCount(frames), "setting the frame count") ||
      !Succeeded(graph->AddFilter(source.Get(), u"Source"), "adding the source") ||
      !Succeeded(graph->AddFilter(filter.Get(), u"Picture Events"), "adding the filter") ||
      !Succeeded(graph->AddFilter(renderer.Get(), u"Renderer"), "adding the renderer")) {
    return 1;
  }
  ComPtr<IPin> sourceOut = Pin(source.Get(), u"Out"), filterIn = Pin(filter.Get(), u"In");
  ComPtr<IPin> filterOut = Pin(filter.Get(), u"Out"), rendererIn = Pin(renderer.Get(), u"In");
  if (!sourceOut || !filterIn || !filterOut || !rendererIn) {
    std::fprintf(stderr, "count-picture-events: a filter lacks a pin\n");
    return 1;
  }
  OAEVENT eventHandle = 0;
  if (!Succeeded(graph->Connect(sourceOut.Get(), filterIn.Get()), "connecting the source") ||
      !Succeeded(graph->Connect(filterOut.Get(), rendererIn.Get()), "connecting the renderer") ||
      !Succeeded(events->GetEventHandle(&eventHandle), "GetEventHandle") ||
      !Succeeded(pictures->EnableEvents(), "EnableEvents") || !Succeeded(control->Run(), "running the graph")) {
    return 1;
  }

  // The graph's handle is signalled while events are queued; it is the
  // graph's own and is not closed here.
  const HANDLE handle = reinterpret_cast<HANDLE>(eventHandle);
  LONG pictureEvents = 0;
  HRESULT ended = S_FALSE;
  while (ended == S_FALSE) {
    if (WaitForSingleObject(handle, kEventWaitMs) != WAIT_OBJECT_0) {
      std::fprintf(stderr, "count-picture-events: no event for %u ms\n", static_cast<unsigned>(kEventWaitMs));
      ended = E_FAIL;
      break;
    }
    LONG code = 0;
    LONG_PTR param1 = 0, param2 = 0;
    while (ended == S_FALSE && events->GetEvent(&code, &param1, &param2, 0) == S_OK) {
      if (code == EC_PICTURE_EVENT) ++pictureEvents;
      if (code == EC_COMPLETE) ended = S_OK;
      if (code == EC_ERRORABORT || code == EC_USERABORT) {
        ended = FAILED(static_cast<HRESULT>(param1)) ? static_cast<HRESULT>(param1) : E_ABORT;
      }
      events->FreeEventParams(code, param1, param2);
    }
  }
  control->Stop();
  if (!Succeeded(ended, "the stream")) return 1;
  std::printf("picture events: %d for %d frames\n", static_cast<int>(pictureEvents), static_cast<int>(frames));
  return pictureEvents == frames ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  const long frames = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 100;
  if (argc > 2 || frames < 1 || frames > 1000000) {
    std::fprintf(stderr, "usage: count-picture-events [FRAMES]   (1 to 1000000, default 100)\n");
    return 2;
  }
  if (!Succeeded(CoInitialize(nullptr), "CoInitialize")) return 1;
  const int code = Count(static_cast<LONG>(frames));
  CoUninitialize();
  return code;
}
