// The abstract base of a filter with exactly one input pin and one output
// pin that carries every sample, end of stream, flush and segment from its
// input to its output, and quality notices back upstream.
//
// The derived filter's PinAt creates both pins together (all or nothing) and
// keeps them until the filter is destroyed. What is done with a sample is the
// derived filter's decision (ReceiveSample).
#pragma once

#include <atomic>
#include <cassert>
#include <memory>

#include "com/critical_section_lock.h"
#include "filter_core/filter_base.h"
#include "filter_core/media_type_record.h"
#include "runtime/dshow.h"
#include "transform/transform_filter_input_pin.h"
#include "transform/transform_filter_output_pin.h"

class TransformFilterBase : public FilterBase {
 public:
  // `outer` is the aggregating object or null. No pins yet. Cannot fail.
  TransformFilterBase(IUnknown* outer, const CLSID& filterClassId);
  // Deletes the input pin, then the output pin, then the locks.
  ~TransformFilterBase() override;
  TransformFilterBase(const TransformFilterBase&) = delete;
  TransformFilterBase& operator=(const TransformFilterBase&) = delete;

  // Hooks, in this order. `direction` is PINDIR_INPUT when the input pin
  // calls, PINDIR_OUTPUT when the output pin calls.

  // Optional. Kept first among the hooks, whose order is fixed, but no part
  // of the framework or the runtime calls it: only a derived filter may, from
  // its own streaming code (say, a filter that copies `input` into `output`
  // itself in its ReceiveSample). A filter that does not override it answers
  // E_UNEXPECTED. Default: E_UNEXPECTED.
  virtual HRESULT TransformCopy(IMediaSample* input, IMediaSample* output);
  // Required. S_OK accepts `type` on the input pin; any other value is
  // returned unchanged as the rejection. Under the filter lock when called by
  // the connection protocol.
  virtual HRESULT AcceptsInputType(const AM_MEDIA_TYPE* type) = 0;
  // Required. S_OK when `input` can be carried to `output`. Called by both
  // pins' AcceptsMediaType.
  virtual HRESULT AcceptsTransform(const AM_MEDIA_TYPE* input, const AM_MEDIA_TYPE* output) = 0;
  // Required. Sizes `allocator` (not committed) from `request` during the
  // output pin's allocator negotiation. Under the filter lock.
  virtual HRESULT SizeOutputBuffers(IMemAllocator* allocator, ALLOCATOR_PROPERTIES* request) REQUIRES(filterLock) = 0;
  // Required. Fills `type` with the output type at `position`; anything but
  // S_OK ends the enumeration. Called only while the input pin is connected.
  virtual HRESULT ProposeOutputType(LONG position, MediaTypeRecord* type) = 0;
  // Optional. Pause leaving State_Stopped with both pins connected, under
  // filterLock and receiveLock; a failure keeps the filter stopped and no pin
  // is activated. Default: S_OK.
  virtual HRESULT OnStreamingStart();
  // Optional. Stop with both pins connected, after both pins were
  // deactivated, under filterLock and receiveLock; a failure leaves the state
  // as it was. Default: S_OK.
  virtual HRESULT OnStreamingStop();
  // Optional. A quality notice from downstream, on the downstream filter's
  // thread, no lock. S_FALSE: not handled, pass it upstream. Default: S_FALSE.
  virtual HRESULT AdjustQuality(Quality quality);
  // Optional. A pin recorded `type` as its connection type; a failure fails
  // the connection. Under the filter lock. Default: S_OK.
  virtual HRESULT OnMediaTypeSet(PIN_DIRECTION direction, const AM_MEDIA_TYPE* type) REQUIRES(filterLock);
  // Optional. Before a pin's own peer check; a failure refuses `peer`. Under
  // the filter lock. Default: S_OK.
  virtual HRESULT OnConnectCheck(PIN_DIRECTION direction, IPin* peer) REQUIRES(filterLock);
  // Optional. A pin releases its connection; the result is ignored. Under the
  // filter lock. Default: S_OK.
  virtual HRESULT OnConnectionBroken(PIN_DIRECTION direction) REQUIRES(filterLock);
  // Required. The last step of a pin's connection, before the pin base's
  // own; a failure fails the connection. Under the filter lock.
  virtual HRESULT OnConnectionComplete(PIN_DIRECTION direction, IPin* peer) REQUIRES(filterLock) = 0;
  // Required. One sample that passed the input pin's checks, on the upstream
  // streaming thread under receiveLock; the result goes back upstream.
  virtual HRESULT ReceiveSample(IMediaSample* sample) = 0;
  // Optional. End of stream on the input pin, under receiveLock. Default: the
  // output pin's SendEndOfStream (S_OK without an output pin).
  virtual HRESULT OnEndOfStream();
  // Optional. Under filterLock. Default: the output pin's SendBeginFlush
  // (S_OK without an output pin).
  virtual HRESULT OnBeginFlush();
  // Optional. Under filterLock; a failure keeps the input pin flushing.
  // Default: the output pin's SendEndFlush (S_OK without an output pin).
  virtual HRESULT OnEndFlush();
  // Optional. On the upstream streaming thread, no lock. Default: the output
  // pin's SendNewSegment (S_OK without an output pin).
  virtual HRESULT OnNewSegment(REFERENCE_TIME start, REFERENCE_TIME stop, double rate);

  // Two, also before the pins exist.
  LONG PinCount() override { return 2; }

  // IMediaFilter. Stop: without both pins connected only the state changes;
  // else the input pin is deactivated, receiveLock awaited, the input pin's
  // run-time error cleared again, the output pin deactivated and
  // OnStreamingStop called, whose result is returned. Samples that reach the
  // streaming lock meanwhile are refused (`stopping`).
  HRESULT STDMETHODCALLTYPE Stop() override;
  // Starts streaming when leaving State_Stopped with both pins connected;
  // sends end of stream downstream once per Stop cycle while the input side
  // is missing. Always clears sampleSkipped and qualityChanged.
  HRESULT STDMETHODCALLTYPE Pause() override;
  // IBaseFilter. "In" and "Out", matched exactly (case-sensitive); the pins
  // are made on demand. One reference for the caller on success; null and
  // VFW_E_NOT_FOUND for any other id, E_OUTOFMEMORY when the pins cannot be
  // made.
  HRESULT STDMETHODCALLTYPE FindPin(LPCWSTR id, IPin** out) override;

  // Tells the analysis that `pin`, which holds its lock, holds filterLock:
  // the pins' lock is this filter's (clang cannot see that `pinLock` points
  // to filterLock). Debug builds check that it does.
  void AssertFilterLockHeldBy(const PinBase* pin) const ASSERT_CAPABILITY(filterLock) {
    assert(pin->UsesLock(&filterLock));
    static_cast<void>(pin);
  }

  // Fields, read directly by the pins and the derived filters.

  // Pause has sent end of stream downstream because the input side is
  // missing; cleared only by Stop.
  BOOL endOfStreamSent GUARDED_BY(filterLock) = FALSE;
  // The last media sample was dropped by the derived filter. Written on the
  // streaming thread under receiveLock, cleared by Pause under filterLock
  // alone (which may run while a sample is processed): atomic.
  std::atomic<BOOL> sampleSkipped{FALSE};
  // EC_QUALITY_CHANGE was raised since the last Pause. Same access as
  // sampleSkipped: atomic.
  std::atomic<BOOL> qualityChanged{FALSE};
  // Stop is taking streaming down (from before the input pin is deactivated
  // to the end of Stop): the input pin refuses samples with
  // VFW_E_WRONG_STATE. Written by Stop under filterLock, read on the
  // streaming thread without it: atomic.
  std::atomic<bool> stopping{false};
  // Guards state changes, connections (it is both pins' lock) and flushes.
  // Order: filterLock before receiveLock; the streaming path takes
  // receiveLock only. Re-entrant.
  CriticalSectionLock filterLock;
  // Held while one sample or one end of stream is processed and while
  // streaming starts or stops. Second in the lock order. Re-entrant.
  CriticalSectionLock receiveLock;
  // Both made by the derived PinAt, together or not at all, and kept until
  // destruction. Set under filterLock (or before the filter is shared); read
  // without it afterwards, which is safe because they never change again.
  std::unique_ptr<TransformFilterInputPin> inputPin;
  std::unique_ptr<TransformFilterOutputPin> outputPin;

  // Both pins exist and are connected. Under filterLock.
  bool BothPinsConnectedLocked() const REQUIRES(filterLock);
};

inline HRESULT TransformFilterInputPin::CheckStreaming() const {
  // Read once: the flags' atomic loads would otherwise have the compiler
  // read the pointer again after each.
  const TransformFilterBase* const streamingFilter = transformFilter;
  const TransformFilterOutputPin* const output = streamingFilter->outputPin.get();
  if (output == nullptr || !output->IsConnected()) return VFW_E_NOT_CONNECTED;
  if (flushing) return S_FALSE;
  // Stopped, or a Stop has begun and this sample came to the streaming lock
  // before it.
  if (streamingFilter->State() == State_Stopped || streamingFilter->stopping) return VFW_E_WRONG_STATE;
  if (runtimeError) return VFW_E_RUNTIME_ERROR;
  return S_OK;
}
