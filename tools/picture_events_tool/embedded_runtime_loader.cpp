#include "picture_events_tool/embedded_runtime_loader.h"

#include <dlfcn.h>
#include <fmt/core.h>

#include <string>

#include "picture_events_tool/registration.h"
#include "picture_events_tool/tool_error.h"
#include "platform/win_types.h"

namespace picture_events_tool {

void LoadEmbeddedRuntime() {
  const std::string path = RuntimeFilePath();
  // Kept loaded for the life of the process: its classes stay registered.
  void* library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    throw ToolError(kExitModule, fmt::format("cannot load the embedded DirectShow runtime {}: {}; rebuild with "
                                             "scripts/build.sh build",
                                             path, dlerror()));
  }
  using RegisteredFn = BOOL(WINAPI*)();
  auto registered = reinterpret_cast<RegisteredFn>(dlsym(library, "EmbeddedRuntimeRegistered"));
  if (registered == nullptr || !registered()) {
    throw ToolError(kExitModule,
                    fmt::format("the embedded DirectShow runtime {} did not register its classes; rebuild it", path));
  }
}

}  // namespace picture_events_tool
