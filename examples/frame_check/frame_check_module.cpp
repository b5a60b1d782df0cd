// What the frame check module states: its class table (one row) and the
// record that registration hands to the filter mapper. add_filter_module
// adds the exports, the module entry and the version.
#include <iterator>

#include "frame_check_filter.h"
#include "frame_check_ids.h"
#include "module/factory_table.h"
#include "runtime/dshow_guids.h"

namespace {

// What the pins take and give: video. The published record declares the
// names writable; nothing writes through them.
const REGPINTYPES kVideo[] = {{&MEDIATYPE_Video, &GUID_NULL}};
const REGFILTERPINS kPins[] = {
    {const_cast<LPWSTR>(u"In"), FALSE, FALSE, FALSE, FALSE, &CLSID_NULL, u"Out", 1, kVideo},
    {const_cast<LPWSTR>(u"Out"), FALSE, TRUE, FALSE, FALSE, &CLSID_NULL, u"In", 1, kVideo},
};

// Applications insert it where they want a check; the graph never picks it.
const FilterSetupRecord kSetupRecord = {&CLSID_FrameCheckFilter, kFrameCheckFilterName, MERIT_DO_NOT_USE,
                                        static_cast<UINT>(std::size(kPins)), kPins};

const FactoryEntry kRows[] = {
    {kFrameCheckFilterName, &CLSID_FrameCheckFilter, &CreateFrameCheckFilter, nullptr, &kSetupRecord},
};

}  // namespace

const FactoryTable ModuleFactoryTable = {kRows, static_cast<int32_t>(std::size(kRows))};
