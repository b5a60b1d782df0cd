#include <fmt/core.h>

#include "picture_events_tool/commands.h"
#include "picture_events_tool/hresult_text.h"
#include "picture_events_tool/registration.h"
#include "picture_events_tool/tool_error.h"

namespace picture_events_tool {

int RunRegister(const Context& context, const std::string& modulePath, bool unregister) {
  const char* entry = unregister ? "DllUnregisterServer" : "DllRegisterServer";
  const HRESULT hr = CallRegistrationEntry(modulePath, entry, context.registryPath);
  fmt::print("{} of {}: {}\n", entry, modulePath, HresultText(hr));
  fmt::print("registry file: {} (chosen by {})\n", context.registryPath, context.registrySource);
  return kExitOk;
}

}  // namespace picture_events_tool
