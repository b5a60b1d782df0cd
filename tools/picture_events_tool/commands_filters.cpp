// filters: what the filter mapper has registered.
#include <fmt/core.h>

#include <cstdio>
#include <nlohmann/json.hpp>

#include "picture_events_tool/commands.h"
#include "picture_events_tool/filter_registrations_view.h"
#include "picture_events_tool/half_registrations.h"
#include "picture_events_tool/media_text.h"
#include "picture_events_tool/tool_error.h"
#include "platform/guid_text.h"

namespace picture_events_tool {

int RunFilters(const Context& context, bool json) {
  std::vector<BadRegistration> bad;
  const std::vector<RegisteredFilter> filters = ListRegisteredFilters(&bad);
  // The others are listed; each one that cannot be read is named on stderr
  // and makes the command fail, so that a damaged registry is not taken for
  // a smaller one.
  const auto reportBad = [&bad, &context] {
    for (const BadRegistration& entry : bad) {
      fmt::print(stderr, "picture-events: the registration HKEY_CLASSES_ROOT\\{} in {} cannot be read: {}\n", entry.key,
                 context.registryPath, entry.why);
    }
    return bad.empty() ? kExitOk : kExitRegistry;
  };
  // Half registrations are named on stderr too, so that the listing (and
  // its JSON) stays as it is; they leave the exit code alone, since the
  // filter or class itself can still be read.
  for (const std::string& half : FindHalfRegistrations(filters, bad)) {
    fmt::print(stderr, "picture-events: {}\n", half);
  }
  if (json) {
    nlohmann::json list = nlohmann::json::array();
    for (const RegisteredFilter& filter : filters) {
      nlohmann::json pins = nlohmann::json::array();
      for (const RegisteredPin& pin : filter.pins) {
        nlohmann::json types = nlohmann::json::array();
        for (const RegisteredPinType& type : pin.types) {
          types.push_back({{"major", GuidName(type.majorType)}, {"sub", GuidName(type.subType)}});
        }
        pins.push_back({{"name", pin.name},
                        {"direction", pin.output ? "output" : "input"},
                        {"rendered", pin.rendered},
                        {"zero", pin.zero},
                        {"many", pin.many},
                        {"media_types", types}});
      }
      list.push_back({{"name", filter.name},
                      {"clsid", platform::GuidText(filter.clsid)},
                      {"merit", fmt::format("0x{:08X}", filter.merit)},
                      {"merit_value", filter.merit},
                      {"pins", pins}});
    }
    fmt::print("{}\n", nlohmann::json{{"registry", context.registryPath}, {"filters", list}}.dump(2));
    return reportBad();
  }
  if (filters.empty() && bad.empty()) {
    fmt::print("no filters registered in {} (picture-events register adds the picture events filter)\n",
               context.registryPath);
    return kExitOk;
  }
  for (const RegisteredFilter& filter : filters) {
    std::string pins;
    for (const RegisteredPin& pin : filter.pins) {
      std::string types;
      for (const RegisteredPinType& type : pin.types) {
        types += fmt::format("{}{}/{}", types.empty() ? "" : ", ", GuidName(type.majorType), GuidName(type.subType));
      }
      pins += fmt::format("; pin \"{}\" {} [{}]", pin.name, pin.output ? "out" : "in", types.empty() ? "any" : types);
    }
    fmt::print("{}  {}  merit {}{}\n", filter.name, platform::GuidText(filter.clsid), MeritText(filter.merit), pins);
  }
  std::fflush(stdout);
  return reportBad();
}

}  // namespace picture_events_tool
