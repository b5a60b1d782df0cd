// The GStreamer element's host filter, free of GLib: one output pin and
// one input pin (host_pins.h) around the hosted filter, and what the
// element learns of each sample the hosted filter delivers (HostSink).
#pragma once

#include <atomic>
#include <memory>

#include "com/com_ptr.h"
#include "com/critical_section_lock.h"
#include "filter_core/filter_base.h"
#include "filter_core/media_type_record.h"
#include "gstreamer/host_allocator.h"
#include "gstreamer/host_pins.h"
#include "runtime/dshow.h"

namespace gst_host {

// What the element learns of each sample the hosted filter delivers.
class HostSink {
 public:
  virtual ~HostSink() = default;
  // Streaming thread, inside the hosted filter's Receive.
  virtual HRESULT OnSample(IMediaSample* sample, const AM_SAMPLE2_PROPERTIES& props) = 0;
  virtual void OnEndOfStream() = 0;
};

// The host filter: output pin "Out" first, input pin "In" second. The
// output pin offers `allocator`, whose wrappers carry the element's
// buffers; the input pin offers `outputAllocator`, a second one, so that a
// filter that must not write into read-only samples can copy into buffers
// of its own (copy mode) instead of sharing one allocator.
class HostFilter final : public FilterBase {
 public:
  HostFilter(HostAllocator* allocator, HostAllocator* outputAllocator, HostSink* sink);
  ~HostFilter() override;

  LONG PinCount() override;
  FilterPin* PinAt(LONG position) override;
  HRESULT STDMETHODCALLTYPE FindPin(LPCWSTR id, IPin** out) override;
  HRESULT STDMETHODCALLTYPE Pause() override;
  // Deactivates both pins, then takes the receive lock, so no sample is in
  // the host input pin when it returns.
  HRESULT STDMETHODCALLTYPE Stop() override;

  HostOutputPin* Output();
  HostInputPin* Input();

  // The type the element streams; the host pins accept it and any other
  // type of the three layouts (an in-stream change).
  HRESULT SetCurrentType(const AM_MEDIA_TYPE& type);
  HRESULT CurrentType(MediaTypeRecord* type);

  // The allocators offered by the output pin and by the input pin, and the
  // sink; fixed at construction.
  HostAllocator* Allocator() const { return allocator.Get(); }
  HostAllocator* OutputAllocator() const { return outputAllocator.Get(); }
  HostSink* Sink() const { return sink; }
  // The lock the input pin holds while a sample or an end of stream goes
  // through it; Stop takes it after the pins are deactivated.
  CriticalSectionLock* ReceiveLock() { return &receiveLock; }
  // Whether the allocator is offered read-only: a filter that changes data
  // then takes an allocator of its own and copies (copy mode). Set before
  // the pins connect.
  bool OffersReadOnly() const { return offerReadOnly.load(); }
  void SetOfferReadOnly(bool readOnly) { offerReadOnly.store(readOnly); }
  // The host's own sample that the session is delivering now, or null. The
  // input pin reads a sample it gets back that is this one straight from
  // its class, without asking it for an interface. Set by the streaming
  // thread; the pin may run on a thread of the hosted filter: atomic.
  HostSample* SampleInFlight() const { return sampleInFlight.load(std::memory_order_acquire); }
  void SetSampleInFlight(HostSample* sample) { sampleInFlight.store(sample, std::memory_order_release); }

 private:
  CriticalSectionLock filterLock;
  CriticalSectionLock receiveLock;
  ComPtr<HostAllocator> allocator;
  ComPtr<HostAllocator> outputAllocator;
  HostSink* const sink;
  std::atomic<bool> offerReadOnly{false};
  std::atomic<HostSample*> sampleInFlight{nullptr};

  // The pin at `position` once both exist.
  FilterPin* PinAtPosition(LONG position) const;

  // Made together by the first PinAt, under filterLock, and kept until the
  // filter goes; `pinsMade` is set once they exist, so that PinAt reads
  // them without the lock from then on.
  std::unique_ptr<HostOutputPin> outputPin;
  std::unique_ptr<HostInputPin> inputPin;
  std::atomic<bool> pinsMade{false};
  CriticalSectionLock typeLock;
  MediaTypeRecord currentType GUARDED_BY(typeLock);
};

}  // namespace gst_host
