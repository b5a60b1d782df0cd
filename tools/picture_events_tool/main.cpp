// picture-events: registers the picture events module, shows what is
// registered, and plays a source through the filter into a renderer on the
// embedded DirectShow runtime while counting the picture events.
#include <fmt/core.h>

#include <CLI/CLI.hpp>
#include <cmath>
#include <cstdlib>
#include <exception>
#include <new>
#include <stdexcept>
#include <string>

#include "picture_events_tool/commands.h"
#include "picture_events_tool/embedded_runtime_loader.h"
#include "picture_events_tool/interrupt.h"
#include "picture_events_tool/registration.h"
#include "picture_events_tool/tool_error.h"
#include "platform/com_api.h"
#include "platform/file_trust.h"
#include "platform/registry_api.h"
#include "registry_location/registry_location.h"

namespace {

using picture_events_tool::ExitCode;
using picture_events_tool::ToolError;

constexpr char kProgram[] = "picture-events";

// Errors go to stderr because standard output may be carrying JSON or, with --output -, the frames
// themselves.
void PrintError(const std::string& message) {
  fmt::print(stderr, "{}: {}\n", kProgram, message);
}

// CoInitialize for the life of a command.
class ComScope {
 public:
  // The result is kept because only a successful CoInitialize may be balanced by CoUninitialize.
  // SUCCEEDED also covers S_FALSE (already initialized on this thread), which needs its
  // CoUninitialize too.
  ComScope() : hr(CoInitialize(nullptr)) {}
  ComScope(const ComScope&) = delete;
  ComScope& operator=(const ComScope&) = delete;
  ~ComScope() {
    if (SUCCEEDED(hr)) CoUninitialize();
  }

 private:
  HRESULT hr;
};

// A floating-point value that is a number: NaN passes every range check
// (it compares false with anything), so it is refused first, with the
// infinities.
const CLI::Validator kFinite(
    [](std::string& text) -> std::string {
      // strtod leaves end at the start of the text when no number is there. An overflowing value
      // such as 1e999 comes back as infinity and is refused along with inf and nan. An empty
      // result tells CLI11 that the value is accepted.
      char* end = nullptr;
      const double value = std::strtod(text.c_str(), &end);
      if (end == text.c_str() || !std::isfinite(value)) return "\"" + text + "\" is not a finite number";
      return std::string();
    },
    "FINITE");

// --version: the program's, the module's (from its file, not loaded) and the
// embedded runtime's, which is built with the program.
std::string VersionText() {
  const std::string module = picture_events_tool::DefaultModulePath();
  return fmt::format("{} {}\nmodule {}: {}\nembedded runtime {}: {} (built with the program)", kProgram,
                     PE_PROGRAM_VERSION, module, picture_events_tool::ModuleVersion(module),
                     picture_events_tool::RuntimeFilePath(), PE_PROGRAM_VERSION);
}

// Declares the options, parses them into local variables, settles the registry file, loads the
// runtime and then runs the one command that was given. The order matters: help, version and usage
// errors return before the registry is looked at, so they work even when its file is unusable. The
// result is the exit code; a ToolError thrown on the way is left to RunReporting.
int Run(int argc, char** argv) {
  CLI::App app{
      "Registers the QIRO Picture Events Embedded module, shows what is registered, and plays a video "
      "source through the filter into a renderer while counting its picture events."};
  app.name(kProgram);
  // Exactly one command, so at most one of the parsed() tests further down can be true.
  app.require_subcommand(1);
  // --registry and --quiet may also follow the subcommand.
  app.fallthrough();
  app.footer(fmt::format(
      "Registry file: --registry PATH, else the environment variable {}, else\n"
      "$XDG_STATE_HOME/picture-events/registry.reg (~/.local/state/... without XDG_STATE_HOME), created by the first\n"
      "register (0600; 0660 when shared). Only register and unregister write it, in one step under its lock.\n"
      "A registry file, its folders and the modules it names must be owned by you or root and writable by nobody\n"
      "else (--shared-registry allows a group).\n"
      "Exit codes: 0 ok, 1 an operation failed, 2 bad option or value, 3 module unusable, 4 registry file unusable,\n"
      "5 filter not registered, 6 input or output file unusable, 7 a check of play failed;\n"
      "play interrupted: 130 (Ctrl-C), 143 (SIGTERM), after its summary.",
      registry_location::kRegistryVariable));

  // CLI11 keeps references to the variables given to add_option and add_flag and writes them
  // during app.parse. They must therefore live in this function, beside app, and hold their
  // defaults before the parse.
  std::string registryOption;
  bool quiet = false;
  bool sharedRegistry = false;
  app.add_option("--registry", registryOption, "The registry file to use (see below)");
  app.add_flag("--shared-registry", sharedRegistry,
               fmt::format("Accept a registry file (and modules) that a group may write or another user owns, "
                           "shared deliberately; never one that everybody may write (also: {}=1)",
                           platform::kSharedRegistryVariable));
  app.add_flag("-q,--quiet", quiet, "No progress line, and no report from register and unregister");
  double lockTimeout = 10;
  app.add_option("--lock-timeout", lockTimeout,
                 "Seconds that register and unregister wait for another command's lock on the registry file "
                 "(default 10)")
      ->check(kFinite)
      ->check(CLI::Range(0.0, 86400.0));

  // Shared by register and unregister, which is fine as only one of them can be parsed. It keeps
  // the default path when MODULE is not given.
  std::string modulePath = picture_events_tool::DefaultModulePath();
  auto* registerCommand = app.add_subcommand("register", "DllRegisterServer of a module");
  registerCommand->add_option("MODULE", modulePath, "The module file (default: the built picture events module)");
  auto* unregisterCommand = app.add_subcommand("unregister", "DllUnregisterServer of a module");
  auto* unregisterModule =
      unregisterCommand->add_option("MODULE", modulePath, "The module file (default: the built picture events module)");
  // Stays empty without --clsid; the dispatch at the end uses that to tell the two ways of
  // unregistering apart.
  std::string unregisterWhich;
  unregisterCommand
      ->add_option("--clsid", unregisterWhich,
                   "Remove the registration of this CLSID or friendly name (its COM keys and its filter mapper entry) "
                   "without loading its module, e.g. when the module file is gone")
      ->excludes(unregisterModule);

  auto* filtersCommand = app.add_subcommand("filters", "What the filter mapper has registered, one filter a line");
  bool filtersJson = false;
  filtersCommand->add_flag("--json", filtersJson, "As JSON");

  std::string inspectWhich;
  auto* inspectCommand = app.add_subcommand("inspect", "Creates a filter by CLSID and shows what it offers");
  inspectCommand->add_option("FILTER", inspectWhich, "CLSID or friendly name (default: the picture events filter)");
  bool inspectJson = false;
  inspectCommand->add_flag("--json", inspectJson, "As JSON");

  std::string helpWhich;
  auto* helpCommand = app.add_subcommand("help", "This help, or with COMMAND that command's");
  helpCommand->add_option("COMMAND", helpWhich, "A command");
  // VersionText is passed as a function, so the module's file is examined only when --version is
  // really asked for.
  app.set_version_flag("--version", VersionText, "The versions of the program, the module and the runtime");

  picture_events_tool::PlayOptions play;
  // Kept as text here and split into play.width and play.height after the parse, where a bad value
  // gets its own message.
  std::string size = "320x240";
  auto* playCommand = app.add_subcommand(
      "play", "Plays source -> picture events filter (or --filter) -> renderer and counts the picture events");
  // The option itself is kept, not just its value: its count later tells an explicit --frames 300
  // from the default, which matters with --input, where no count means the whole file.
  auto* framesOption = playCommand->add_option("--frames", play.frames,
                                               "Frames to send (default 300; with --input: all of the file or "
                                               "pipe, to its end)");
  framesOption->check(CLI::Range(int64_t{1}, int64_t{0x7FFFFFFF}));
  auto* sizeOption = playCommand->add_option("--size", size, "Frame size WxH (default 320x240)");
  auto* formatOption = playCommand->add_option("--format", play.format, "rgb32, yuy2 or i420 (default rgb32)")
                           ->check(CLI::IsMember({"rgb32", "yuy2", "i420"}));
  playCommand
      ->add_option("--rate", play.rate,
                   "Frames per second for the time stamps; play only goes at that pace with --clock, without it as "
                   "fast as it can (default: as fast as possible, no time stamps)")
      ->check(kFinite)
      ->check(CLI::Range(0.001, 1e6));
  playCommand->add_flag("--clock", play.clock, "Render on the graph's clock");
  playCommand->add_flag("--read-only", play.readOnly, "The source's allocator read-only: the filter copies");
  playCommand->add_flag("--no-events", play.noEvents, "Leave the picture events off");
  playCommand->add_option("--toggle-every", play.toggleEvery, "Switch the events off and on every N frames")
      ->check(CLI::Range(int64_t{1}, int64_t{0x7FFFFFFF}));
  playCommand->add_flag("--json", play.json, "A machine-readable summary");
  playCommand->add_flag("--histogram", play.histogram, "A text histogram of the event latencies");
  playCommand->add_flag("-v,--verbose", play.verbose,
                        "Also the negotiated media types, the allocators' properties and whether the filter copies "
                        "(on stderr)");
  playCommand->add_flag("--no-data-check", play.noDataCheck,
                        "Do not check that the frames arrive unchanged, for a --filter that changes them; the "
                        "summary gives the CRC-32C of what arrived instead, so that two runs can be compared");
  auto* inputOption = playCommand->add_option("--input", play.input,
                                              "Play the frames of a YUV4MPEG2 (.y4m) file; - for standard input");
  // A YUV4MPEG2 header states the frame size, and only 4:2:0 is read, so --size and --format could
  // only contradict the file.
  inputOption->excludes(sizeOption)->excludes(formatOption);
  playCommand->add_option("--output", play.output,
                          "Write what reaches the renderer to a YUV4MPEG2 file (never the input's; put in place when "
                          "play ends); - for standard output");
  playCommand->add_option("--filter", play.filter,
                          "The filter in the middle, by CLSID or name: any registered filter with one input and one "
                          "output pin (default: the picture events filter)");

  // An unknown command is named, with the list of them, rather than left
  // to the parser's "arguments not expected".
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // The value of an option before the command is no command.
    if (arg.rfind("--", 0) == 0 && arg.find('=') == std::string::npos) {
      // An option that needs a value takes the next argument with it. In "--registry my.reg play",
      // --registry expects one item, so my.reg is stepped over and play is the word that gets
      // checked. Without this step my.reg would be reported as an unknown command.
      const CLI::Option* option = app.get_option_no_throw(arg);
      if (option != nullptr && option->get_items_expected_min() > 0) ++i;
      continue;
    }
    // Short flags such as -q end up here, and so does "--registry=my.reg", whose value is part of
    // the same argument.
    if (arg.empty() || arg[0] == '-') continue;
    bool known = false;
    std::string names;
    // With a filter, get_subcommands goes through all declared commands; without one it gives
    // those already parsed, and nothing has been parsed yet. The loop does not stop at a match,
    // because names has to be complete for the message.
    for (const CLI::App* command : app.get_subcommands([](CLI::App*) { return true; })) {
      known = known || command->get_name() == arg;
      names += (names.empty() ? "" : ", ") + command->get_name();
    }
    if (!known) {
      PrintError(fmt::format("unknown command \"{}\"; the commands are: {}; see {} --help", arg, names, kProgram));
      return picture_events_tool::kExitUsage;
    }
    // Only the first word that is neither an option nor an option's value is the command. What
    // follows, such as a module path or a filter name, belongs to that command and is left to the
    // parser.
    break;
  }

  try {
    // CLI11 reports help and version requests by throwing too, with types derived from ParseError.
    // Their handlers have to stand before the ParseError one, or --help would be printed as an
    // error and answered with kExitUsage.
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& help) {
    return app.exit(help);
  } catch (const CLI::CallForAllHelp& help) {
    return app.exit(help);
  } catch (const CLI::CallForVersion& version) {
    return app.exit(version);
  } catch (const CLI::ParseError& error) {
    PrintError(fmt::format("{}; see {} --help", error.what(), kProgram));
    return picture_events_tool::kExitUsage;
  }

  if (helpCommand->parsed()) {
    if (helpWhich.empty()) {
      fmt::print("{}", app.help());
      return picture_events_tool::kExitOk;
    }
    for (const CLI::App* command : app.get_subcommands([](CLI::App*) { return true; })) {
      if (command->get_name() == helpWhich && command != helpCommand) {
        fmt::print("{}", command->help());
        return picture_events_tool::kExitOk;
      }
    }
    PrintError(fmt::format("help: unknown command \"{}\"; see {} --help", helpWhich, kProgram));
    return picture_events_tool::kExitUsage;
  }

  if (playCommand->parsed()) {
    // Lets RunPlay tell a requested number of frames from the default one.
    play.framesGiven = framesOption->count() > 0;
    const size_t x = size.find('x');
    try {
      // For "320x240" x is 3: stoi reads "320" and sets used to 3, which equals x, then reads
      // "240" and sets used to 3, which equals 7 - 3 - 1. For "320x240p" the second comparison is
      // 3 against 4, so the trailing letter is refused; stoi alone would ignore it. "x240" fails
      // because stoi throws on an empty string, and zero or negative sizes fail the last test.
      if (x == std::string::npos) throw std::invalid_argument(size);
      size_t used = 0;
      play.width = std::stoi(size.substr(0, x), &used);
      if (used != x) throw std::invalid_argument(size);
      play.height = std::stoi(size.substr(x + 1), &used);
      if (used != size.size() - x - 1 || play.width <= 0 || play.height <= 0) throw std::invalid_argument(size);
    } catch (const std::logic_error&) {  // std::stoi's invalid_argument and out_of_range, and ours
      PrintError(fmt::format("--size: \"{}\" is not WIDTHxHEIGHT with positive numbers, e.g. 320x240", size));
      return picture_events_tool::kExitUsage;
    }
  }

  // The platform's module loader reads the setting from the environment.
  if (sharedRegistry) setenv(platform::kSharedRegistryVariable, "1", 1);
  registry_location::Choice choice;
  std::string problem;
  // Only register and unregister write; the others create nothing.
  const bool writes = registerCommand->parsed() || unregisterCommand->parsed();
  // Seconds to milliseconds. The option's upper bound of 86400 gives 86,400,000, which fits a
  // DWORD, and the finite check has kept NaN away from this cast. It is set before any command can
  // ask for the lock.
  PlatformSetRegistryLockTimeout(static_cast<DWORD>(lockTimeout * 1000));
  const bool chosen = writes ? registry_location::ChooseRegistryFile(registryOption, choice, problem)
                             : registry_location::FindRegistryFile(registryOption, choice, problem);
  // The steps run in this order and stop at the first that fails, whose reason is then in problem.
  // The trust check needs the choice that the first step filled in.
  if (!chosen || !registry_location::UseRegistryFile(choice, problem) ||
      !registry_location::CheckRegistryTrust(
          choice, fmt::format("pass --shared-registry or set {}=1", platform::kSharedRegistryVariable), problem)) {
    PrintError(problem);
    return picture_events_tool::kExitRegistry;
  }
  picture_events_tool::Context context;
  context.registryPath = choice.path;
  context.registrySource = registry_location::DescribeSource(choice.source);
  context.quiet = quiet;

  picture_events_tool::LoadEmbeddedRuntime();
  // Lives until Run returns or throws, so CoUninitialize comes after the command has finished with
  // its COM objects.
  ComScope com;
  // Throws a ToolError with kExitRegistry, so no command starts on a registry file that cannot be
  // read.
  picture_events_tool::CheckRegistryReadable(context.registryPath);

  if (registerCommand->parsed()) return picture_events_tool::RunRegister(context, modulePath, false);
  // Must be tested before the plain unregister below, which is true for --clsid as well and would
  // go to the module instead of only removing the entries.
  if (unregisterCommand->parsed() && !unregisterWhich.empty()) {
    return picture_events_tool::RunRemoveRegistration(context, unregisterWhich);
  }
  // The last argument is what separates the two uses of RunRegister: false for register, true for
  // unregister.
  if (unregisterCommand->parsed()) return picture_events_tool::RunRegister(context, modulePath, true);
  if (filtersCommand->parsed()) return picture_events_tool::RunFilters(context, filtersJson);
  if (inspectCommand->parsed()) return picture_events_tool::RunInspect(context, inspectWhich, inspectJson);
  if (playCommand->parsed()) return picture_events_tool::RunPlay(context, play);
  return picture_events_tool::kExitUsage;
}

// Turns each exception that Run lets out into one line on stderr and an exit code. ToolError
// brings its own code; the others give kExitFailed. The handlers go from the derived types to
// std::exception, which would otherwise catch ToolError first and lose its code.
int RunReporting(int argc, char** argv) {
  try {
    return Run(argc, argv);
  } catch (const ToolError& error) {
    PrintError(error.what());
    return error.Code();
  } catch (const std::bad_alloc&) {
    PrintError("out of memory");
    return picture_events_tool::kExitFailed;
  } catch (const std::exception& error) {
    PrintError(error.what());
    return picture_events_tool::kExitFailed;
  }
}

}  // namespace

// RunReporting reports every exception; one that the last print throws ends
// the program.
// NOLINTNEXTLINE(bugprone-exception-escape)
int main(int argc, char** argv) {
  // Run has returned by now, so its destructors have done their cleanup. That has to come before
  // the signal is raised, since dying of a signal unwinds nothing.
  const int code = RunReporting(argc, argv);
  // Interrupted play has reported what played; the shell hears the signal.
  picture_events_tool::EndByReceivedSignal();
  // Reached when no signal was recorded; otherwise the process has ended in the call above.
  return code;
}
