// How the program fails: one line on stderr and one of these exit codes
// (listed in the README). Commands throw ToolError; main prints it.
#pragma once

#include <stdexcept>
#include <string>

namespace picture_events_tool {

enum ExitCode : int {
  kExitOk = 0,
  kExitFailed = 1,         // an operation answered a failure HRESULT
  kExitUsage = 2,          // bad option or value
  kExitModule = 3,         // no such module file, not loadable, or without the entry points
  kExitRegistry = 4,       // the registry file cannot be chosen, read or written
  kExitNotRegistered = 5,  // the filter asked for is not registered
  kExitFile = 6,           // the input or output file cannot be used
  kExitCheckFailed = 7,    // play ran, but a count or the data was not as it must be
};

class ToolError : public std::runtime_error {
 public:
  ToolError(ExitCode exitCode, const std::string& message) : std::runtime_error(message), code(exitCode) {}
  ExitCode Code() const { return code; }

 private:
  ExitCode code;
};

}  // namespace picture_events_tool
