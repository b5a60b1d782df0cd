#include <fmt/core.h>

#include <cstdio>
#include <new>

#include "picture_events_tool/commands.h"
#include "picture_events_tool/hresult_text.h"
#include "picture_events_tool/registration.h"
#include "picture_events_tool/tool_error.h"

namespace picture_events_tool {

int RunRegister(const Context& context, const std::string& modulePath, bool unregister) {
  const char* entry = unregister ? "DllUnregisterServer" : "DllRegisterServer";
  const HRESULT hr = CallRegistrationEntry(modulePath, entry, context.registryPath);
  // The registry is changed whatever happens to the report: a report that
  // runs out of memory shrinks to a line that needs none, and the command
  // still succeeds, rather than claim that a done registration failed.
  try {
    fmt::print("{} of {}: {}\n", entry, modulePath, HresultText(hr));
    fmt::print("registry file: {} (chosen by {})\n", context.registryPath, context.registrySource);
  } catch (const std::bad_alloc&) {
    std::fputs(entry, stdout);
    std::fputs(" succeeded (no memory left to show more)\n", stdout);
  }
  return kExitOk;
}

}  // namespace picture_events_tool
