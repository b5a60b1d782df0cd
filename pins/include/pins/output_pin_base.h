// The abstract base of every output pin: the allocator agreed with the
// downstream pin, kept committed while the filter is active, and the
// delivery of samples, end of stream, flushes and segments downstream.
//
// The derived output pin supplies SizeBuffers, AcceptsMediaType, QueryId and
// IQualityControl::Notify.
#pragma once

#include "com/com_ptr.h"
#include "pins/pin_base.h"
#include "runtime/dshow.h"

class OutputPinBase : public PinBase {
 public:
  // An output pin of `filter` that uses `filterLock` as its `pinLock`; no
  // allocator and no downstream IMemInputPin yet. Cannot fail.
  OutputPinBase(FilterBase* filter, CriticalSectionLock* filterLock, LPCWSTR displayName);
  // Both references are empty whenever the pin is unconnected, and a pin is
  // destroyed only unconnected: nothing of its own to release.
  ~OutputPinBase() override = default;
  OutputPinBase(const OutputPinBase&) = delete;
  OutputPinBase& operator=(const OutputPinBase&) = delete;

  // PinBase's hooks.

  // Called by the filter under its lock when it leaves State_Stopped.
  // VFW_E_NO_ALLOCATOR without an allocator, else the allocator's Commit.
  HRESULT Activate() override;
  // Called by the filter's Stop under its lock, after the streaming lock has
  // been taken. Always clears `runtimeError`; then VFW_E_NO_ALLOCATOR without
  // an allocator, else the allocator's Decommit.
  HRESULT Deactivate() override;
  // PinBase's direction check, then takes the peer's IMemInputPin into
  // `peerInput`; a peer without one fails with its QueryInterface failure.
  // Under `pinLock`.
  HRESULT VetPeer(IPin* peer) REQUIRES(pinLock) override;
  // Decommits and releases the allocator, then releases `peerInput`. A failed
  // Decommit is returned with both references kept (Disconnect then fails and
  // the connection stays). Harmless when nothing is set. Under `pinLock`.
  HRESULT ReleaseConnection() REQUIRES(pinLock) override;
  // NegotiateAllocator with `peerInput`, into `allocator`. Under `pinLock`.
  HRESULT FinishConnection(IPin* peer) REQUIRES(pinLock) override;

  // Hooks of the output side, in this order.

  // Optional. Picks the allocator: the downstream pin's first, then one of
  // the pin's own (CreateOwnAllocator), each sized by SizeBuffers and offered
  // to the downstream pin as writable. On S_OK *out holds one reference to
  // the chosen, uncommitted allocator; on failure it is null and the failure
  // of the attempt with the pin's own allocator is returned. Under `pinLock`.
  virtual HRESULT NegotiateAllocator(IMemInputPin* input, IMemAllocator** out) REQUIRES(pinLock);
  // Required. Sets `candidate`'s properties (not committed yet) from
  // `request`, the downstream pin's requirements with cbAlign at least 1 (all
  // else zero when it stated none), and returns S_OK; a failure gives up this
  // allocator. What it leaves in `request` is what the call for the pin's own
  // allocator receives. Under `pinLock`.
  virtual HRESULT SizeBuffers(IMemAllocator* candidate, ALLOCATOR_PROPERTIES* request) REQUIRES(pinLock) = 0;
  // Optional. An empty sample from the allocator's GetBuffer, arguments and
  // result unchanged; may block until a sample is free. E_NOINTERFACE without
  // an allocator. On success *out holds one reference. Streaming thread, no
  // lock.
  virtual HRESULT GetOutputBuffer(IMediaSample** out, REFERENCE_TIME* start, REFERENCE_TIME* stop, DWORD flags);
  // Optional. Hands `sample` to the downstream pin's Receive and returns its
  // answer unchanged (S_FALSE: it wants no more samples). VFW_E_NOT_CONNECTED
  // without `peerInput`. Streaming thread, no lock. Defined here: every
  // sample passes through it, and a caller that knows the pin's class has
  // it inline.
  virtual HRESULT DeliverSample(IMediaSample* sample) {
    if (!peerInput) return VFW_E_NOT_CONNECTED;
    return peerInput->Receive(sample);
  }
  // Optional. Makes the pin's own allocator; the default is
  // CreateDefaultAllocator. On success *out holds one reference. Under
  // `pinLock`.
  virtual HRESULT CreateOwnAllocator(IMemAllocator** out) REQUIRES(pinLock);
  // Optional. Pass the call to the downstream pin's IPin and return its
  // answer unchanged; VFW_E_NOT_CONNECTED without a peer. No state check
  // and no filter lock: the streaming thread (end of stream, segments) or
  // the thread that delivers a flush. The call goes to a counted copy of the
  // peer (Peer()), so a Disconnect meanwhile cannot free it under the call.
  virtual HRESULT SendEndOfStream();
  virtual HRESULT SendBeginFlush();
  virtual HRESULT SendEndFlush();
  virtual HRESULT SendNewSegment(REFERENCE_TIME start, REFERENCE_TIME stop, double rate);

  // IPin. An output pin receives no stream notifications: E_UNEXPECTED and
  // nothing else. NewSegment stays PinBase's (records the segment).
  HRESULT STDMETHODCALLTYPE EndOfStream() override;
  HRESULT STDMETHODCALLTYPE BeginFlush() override;
  HRESULT STDMETHODCALLTYPE EndFlush() override;

  // The allocator agreed with the downstream pin, one reference held;
  // committed exactly between Activate and Deactivate. Its writers (the
  // connection hooks, and a derived pin's own, such as the in-place output
  // pin's AssignAllocator) are each checked by the compiler to run under
  // `pinLock`, and run only while the filter is stopped. The streaming
  // operations read it without a lock, which is safe because it cannot
  // change while the filter is active; no lock could guard those reads, as
  // the streaming path must not take the filter lock.
  ComPtr<IMemAllocator> allocator;
  // The downstream pin's IMemInputPin, one reference held. Written only by
  // VetPeer and ReleaseConnection (REQUIRES(pinLock)); read like `allocator`.
  // A reader that may run while stopped, when a Disconnect can release it,
  // asks a counted copy of the peer (Peer()) instead.
  ComPtr<IMemInputPin> peerInput;

 private:
  // SizeBuffers, then NotifyAllocator(candidate, writable): the first
  // failure, or S_OK. Under `pinLock`.
  [[nodiscard]] HRESULT OfferAllocatorLocked(IMemInputPin* input, IMemAllocator* candidate,
                                             ALLOCATOR_PROPERTIES* request) REQUIRES(pinLock);
};
