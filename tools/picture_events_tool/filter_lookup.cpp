#include "picture_events_tool/filter_lookup.h"

#include <fmt/core.h>
#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <cstring>

#include "picture_events/picture_events_ids.h"
#include "picture_events_tool/filter_registrations_view.h"
#include "picture_events_tool/hresult_text.h"
#include "picture_events_tool/registration.h"
#include "picture_events_tool/tool_error.h"
#include "platform/com_api.h"
#include "platform/guid_text.h"
#include "platform/module_file_check.h"
#include "platform/registry_api.h"
#include "platform/registry_key.h"

namespace picture_events_tool {
namespace {

// Folds case byte by byte, so multi-byte characters are not matched across case as whole
// characters.
bool SameName(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

}  // namespace

// The format block and the interface are released before the structure that holds their pointers.
void FreeMediaType(AM_MEDIA_TYPE* type) {
  if (type == nullptr) return;
  if (type->pbFormat != nullptr) CoTaskMemFree(type->pbFormat);
  if (type->pUnk != nullptr) type->pUnk->Release();
  CoTaskMemFree(type);
}

std::string RegistryText(const std::string& keyPath, const char* name) {
  const platform::RegistryKey key = platform::RegistryKey::OpenForReading(HKEY_CLASSES_ROOT, keyPath.c_str());
  if (!key) return std::string();
  char buffer[4096];
  DWORD size = sizeof buffer;
  DWORD type = 0;
  if (RegQueryValueExA(key.Get(), name, nullptr, &type, reinterpret_cast<BYTE*>(buffer), &size) != ERROR_SUCCESS ||
      type != REG_SZ || size == 0) {
    return std::string();
  }
  return std::string(buffer, buffer[size - 1] == '\0' ? size - 1 : size);
}

void ThrowIfModuleUnusable(HRESULT created, const CLSID& clsid, const std::string& filterName) {
  if (created != HRESULT_FROM_WIN32(ERROR_MOD_NOT_FOUND) && created != HRESULT_FROM_WIN32(ERROR_PROC_NOT_FOUND) &&
      created != HRESULT_FROM_WIN32(ERROR_BAD_EXE_FORMAT) && created != HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED)) {
    return;
  }
  const std::string file = RegistryText("CLSID\\" + platform::GuidText(clsid) + "\\InprocServer32", nullptr);
  std::string why;
  struct stat info;
  if (file.empty()) {
    why = "no module file is registered for it";
  } else if (const std::string untrusted = ModuleTrustProblem(file); !untrusted.empty()) {
    why = fmt::format("\"{}\" {}", file, untrusted.substr(3));
  } else if (stat(file.c_str(), &info) != 0) {
    why = fmt::format("\"{}\" cannot be used: {}", file, std::strerror(errno));
  } else if (std::string problem; !platform::CheckModuleFile(file.c_str(), problem)) {
    why = fmt::format("\"{}\" {}", file, problem);
  } else {
    why = fmt::format("\"{}\" cannot be loaded", file);
  }
  throw ToolError(kExitModule, fmt::format("the module of {} {} is not usable ({}): {}; rebuild it, or register a "
                                           "whole module with picture-events register",
                                           filterName, platform::GuidText(clsid), HresultText(created), why));
}

FilterIdentity ResolveFilter(const Context& context, const std::string& which) {
  FilterIdentity identity;
  // A name needs the mapper's list; a CLSID only takes its merit from it.
  std::vector<RegisteredFilter> registered;
  GUID parsed{};
  if (!which.empty() && !PlatformGuidFromTypedString(which.c_str(), &parsed)) {
    registered = ListRegisteredFilters();
  } else {
    try {
      registered = ListRegisteredFilters();
    } catch (const ToolError&) {
      registered.clear();
    }
  }
  if (which.empty()) {
    identity.clsid = CLSID_PictureEventsFilter;
  } else if (!PlatformGuidFromTypedString(which.c_str(), &identity.clsid)) {
    bool found = false;
    for (const RegisteredFilter& filter : registered) {
      if (SameName(filter.name, which)) {
        identity.clsid = filter.clsid;
        found = true;
        break;
      }
    }
    if (!found) {
      throw ToolError(kExitNotRegistered,
                      fmt::format("no filter named \"{}\" is registered in {}: see picture-events filters, or give "
                                  "a CLSID",
                                  which, context.registryPath));
    }
  }
  const std::string classKey = "CLSID\\" + platform::GuidText(identity.clsid);
  identity.name = RegistryText(classKey, nullptr);
  identity.moduleFile = RegistryText(classKey + "\\InprocServer32", nullptr);
  identity.threadingModel = RegistryText(classKey + "\\InprocServer32", "ThreadingModel");
  for (const RegisteredFilter& filter : registered) {
    if (filter.clsid == identity.clsid) {
      identity.meritKnown = true;
      identity.merit = filter.merit;
      if (identity.name.empty()) identity.name = filter.name;
    }
  }
  if (identity.name.empty()) identity.name = platform::GuidText(identity.clsid);
  return identity;
}

}  // namespace picture_events_tool
