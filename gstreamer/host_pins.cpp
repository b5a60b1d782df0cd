/*
 * Implements the two pins that join the host to a DirectShow video filter. While connecting, the
 * output pin takes its type from the host and prefers the host's allocator, and the input pin
 * hands out the host's output allocator. Samples reaching the input pin pass the streaming checks,
 * have their properties read into sampleProps and go to the host's sink. Samples and end of stream
 * are handled under the same receive lock, so neither can overtake the other on the way to the
 * sink.
 */
#include "gstreamer/host_pins.h"

#include <algorithm>

#include "gstreamer/host_filter.h"
#include "gstreamer/host_sample.h"
#include "gstreamer/video_media_type.h"
#include "platform/com_api.h"

namespace gst_host {

HostOutputPin::HostOutputPin(HostFilter* filter, CriticalSectionLock* filterLock)
    : OutputPinBase(filter, filterLock, u"Out"), host(filter) {}

// A refusal is S_FALSE, which is a success code, so a caller must compare with S_OK rather than
// use SUCCEEDED.
HRESULT HostOutputPin::AcceptsMediaType(const AM_MEDIA_TYPE* type) {
  if (type == nullptr) return E_POINTER;
  return VideoFromMediaType(*type, nullptr) ? S_OK : S_FALSE;
}

HRESULT HostOutputPin::ProposedMediaType(LONG position, MediaTypeRecord* type) {
  if (type == nullptr) return E_POINTER;
  if (position < 0) return E_INVALIDARG;
  // The host's current type is the sole offer: position 0 yields it, position 1 ends the
  // enumeration.
  if (position > 0) return VFW_S_NO_MORE_ITEMS;
  return host->CurrentType(type);
}

HRESULT HostOutputPin::SizeBuffers(IMemAllocator* candidate, ALLOCATOR_PROPERTIES* request) {
  if (candidate == nullptr || request == nullptr) return E_POINTER;
  MediaTypeRecord type;
  HRESULT hr = host->CurrentType(&type);
  if (FAILED(hr)) return hr;
  VideoDescription video;
  VideoFrameLayout layout{};
  if (!VideoFromMediaType(type, &video) || !DescribePackedLayout(video, &layout, nullptr)) return E_FAIL;
  // Requests are raised to the minimum and otherwise kept: a count of 0 becomes 2, while 5 stays
  // 5.
  request->cBuffers = std::max<LONG>(request->cBuffers, 2);
  request->cbBuffer = std::max<LONG>(request->cbBuffer, static_cast<LONG>(layout.frameBytes));
  request->cbAlign = std::max<LONG>(request->cbAlign, 1);
  request->cbPrefix = 0;
  ALLOCATOR_PROPERTIES actual{};
  hr = candidate->SetProperties(request, &actual);
  if (FAILED(hr)) return hr;
  // An allocator may succeed yet grant less than was asked, so the granted size must still hold a
  // whole frame.
  if (actual.cbBuffer < layout.frameBytes) return E_FAIL;
  return S_OK;
}

HRESULT HostOutputPin::NegotiateAllocator(IMemInputPin* input, IMemAllocator** out) {
  if (input == nullptr || out == nullptr) return E_POINTER;
  *out = nullptr;
  ALLOCATOR_PROPERTIES request{};
  // The result can be ignored because a pin without requirements leaves zeros, which SizeBuffers
  // raises to usable values.
  static_cast<void>(input->GetAllocatorRequirements(&request));
  IMemAllocator* const own = host->Allocator();
  if (SUCCEEDED(SizeBuffers(own, &request)) &&
      SUCCEEDED(input->NotifyAllocator(own, host->OffersReadOnly() ? TRUE : FALSE))) {
    // The caller receives its own reference through out.
    own->AddRef();
    *out = own;
    return S_OK;
  }
  // Reached when the host's allocator cannot be sized or the input pin refuses it.
  return OutputPinBase::NegotiateAllocator(input, out);
}

HRESULT HostOutputPin::QueryId(LPWSTR* out) {
  return DuplicateWideString(u"Out", out);
}

HRESULT HostOutputPin::Notify(IBaseFilter* sender, Quality quality) {
  static_cast<void>(quality);
  return sender == nullptr ? E_POINTER : S_OK;
}

HostInputPin::HostInputPin(HostFilter* filter, CriticalSectionLock* filterLock)
    : InputPinBase(filter, filterLock, u"In"), host(filter) {}

HRESULT HostInputPin::AcceptsMediaType(const AM_MEDIA_TYPE* type) {
  if (type == nullptr) return E_POINTER;
  return VideoFromMediaType(*type, nullptr) ? S_OK : S_FALSE;
}

HRESULT HostInputPin::VerifyStreaming() {
  // Flushing is tested first and gives S_FALSE, a success code; this is why Receive tests for
  // anything other than S_OK.
  if (flushing) return S_FALSE;
  if (owningFilter->State() == State_Stopped) return VFW_E_WRONG_STATE;
  if (runtimeError) return VFW_E_RUNTIME_ERROR;
  return S_OK;
}

HRESULT HostInputPin::QueryId(LPWSTR* out) {
  return DuplicateWideString(u"In", out);
}

HRESULT HostInputPin::GetAllocator(IMemAllocator** out) {
  if (out == nullptr) return E_POINTER;
  return ReturnInterface(static_cast<IMemAllocator*>(host->OutputAllocator()), reinterpret_cast<void**>(out));
}

HRESULT HostInputPin::Receive(IMediaSample* sample) {
  if (sample == nullptr) return E_POINTER;
  ScopedLock guard(host->ReceiveLock());
  // The sample in flight coming back (an in-place filter, the usual case)
  // is the host's own, so its record is read straight from it: the same
  // check and the same properties as the base steps, without an interface
  // reference for each sample. A type change takes the base steps, which
  // test the type.
  if (HostSample* const own = host->SampleInFlight();
      own != nullptr && sample == static_cast<IMediaSample*>(own) && !own->CarriesTypeChange()) {
    const HRESULT verified = VerifyStreaming();
    if (verified != S_OK) return verified;
    own->ReadProperties(&sampleProps);
    return host->Sink()->OnSample(sample, sampleProps);
  }
  const HRESULT hr = InputPinBase::Receive(sample);
  if (hr != S_OK) return hr;
  return host->Sink()->OnSample(sample, sampleProps);
}

HRESULT HostInputPin::EndOfStream() {
  ScopedLock guard(host->ReceiveLock());
  // During a flush the end of stream is swallowed: the caller sees success and the sink is not
  // told.
  if (flushing) return S_OK;
  if (owningFilter->State() == State_Stopped) return VFW_E_WRONG_STATE;
  host->Sink()->OnEndOfStream();
  return S_OK;
}

}  // namespace gst_host
