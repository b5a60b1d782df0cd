/*
 * Plays the upstream side of a connection that is never made: ConnectedTo writes null and reports
 * no peer. Queries about types are counted, quality messages and sinks are stored as raw pointers
 * without a reference, and the answers come from public fields.
 */
#include "tests/support/fake_output_pin.h"

#include <stdexcept>

HRESULT FakeOutputPin::QueryInterface(REFIID riid, void** out) {
  if (out == nullptr) return E_POINTER;
  if (riid == IID_IUnknown || riid == IID_IPin) {
    *out = static_cast<IPin*>(this);
  } else if (offersQualityControl && riid == IID_IQualityControl) {
    // Runs before `*out` is written, so the caller has no pointer yet while the hook executes.
    if (inQualityControlQuery) inQualityControlQuery();
    *out = static_cast<IQualityControl*>(this);
  } else {
    *out = nullptr;
    return E_NOINTERFACE;
  }
  AddRef();
  return S_OK;
}

HRESULT FakeOutputPin::ConnectedTo(IPin** out) {
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  return VFW_E_NOT_CONNECTED;
}

HRESULT FakeOutputPin::QueryDirection(PIN_DIRECTION* out) {
  if (out == nullptr) return E_POINTER;
  *out = PINDIR_OUTPUT;
  return S_OK;
}

HRESULT FakeOutputPin::QueryAccept(const AM_MEDIA_TYPE*) {
  ++acceptCalls;
  return acceptResult;
}

HRESULT FakeOutputPin::EnumMediaTypes(IEnumMediaTypes** out) {
  ++enumCalls;
  if (out != nullptr) *out = nullptr;
  return enumResult;
}

HRESULT FakeOutputPin::Notify(IBaseFilter* sender, Quality quality) {
  // Stored before the throw, so a test can see the notice even when the call ends in an exception.
  notices.push_back({sender, quality});
  if (throws) throw std::runtime_error("quality control fault");
  return notifyResult;
}

HRESULT FakeOutputPin::SetSink(IQualityControl* sink) {
  sinks.push_back(sink);
  return S_OK;
}
