/*
 * Cross-checks the filter mapper's list against the COM classes in the registry, in two passes
 * that share one result list. The first looks up the InprocServer32 key of each filter the mapper
 * lists. The second walks HKEY_CLASSES_ROOT\CLSID and looks for each in-process class among the
 * mapper's entries, readable or not.
 */
#include "picture_events_tool/half_registrations.h"

#include <fmt/core.h>

#include <algorithm>
#include <string>

#include "embedded_runtime/filter_registrations.h"
#include "platform/guid_text.h"
#include "platform/registry_api.h"

namespace picture_events_tool {
namespace {

// A registry key handle closed when it goes out of scope.
class Key {
 public:
  Key() = default;
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;
  ~Key() {
    if (key != nullptr) RegCloseKey(key);
  }
  // For one open per object: a second would overwrite the handle without closing it.
  HKEY* Receive() { return &key; }
  HKEY Get() const { return key; }

 private:
  HKEY key = nullptr;
};

// Any failure to open the key for reading counts as absent.
bool KeyExists(const std::string& path) {
  Key key;
  return RegOpenKeyExA(HKEY_CLASSES_ROOT, path.c_str(), 0, KEY_READ, key.Receive()) == ERROR_SUCCESS;
}

// Takes copies because it folds them in place; ASCII folding is enough for a GUID's hex digits.
bool SameText(std::string a, std::string b) {
  auto upper = [](std::string& text) {
    for (char& c : text) c = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
  };
  upper(a);
  upper(b);
  return a == b;
}

}  // namespace

std::vector<std::string> FindHalfRegistrations(const std::vector<RegisteredFilter>& filters,
                                               const std::vector<BadRegistration>& bad) {
  std::vector<std::string> found;
  for (const RegisteredFilter& filter : filters) {
    const std::string server = "CLSID\\" + platform::GuidText(filter.clsid) + "\\InprocServer32";
    if (!KeyExists(server)) {
      found.push_back(fmt::format(
          "filter \"{}\" {} is half registered: the filter mapper has it, but its COM key HKEY_CLASSES_ROOT\\{} is "
          "missing, so it cannot be created; register its module again, or unregister it",
          filter.name, platform::GuidText(filter.clsid), server));
    }
  }
  Key classes;
  if (RegOpenKeyExA(HKEY_CLASSES_ROOT, "CLSID", 0, KEY_READ, classes.Receive()) != ERROR_SUCCESS) return found;
  for (DWORD index = 0;; ++index) {
    char name[MAX_PATH];
    // Reset every round, since the call replaces it with the length of the name it returned.
    DWORD length = MAX_PATH;
    const LONG error = RegEnumKeyExA(classes.Get(), index, name, &length, nullptr, nullptr, nullptr, nullptr);
    if (error == ERROR_MORE_DATA) continue;  // no CLSID is that long
    if (error != ERROR_SUCCESS) break;
    const std::string clsid(name, length);
    const std::string server = "CLSID\\" + clsid + "\\InprocServer32";
    // Classes without an in-process server are not looked for in the mapper.
    if (!KeyExists(server)) continue;
    const bool mapped =
        std::any_of(
            filters.begin(), filters.end(),
            [&](const RegisteredFilter& filter) { return SameText(platform::GuidText(filter.clsid), clsid); }) ||
        // An entry that cannot be read is named as such already.
        std::any_of(bad.begin(), bad.end(), [&](const BadRegistration& entry) {
          // The key ends in the CLSID, so only its tail is compared: for 38 characters in a key of
          // 80, from position 42. The size check comes first because the subtraction would
          // otherwise wrap.
          return entry.key.size() >= clsid.size() && SameText(entry.key.substr(entry.key.size() - clsid.size()), clsid);
        });
    if (!mapped) {
      found.push_back(fmt::format(
          "COM class {} is half registered: HKEY_CLASSES_ROOT\\{} names a module, but the filter mapper has no entry "
          "under HKEY_CLASSES_ROOT\\{}\\{}, so `filters` cannot list it; register its module again, or unregister it",
          clsid, server, kFilterRegistrationsKey, clsid));
    }
  }
  return found;
}

}  // namespace picture_events_tool
