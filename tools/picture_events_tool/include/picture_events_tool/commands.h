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
// unregister --clsid: removes a registration by CLSID or friendly name
// without loading a module.
int RunRemoveRegistration(const Context& context, const std::string& which);
int RunInspect(const Context& context, const std::string& which, bool json = false);
// The version string the build put into a module file ("FileVersion 1.2.1.0
// ProductVersion 1.2.1.0"), found without loading it; "unknown (why)"
// otherwise.
std::string ModuleVersion(const std::string& path);
int RunFilters(const Context& context, bool json);

struct PlayOptions {
  int64_t frames = 300;
  bool framesGiven = false;
  int width = 320;
  int height = 240;
  std::string format = "rgb32";  // rgb32, yuy2 or i420
  double rate = 0;               // frames per second; 0: as fast as possible
  bool clock = false;
  bool readOnly = false;
  bool noEvents = false;
  int64_t toggleEvery = 0;
  bool json = false;
  bool histogram = false;
  bool verbose = false;  // the negotiated types, the allocators, whether the filter copies (stderr)
  // The frames are not checked for change on the way (a filter that changes
  // them); the summary gives the CRC-32C of what arrived instead.
  bool noDataCheck = false;
  std::string input;
  std::string output;
  // The filter in the middle: a CLSID or friendly name of a registered
  // filter with one input and one output pin; empty for the picture events
  // filter.
  std::string filter;
};

int RunPlay(const Context& context, const PlayOptions& options);

}  // namespace picture_events_tool
