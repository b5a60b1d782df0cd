/*
 * Takes a snapshot of the filter mapper's registrations as plain values, going from filters to
 * their pins to each pin's media types. Failing to reach the mapper or its count throws, while a
 * failure further in only shortens the result, so one unreadable entry does not hide the others.
 */
#include "picture_events_tool/filter_registrations_view.h"

#include <fmt/core.h>

#include "com/com_ptr.h"
#include "embedded_runtime/filter_registrations.h"
#include "picture_events_tool/hresult_text.h"
#include "picture_events_tool/tool_error.h"
#include "platform/com_api.h"
#include "runtime/dshow_guids.h"

namespace picture_events_tool {
namespace {

// Takes over a task-memory string.
std::string TakeText(LPWSTR text) {
  std::string narrow = Narrow(text);
  if (text != nullptr) CoTaskMemFree(text);
  return narrow;
}

void Check(HRESULT hr, const char* what) {
  if (FAILED(hr)) {
    throw ToolError(kExitFailed, fmt::format("reading the filter mapper's {} failed: {}", what, HresultText(hr)));
  }
}

}  // namespace

std::vector<RegisteredFilter> ListRegisteredFilters() {
  ComPtr<IFilterRegistrations> registrations;
  Check(CoCreateInstance(CLSID_FilterMapper2, nullptr, CLSCTX_INPROC_SERVER, IID_IFilterRegistrations,
                         registrations.ReceiveVoid()),
        "registrations");
  ULONG count = 0;
  Check(registrations->GetFilterCount(&count), "filter count");
  std::vector<RegisteredFilter> filters;
  // The count is read once, so a filter registered during the loop may be missing from the list.
  for (ULONG index = 0; index < count; ++index) {
    RegisteredFilter filter;
    // A filter unregistered by another process between the calls is skipped.
    if (FAILED(registrations->GetFilterClsid(index, &filter.clsid))) continue;
    LPWSTR name = nullptr;
    ULONG pinCount = 0;
    if (FAILED(registrations->GetFilterInfo(filter.clsid, &name, &filter.merit, &pinCount))) continue;
    filter.name = TakeText(name);
    for (ULONG pinIndex = 0; pinIndex < pinCount; ++pinIndex) {
      RegisteredPin pin;
      LPWSTR pinName = nullptr;
      DWORD flags = 0;
      ULONG typeCount = 0;
      // Ends the pins but keeps the filter with those read so far, so a listed filter may have
      // fewer pins than registered. Media types below are treated likewise.
      if (FAILED(registrations->GetPinInfo(filter.clsid, pinIndex, &pinName, &flags, &typeCount))) break;
      pin.name = TakeText(pinName);
      // The flags are independent bits, so one pin may have several set.
      pin.output = (flags & REGISTERED_PIN_OUTPUT) != 0;
      pin.rendered = (flags & REGISTERED_PIN_RENDERED) != 0;
      pin.zero = (flags & REGISTERED_PIN_ZERO) != 0;
      pin.many = (flags & REGISTERED_PIN_MANY) != 0;
      for (ULONG typeIndex = 0; typeIndex < typeCount; ++typeIndex) {
        RegisteredPinType type;
        if (FAILED(registrations->GetPinMediaType(filter.clsid, pinIndex, typeIndex, &type.majorType, &type.subType))) {
          break;
        }
        pin.types.push_back(type);
      }
      filter.pins.push_back(pin);
    }
    filters.push_back(filter);
  }
  return filters;
}

}  // namespace picture_events_tool
