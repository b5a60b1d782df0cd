/*
 * Gives the graph a filter of the host's own, which is both source and end of the stream. Its
 * output pin feeds the hosted filter; its input pin takes what comes back and passes it to the
 * sink. Both pins are made together at the first request. Pin creation and state changes run under
 * filterLock, the current media type is copied under typeLock, and receiveLock covers a delivery
 * in progress.
 */
#include "gstreamer/host_filter.h"

#include <new>

#include "platform/com_api.h"

namespace gst_host {

namespace {

// The host filter's class identifier: reported by IPersist only, never
// registered.
constexpr CLSID CLSID_GstHostFilter = {0x5B0C7A61, 0x2E4D, 0x4F38, {0x9A, 0x41, 0x6C, 0x0E, 0x8D, 0x27, 0xB3, 0x94}};

}  // namespace

HostFilter::HostFilter(HostAllocator* hostAllocator, HostAllocator* hostOutputAllocator, HostSink* hostSink)
    : FilterBase(nullptr, &filterLock, CLSID_GstHostFilter),
      allocator(hostAllocator),
      outputAllocator(hostOutputAllocator),
      sink(hostSink) {}

HostFilter::~HostFilter() {
  inputPin.reset();
  outputPin.reset();
}

LONG HostFilter::PinCount() {
  return 2;
}

FilterPin* HostFilter::PinAt(LONG position) {
  // Once made, the pins stay until the filter goes: every buffer's delivery
  // asks for the output pin without the lock.
  if (pinsMade.load(std::memory_order_acquire)) return PinAtPosition(position);
  ScopedLock guard(&filterLock);
  // Looked at again under the lock: another thread may have made the pins since the atomic check.
  if (!outputPin) {
    outputPin.reset(new (std::nothrow) HostOutputPin(this, &filterLock));
    inputPin.reset(new (std::nothrow) HostInputPin(this, &filterLock));
    // Both pins or neither, so that the test of outputPin alone tells whether the pair exists, and
    // a later call can try again.
    if (!outputPin || !inputPin) {
      outputPin.reset();
      inputPin.reset();
      return nullptr;
    }
    pinsMade.store(true, std::memory_order_release);
  }
  return PinAtPosition(position);
}

FilterPin* HostFilter::PinAtPosition(LONG position) const {
  if (position == 0) return outputPin.get();
  if (position == 1) return inputPin.get();
  return nullptr;
}

HRESULT HostFilter::FindPin(LPCWSTR id, IPin** out) {
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  if (id == nullptr) return E_POINTER;
  LONG position = -1;
  if (CompareWideStrings(id, u"Out") == 0) position = 0;
  if (CompareWideStrings(id, u"In") == 0) position = 1;
  if (position < 0) return VFW_E_NOT_FOUND;
  FilterPin* const pin = PinAt(position);
  if (pin == nullptr) return E_OUTOFMEMORY;
  return ReturnInterface(pin->PinInterface(), reinterpret_cast<void**>(out));
}

HRESULT HostFilter::Pause() {
  ScopedLock guard(&filterLock);
  return BasePause();
}

HRESULT HostFilter::Stop() {
  ScopedLock guard(&filterLock);
  if (state == State_Stopped) return S_OK;
  state = State_Stopped;
  HRESULT hr = S_OK;
  if (inputPin && inputPin->IsConnected()) hr = inputPin->Deactivate();
  if (outputPin && outputPin->IsConnected()) {
    const HRESULT out = outputPin->Deactivate();
    if (SUCCEEDED(hr)) hr = out;
  }
  // Waits until a Receive in progress has left, so the sink is not still busy with it when Stop
  // returns. The order is filterLock, then receiveLock: code that runs under receiveLock must not
  // wait for filterLock.
  ScopedLock receiveGuard(&receiveLock);
  return hr == VFW_E_NO_ALLOCATOR ? S_OK : hr;
}

HostOutputPin* HostFilter::Output() {
  return PinAt(0) != nullptr ? outputPin.get() : nullptr;
}

HostInputPin* HostFilter::Input() {
  return PinAt(1) != nullptr ? inputPin.get() : nullptr;
}

HRESULT HostFilter::SetCurrentType(const AM_MEDIA_TYPE& type) {
  // Writer and readers copy the whole record under typeLock, so a reader gets either the old type
  // or the new one, not a mixture.
  ScopedLock guard(&typeLock);
  return currentType.AssignFrom(type);
}

HRESULT HostFilter::CurrentType(MediaTypeRecord* type) {
  ScopedLock guard(&typeLock);
  return type->AssignFrom(currentType);
}

}  // namespace gst_host
