#include "picture_events_tool/filter_registrations_view.h"

#include <fmt/core.h>

#include <memory>

#include "com/com_ptr.h"
#include "embedded_runtime/filter_registrations.h"
#include "picture_events_tool/hresult_text.h"
#include "picture_events_tool/text_encoding.h"
#include "picture_events_tool/tool_error.h"
#include "platform/com_api.h"
#include "platform/guid_text.h"
#include "platform/registry_api.h"
#include "platform/registry_key.h"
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

// Why the registration under `key` does not read, from its value.
std::string DescribeDamage(const std::string& key) {
  const platform::RegistryKey opened = platform::RegistryKey::OpenForReading(HKEY_CLASSES_ROOT, key.c_str());
  if (!opened) return "its key cannot be opened";
  DWORD type = 0;
  DWORD size = 0;
  const LONG error = RegQueryValueExA(opened.Get(), "Registration", nullptr, &type, nullptr, &size);
  if (error == ERROR_FILE_NOT_FOUND) return "it has no Registration value (a registration cut short)";
  if (error != ERROR_SUCCESS) return fmt::format("its Registration value cannot be read (error {})", error);
  if (type != REG_BINARY) return fmt::format("its Registration value is of type {}, not REG_BINARY", type);
  return fmt::format("its Registration value ({} bytes) is not a whole registration", size);
}

// Subkeys of the mappers' key whose names are no CLSID: the mappers never
// see them.
void AddBadlyNamedKeys(std::vector<BadRegistration>& bad) {
  const platform::RegistryKey root = platform::RegistryKey::OpenForReading(HKEY_CLASSES_ROOT, kFilterRegistrationsKey);
  if (!root) return;
  for (DWORD index = 0;; ++index) {
    char name[MAX_PATH];
    DWORD length = MAX_PATH;
    if (RegEnumKeyExA(root.Get(), index, name, &length, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
    GUID parsed{};
    const std::string text(name, length);
    if (!PlatformGuidFromString(text.c_str(), &parsed)) {
      bad.push_back({std::string(kFilterRegistrationsKey) + "\\" + text, "its name is not a CLSID in braces"});
    }
  }
}

}  // namespace

std::vector<RegisteredFilter> ListRegisteredFilters(std::vector<BadRegistration>* bad) {
  ComPtr<IFilterRegistrations> registrations;
  Check(CoCreateInstance(CLSID_FilterMapper2, nullptr, CLSCTX_INPROC_SERVER, IID_IFilterRegistrations,
                         registrations.ReceiveVoid()),
        "registrations");
  ULONG count = 0;
  Check(registrations->GetFilterCount(&count), "filter count");
  std::vector<RegisteredFilter> filters;
  for (ULONG index = 0; index < count; ++index) {
    RegisteredFilter filter;
    // A filter unregistered by another process between the calls is skipped.
    if (FAILED(registrations->GetFilterClsid(index, &filter.clsid))) continue;
    LPWSTR name = nullptr;
    ULONG pinCount = 0;
    const HRESULT read = registrations->GetFilterInfo(filter.clsid, &name, &filter.merit, &pinCount);
    if (read == HRESULT_FROM_WIN32(ERROR_INVALID_DATA) && bad != nullptr) {
      const std::string key = std::string(kFilterRegistrationsKey) + "\\" + platform::GuidText(filter.clsid);
      bad->push_back({key, DescribeDamage(key)});
    }
    if (FAILED(read)) continue;
    filter.name = TakeText(name);
    for (ULONG pinIndex = 0; pinIndex < pinCount; ++pinIndex) {
      RegisteredPin pin;
      LPWSTR pinName = nullptr;
      DWORD flags = 0;
      ULONG typeCount = 0;
      if (FAILED(registrations->GetPinInfo(filter.clsid, pinIndex, &pinName, &flags, &typeCount))) break;
      pin.name = TakeText(pinName);
      pin.output = (flags & kRegisteredPinOutput) != 0;
      pin.rendered = (flags & kRegisteredPinRendered) != 0;
      pin.zero = (flags & kRegisteredPinZero) != 0;
      pin.many = (flags & kRegisteredPinMany) != 0;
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
  if (bad != nullptr) AddBadlyNamedKeys(*bad);
  return filters;
}

}  // namespace picture_events_tool
