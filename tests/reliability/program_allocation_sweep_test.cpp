// Out of memory at every allocation of the program's register and
// unregister commands, called in this process the way the program's main
// calls them (the registry check, then the command; a ToolError is its exit
// code, std::bad_alloc and other exceptions exit 1). The allocations are
// those of this thread: the command's own, the module's DllRegisterServer
// or DllUnregisterServer, the filter mapper's and the registry's. Each run
// ends in exit code 0 with the registry file as the untouched command leaves
// it, or in a documented error code with the file as it was before.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <exception>
#include <new>
#include <optional>
#include <string>

#include "embedded_runtime/embedded_runtime.h"
#include "picture_events_tool/commands.h"
#include "picture_events_tool/registration.h"
#include "picture_events_tool/tool_error.h"
#include "platform/com_api.h"
#include "platform/test_hooks.h"
#include "tests/platform/registry/registry_test_util.h"
#include "tests/reliability/sweep_watchdog.h"
#include "tests/support/failure_injection.h"
#include "tests/support/silenced_stdout.h"

namespace {

using picture_events_tool::ToolError;

// What one command call ended with, read after the switch is off again.
struct CommandOutcome {
  int exitCode = -1;
  bool unexpectedException = false;
  LONG allocations = 0;
  LONG failed = 0;
};

class ProgramAllocationSweep : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(EmbeddedRuntimeRegistered(), TRUE);
    registry = folder.Path() + "/registry.reg";
    registry_test::RestartRegistry(registry);
    ASSERT_EQ(CoInitialize(nullptr), S_OK);
    context.registryPath = registry;
    context.registrySource = "the test";
    context.quiet = true;
  }
  void TearDown() override {
    PlatformFailAllocationsOnThisThread(0, 0);
    CoUninitialize();
    registry_test::RestartRegistry();
  }

  // The command as main runs it; with skip >= 0 this thread's allocation
  // number skip + 1 fails.
  CommandOutcome Command(bool unregister, LONG skip) {
    watchdog.Start(unregister ? "unregister" : "register", skip + 1);
    CommandOutcome outcome = CommandUnwatched(unregister, skip);
    watchdog.Stop();
    return outcome;
  }
  CommandOutcome CommandUnwatched(bool unregister, LONG skip) {
    CommandOutcome outcome;
    // The registry as a fresh program finds it: read from the file.
    PlatformResetRegistry();
    const std::string modulePath = PE_MODULE_PATH;
    // What the command prints goes nowhere; the sweep's own lines stay.
    const SilencedStdout silenced;
    PlatformFailAllocationsOnThisThread(skip, skip >= 0 ? 1 : 0);
    try {
      picture_events_tool::CheckRegistryReadable(context.registryPath);
      outcome.exitCode = picture_events_tool::RunRegister(context, modulePath, unregister);
    } catch (const ToolError& error) {
      outcome.exitCode = error.Code();
    } catch (const std::bad_alloc&) {
      outcome.exitCode = picture_events_tool::kExitFailed;
    } catch (...) {
      outcome.exitCode = picture_events_tool::kExitFailed;
      outcome.unexpectedException = true;
    }
    outcome.allocations = PlatformThreadAllocationCount();
    outcome.failed = PlatformThreadFailedAllocationCount();
    PlatformFailAllocationsOnThisThread(0, 0);
    return outcome;
  }

  std::optional<std::string> RegistryFile() const {
    if (access(registry.c_str(), F_OK) != 0) return std::nullopt;
    return registry_test::ReadFile(registry);
  }
  void PutRegistryFile(const std::optional<std::string>& text) {
    std::remove(registry.c_str());
    if (text) registry_test::WriteFile(registry, *text);
  }

  void Sweep(const char* why, bool unregister, const std::optional<std::string>& before) {
    // The first call makes what the process keeps from first use on; the
    // second one counts.
    for (int warm = 0; warm < 2; ++warm) {
      PutRegistryFile(before);
      const CommandOutcome untouched = Command(unregister, -1);
      ASSERT_EQ(untouched.exitCode, picture_events_tool::kExitOk) << why;
      total = untouched.allocations;
    }
    const std::optional<std::string> after = RegistryFile();
    ASSERT_TRUE(after.has_value()) << why;
    ASSERT_GT(total, 0);

    LONG swept = 0, failedRuns = 0;
    for (LONG n = 1;; ++n) {
      PutRegistryFile(before);
      const CommandOutcome run = Command(unregister, n - 1);
      const std::optional<std::string> now = RegistryFile();
      if (run.failed == 0) {
        EXPECT_EQ(run.exitCode, picture_events_tool::kExitOk) << why << ", allocation " << n << ", none failed";
        EXPECT_EQ(n, total + 1) << why << ": the untouched call made " << total << " allocations";
        EXPECT_EQ(now, after) << why;
        break;
      }
      ++swept;
      EXPECT_FALSE(run.unexpectedException) << why << ", allocation " << n << ": an exception other than bad_alloc";
      if (run.exitCode == picture_events_tool::kExitOk) {
        EXPECT_EQ(now, after) << why << ", allocation " << n
                              << " failed, the command succeeded, and the registry file is not complete";
      } else {
        ++failedRuns;
        EXPECT_TRUE(run.exitCode == picture_events_tool::kExitFailed ||
                    run.exitCode == picture_events_tool::kExitRegistry)
            << why << ", allocation " << n << ": exit " << run.exitCode;
        EXPECT_EQ(now, before) << why << ", allocation " << n << " failed: the registry file is not as before";
      }
      if (HasFailure() || n > 4 * total + 100) {
        ADD_FAILURE() << why << ": stopped at allocation " << n;
        break;
      }
    }
    std::printf("%s: swept %d allocations (%d failed cleanly, %d completed despite the failure)\n", why, swept,
                failedRuns, swept - failedRuns);
  }

  registry_test::TempFolder folder;
  std::string registry;
  picture_events_tool::Context context;
  LONG total = 0;
  SweepWatchdog watchdog{std::chrono::seconds(60)};
};

const char kOtherRegistry[] =
    "REGEDIT4\n\n[HKEY_CLASSES_ROOT\\CLSID\\{12345678-0000-0000-0000-000000000000}]\n@=\"kept\"\n";

// The commands allocate C++ heap memory only.
TEST_F(ProgramAllocationSweep, Register) {
  PE_SKIP_UNLESS_HEAP_FAILURES_INJECTABLE();
  Sweep("register beside another server", false, std::string(kOtherRegistry));
}

TEST_F(ProgramAllocationSweep, Unregister) {
  PE_SKIP_UNLESS_HEAP_FAILURES_INJECTABLE();
  PutRegistryFile(std::string(kOtherRegistry));
  ASSERT_EQ(Command(false, -1).exitCode, picture_events_tool::kExitOk);
  Sweep("unregister", true, RegistryFile());
}

}  // namespace
