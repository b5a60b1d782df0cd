// A small filter around one concrete input pin, with output pins whose
// downstream peers a test chooses. The allocators, their class object and
// the downstream pins are the shared fakes of tests/support.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "com/com_ptr.h"
#include "filter_core/filter_base.h"
#include "pins/input_pin_base.h"
#include "pins/pin_base.h"
#include "tests/support/inner_unknown.h"
#include "tests/support/open_pin_fields.h"

// In a namespace of its own: other test programs' doubles share these names.
namespace input_pin_test {

inline constexpr CLSID kInputTestFilterClass = {0x5E1D0A11, 0x0003, 0x0004, {8, 7, 6, 5, 4, 3, 2, 1}};

// The concrete input pin. VerifyStreaming answers the next scripted result,
// else as a transform input pin does (S_FALSE while flushing,
// VFW_E_RUNTIME_ERROR after a run-time error, else S_OK).
class TestInputPin : public OpenPinFields<InputPinBase> {
 public:
  static inline int live = 0;

  TestInputPin(FilterBase* filter, CriticalSectionLock* filterLock)
      : OpenPinFields<InputPinBase>(filter, filterLock, u"In") {
    ++live;
  }
  ~TestInputPin() override { --live; }

  void SetPeer(IPin* peer) {
    ScopedLock guard(pinLock);
    AssignPeer(peer);
  }

  HRESULT VerifyStreaming() override {
    ++verifyCalls;
    if (!verifyScript.empty()) {
      const HRESULT next = verifyScript.front();
      verifyScript.erase(verifyScript.begin());
      return next;
    }
    if (flushing) return S_FALSE;
    if (runtimeError) return VFW_E_RUNTIME_ERROR;
    return S_OK;
  }
  HRESULT AcceptsMediaType(const AM_MEDIA_TYPE* type) override {
    ++acceptCalls;
    if (type != nullptr) acceptedMajor = type->majortype;
    return acceptResult;
  }
  // The derived pin's Receive, as a filter's: the base steps, then the work
  // on the sample, here reading the captured type as a filter would.
  HRESULT STDMETHODCALLTYPE Receive(IMediaSample* sample) override {
    ++receiveCalls;
    const HRESULT hr = InputPinBase::Receive(sample);
    if (hr == S_OK && (sampleProps.dwSampleFlags & AM_SAMPLE_TYPECHANGED) != 0 && sampleProps.pMediaType != nullptr) {
      usedMajor = sampleProps.pMediaType->majortype;
    }
    return hr;
  }
  HRESULT STDMETHODCALLTYPE EndOfStream() override {
    ++endOfStreamCalls;
    runtimeErrorAtEndOfStream = runtimeError;
    if (onEndOfStream) onEndOfStream();
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE QueryId(LPWSTR*) override { return E_NOTIMPL; }

  std::vector<HRESULT> verifyScript;
  std::function<void()> onEndOfStream;
  HRESULT acceptResult = S_OK;
  int verifyCalls = 0;
  int acceptCalls = 0;
  int receiveCalls = 0;
  int endOfStreamCalls = 0;
  bool runtimeErrorAtEndOfStream = false;
  GUID acceptedMajor = GUID_NULL;
  GUID usedMajor = GUID_NULL;
};

// An output pin whose peer a test sets; QueryDirection can be made to fail.
class TestOutputPin : public PinBase {
 public:
  static inline int live = 0;

  TestOutputPin(FilterBase* filter, CriticalSectionLock* filterLock)
      : PinBase(filter, filterLock, u"Out", PINDIR_OUTPUT) {
    ++live;
  }
  ~TestOutputPin() override { --live; }

  void SetPeer(IPin* peer) {
    ScopedLock guard(pinLock);
    AssignPeer(peer);
  }

  HRESULT STDMETHODCALLTYPE QueryDirection(PIN_DIRECTION* out) override {
    return FAILED(directionResult) ? directionResult : PinBase::QueryDirection(out);
  }
  HRESULT Deactivate() override { return S_OK; }
  HRESULT AcceptsMediaType(const AM_MEDIA_TYPE*) override { return S_OK; }
  HRESULT ReleaseConnection() REQUIRES(pinLock) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE QueryId(LPWSTR*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE EndOfStream() override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE BeginFlush() override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE EndFlush() override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE Notify(IBaseFilter*, Quality) override { return E_NOTIMPL; }

  HRESULT directionResult = S_OK;
};

// Pin positions: the input pin first, then the output pins; `slots` may be
// edited to leave a position without a pin (null).
class InputTestFilter : public FilterBase {
 public:
  static inline int live = 0;

  // The tests set and read the filter's fields directly.
  using FilterBase::pinListVersion;
  using FilterBase::state;

  explicit InputTestFilter(size_t outputCount) : FilterBase(nullptr, &filterLock, kInputTestFilterClass) {
    input = std::make_unique<TestInputPin>(this, &filterLock);
    slots.push_back(input.get());
    for (size_t i = 0; i < outputCount; ++i) {
      outputs.push_back(std::make_unique<TestOutputPin>(this, &filterLock));
      slots.push_back(outputs.back().get());
    }
    ++live;
  }
  ~InputTestFilter() override { --live; }

  // Creates a filter and takes its first reference through the inner
  // unknown.
  static ComPtr<IBaseFilter> Make(size_t outputCount, InputTestFilter** raw) {
    auto* filter = new InputTestFilter(outputCount);
    *raw = filter;
    return ThroughInnerUnknown(filter);
  }

  LONG PinCount() override { return static_cast<LONG>(slots.size()); }
  PinBase* PinAt(LONG position) override {
    if (position < 0 || static_cast<size_t>(position) >= slots.size()) return nullptr;
    return slots[static_cast<size_t>(position)];
  }
  HRESULT STDMETHODCALLTYPE Stop() override {
    ScopedLock guard(lock);
    state = State_Stopped;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Pause() override {
    ScopedLock guard(lock);
    return BasePause();
  }
  HRESULT STDMETHODCALLTYPE FindPin(LPCWSTR, IPin** out) override {
    if (out != nullptr) *out = nullptr;
    return E_NOTIMPL;
  }

  // The filter's own count (references held through any of its interfaces).
  LONG References() const { return referenceCount.Value(); }

  // Declared first, so it outlives the pins that use it.
  CriticalSectionLock filterLock;
  std::unique_ptr<TestInputPin> input;
  std::vector<std::unique_ptr<TestOutputPin>> outputs;
  std::vector<PinBase*> slots;
};

}  // namespace input_pin_test
