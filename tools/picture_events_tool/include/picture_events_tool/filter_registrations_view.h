// What the filter mapper has registered, read through the runtime's
// IFilterRegistrations.
#pragma once

#include <string>
#include <vector>

#include "runtime/dshow_types.h"

namespace picture_events_tool {

struct RegisteredPinType {
  GUID majorType{};
  GUID subType{};
};

struct RegisteredPin {
  std::string name;
  bool output = false;
  bool rendered = false;
  bool zero = false;
  bool many = false;
  std::vector<RegisteredPinType> types;
};

struct RegisteredFilter {
  CLSID clsid{};
  std::string name;
  DWORD merit = 0;
  std::vector<RegisteredPin> pins;
};

// Throws ToolError when the mapper cannot be asked.
std::vector<RegisteredFilter> ListRegisteredFilters();

}  // namespace picture_events_tool
