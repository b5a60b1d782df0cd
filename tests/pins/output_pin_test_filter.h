// A filter with one output pin on OutputPinBase, for the output pin tests.
// The pin's SizeBuffers and CreateOwnAllocator can be switched and are
// logged; the filter's Pause and Stop drive the pin's activation as a real
// filter's do. Both count their constructions and destructions.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "com/com_ptr.h"
#include "filter_core/filter_base.h"
#include "pins/output_pin_base.h"
#include "tests/support/fake_allocator.h"
#include "tests/support/inner_unknown.h"
#include "tests/support/open_pin_fields.h"

// In a namespace of its own: other pin tests link into the same program
// and have test pins of their own.
namespace output_pin_test {

inline constexpr CLSID kOutputTestFilterClass = {0x5E1F0A2B, 0x0003, 0x0004, {8, 7, 6, 5, 4, 3, 2, 1}};

class TestOutputPin : public OpenPinFields<OutputPinBase> {
 public:
  static inline int live = 0;

  TestOutputPin(FilterBase* filter, CriticalSectionLock* filterLock, CallLog* callLog)
      : OpenPinFields<OutputPinBase>(filter, filterLock, u"Out"), log(callLog) {
    ++live;
  }
  ~TestOutputPin() override { --live; }

  HRESULT AcceptsMediaType(const AM_MEDIA_TYPE*) override { return S_OK; }
  // Gives the pin a peer (connected) or takes it away, as the connection
  // protocol does.
  void SetPeer(IPin* peer) {
    ScopedLock guard(pinLock);
    AssignPeer(peer);
  }
  HRESULT VetPeer(IPin* peer) REQUIRES(pinLock) override {
    ++vetPeerCalls;
    return OutputPinBase::VetPeer(peer);
  }
  // Logged as "pin SizeBuffers"; records the request as it came in. Then
  // `editRequest` may change the record, and the allocator is asked for the
  // record's properties, whose answer is returned (sizeResults[n] replaces
  // it for the n-th call when set).
  HRESULT SizeBuffers(IMemAllocator* candidate, ALLOCATOR_PROPERTIES* request) REQUIRES(pinLock) override {
    if (log != nullptr) log->push_back("pin SizeBuffers");
    const size_t n = sizeRequests.size();
    sizeRequests.push_back(*request);
    sizeCandidates.push_back(candidate);
    if (editRequest) editRequest(request);
    ALLOCATOR_PROPERTIES actual{};
    const HRESULT hr = candidate->SetProperties(request, &actual);
    if (n < sizeResults.size() && sizeResults[n]) return *sizeResults[n];
    return hr;
  }
  // Logged as "pin CreateOwnAllocator"; answers `createOwnResult` with no
  // allocator when that is set, else runs the default.
  HRESULT CreateOwnAllocator(IMemAllocator** out) REQUIRES(pinLock) override {
    if (log != nullptr) log->push_back("pin CreateOwnAllocator");
    if (createOwnResult) {
      *out = nullptr;
      return *createOwnResult;
    }
    return OutputPinBase::CreateOwnAllocator(out);
  }

  // The types in `proposed`, in order (plain types, no format block).
  HRESULT ProposedMediaType(LONG position, MediaTypeRecord* type) override {
    if (position < 0 || static_cast<size_t>(position) >= proposed.size()) return VFW_S_NO_MORE_ITEMS;
    return type->AssignFrom(proposed[static_cast<size_t>(position)]);
  }

  HRESULT STDMETHODCALLTYPE QueryId(LPWSTR*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE Notify(IBaseFilter*, Quality) override { return E_NOTIMPL; }

  CallLog* const log;
  std::function<void(ALLOCATOR_PROPERTIES*)> editRequest;
  std::vector<std::optional<HRESULT>> sizeResults;
  std::optional<HRESULT> createOwnResult;
  std::vector<AM_MEDIA_TYPE> proposed;
  std::vector<ALLOCATOR_PROPERTIES> sizeRequests;
  std::vector<IMemAllocator*> sizeCandidates;  // not counted
  int vetPeerCalls = 0;
};

class OutputTestFilter : public FilterBase {
 public:
  static inline int live = 0;

  // The tests set and read the filter's fields directly.
  using FilterBase::pinListVersion;
  using FilterBase::state;

  explicit OutputTestFilter(CallLog* log)
      : FilterBase(nullptr, &filterLock, kOutputTestFilterClass), pin(this, &filterLock, log) {
    ++live;
  }
  ~OutputTestFilter() override { --live; }

  // Creates a filter and takes its first reference through the inner
  // unknown.
  static ComPtr<IBaseFilter> Make(CallLog* log, OutputTestFilter** raw) {
    auto* filter = new OutputTestFilter(log);
    *raw = filter;
    return ThroughInnerUnknown(filter);
  }

  LONG PinCount() override { return 1; }
  PinBase* PinAt(LONG position) override { return position == 0 ? &pin : nullptr; }

  HRESULT STDMETHODCALLTYPE Pause() override {
    ScopedLock guard(lock);
    return BasePause();
  }
  // Deactivates the connected pin (its result is the filter's) and stops.
  HRESULT STDMETHODCALLTYPE Stop() override {
    ScopedLock guard(lock);
    HRESULT hr = S_OK;
    if (state != State_Stopped && pin.IsConnected()) hr = pin.Deactivate();
    state = State_Stopped;
    return hr;
  }
  HRESULT STDMETHODCALLTYPE FindPin(LPCWSTR, IPin** out) override {
    if (out != nullptr) *out = nullptr;
    return E_NOTIMPL;
  }

  // The filter's own count (references held through any of its interfaces).
  LONG References() const { return referenceCount.Value(); }

  // The filter lock; the filter base and the pin use it.
  CriticalSectionLock filterLock;
  TestOutputPin pin;
};

}  // namespace output_pin_test
