// A filter module for the GStreamer element's tests: an in-place filter
// that passes its first three samples, raising an event of its own
// (EC_USER + 7, parameters 11 and 22) with the second, and then aborts the
// stream the way a filter reports a run-time failure, with EC_ERRORABORT
// carrying an HRESULT, and refuses the sample. And a second in-place filter
// that keeps each sample beyond its Receive, until the next one comes (or
// the filter goes), and lets it go on a thread of its own.
#include <atomic>
#include <iterator>
#include <new>
#include <thread>
#include <utility>

#include "com/com_ptr.h"
#include "module/factory_table.h"
#include "runtime/dshow_guids.h"
#include "transform/in_place_filter_base.h"

namespace {

// {3C0D9E2A-7F41-4B6E-A8D5-1E9C2B7F4A60}
constexpr CLSID CLSID_AbortingFilter = {0x3C0D9E2A, 0x7F41, 0x4B6E, {0xA8, 0xD5, 0x1E, 0x9C, 0x2B, 0x7F, 0x4A, 0x60}};
constexpr WCHAR kName[] = u"GStreamer test: aborting filter";
// The failure it reports: ERROR_HANDLE_DISK_FULL as an HRESULT.
constexpr HRESULT kFailure = static_cast<HRESULT>(0x80070027u);

class AbortingFilter final : public InPlaceFilterBase {
 public:
  explicit AbortingFilter(IUnknown* outer) : InPlaceFilterBase(outer, CLSID_AbortingFilter, false) {}
  HRESULT AcceptsInputType(const AM_MEDIA_TYPE* type) override { return type != nullptr ? S_OK : E_POINTER; }
  HRESULT TransformInPlace(IMediaSample* sample) override {
    static_cast<void>(sample);
    const int index = passed.fetch_add(1);
    if (index == 1) static_cast<void>(RaiseEvent(EC_USER + 7, 11, 22));
    if (index < 3) return S_OK;
    static_cast<void>(RaiseEvent(EC_ERRORABORT, static_cast<LONG_PTR>(kFailure), 0));
    return kFailure;
  }

 private:
  std::atomic<int> passed{0};
};

// {5E2B7C41-9A03-4D8F-B6E1-2C4A8F0D3B95}
constexpr CLSID CLSID_KeepingFilter = {0x5E2B7C41, 0x9A03, 0x4D8F, {0xB6, 0xE1, 0x2C, 0x4A, 0x8F, 0x0D, 0x3B, 0x95}};
constexpr WCHAR kKeepingName[] = u"GStreamer test: keeping filter";

class KeepingFilter final : public InPlaceFilterBase {
 public:
  explicit KeepingFilter(IUnknown* outer) : InPlaceFilterBase(outer, CLSID_KeepingFilter, false) {}
  HRESULT AcceptsInputType(const AM_MEDIA_TYPE* type) override { return type != nullptr ? S_OK : E_POINTER; }
  HRESULT TransformInPlace(IMediaSample* sample) override {
    // The streaming lock is held: `kept` is the streaming thread's.
    ComPtr<IMediaSample> previous = std::exchange(kept, ComPtr<IMediaSample>(sample));
    std::thread releaser([held = std::move(previous)]() mutable { held.Reset(); });
    releaser.join();
    return S_OK;
  }

 private:
  ComPtr<IMediaSample> kept;
};

ComObjectBase* CreateKeepingFilter(IUnknown* outer, HRESULT* result) {
  auto* filter = new (std::nothrow) KeepingFilter(outer);
  if (filter == nullptr && result != nullptr) *result = E_OUTOFMEMORY;
  return filter;
}

ComObjectBase* CreateAbortingFilter(IUnknown* outer, HRESULT* result) {
  auto* filter = new (std::nothrow) AbortingFilter(outer);
  if (filter == nullptr && result != nullptr) *result = E_OUTOFMEMORY;
  return filter;
}

const REGPINTYPES kAny[] = {{&GUID_NULL, &GUID_NULL}};
const REGFILTERPINS kPins[] = {
    {const_cast<LPWSTR>(u"In"), FALSE, FALSE, FALSE, FALSE, &CLSID_NULL, u"Out", 1, kAny},
    {const_cast<LPWSTR>(u"Out"), FALSE, TRUE, FALSE, FALSE, &CLSID_NULL, u"In", 1, kAny},
};
const FilterSetupRecord kSetupRecord = {&CLSID_AbortingFilter, kName, MERIT_DO_NOT_USE,
                                        static_cast<UINT>(std::size(kPins)), kPins};
const FilterSetupRecord kKeepingSetupRecord = {&CLSID_KeepingFilter, kKeepingName, MERIT_DO_NOT_USE,
                                               static_cast<UINT>(std::size(kPins)), kPins};
const FactoryEntry kRows[] = {
    {kName, &CLSID_AbortingFilter, &CreateAbortingFilter, nullptr, &kSetupRecord},
    {kKeepingName, &CLSID_KeepingFilter, &CreateKeepingFilter, nullptr, &kKeepingSetupRecord}};

}  // namespace

const FactoryTable ModuleFactoryTable = {kRows, static_cast<int32_t>(std::size(kRows))};
