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

// A registration that cannot be read: its key (below HKEY_CLASSES_ROOT) and
// why.
struct BadRegistration {
  std::string key;
  std::string why;
};

// Throws ToolError when the mapper cannot be asked. A registration that
// cannot be read is left out of the list and, when `bad` is given, named
// there.
std::vector<RegisteredFilter> ListRegisteredFilters(std::vector<BadRegistration>* bad = nullptr);

}  // namespace picture_events_tool
