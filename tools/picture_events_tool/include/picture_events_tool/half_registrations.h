// Registrations that a command stopped half way once left: the COM keys of
// a class (CLSID\{...}\InprocServer32) without its filter mapper entry, so
// that `filters` lists nothing while `play` works, or the reverse.
#pragma once

#include <string>
#include <vector>

#include "picture_events_tool/filter_registrations_view.h"

namespace picture_events_tool {

// One line per half registration among `filters` (what the mapper lists)
// and the COM classes of the registry, naming the key and what is missing;
// a class whose mapper entry is in `bad` (it cannot be read) is no half
// registration.
std::vector<std::string> FindHalfRegistrations(const std::vector<RegisteredFilter>& filters,
                                               const std::vector<BadRegistration>& bad);

}  // namespace picture_events_tool
