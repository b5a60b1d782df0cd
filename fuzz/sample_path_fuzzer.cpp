// The sample path of the real picture events filter: connected in shared or
// copy mode (upstream takes the downstream allocator, its own, read-only or
// not, as drawn), then samples with random properties, flags, stream ids,
// lengths (negative, larger than the new buffer, larger than the source's
// own buffer) and type changes, one by one or several at once, between
// flushes, ends of stream, segments, state changes and events switched on
// and off, against random downstream answers. Properties:
// - no crash, no read or write outside a buffer, no leak, no lost or extra
//   reference on any sample, allocator or type;
// - a sample goes downstream as it came when both pins share an allocator
//   or it belongs to another stream; in copy mode as a copy that holds the
//   source's data and length, and only when that length fits both buffers;
// - while events are on, each media sample delivered was announced by
//   exactly one EC_PICTURE_EVENT before it reached downstream, and no other
//   sample raises one;
// - what downstream answers for a delivered sample is what upstream gets;
// - a type change reaches downstream only when downstream accepted the type,
//   and a refused one is VFW_E_INVALIDMEDIATYPE with one EC_ERRORABORT.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "fuzz/filter_rig.h"
#include "platform/com_api.h"

namespace {

using fuzz::FilterRig;
using fuzz::Sample;

// What one Receive expects of the delivery it may cause.
struct Delivery {
  FilterRig* rig = nullptr;
  Sample* source = nullptr;
  bool copyMode = false;
  bool mediaStream = true;
  bool eventsOn = false;
  int eventsBefore = 0;
  int delivered = 0;
};

void OnDelivery(void* context, IMediaSample* sample) {
  auto& d = *static_cast<Delivery*>(context);
  ++d.delivered;
  PE_FUZZ_CHECK(d.delivered == 1, "one sample in, at most one sample out");
  const int expectedEvents = d.eventsBefore + (d.eventsOn && d.mediaStream ? 1 : 0);
  PE_FUZZ_CHECK(d.rig->graph.pictureEvents == expectedEvents,
                "a media sample is announced once before it goes downstream while events are on, no other is");
  if (!d.copyMode || !d.mediaStream) {
    PE_FUZZ_CHECK(sample == static_cast<IMediaSample*>(d.source), "the sample goes downstream as it came");
    return;
  }
  PE_FUZZ_CHECK(sample != static_cast<IMediaSample*>(d.source), "in copy mode a copy goes downstream");
  const LONG length = d.source->actualLength;
  PE_FUZZ_CHECK(length >= 0 && length <= d.source->GetSize() && length <= sample->GetSize(),
                "only a length that fits both buffers is copied");
  PE_FUZZ_CHECK(sample->GetActualDataLength() == length, "the copy has the source's length");
  BYTE* data = nullptr;
  PE_FUZZ_CHECK(SUCCEEDED(sample->GetPointer(&data)), "the copy has a buffer");
  if (length > 0) {
    PE_FUZZ_CHECK(std::memcmp(data, d.source->buffer.data(), static_cast<size_t>(length)) == 0,
                  "the copy holds the source's data");
  }
}

// The stream a sample belongs to as the input pin reads it.
bool IsMediaStream(const Sample& sample) {
  return !sample.offersSample2 || sample.streamId == AM_STREAM_MEDIA;
}

// Whether the input pin sees a type change on the sample.
bool CarriesTypeChange(const Sample& sample) {
  if (sample.offersSample2) return sample.typeChanged;
  return sample.typeChanged && sample.mediaType != nullptr && fuzz::IsWellFormed(*sample.mediaType);
}

class SampleRun {
 public:
  explicit SampleRun(FilterRig& rig) : rig(rig) {}

  // Connects both pins as a graph does, in shared or copy mode as drawn,
  // and starts streaming. False when the drawn peers did not let it.
  bool Connect() {
    rig.script.Cooperate(true);
    AM_MEDIA_TYPE type{};
    fuzz::FillMediaType(rig.script, &rig.typeObject, type);
    bool ok = fuzz::IsWellFormed(type);
    rig.upstreamAllocator.properties = {1 + rig.script.Byte() % 3, rig.script.Byte() * 2, 1, 0};
    ok = ok && rig.ConnectInput(&type) == S_OK;
    ok = ok && rig.ConnectOutput(&type) == S_OK;
    fuzz::ClearMediaType(type);
    if (ok) rig.PerformReconnections();
    ok = ok && rig.raw->inputPin->IsConnected() && rig.raw->outputPin->IsConnected();
    if (ok && rig.script.Chance()) SwitchEvents(true);
    ok = ok && rig.filter->Pause() == S_OK;
    if (ok && rig.script.Chance()) ok = rig.filter->Run(0) == S_OK;
    rig.script.Cooperate(false);
    return ok;
  }

  void Step() {
    switch (rig.script.Byte() % 12) {
      case 0:
      case 1:
      case 2:
      case 3:
        ReceiveOne();
        break;
      case 4:
        ReceiveSeveral();
        break;
      case 5:
        SwitchEvents(rig.script.Chance());
        break;
      case 6:
        static_cast<void>(rig.script.Chance() ? rig.In()->BeginFlush() : rig.In()->EndFlush());
        break;
      case 7:
        static_cast<void>(rig.In()->EndOfStream());
        break;
      case 8:
        static_cast<void>(rig.In()->NewSegment(rig.script.data.ConsumeIntegral<REFERENCE_TIME>(),
                                               rig.script.data.ConsumeIntegral<REFERENCE_TIME>(), 1.0));
        break;
      case 9: {
        // Upstream settles on an allocator again, in any state: the pins
        // must keep streaming safely with whatever they end up holding.
        rig.NegotiateUpstreamAllocator();
        break;
      }
      case 10: {
        // Connections cannot change while streaming; stopped, a pin may be
        // reconnected with the type it has.
        FILTER_STATE state = State_Stopped;
        PE_FUZZ_CHECK(rig.filter->GetState(0, &state) == S_OK, "the filter tells its state");
        IPin* pin = rig.script.Chance() ? rig.In() : rig.Out();
        AM_MEDIA_TYPE type{};
        if (pin->ConnectionMediaType(&type) != S_OK) break;
        const HRESULT hr = pin->Disconnect();
        if (state != State_Stopped) {
          PE_FUZZ_CHECK(hr == VFW_E_NOT_STOPPED, "no pin disconnects while the filter streams");
        } else if (hr == S_OK) {
          if (pin == rig.In()) {
            static_cast<void>(rig.ConnectInput(&type));
          } else {
            static_cast<void>(rig.downstream.Disconnect());
            static_cast<void>(rig.ConnectOutput(&type));
          }
          rig.PerformReconnections();
        }
        fuzz::ClearMediaType(type);
        break;
      }
      default: {
        const uint8_t which = rig.script.Byte() % 3;
        static_cast<void>(which == 0 ? rig.filter->Pause() : which == 1 ? rig.filter->Run(0) : rig.filter->Stop());
        break;
      }
    }
  }

 private:
  void SwitchEvents(bool on) {
    const HRESULT hr = on ? rig.raw->EnableEvents() : rig.raw->DisableEvents();
    PE_FUZZ_CHECK(hr == (on == eventsOn ? S_FALSE : S_OK), "the switch says whether it changed");
    eventsOn = on;
  }

  Sample* DrawSample() {
    const LONG size = rig.script.Byte() * 2;
    return new Sample(rig.script, &rig.typeObject, size, true);
  }

  void ReceiveOne() {
    Sample* source = DrawSample();
    Delivery delivery;
    delivery.rig = &rig;
    delivery.source = source;
    delivery.copyMode = rig.raw->InCopyMode();
    delivery.mediaStream = IsMediaStream(*source);
    delivery.eventsOn = eventsOn;
    delivery.eventsBefore = rig.graph.pictureEvents;
    const int acceptsBefore = rig.downstream.acceptCalls;
    const int abortsBefore = rig.graph.errorAborts;
    rig.downstream.onReceive = OnDelivery;
    rig.downstream.receiveContext = &delivery;

    const HRESULT hr = rig.MemIn()->Receive(source);

    rig.downstream.onReceive = nullptr;
    rig.downstream.receiveContext = nullptr;
    PE_FUZZ_CHECK(source->References() == 1, "the filter keeps no reference on a sample it has passed on");
    if (delivery.delivered == 0) {
      PE_FUZZ_CHECK(
          rig.graph.pictureEvents == delivery.eventsBefore ||
              (delivery.eventsOn && delivery.mediaStream && rig.graph.pictureEvents == delivery.eventsBefore + 1),
          "an undelivered sample raises at most its own event");
    } else {
      PE_FUZZ_CHECK(hr == rig.downstream.lastReceiveResult, "downstream's answer is what upstream gets");
      if (CarriesTypeChange(*source)) {
        PE_FUZZ_CHECK(rig.downstream.acceptCalls > acceptsBefore && rig.downstream.lastAccept == S_OK,
                      "a type change goes downstream only when downstream accepted it");
      }
    }
    if (hr == VFW_E_INVALIDMEDIATYPE) {
      PE_FUZZ_CHECK(delivery.delivered == 0, "a refused type change is not delivered");
      PE_FUZZ_CHECK(rig.graph.errorAborts == abortsBefore + 1, "a refused type change raises one EC_ERRORABORT");
    }
    if (delivery.copyMode && delivery.mediaStream) {
      const LONG length = source->actualLength;
      if (length < 0 || length > source->GetSize()) PE_FUZZ_CHECK(delivery.delivered == 0, "no copy past a buffer");
    }
    source->Release();
  }

  void ReceiveSeveral() {
    Sample* samples[3] = {};
    const LONG count = 1 + rig.script.Byte() % 3;
    for (LONG i = 0; i < count; ++i) samples[i] = DrawSample();
    LONG processed = -1;
    const HRESULT hr = rig.MemIn()->ReceiveMultiple(reinterpret_cast<IMediaSample**>(samples), count, &processed);
    PE_FUZZ_CHECK(processed >= 0 && processed <= count, "the processed count is within the count");
    if (hr == S_OK) PE_FUZZ_CHECK(processed == count, "S_OK means every sample was processed");
    for (LONG i = 0; i < count; ++i) {
      PE_FUZZ_CHECK(samples[i]->References() == 1, "the filter keeps no reference on a sample it has passed on");
      samples[i]->Release();
    }
  }

  FilterRig& rig;
  bool eventsOn = false;  // as last switched through IPictureEventsControl
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  return FAILED(CoInitialize(nullptr)) ? 1 : 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider provider(data, size);
  FilterRig rig(provider);
  SampleRun run(rig);
  if (!run.Connect()) return 0;
  for (int step = 0; step < 64 && !rig.script.Exhausted(); ++step) run.Step();
  return 0;
}
