// One picture events filter in a graph of fuzz-driven peers (peer_doubles.h),
// for one fuzz input: made, connected and taken apart the way a graph does,
// and checked at the end to have given back every reference and object.
#pragma once

#include <fuzzer/FuzzedDataProvider.h>

#include <optional>

#include "com/com_ptr.h"
#include "com/counted_object.h"
#include "fuzz/fuzz_check.h"
#include "fuzz/peer_doubles.h"
#include "picture_events/picture_events_filter.h"
#include "tests/support/inner_unknown.h"

namespace fuzz {

class FilterRig {
 public:
  explicit FilterRig(FuzzedDataProvider& provider)
      : script(provider),
        upstreamAllocator(script, &typeObject, false),
        downstreamAllocator(script, &typeObject, false),
        allocatorClass(script, &typeObject),
        graph(script),
        upstream(script, &typeObject),
        downstream(script, &typeObject, &downstreamAllocator) {
    baseObjects = ActiveObjectCount;
    baseLive = liveObjects.load();
    HRESULT result = S_OK;  // written only on failure
    raw = static_cast<PictureEventsFilter*>(CreatePictureEventsFilter(nullptr, &result));
    PE_FUZZ_CHECK(raw != nullptr && result == S_OK, "the filter is made");
    filter = ThroughInnerUnknown(raw);
    PE_FUZZ_CHECK(filter, "the filter answers IBaseFilter");
    raw->PinAt(0);
    PE_FUZZ_CHECK(raw->inputPin && raw->outputPin, "the filter has its two pins");
    PE_FUZZ_CHECK(filter->JoinFilterGraph(&graph, u"Picture events") == S_OK, "the filter joins the graph");
  }
  FilterRig(const FilterRig&) = delete;
  FilterRig& operator=(const FilterRig&) = delete;

  // Takes everything apart as a graph does and checks that nothing is left.
  ~FilterRig() {
    script.Settle();
    PE_FUZZ_CHECK(filter->Stop() == S_OK, "the filter stops");
    static_cast<void>(Out()->Disconnect());
    static_cast<void>(downstream.Disconnect());
    static_cast<void>(In()->Disconnect());
    PE_FUZZ_CHECK(!raw->outputPin->IsConnected() && !raw->inputPin->IsConnected(), "a stopped filter disconnects");
    PE_FUZZ_CHECK(filter->JoinFilterGraph(nullptr, nullptr) == S_OK, "the filter leaves the graph");
    PE_FUZZ_CHECK(filter->AddRef() == 2, "every reference taken on the filter was given back");
    filter->Release();
    filter.Reset();
    PE_FUZZ_CHECK(ActiveObjectCount == baseObjects, "the filter and its pins are gone");
    PE_FUZZ_CHECK(upstream.References() == 0, "no reference on the upstream pin is left");
    PE_FUZZ_CHECK(downstream.References() == 0, "no reference on the downstream pin is left");
    PE_FUZZ_CHECK(upstreamAllocator.References() == 0, "no reference on the upstream allocator is left");
    PE_FUZZ_CHECK(downstreamAllocator.References() == 0, "no reference on the downstream allocator is left");
    PE_FUZZ_CHECK(graph.References() == 0, "no reference on the graph is left");
    PE_FUZZ_CHECK(liveObjects == baseLive, "every sample, enumerator and allocator made is gone");
    PE_FUZZ_CHECK(typeObject.Outstanding() == 0, "every media type's pUnk reference was given back");
  }

  IPin* In() { return raw->inputPin.get(); }
  IMemInputPin* MemIn() { return raw->inputPin.get(); }
  IPin* Out() { return raw->outputPin.get(); }

  // The upstream pin connects to the input pin with `type` and, when that
  // succeeds, settles on an allocator as upstream filters do: the input
  // pin's offer or its own, read-only or not as drawn.
  HRESULT ConnectInput(const AM_MEDIA_TYPE* type) {
    const bool wasConnected = raw->inputPin->IsConnected();
    const HRESULT hr = In()->ReceiveConnection(&upstream, type);
    if (hr != S_OK) {
      PE_FUZZ_CHECK(raw->inputPin->IsConnected() == wasConnected, "a refused connection changes nothing");
      if (wasConnected) PE_FUZZ_CHECK(hr == VFW_E_ALREADY_CONNECTED || hr == E_POINTER, "a connected pin refuses");
      return hr;
    }
    PE_FUZZ_CHECK(!wasConnected, "a connected pin takes no second connection");
    PE_FUZZ_CHECK(type != nullptr && IsWellFormed(*type), "only a well-formed type connects");
    CheckConnectionType(In(), *type, "the input pin's connection type is the one it received");
    NegotiateUpstreamAllocator();
    return hr;
  }

  void NegotiateUpstreamAllocator() {
    ComPtr<IMemAllocator> offered;
    const HRESULT got = MemIn()->GetAllocator(offered.Receive());
    PE_FUZZ_CHECK(SUCCEEDED(got) == (offered.Get() != nullptr),
                  "GetAllocator hands out an allocator exactly on success");
    IMemAllocator* chosen = (offered && script.Chance()) ? offered.Get() : &upstreamAllocator;
    const BOOL readOnly = script.Byte() >= 192;
    const HRESULT notified = MemIn()->NotifyAllocator(chosen, readOnly);
    if (SUCCEEDED(notified)) {
      upstreamChoice = chosen;
      upstreamReadOnly = readOnly;
    }
  }

  // The output pin connects to the downstream pin with `type` (none, partial
  // or complete).
  HRESULT ConnectOutput(const AM_MEDIA_TYPE* type) {
    const bool wasConnected = raw->outputPin->IsConnected();
    const HRESULT hr = Out()->Connect(&downstream, type);
    if (FAILED(hr)) {
      PE_FUZZ_CHECK(raw->outputPin->IsConnected() == wasConnected, "a failed Connect changes nothing");
      if (wasConnected) PE_FUZZ_CHECK(hr == VFW_E_ALREADY_CONNECTED, "a connected pin refuses");
      return hr;
    }
    PE_FUZZ_CHECK(!wasConnected, "a connected pin makes no second connection");
    PE_FUZZ_CHECK(raw->outputPin->IsConnected(), "a Connect that succeeds connects");
    PE_FUZZ_CHECK(downstream.connector.Get() == Out(), "the downstream pin was connected to the output pin");
    CheckConnectionType(Out(), downstream.connectionType, "both ends of the output connection have one type");
    if (type != nullptr) {
      AM_MEDIA_TYPE agreed{};
      PE_FUZZ_CHECK(Out()->ConnectionMediaType(&agreed) == S_OK, "a connected pin tells its type");
      const bool partial = type->majortype == GUID_NULL || type->formattype == GUID_NULL;
      if (partial) {
        PE_FUZZ_CHECK(FitsPartialType(agreed, *type), "the agreed type fits the partial type asked for");
      } else {
        PE_FUZZ_CHECK(SameMediaType(agreed, *type), "a complete type asked for is the agreed type");
      }
      ClearMediaType(agreed);
    }
    return hr;
  }

  // What a graph does with the reconnections asked of it, once the call that
  // asked has returned: each pin is disconnected (with its peer) and
  // connected again, with its type or (as drawn) none, which leaves the
  // pins to agree on one again.
  void PerformReconnections() {
    for (size_t round = 0; round < 4 && !graph.reconnections.empty(); ++round) {
      std::vector<IPin*> pins;
      pins.swap(graph.reconnections);
      for (IPin* pin : pins) {
        PE_FUZZ_CHECK(pin == In() || pin == Out(), "only the filter's own pins are reconnected");
        AM_MEDIA_TYPE type{};
        if (pin->ConnectionMediaType(&type) != S_OK) continue;
        if (pin->Disconnect() == S_OK) {
          if (pin == In()) {
            static_cast<void>(ConnectInput(&type));
          } else {
            static_cast<void>(downstream.Disconnect());
            static_cast<void>(ConnectOutput(script.Chance() ? &type : nullptr));
          }
        }
        ClearMediaType(type);
      }
    }
    graph.reconnections.clear();
  }

  // A connected pin's ConnectedTo and ConnectionMediaType agree with what
  // its peer was given; an unconnected one says so.
  void CheckConnections() {
    CheckPin(In(), raw->inputPin->IsConnected(), &upstream);
    CheckPin(Out(), raw->outputPin->IsConnected(), &downstream);
  }

  void CheckPin(IPin* pin, bool connected, IPin* peer) {
    ComPtr<IPin> to;
    const HRESULT hr = pin->ConnectedTo(to.Receive());
    if (connected) {
      PE_FUZZ_CHECK(hr == S_OK && to.Get() == peer, "a connected pin names its peer");
    } else {
      PE_FUZZ_CHECK(hr == VFW_E_NOT_CONNECTED && !to, "an unconnected pin has no peer");
    }
  }

  void CheckConnectionType(IPin* pin, const AM_MEDIA_TYPE& expected, const char* what) {
    AM_MEDIA_TYPE agreed{};
    PE_FUZZ_CHECK(pin->ConnectionMediaType(&agreed) == S_OK, "a connected pin tells its type");
    PE_FUZZ_CHECK(SameMediaType(agreed, expected), what);
    ClearMediaType(agreed);
  }

  Script script;
  CountedUnknown typeObject;  // the pUnk of drawn types
  Allocator upstreamAllocator;
  Allocator downstreamAllocator;
  AllocatorClass allocatorClass;
  Graph graph;
  UpstreamPin upstream;
  DownstreamPin downstream;
  PictureEventsFilter* raw = nullptr;
  ComPtr<IBaseFilter> filter;
  IMemAllocator* upstreamChoice = nullptr;  // what upstream last settled on
  BOOL upstreamReadOnly = FALSE;

 private:
  LONG baseObjects = 0;
  int baseLive = 0;
};

}  // namespace fuzz
