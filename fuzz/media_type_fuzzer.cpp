// Media type negotiation through the real picture events filter's pins:
// random media types (GUIDs, sizes, format blocks, pUnk, malformed ones) and
// random enumerator and peer answers offered to both pins, in any order of
// connecting, disconnecting, reconnecting, querying, enumerating and state
// changes. Properties:
// - no crash, leak or lost reference (checked as the filter goes);
// - a connection is made only with a well-formed type, both ends agree on
//   it, and it is the complete type asked for or fits the partial one;
// - ConnectedTo and ConnectionMediaType match whether a pin is connected;
// - QueryAccept never fails: the filter is transparent, so a pin answers
//   what the pin on the other side answered (a failure as S_FALSE);
// - a pin's enumerator is the other side's (none while that is unconnected).
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>

#include "fuzz/filter_rig.h"
#include "platform/com_api.h"

namespace {

using fuzz::ClearMediaType;
using fuzz::FilterRig;

// A drawn type held for one call; null now and then.
class DrawnType {
 public:
  DrawnType(FilterRig& rig, bool allowNull) {
    if (allowNull && rig.script.Byte() < 32) return;
    fuzz::FillMediaType(rig.script, &rig.typeObject, type);
    present = true;
  }
  DrawnType(const DrawnType&) = delete;
  DrawnType& operator=(const DrawnType&) = delete;
  ~DrawnType() { ClearMediaType(type); }
  AM_MEDIA_TYPE* Get() { return present ? &type : nullptr; }

 private:
  AM_MEDIA_TYPE type{};
  bool present = false;
};

// Drains an enumerator with drawn counts, skips, resets and clones, and
// frees all it hands out.
void Drain(FilterRig& rig, IEnumMediaTypes* types, int depth) {
  for (int step = 0; step < 8; ++step) {
    switch (rig.script.Byte() % 5) {
      case 0:
      case 1: {
        AM_MEDIA_TYPE* fetched[3] = {};
        const ULONG count = 1 + rig.script.Byte() % 3;
        ULONG got = 0;
        const HRESULT hr = types->Next(count, fetched, &got);
        PE_FUZZ_CHECK(got <= count, "Next hands out no more than asked");
        if (FAILED(hr)) PE_FUZZ_CHECK(got == 0, "a failed Next hands out nothing");
        for (ULONG i = 0; i < got; ++i) {
          PE_FUZZ_CHECK(fetched[i] != nullptr, "every fetched type is there");
          ClearMediaType(*fetched[i]);
          CoTaskMemFree(fetched[i]);
        }
        if (hr != S_OK) return;
        break;
      }
      case 2:
        static_cast<void>(types->Skip(rig.script.Byte() % 4));
        break;
      case 3:
        static_cast<void>(types->Reset());
        break;
      default: {
        if (depth > 1) break;
        ComPtr<IEnumMediaTypes> clone;
        if (SUCCEEDED(types->Clone(clone.Receive())) && clone) Drain(rig, clone.Get(), depth + 1);
        break;
      }
    }
  }
}

void EnumeratePin(FilterRig& rig, IPin* pin, bool otherSideConnected) {
  ComPtr<IEnumMediaTypes> types;
  const HRESULT hr = pin->EnumMediaTypes(types.Receive());
  if (!otherSideConnected) PE_FUZZ_CHECK(hr == VFW_E_NOT_CONNECTED, "no types while the other side is unconnected");
  PE_FUZZ_CHECK(SUCCEEDED(hr) == (types.Get() != nullptr), "an enumerator is handed out exactly on success");
  if (types) Drain(rig, types.Get(), 0);
}

// QueryAccept on `pin` asks the pin on the other side (when connected) and
// hands back its answer, a failure as S_FALSE.
void QueryAccept(FilterRig& rig, IPin* pin, const int& peerCalls, const HRESULT& peerAnswer) {
  DrawnType type(rig, false);
  const int before = peerCalls;
  const HRESULT hr = pin->QueryAccept(type.Get());
  PE_FUZZ_CHECK(SUCCEEDED(hr), "QueryAccept never fails for a type");
  if (peerCalls != before) {
    PE_FUZZ_CHECK(hr == (FAILED(peerAnswer) ? S_FALSE : peerAnswer), "the other side's answer is handed back");
  }
}

void Step(FilterRig& rig) {
  switch (rig.script.Byte() % 12) {
    case 0: {
      DrawnType type(rig, true);
      static_cast<void>(rig.ConnectInput(type.Get()));
      break;
    }
    case 1:
    case 2: {
      DrawnType type(rig, true);
      static_cast<void>(rig.ConnectOutput(type.Get()));
      break;
    }
    case 3:
      if (rig.In()->Disconnect() == S_OK) PE_FUZZ_CHECK(!rig.raw->inputPin->IsConnected(), "Disconnect disconnects");
      break;
    case 4:
      if (rig.Out()->Disconnect() == S_OK) {
        PE_FUZZ_CHECK(!rig.raw->outputPin->IsConnected(), "Disconnect disconnects");
        static_cast<void>(rig.downstream.Disconnect());
      }
      break;
    case 5:
      QueryAccept(rig, rig.In(), rig.downstream.acceptCalls, rig.downstream.lastAccept);
      break;
    case 6:
      QueryAccept(rig, rig.Out(), rig.upstream.acceptCalls, rig.upstream.lastAccept);
      break;
    case 7:
      EnumeratePin(rig, rig.In(), rig.raw->outputPin->IsConnected());
      break;
    case 8:
      EnumeratePin(rig, rig.Out(), rig.raw->inputPin->IsConnected());
      break;
    case 9:
      rig.PerformReconnections();
      break;
    case 10: {
      // A state change and back: connections are refused while not stopped.
      const uint8_t which = rig.script.Byte() % 3;
      static_cast<void>(which == 0 ? rig.filter->Pause() : which == 1 ? rig.filter->Run(0) : rig.filter->Stop());
      if (which != 2) {
        DrawnType type(rig, false);
        PE_FUZZ_CHECK(FAILED(rig.Out()->Connect(&rig.downstream, type.Get())),
                      "no connection is made while the filter runs");
      }
      break;
    }
    default: {
      // The wrong way round: the pins refuse a peer of their own direction.
      DrawnType type(rig, false);
      if (!rig.raw->outputPin->IsConnected()) {
        rig.upstream.direction = PINDIR_INPUT;
        const HRESULT hr = rig.Out()->ReceiveConnection(&rig.upstream, type.Get());
        rig.upstream.direction = PINDIR_OUTPUT;
        PE_FUZZ_CHECK(FAILED(hr), "an output pin refuses to receive a connection from an input pin");
        PE_FUZZ_CHECK(!rig.raw->outputPin->IsConnected(), "and stays unconnected");
      }
      break;
    }
  }
  rig.CheckConnections();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // COM for this thread for the whole run: the pins create their default
  // allocators through it.
  return FAILED(CoInitialize(nullptr)) ? 1 : 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider provider(data, size);
  FilterRig rig(provider);
  for (int step = 0; step < 64 && !rig.script.Exhausted(); ++step) Step(rig);
  return 0;
}
