// picture-events: registers the picture events module, shows what is
// registered, and plays a source through the filter into a renderer on the
// embedded DirectShow runtime while counting the picture events.
#include <fmt/core.h>

#include <CLI/CLI.hpp>
#include <exception>
#include <new>
#include <string>

#include "picture_events_tool/commands.h"
#include "picture_events_tool/registration.h"
#include "picture_events_tool/tool_error.h"
#include "platform/com_api.h"
#include "registry_location/registry_location.h"

namespace {

using picture_events_tool::ExitCode;
using picture_events_tool::ToolError;

constexpr char kProgram[] = "picture-events";

void PrintError(const std::string& message) {
  fmt::print(stderr, "{}: {}\n", kProgram, message);
}

// CoInitialize for the life of a command.
class ComScope {
 public:
  ComScope() : hr_(CoInitialize(nullptr)) {}
  ComScope(const ComScope&) = delete;
  ComScope& operator=(const ComScope&) = delete;
  ~ComScope() {
    if (SUCCEEDED(hr_)) CoUninitialize();
  }

 private:
  HRESULT hr_;
};

int Run(int argc, char** argv) {
  CLI::App app{
      "Registers the QIRO Picture Events Embedded module, shows what is registered, and plays a video "
      "source through the filter into a renderer while counting its picture events."};
  app.name(kProgram);
  app.require_subcommand(1);
  app.footer(fmt::format(
      "Registry file: --registry PATH, else the environment variable {}, else\n"
      "$XDG_STATE_HOME/picture-events/registry.reg (~/.local/state/... without XDG_STATE_HOME), created on first use.\n"
      "Exit codes: 0 ok, 1 an operation failed, 2 bad option or value, 3 module unusable, 4 registry file unusable,\n"
      "5 filter not registered, 6 input or output file unusable, 7 a check of play failed.",
      registry_location::kRegistryVariable));

  std::string registryOption;
  bool quiet = false;
  app.add_option("--registry", registryOption, "The registry file to use (see below)");
  app.add_flag("-q,--quiet", quiet, "No progress line");

  std::string modulePath = picture_events_tool::DefaultModulePath();
  auto* registerCommand = app.add_subcommand("register", "DllRegisterServer of a module");
  registerCommand->add_option("MODULE", modulePath, "The module file (default: the built picture events module)");
  auto* unregisterCommand = app.add_subcommand("unregister", "DllUnregisterServer of a module");
  unregisterCommand->add_option("MODULE", modulePath, "The module file (default: the built picture events module)");

  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& help) {
    return app.exit(help);
  } catch (const CLI::CallForAllHelp& help) {
    return app.exit(help);
  } catch (const CLI::ParseError& error) {
    PrintError(fmt::format("{}; see {} --help", error.what(), kProgram));
    return picture_events_tool::kExitUsage;
  }

  registry_location::Choice choice;
  std::string problem;
  if (!registry_location::ChooseRegistryFile(registryOption, choice, problem) ||
      !registry_location::UseRegistryFile(choice, problem)) {
    PrintError(problem);
    return picture_events_tool::kExitRegistry;
  }
  picture_events_tool::Context context;
  context.registryPath = choice.path;
  context.registrySource = registry_location::DescribeSource(choice.source);
  context.quiet = quiet;

  picture_events_tool::LoadEmbeddedRuntime();
  ComScope com;
  picture_events_tool::CheckRegistryReadable(context.registryPath);

  if (registerCommand->parsed()) return picture_events_tool::RunRegister(context, modulePath, false);
  if (unregisterCommand->parsed()) return picture_events_tool::RunRegister(context, modulePath, true);
  return picture_events_tool::kExitUsage;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return Run(argc, argv);
  } catch (const ToolError& error) {
    PrintError(error.what());
    return error.code();
  } catch (const std::bad_alloc&) {
    PrintError("out of memory");
    return picture_events_tool::kExitFailed;
  } catch (const std::exception& error) {
    PrintError(error.what());
    return picture_events_tool::kExitFailed;
  }
}
