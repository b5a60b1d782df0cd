/*
 * Looks up COM classes in the registry, either finding a CLSID by its display name or finding the
 * module file registered for a CLSID. Both go through one helper that turns a missing key and an
 * unusable value alike into empty text, so callers cannot tell these cases apart.
 */
#include "gstreamer/host_registry.h"

#include <cctype>
#include <string>

#include "platform/com_api.h"
#include "platform/guid_text.h"
#include "platform/registry_api.h"
#include "platform/registry_key.h"

namespace gst_host {

namespace {

// The key's default value as text; empty when it has none.
std::string DefaultText(HKEY parent, const std::string& path) {
  const platform::RegistryKey opened = platform::RegistryKey::OpenForReading(parent, path.c_str());
  if (!opened) return std::string();
  char buffer[4096];
  DWORD size = sizeof buffer;
  DWORD type = 0;
  if (RegQueryValueExA(opened.Get(), nullptr, nullptr, &type, reinterpret_cast<BYTE*>(buffer), &size) !=
          ERROR_SUCCESS ||
      type != REG_SZ || size == 0 || size > sizeof buffer) {
    return std::string();
  }
  // Registry strings may be stored without a terminator: "abc" gives three characters whether its
  // size is 3 or 4.
  return std::string(buffer, buffer[size - 1] == '\0' ? size - 1 : size);
}

bool SameNameIgnoringCase(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // The casts matter because tolower is undefined for negative values other than EOF.
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

}  // namespace

bool FindClsidByName(const std::string& name, CLSID* out) {
  // An empty name would otherwise match the first class that has no default value.
  if (out == nullptr || name.empty()) return false;
  const platform::RegistryKey classes = platform::RegistryKey::OpenForReading(HKEY_CLASSES_ROOT, "CLSID");
  if (!classes) return false;
  for (DWORD index = 0;; ++index) {
    char subkey[64];
    // Set again on each turn, since the call overwrites it with the length of the name it
    // returned.
    DWORD length = sizeof subkey;
    const LONG result = RegEnumKeyExA(classes.Get(), index, subkey, &length, nullptr, nullptr, nullptr, nullptr);
    if (result == ERROR_MORE_DATA) continue;  // no CLSID is that long
    if (result != ERROR_SUCCESS) return false;
    CLSID clsid{};
    if (!PlatformGuidFromString(subkey, &clsid)) continue;
    if (SameNameIgnoringCase(DefaultText(classes.Get(), subkey), name)) {
      *out = clsid;
      return true;
    }
  }
}

std::string RegisteredModuleFile(const CLSID& clsid) {
  return DefaultText(HKEY_CLASSES_ROOT, "CLSID\\" + platform::GuidText(clsid) + "\\InprocServer32");
}

}  // namespace gst_host
