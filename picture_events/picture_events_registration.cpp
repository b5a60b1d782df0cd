#include "picture_events/picture_events_registration.h"

#include "picture_events/picture_events_filter.h"
#include "picture_events/picture_events_ids.h"

namespace {

// Each pin has a media type record of its own.
const REGPINTYPES kInputPinTypes[] = {{&GUID_NULL, &GUID_NULL}};
const REGPINTYPES kOutputPinTypes[] = {{&GUID_NULL, &GUID_NULL}};

// The published record declares the pin name writable; nothing writes
// through it.
constexpr LPWSTR PinName(LPCWSTR name) {
  return const_cast<LPWSTR>(name);
}

const FactoryEntry kModuleRows[] = {
    {kPictureEventsFilterName, &CLSID_PictureEventsFilter, &CreatePictureEventsFilter, nullptr,
     &kPictureEventsSetupRecord},
};

}  // namespace

const REGFILTERPINS kPictureEventsPins[2] = {
    {PinName(u"In"), FALSE, FALSE, FALSE, FALSE, &CLSID_NULL, u"Out", 1, kInputPinTypes},
    {PinName(u"Out"), FALSE, TRUE, FALSE, FALSE, &CLSID_NULL, u"In", 1, kOutputPinTypes},
};

const FilterSetupRecord kPictureEventsSetupRecord = {&CLSID_PictureEventsFilter, kPictureEventsFilterName,
                                                     kPictureEventsFilterMerit, 2, kPictureEventsPins};

const FactoryTable ModuleFactoryTable = {kModuleRows, 1};
