#include "transform/in_place_filter_base.h"

#include <cstddef>
#include <cstring>
#include <new>

#include "transform/in_place_filter_input_pin.h"
#include "transform/in_place_filter_output_pin.h"

InPlaceFilterBase::InPlaceFilterBase(IUnknown* outer, const CLSID& filterClassId, bool modifiesDataFlag)
    : TransformFilterBase(outer, filterClassId), modifiesData(modifiesDataFlag) {}

PinBase* InPlaceFilterBase::PinAt(LONG position) {
  return PinAtMakingInput(position, [](InPlaceFilterBase* pinsFilter) -> InPlaceFilterInputPin* {
    return new (std::nothrow) InPlaceFilterInputPin(pinsFilter, u"Input");
  });
}

PinBase* InPlaceFilterBase::PinAtMakingInput(LONG position, InputPinMaker makeInput) {
  if (pinsMade.load(std::memory_order_acquire)) return PinAtPosition(position);
  // Two threads asking a new filter for its pins must not both make them.
  ScopedLock guard(&filterLock);
  if (!pinsMade.load(std::memory_order_relaxed)) {
    // Only a failed allocation counts as a failure; the pins' constructors
    // cannot fail.
    if (!inputPin) inputPin.reset(makeInput(this));
    if (inputPin && !outputPin) {
      outputPin.reset(new (std::nothrow) InPlaceFilterOutputPin(this, u"Output"));
      // All or nothing: a filter with one pin would break the pins' checks.
      if (!outputPin) inputPin.reset();
    }
    if (outputPin) pinsMade.store(true, std::memory_order_release);
  }
  return PinAtPosition(position);
}

PinBase* InPlaceFilterBase::PinAtPosition(LONG position) const {
  if (position == 0) return inputPin.get();
  if (position == 1) return outputPin.get();
  return nullptr;
}

InPlaceFilterInputPin* InPlaceFilterBase::InPlaceInput() const {
  // PinAt makes only in-place pins.
  return static_cast<InPlaceFilterInputPin*>(inputPin.get());
}

InPlaceFilterOutputPin* InPlaceFilterBase::InPlaceOutput() const {
  return static_cast<InPlaceFilterOutputPin*>(outputPin.get());
}

HRESULT InPlaceFilterBase::PeerMediaTypes(IPin* peer, IEnumMediaTypes** out) {
  *out = nullptr;
  // Written by the peer; on success it carries the caller's reference.
  IEnumMediaTypes* given = nullptr;
  const HRESULT hr = peer->EnumMediaTypes(&given);
  // Whatever a failing peer wrote is not passed on.
  if (FAILED(hr)) return hr;
  if (given == nullptr) return E_UNEXPECTED;
  *out = given;
  return hr;
}

HRESULT InPlaceFilterBase::AcceptsTransform(const AM_MEDIA_TYPE* input, const AM_MEDIA_TYPE* output) {
  static_cast<void>(input);
  static_cast<void>(output);
  return S_OK;
}

HRESULT InPlaceFilterBase::ProposeOutputType(LONG position, MediaTypeRecord* type) {
  static_cast<void>(position);
  static_cast<void>(type);
  return E_UNEXPECTED;
}

HRESULT InPlaceFilterBase::SizeOutputBuffers(IMemAllocator* allocator, ALLOCATOR_PROPERTIES* request) {
  // The output pin connects only after the input pin, whose allocator is
  // then the one upstream chose; without one there is nothing to size after.
  if (!inputPin || !inputPin->allocator) return VFW_E_NO_ALLOCATOR;
  ALLOCATOR_PROPERTIES input{};
  HRESULT hr = inputPin->allocator->GetProperties(&input);
  if (FAILED(hr)) return hr;
  request->cBuffers = input.cBuffers > 0 ? input.cBuffers : 1;
  request->cbBuffer = input.cbBuffer > 0 ? input.cbBuffer : 1;
  request->cbAlign = input.cbAlign;
  ALLOCATOR_PROPERTIES granted{};
  hr = allocator->SetProperties(request, &granted);
  if (FAILED(hr)) return hr;
  // Against what the input side has, not the adjusted request: a copy must
  // always fit.
  if (granted.cBuffers < input.cBuffers || granted.cbBuffer < input.cbBuffer || granted.cbAlign < input.cbAlign) {
    return E_FAIL;
  }
  return S_OK;
}

HRESULT InPlaceFilterBase::OnConnectionComplete(PIN_DIRECTION direction, IPin* peer) {
  static_cast<void>(peer);
  if (!Graph()) return VFW_E_NOT_IN_GRAPH;
  if (direction == PINDIR_OUTPUT) {
    // Always, also with equal types: the reconnection is what lets the input
    // pin offer upstream the allocator just agreed downstream.
    if (!inputPin->IsConnected()) return S_OK;
    return RequestReconnect(inputPin.get(), &outputPin->ConnectionType());
  }
  if (!outputPin->IsConnected() || outputPin->ConnectionType() == inputPin->ConnectionType()) return S_OK;
  return RequestReconnect(outputPin.get(), &inputPin->ConnectionType());
}

HRESULT InPlaceFilterBase::ReceiveSample(IMediaSample* sample) {
  return ReceiveSampleAs(this, sample);
}

HRESULT InPlaceFilterBase::SampleDropped() {
  sampleSkipped = TRUE;
  // One exchange: a Pause that clears the flag while the event is being
  // raised re-arms it for the next dropped sample.
  if (!qualityChanged.exchange(TRUE)) static_cast<void>(RaiseEvent(EC_QUALITY_CHANGE, 0, 0));
  return S_OK;
}

namespace {

// Copies `size` bytes a piece at a time from the last piece to the first,
// each piece front to back. Upstream most likely wrote the data front to
// back just before, so its last bytes are the ones still in the nearest
// cache; and the copy's first bytes, which downstream reads first, are then
// the ones written last. For a frame larger than that cache this saves
// about a tenth of the copy's time against one memcpy front to back.
void CopyLastPieceFirst(BYTE* to, const BYTE* from, size_t size) {
  constexpr size_t kPieceBytes = 64 * 1024;
  while (size > 0) {
    const size_t piece = size % kPieceBytes != 0 ? size % kPieceBytes : kPieceBytes;
    size -= piece;
    std::memcpy(to + size, from + size, piece);
  }
}

}  // namespace

ComPtr<IMediaSample> InPlaceFilterBase::CopySample(IMediaSample* source) {
  IMemAllocator* const outputAllocator = outputPin->allocator.Get();
  if (outputAllocator == nullptr) return nullptr;

  REFERENCE_TIME start = 0;
  REFERENCE_TIME stop = 0;
  // Only exactly S_OK means both times are valid; another success code
  // means the stop time is not.
  const bool timesValid = source->GetTime(&start, &stop) == S_OK;
  const bool skipped = sampleSkipped;

  ComPtr<IMediaSample> copy;
  HRESULT hr = outputAllocator->GetBuffer(copy.Receive(), timesValid ? &start : nullptr, timesValid ? &stop : nullptr,
                                          skipped ? AM_GBF_PREVFRAMESKIPPED : 0);
  if (FAILED(hr) || !copy) return nullptr;

  ComPtr<IMediaSample2> copy2;
  if (SUCCEEDED(copy.QueryInto(IID_IMediaSample2, copy2)) && copy2) {
    // Everything before the buffer pointer and length: the new sample keeps
    // its own buffer.
    const auto* props = reinterpret_cast<const BYTE*>(&inputPin->sampleProps);
    hr = copy2->SetProperties(static_cast<DWORD>(offsetof(AM_SAMPLE2_PROPERTIES, pbBuffer)), props);
    copy2.Reset();
    if (FAILED(hr)) return nullptr;
  } else {
    // The setters' results are ignored: what can be copied is copied.
    if (timesValid) static_cast<void>(copy->SetTime(&start, &stop));
    if (source->IsSyncPoint() == S_OK) static_cast<void>(copy->SetSyncPoint(TRUE));
    if (source->IsDiscontinuity() == S_OK || skipped) static_cast<void>(copy->SetDiscontinuity(TRUE));
    if (source->IsPreroll() == S_OK) static_cast<void>(copy->SetPreroll(TRUE));
    AM_MEDIA_TYPE* type = nullptr;
    if (source->GetMediaType(&type) == S_OK) {
      static_cast<void>(copy->SetMediaType(type));
      DeleteMediaTypeBlock(type);
    }
  }
  sampleSkipped = FALSE;

  REFERENCE_TIME mediaStart = 0;
  REFERENCE_TIME mediaStop = 0;
  if (source->GetMediaTime(&mediaStart, &mediaStop) == S_OK) {
    static_cast<void>(copy->SetMediaTime(&mediaStart, &mediaStop));
  }

  const LONG length = source->GetActualDataLength();
  static_cast<void>(copy->SetActualDataLength(length));
  if (length == 0) return copy;
  // Data that would not fit, a length the source's own buffer does not hold,
  // or buffers that cannot be reached fail the copy rather than write past
  // the new buffer or read past (or from nowhere in) the source.
  if (length < 0 || length > copy->GetSize() || length > source->GetSize()) return nullptr;
  BYTE* from = nullptr;
  BYTE* to = nullptr;
  if (FAILED(source->GetPointer(&from)) || FAILED(copy->GetPointer(&to)) || from == nullptr || to == nullptr) {
    return nullptr;
  }
  CopyLastPieceFirst(to, from, static_cast<size_t>(length));
  return copy;
}
