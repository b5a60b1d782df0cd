#include "pins/input_pin_base.h"

#include "com/interface_guard.h"
#include "filter_core/media_type_record.h"
#include "pins/default_allocator.h"

InputPinBase::InputPinBase(FilterBase* filter, CriticalSectionLock* filterLock, LPCWSTR displayName)
    : PinBase(filter, filterLock, displayName, PINDIR_INPUT) {}

InputPinBase::~InputPinBase() {
  FreeCapturedMediaType();
  allocator.Reset();
}

HRESULT InputPinBase::InnerQueryInterface(REFIID riid, void** out) {
  if (out == nullptr) return E_POINTER;
  if (riid == IID_IMemInputPin) return ReturnInterface(static_cast<IMemInputPin*>(this), out);
  return PinBase::InnerQueryInterface(riid, out);
}

HRESULT InputPinBase::Deactivate() {
  runtimeError = false;
  if (!allocator) return VFW_E_NO_ALLOCATOR;
  flushing = false;
  return allocator->Decommit();
}

HRESULT InputPinBase::ReleaseConnection() {
  // The filter is stopped, so no Receive is using the captured type.
  FreeCapturedMediaType();
  if (!allocator) return S_OK;
  const HRESULT decommitted = allocator->Decommit();
  if (FAILED(decommitted)) return decommitted;
  allocator.Reset();
  return S_OK;
}

HRESULT InputPinBase::GetAllocator(IMemAllocator** out) {
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  ScopedLock guard(pinLock);
  if (!allocator) {
    const HRESULT created = CreateDefaultAllocator(allocator.Receive());
    if (FAILED(created)) {
      allocator.Reset();
      return created;
    }
  }
  // *out holds one reference for the caller.
  allocator.CopyTo(out);
  return S_OK;
}

HRESULT InputPinBase::NotifyAllocator(IMemAllocator* offered, BOOL readOnly) {
  static_cast<void>(readOnly);
  if (offered == nullptr) return E_POINTER;
  ScopedLock guard(pinLock);
  // The new reference is taken before the old one goes, so offering the
  // allocator already held never lets it drop to zero.
  allocator = ComPtr<IMemAllocator>(offered);
  return S_OK;
}

HRESULT InputPinBase::GetAllocatorRequirements(ALLOCATOR_PROPERTIES* properties) {
  static_cast<void>(properties);
  return E_NOTIMPL;
}

HRESULT InputPinBase::CheckTypeChange() {
  // A sample that claims a type change without a type carries nothing the
  // pin could accept; it takes the rejection path instead of reaching
  // AcceptsMediaType with a null type; an invalid type is refused before
  // any hook reads through it.
  if (sampleProps.pMediaType != nullptr && AcceptsOutsideMediaType(sampleProps.pMediaType) == S_OK) return S_OK;

  // From here on VerifyStreaming refuses samples until EndFlush or
  // Deactivate; so the end of stream below, which comes back through the
  // derived pin, goes no further than that check.
  runtimeError = true;
  static_cast<void>(EndOfStream());
  static_cast<void>(owningFilter->RaiseEvent(EC_ERRORABORT, static_cast<LONG_PTR>(VFW_E_TYPE_NOT_ACCEPTED), 0));
  return VFW_E_INVALIDMEDIATYPE;
}

HRESULT InputPinBase::CaptureWithoutSample2(IMediaSample* sample) {
  sampleProps.cbData = sizeof(AM_SAMPLE2_PROPERTIES);
  sampleProps.dwTypeSpecificFlags = 0;
  sampleProps.dwStreamId = AM_STREAM_MEDIA;
  sampleProps.dwSampleFlags = 0;
  if (sample->IsDiscontinuity() == S_OK) sampleProps.dwSampleFlags |= AM_SAMPLE_DATADISCONTINUITY;
  if (sample->IsPreroll() == S_OK) sampleProps.dwSampleFlags |= AM_SAMPLE_PREROLL;
  if (sample->IsSyncPoint() == S_OK) sampleProps.dwSampleFlags |= AM_SAMPLE_SPLICEPOINT;
  if (SUCCEEDED(sample->GetTime(&sampleProps.tStart, &sampleProps.tStop))) {
    sampleProps.dwSampleFlags |= AM_SAMPLE_TIMEVALID | AM_SAMPLE_STOPVALID;
  }
  if (sample->GetMediaType(&sampleProps.pMediaType) == S_OK) {
    sampleProps.dwSampleFlags |= AM_SAMPLE_TYPECHANGED;
    // On S_OK the sample handed the type over to this pin.
    capturedMediaType = sampleProps.pMediaType;
  }
  static_cast<void>(sample->GetPointer(&sampleProps.pbBuffer));
  sampleProps.lActual = sample->GetActualDataLength();
  sampleProps.cbBuffer = sample->GetSize();
  return S_OK;
}

void InputPinBase::FreeCapturedMediaType() {
  if (capturedMediaType == nullptr) return;
  if (sampleProps.pMediaType == capturedMediaType) sampleProps.pMediaType = nullptr;
  DeleteMediaTypeBlock(capturedMediaType);
  capturedMediaType = nullptr;
}

HRESULT InputPinBase::ReceiveMultiple(IMediaSample** samples, LONG count, LONG* processed) {
  if (samples == nullptr || processed == nullptr) return E_POINTER;
  *processed = 0;
  HRESULT result = S_OK;
  for (LONG left = count; left > 0; --left) {
    result = Receive(samples[*processed]);
    if (result != S_OK) break;
    ++*processed;
  }
  return result;
}

HRESULT InputPinBase::ReceiveCanBlock() {
  const LONG pinCount = owningFilter->PinCount();
  LONG connectedOutputs = 0;
  for (LONG position = 0; position < pinCount; ++position) {
    FilterPin* const pin = owningFilter->PinAt(position);
    if (pin == nullptr) continue;
    IPin* const pinInterface = pin->PinInterface();
    PIN_DIRECTION pinDirection = PINDIR_INPUT;
    const HRESULT queried = pinInterface->QueryDirection(&pinDirection);
    if (FAILED(queried)) return queried;
    if (pinDirection != PINDIR_OUTPUT) continue;

    ComPtr<IPin> downstream;
    if (FAILED(pinInterface->ConnectedTo(downstream.Receive())) || !downstream) continue;
    ++connectedOutputs;
    ComPtr<IMemInputPin> downstreamInput;
    if (FAILED(downstream.QueryInto(IID_IMemInputPin, downstreamInput)) || !downstreamInput) return S_OK;
    if (downstreamInput->ReceiveCanBlock() != S_FALSE) return S_OK;
  }
  // Without a connected output pin nothing says delivery never blocks.
  return connectedOutputs > 0 ? S_FALSE : S_OK;
}

HRESULT InputPinBase::BeginFlush() {
  ScopedLock guard(pinLock);
  flushing = true;
  return S_OK;
}

HRESULT InputPinBase::EndFlush() {
  ScopedLock guard(pinLock);
  flushing = false;
  runtimeError = false;
  return S_OK;
}

HRESULT InputPinBase::Notify(IBaseFilter* sender, Quality quality) {
  static_cast<void>(quality);
  return sender == nullptr ? E_POINTER : S_OK;
}

HRESULT InputPinBase::ForwardQualityNotice(const Quality& quality) noexcept {
  IBaseFilter* const sender = owningFilter->BaseFilterInterface();
  // Called from inside the output pin's IQualityControl::Notify: whatever
  // the receiver throws stays here, as for the filter's graph events.
  return GuardPeerCall([&]() -> HRESULT {
    // A sink, once set, takes every notice, even when upstream could.
    if (IQualityControl* const sink = qualitySink.load(); sink != nullptr) return sink->Notify(sender, quality);
    // A counted copy: a Disconnect on the upstream thread cannot free the
    // peer while this thread asks it.
    if (const ComPtr<IPin> peer = Peer()) {
      ComPtr<IQualityControl> upstream;
      if (SUCCEEDED(peer.QueryInto(IID_IQualityControl, upstream)) && upstream) {
        return upstream->Notify(sender, quality);
      }
    }
    return VFW_E_NOT_FOUND;
  });
}
