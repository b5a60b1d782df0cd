// Loaded into a program under test with LD_PRELOAD, so that the platform's
// failure switches reach a program that has no test hooks of its own. It
// shares the program's platform library (the same file, loaded once), arms
// the switches from the environment before the program's main runs, and
// writes at exit whether the failures were reached:
//   PE_FAULT_REGISTRY_SKIP, PE_FAULT_REGISTRY_ERROR: PlatformFailRegistryCall
//   PE_FAULT_REPORT: a file that receives "registry_pending <0|1>".
// Nothing here runs unless the variables are set.
#include <cstdio>
#include <cstdlib>

#include "platform/test_hooks.h"

namespace {

const char* reportPath = nullptr;

LONG Number(const char* name) {
  const char* text = std::getenv(name);
  return text != nullptr ? static_cast<LONG>(std::strtol(text, nullptr, 10)) : 0;
}

void WriteReport() {
  std::FILE* report = std::fopen(reportPath, "w");
  if (report == nullptr) return;
  std::fprintf(report, "registry_pending %d\n", PlatformRegistryFailurePending() ? 1 : 0);
  std::fclose(report);
}

__attribute__((constructor)) void ArmFromEnvironment() {
  const LONG error = Number("PE_FAULT_REGISTRY_ERROR");
  if (error != ERROR_SUCCESS) PlatformFailRegistryCall(Number("PE_FAULT_REGISTRY_SKIP"), error);
  reportPath = std::getenv("PE_FAULT_REPORT");
  // The platform's registry lives until the process ends, so the report
  // can still ask it at exit.
  if (reportPath != nullptr) std::atexit(WriteReport);
}

}  // namespace
