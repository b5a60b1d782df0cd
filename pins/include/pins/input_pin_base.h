// The abstract base of every input pin: IMemInputPin (the allocator side of
// the negotiation and sample reception), the capture of each sample's
// properties, in-stream type changes, the flushing state and the route of
// quality notices upstream.
//
// The derived input pin supplies VerifyStreaming and IPin::EndOfStream, and
// usually replaces Receive, BeginFlush and EndFlush with versions that take
// the filter's locks and run the steps here first.
#pragma once

#include <atomic>

#include "com/com_object_base.h"
#include "com/com_ptr.h"
#include "pins/pin_base.h"
#include "runtime/dshow.h"

class InputPinBase : public PinBase, public OwnerForwarding<IMemInputPin, InputPinBase> {
 public:
  // An input pin of `filter` that uses `filterLock` as its `pinLock`; no
  // allocator, not flushing, `sampleProps` zero. Cannot fail.
  InputPinBase(FilterBase* filter, CriticalSectionLock* filterLock, LPCWSTR displayName);
  // Gives back the allocator without decommitting it (whoever committed it
  // decommits it) and the media type of the last plain sample.
  ~InputPinBase() override;
  InputPinBase(const InputPinBase&) = delete;
  InputPinBase& operator=(const InputPinBase&) = delete;

  // IMemInputPin, then PinBase's interfaces.
  HRESULT STDMETHODCALLTYPE InnerQueryInterface(REFIID riid, void** out) override;

  // Called by the filter's Stop under the filter lock, possibly while a
  // Receive is still running on the streaming thread. Clears `runtimeError`;
  // without an allocator VFW_E_NO_ALLOCATOR (and `flushing` stays), else
  // ends flushing and returns the allocator's Decommit result.
  HRESULT Deactivate() override;
  // Called under `pinLock` by the connection protocol, only while the filter
  // is stopped. Decommits and releases the allocator; a failed Decommit is
  // returned and the allocator kept (Disconnect then fails).
  HRESULT ReleaseConnection() REQUIRES(pinLock) override;

  // Required. S_OK when a sample may be processed now; anything else is
  // returned by Receive to the upstream pin before the sample is looked at
  // (S_FALSE: flushing, the sample is dropped without an error). Reads
  // `flushing`, `runtimeError` and the filter's state and changes nothing.
  // Called on the streaming thread, under the filter's streaming lock when
  // the derived pin takes one.
  virtual HRESULT VerifyStreaming() = 0;

  // IMemInputPin

  // The pin's allocator, made (CreateDefaultAllocator) on first demand and
  // kept; one reference for the caller. Holds `pinLock`.
  HRESULT STDMETHODCALLTYPE GetAllocator(IMemAllocator** out) override;
  // Takes `offered` as the pin's allocator (the read-only flag is not used
  // here). Holds `pinLock`.
  HRESULT STDMETHODCALLTYPE NotifyAllocator(IMemAllocator* offered, BOOL readOnly) override;
  // E_NOTIMPL: the base pin states no requirements.
  HRESULT STDMETHODCALLTYPE GetAllocatorRequirements(ALLOCATOR_PROPERTIES* properties) override;
  // VerifyStreaming, then captures the sample's properties into `sampleProps`
  // and checks a type change the sample carries; a rejected type raises a
  // run-time error (own EndOfStream, EC_ERRORABORT, VFW_E_INVALIDMEDIATYPE).
  // Takes no lock: the derived Receive holds the streaming lock around it.
  // Defined here, so that a derived Receive that calls it has it inline:
  // every sample passes through it.
  HRESULT STDMETHODCALLTYPE Receive(IMediaSample* sample) override {
    return ReceiveSteps(sample, [this] { return VerifyStreaming(); });
  }
  // Receive (this pin's, so the derived one) for each sample in order until
  // one answers anything but S_OK; *processed counts those that did. Both
  // pointers are required (E_POINTER). No lock of its own.
  HRESULT STDMETHODCALLTYPE ReceiveMultiple(IMediaSample** samples, LONG count, LONG* processed) override;
  // S_FALSE only when the filter has connected output pins and every
  // downstream pin says it never blocks; else S_OK. No lock; any thread.
  HRESULT STDMETHODCALLTYPE ReceiveCanBlock() override;

  // IPin: the base steps of the derived pin's flushes. Hold `pinLock`.
  HRESULT STDMETHODCALLTYPE BeginFlush() override;
  // Ends flushing and clears `runtimeError`.
  HRESULT STDMETHODCALLTYPE EndFlush() override;

  // IQualityControl: notices from downstream reach the filter's output pin,
  // not this one; here they are only acknowledged. E_POINTER without a
  // sender.
  HRESULT STDMETHODCALLTYPE Notify(IBaseFilter* sender, Quality quality) override;

  // Passes a notice the filter did not handle to `qualitySink`, else to the
  // upstream pin's IQualityControl, with the filter as the sender;
  // VFW_E_NOT_FOUND when neither exists, E_FAIL when the receiver's Notify
  // throws (the exception goes no further). No lock; called by the filter's
  // output pin on the downstream filter's thread.
  [[nodiscard]] HRESULT ForwardQualityNotice(const Quality& quality) noexcept;

  // Fields, read directly by the filter classes.

  // The allocator whose samples arrive here, one reference held. Changed by
  // GetAllocator and NotifyAllocator under `pinLock` and by ReleaseConnection
  // under the filter lock (the same lock); Deactivate only decommits it. Read
  // by the filter's copy-mode test without the lock, which relies on it
  // changing only while the pins connect.
  ComPtr<IMemAllocator> allocator;
  // Between BeginFlush and EndFlush (or Deactivate). Written under the filter
  // lock, read by VerifyStreaming on the streaming thread without a lock:
  // atomic (one byte).
  std::atomic<bool> flushing{false};
  // The properties of the last sample that passed VerifyStreaming. Written
  // by Receive on the streaming thread and read by the filter within the
  // same Receive, both under the filter's streaming lock; the connection
  // protocol clears the type it points to (ReleaseConnection) only while the
  // filter is stopped, when no sample is being processed.
  AM_SAMPLE2_PROPERTIES sampleProps{};

 protected:
  // Receive's steps with `verify` standing for VerifyStreaming: a derived
  // pin whose VerifyStreaming is final passes its own check, so that the
  // check runs inline, the same check every pin of its class makes.
  template <class Verify>
  HRESULT ReceiveSteps(IMediaSample* sample, Verify&& verify) {
    if (sample == nullptr) return E_POINTER;
    const HRESULT verified = verify();
    if (verified != S_OK) return verified;
    const HRESULT captured = CaptureSampleProperties(sample);
    if (FAILED(captured)) return captured;
    if ((sampleProps.dwSampleFlags & AM_SAMPLE_TYPECHANGED) == 0) return S_OK;
    return CheckTypeChange();
  }

 private:
  // Fills `sampleProps` from the sample: through IMediaSample2 when it has
  // one (its GetProperties failure is returned), else getter by getter
  // (CaptureWithoutSample2).
  [[nodiscard]] HRESULT CaptureSampleProperties(IMediaSample* sample) {
    // The previous sample has been dealt with: its type goes now, before
    // anything can overwrite the pointer to it.
    if (capturedMediaType != nullptr) FreeCapturedMediaType();
    ComPtr<IMediaSample2> sample2;
    if (SUCCEEDED(sample->QueryInterface(IID_IMediaSample2, sample2.ReceiveVoid())) && sample2) {
      // The type it writes, if any, belongs to the sample.
      const HRESULT read = sample2->GetProperties(sizeof(AM_SAMPLE2_PROPERTIES), reinterpret_cast<BYTE*>(&sampleProps));
      return FAILED(read) ? read : S_OK;
    }
    return CaptureWithoutSample2(sample);
  }
  [[nodiscard]] HRESULT CaptureWithoutSample2(IMediaSample* sample);
  // The captured sample claims a type change: the type is tested, and a
  // rejection raises the run-time error. Receive's result.
  HRESULT CheckTypeChange();
  // Frees the media type that a plain sample handed out to the previous
  // capture, and takes it out of `sampleProps` so nothing points at freed
  // memory.
  void FreeCapturedMediaType();

  // The media type (task memory) that a sample without IMediaSample2 handed
  // out through GetMediaType; this pin owns it. It must stay valid while the
  // filter uses `sampleProps` in the same Receive, so it is freed only when
  // the next sample is captured, by ReleaseConnection and by the destructor,
  // never by Deactivate, which Stop calls while a Receive may still be
  // running. Same guard as `sampleProps`.
  AM_MEDIA_TYPE* capturedMediaType = nullptr;
};
