// The program's subcommands. Each runs after the registry file is chosen,
// the embedded runtime is loaded and COM is initialised; each returns an exit
// code or throws ToolError.
#pragma once

#include <cstdint>
#include <string>

namespace picture_events_tool {

struct Context {
  std::string registryPath;
  std::string registrySource;  // which rule chose it, for messages
  bool quiet = false;
};

int RunRegister(const Context& context, const std::string& modulePath, bool unregister);

}  // namespace picture_events_tool
