// A filter module whose in-place filter changes the data: it inverts every
// byte of each frame and raises an event of its own for each one, so that
// play's data check and its count of the filter's events meet a filter that
// is not the picture events filter.
#include <iterator>
#include <new>

#include "module/factory_table.h"
#include "runtime/dshow_guids.h"
#include "transform/in_place_filter_base.h"

namespace {

constexpr CLSID CLSID_InvertingFilter = {0x02AC157E, 0x0D32, 0x42D2, {0x97, 0x0D, 0x71, 0x23, 0xCC, 0xB8, 0xB7, 0xC2}};
constexpr LPCWSTR kInvertingFilterName = u"Test Inverting Filter";
// param1: the frame's length.
constexpr LONG EC_FRAME_INVERTED = EC_USER + 0x42;

class InvertingFilter final : public InPlaceFilterBase {
 public:
  explicit InvertingFilter(IUnknown* outer) : InPlaceFilterBase(outer, CLSID_InvertingFilter, /*modifiesData=*/true) {}

  HRESULT AcceptsInputType(const AM_MEDIA_TYPE* type) override {
    if (type == nullptr) return E_POINTER;
    return type->majortype == MEDIATYPE_Video ? S_OK : VFW_E_TYPE_NOT_ACCEPTED;
  }

  HRESULT TransformInPlace(IMediaSample* sample) override {
    BYTE* data = nullptr;
    if (FAILED(sample->GetPointer(&data)) || data == nullptr) return E_POINTER;
    const LONG length = sample->GetActualDataLength();
    for (LONG i = 0; i < length; ++i) data[i] = static_cast<BYTE>(~data[i]);
    static_cast<void>(RaiseEvent(EC_FRAME_INVERTED, length, 0));
    return S_OK;
  }
};

ComObjectBase* CreateInvertingFilter(IUnknown* outer, HRESULT* result) {
  auto* filter = new (std::nothrow) InvertingFilter(outer);
  if (filter == nullptr) *result = E_OUTOFMEMORY;
  return filter;
}

const REGPINTYPES kVideo[] = {{&MEDIATYPE_Video, &GUID_NULL}};
const REGFILTERPINS kPins[] = {
    {const_cast<LPWSTR>(u"In"), FALSE, FALSE, FALSE, FALSE, &CLSID_NULL, u"Out", 1, kVideo},
    {const_cast<LPWSTR>(u"Out"), FALSE, TRUE, FALSE, FALSE, &CLSID_NULL, u"In", 1, kVideo},
};
const FilterSetupRecord kSetupRecord = {&CLSID_InvertingFilter, kInvertingFilterName, MERIT_DO_NOT_USE,
                                        static_cast<UINT>(std::size(kPins)), kPins};
const FactoryEntry kRows[] = {
    {kInvertingFilterName, &CLSID_InvertingFilter, &CreateInvertingFilter, nullptr, &kSetupRecord},
};

}  // namespace

const FactoryTable ModuleFactoryTable = {kRows, static_cast<int32_t>(std::size(kRows))};
