// The input pin of a transform filter: every pin event becomes a call of the
// matching filter hook, under the filter's locks.
#pragma once

#include "filter_core/media_type_record.h"
#include "pins/input_pin_base.h"
#include "runtime/dshow.h"

class TransformFilterBase;

class TransformFilterInputPin : public InputPinBase {
 public:
  // Uses the filter's filterLock as the pin's lock. Cannot fail.
  TransformFilterInputPin(TransformFilterBase* filter, LPCWSTR displayName);
  ~TransformFilterInputPin() override = default;
  TransformFilterInputPin(const TransformFilterInputPin&) = delete;
  TransformFilterInputPin& operator=(const TransformFilterInputPin&) = delete;

  // Connection hooks, each under the filter lock: the filter's hook wrapped
  // around the pin base's step.

  // AcceptsInputType (any other result than S_OK returned unchanged), then,
  // with a connected output pin, AcceptsTransform against its type.
  HRESULT AcceptsMediaType(const AM_MEDIA_TYPE* type) override;
  // The base records the type; then OnMediaTypeSet(PINDIR_INPUT).
  HRESULT AdoptMediaType(const AM_MEDIA_TYPE* type) REQUIRES(pinLock) override;
  // OnConnectCheck(PINDIR_INPUT), then the base check.
  HRESULT VetPeer(IPin* peer) REQUIRES(pinLock) override;
  // OnConnectionBroken(PINDIR_INPUT) (ignored), then the base release.
  HRESULT ReleaseConnection() REQUIRES(pinLock) override;
  // OnConnectionComplete(PINDIR_INPUT), then the base step.
  HRESULT FinishConnection(IPin* peer) REQUIRES(pinLock) override;
  // VFW_E_NOT_CONNECTED without a connected output pin, S_FALSE while
  // flushing, VFW_E_WRONG_STATE while stopped or while a Stop is under way,
  // VFW_E_RUNTIME_ERROR after a run-time error, else S_OK. Streaming thread,
  // under receiveLock.
  HRESULT VerifyStreaming() final;

  // IPin

  // A task-memory copy of "In".
  HRESULT STDMETHODCALLTYPE QueryId(LPWSTR* out) override;
  // Under receiveLock: VerifyStreaming, then the filter's OnEndOfStream.
  HRESULT STDMETHODCALLTYPE EndOfStream() override;
  // Under filterLock, both pins connected (else VFW_E_NOT_CONNECTED): the
  // base step, then OnBeginFlush.
  HRESULT STDMETHODCALLTYPE BeginFlush() override;
  // Under filterLock, both pins connected: OnEndFlush first (a failure keeps
  // the pin flushing), then the base step.
  HRESULT STDMETHODCALLTYPE EndFlush() override;
  // No lock: records the segment, then returns OnNewSegment.
  HRESULT STDMETHODCALLTYPE NewSegment(REFERENCE_TIME start, REFERENCE_TIME stop, double rate) override;

  // IMemInputPin. Under receiveLock: the base checks and capture, then, only
  // on S_OK, the filter's ReceiveSample.
  HRESULT STDMETHODCALLTYPE Receive(IMediaSample* sample) override;

  // The owning filter; not counted (the filter owns the pin).
  TransformFilterBase* const transformFilter;

 protected:
  // VerifyStreaming's checks, which Receive (and a derived pin's Receive)
  // make inline. Defined in transform_filter_base.h, beside the filter's
  // fields it reads.
  HRESULT CheckStreaming() const;
};
