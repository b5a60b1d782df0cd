#include <fmt/core.h>
#include <sys/stat.h>

#include <cstdio>
#include <new>

#include "picture_events_tool/commands.h"
#include "picture_events_tool/filter_lookup.h"
#include "picture_events_tool/hresult_text.h"
#include "picture_events_tool/registration.h"
#include "picture_events_tool/tool_error.h"
#include "platform/guid_text.h"

namespace picture_events_tool {

int RunRegister(const Context& context, const std::string& modulePath, bool unregister) {
  const char* entry = unregister ? "DllUnregisterServer" : "DllRegisterServer";
  std::vector<std::string> replaced;
  const HRESULT hr = CallRegistrationEntry(modulePath, entry, context.registryPath, unregister ? nullptr : &replaced);
  // The registry is changed whatever happens to the report: a report that
  // runs out of memory shrinks to a line that needs none, and the command
  // still succeeds, rather than claim that a done registration failed.
  try {
    if (!context.quiet) {
      fmt::print("{} of {}: {}\n", entry, modulePath, HresultText(hr));
      fmt::print("registry file: {} (chosen by {})\n", context.registryPath, context.registrySource);
    }
    // What another module lost is said even when quiet.
    for (const std::string& line : replaced) fmt::print("{}\n", line);
  } catch (const std::bad_alloc&) {
    std::fputs(entry, stdout);
    std::fputs(" succeeded (no memory left to show more)\n", stdout);
  }
  return kExitOk;
}

int RunRemoveRegistration(const Context& context, const std::string& which) {
  const FilterIdentity identity = ResolveFilter(context, which);
  const RemovedRegistration removed = RemoveRegistration(context.registryPath, identity.clsid);
  if (!removed.comKeys && !removed.mapperEntry) {
    throw ToolError(kExitNotRegistered, fmt::format("{} is not registered in {}: nothing to remove",
                                                    platform::GuidText(identity.clsid), context.registryPath));
  }
  if (context.quiet) return kExitOk;
  struct stat info;
  const bool moduleThere = !identity.moduleFile.empty() && stat(identity.moduleFile.c_str(), &info) == 0;
  fmt::print("removed {} {}: {}{}{}\n", identity.name, platform::GuidText(identity.clsid),
             removed.comKeys ? "its COM keys" : "", removed.comKeys && removed.mapperEntry ? " and " : "",
             removed.mapperEntry ? "its filter mapper entry" : "");
  if (!identity.moduleFile.empty()) {
    fmt::print("its module file {} {}\n", identity.moduleFile,
               moduleThere ? "is still there (it was not loaded)" : "is gone");
  }
  fmt::print("registry file: {} (chosen by {})\n", context.registryPath, context.registrySource);
  return kExitOk;
}

}  // namespace picture_events_tool
