// The host filter's two pins (host_filter.h): the output pin feeds the
// hosted filter's input, the input pin takes what the hosted filter
// delivers.
#pragma once

#include "com/critical_section_lock.h"
#include "filter_core/media_type_record.h"
#include "pins/input_pin_base.h"
#include "pins/output_pin_base.h"
#include "runtime/dshow.h"

namespace gst_host {

class HostFilter;

class HostOutputPin final : public OutputPinBase {
 public:
  HostOutputPin(HostFilter* filter, CriticalSectionLock* filterLock);
  HRESULT AcceptsMediaType(const AM_MEDIA_TYPE* type) override;
  HRESULT ProposedMediaType(LONG position, MediaTypeRecord* type) override;
  HRESULT SizeBuffers(IMemAllocator* candidate, ALLOCATOR_PROPERTIES* request) REQUIRES(pinLock) override;
  // The host's own allocator first, so that the samples the element makes
  // are the allocator's; the base negotiation if the peer refuses it.
  HRESULT NegotiateAllocator(IMemInputPin* input, IMemAllocator** out) REQUIRES(pinLock) override;
  HRESULT STDMETHODCALLTYPE QueryId(LPWSTR* out) override;
  HRESULT STDMETHODCALLTYPE Notify(IBaseFilter* sender, Quality quality) override;

 private:
  HostFilter* const host;
};

class HostInputPin final : public InputPinBase {
 public:
  HostInputPin(HostFilter* filter, CriticalSectionLock* filterLock);
  HRESULT AcceptsMediaType(const AM_MEDIA_TYPE* type) override;
  HRESULT VerifyStreaming() override;
  HRESULT STDMETHODCALLTYPE QueryId(LPWSTR* out) override;
  HRESULT STDMETHODCALLTYPE GetAllocator(IMemAllocator** out) override;
  HRESULT STDMETHODCALLTYPE Receive(IMediaSample* sample) override;
  HRESULT STDMETHODCALLTYPE EndOfStream() override;

 private:
  HostFilter* const host;
};

}  // namespace gst_host
