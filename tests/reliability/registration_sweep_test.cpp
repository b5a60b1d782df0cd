// Registry failures at every call of the program's register and unregister:
// picture-events runs as a child process with the fault library preloaded,
// which fails its Nth registry call, for N = 1, 2, ... until a run no longer
// reaches a failure. Each run ends with exit code 0 or a documented error
// code with one line on stderr; the registry file is then either as it was
// before or as the untouched command leaves it, never half-written.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "platform/win_types.h"
#include "tests/platform/registry/registry_test_util.h"

extern char** environ;

namespace {

// The exit codes the program documents for these failures.
constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;    // an operation answered a failure HRESULT
constexpr int kExitRegistry = 4;  // the registry file cannot be read or written
// A run that takes longer has hung.
constexpr int kRunBoundMs = 30000;

struct ProgramRun {
  int exitCode = -1;  // 128 + signal when killed; -1 when it could not run
  std::string err;
  std::optional<bool> failurePending;  // from the fault library's report
};

class RegistrationSweep : public ::testing::Test {
 protected:
  void SetUp() override {
    registry = folder.Path() + "/registry.reg";
    report = folder.Path() + "/report";
  }

  // Runs `picture-events --registry <file> <command>`; with `error` set, its
  // registry call number `skip` + 1 fails with that error.
  ProgramRun Run(const char* command, LONG skip, LONG error) {
    std::remove(report.c_str());
    const std::string errPath = folder.Path() + "/stderr";
    std::vector<std::string> argv{PE_PROGRAM_PATH, "--registry", registry, command};
    std::vector<std::string> env;
    for (char** entry = environ; *entry != nullptr; ++entry) {
      const std::string text = *entry;
      if (text.rfind("PICTURE_EVENTS_REGISTRY=", 0) == 0 || text.rfind("XDG_STATE_HOME=", 0) == 0 ||
          text.rfind("LD_PRELOAD=", 0) == 0 || text.rfind("PE_FAULT_", 0) == 0) {
        continue;
      }
      env.push_back(text);
    }
    env.push_back("XDG_STATE_HOME=" + folder.Path() + "/state");
    env.push_back(std::string("LD_PRELOAD=") + PE_FAULT_PRELOAD_PATH);
    env.push_back("PE_FAULT_REPORT=" + report);
    env.push_back("PE_FAULT_REGISTRY_SKIP=" + std::to_string(skip));
    env.push_back("PE_FAULT_REGISTRY_ERROR=" + std::to_string(error));
    std::vector<char*> argvPointers, envPointers;
    for (auto& a : argv) argvPointers.push_back(a.data());
    argvPointers.push_back(nullptr);
    for (auto& e : env) envPointers.push_back(e.data());
    envPointers.push_back(nullptr);

    ProgramRun run;
    const pid_t pid = fork();
    if (pid == 0) {
      const int null = open("/dev/null", O_WRONLY);
      const int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (null < 0 || err < 0 || dup2(null, 1) < 0 || dup2(err, 2) < 0) _exit(127);
      execve(argvPointers[0], argvPointers.data(), envPointers.data());
      _exit(127);
    }
    if (pid < 0) {
      ADD_FAILURE() << "fork failed";
      return run;
    }
    // A bounded wait on the child's end, without polling: its pidfd becomes
    // readable when it exits.
    const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    if (pidfd >= 0) {
      pollfd ended{pidfd, POLLIN, 0};
      const int ready = poll(&ended, 1, kRunBoundMs);
      if (ready <= 0) {
        ADD_FAILURE() << command << " with registry call " << skip + 1 << " failing hung";
        kill(pid, SIGKILL);
      }
      close(pidfd);
    }
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return run;
    run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    run.err = registry_test::ReadFile(errPath);
    const std::string reported = registry_test::ReadFile(report);
    if (reported == "registry_pending 1\n") run.failurePending = true;
    if (reported == "registry_pending 0\n") run.failurePending = false;
    return run;
  }

  bool RegistryExists() const { return access(registry.c_str(), F_OK) == 0; }
  // The file's bytes, or nothing when there is no file.
  std::optional<std::string> RegistryFile() const {
    if (!RegistryExists()) return std::nullopt;
    return registry_test::ReadFile(registry);
  }
  void PutRegistryFile(const std::optional<std::string>& text) {
    std::remove(registry.c_str());
    if (text) registry_test::WriteFile(registry, *text);
  }

  // Runs `command` from the registry file `before` untouched, then with each
  // of its registry calls failing in turn.
  void Sweep(const char* why, const char* command, const std::optional<std::string>& before, LONG error) {
    PutRegistryFile(before);
    const ProgramRun untouched = Run(command, 0, ERROR_SUCCESS);
    ASSERT_EQ(untouched.exitCode, kExitOk) << why << ", untouched: " << untouched.err;
    const std::optional<std::string> after = RegistryFile();
    ASSERT_TRUE(after.has_value()) << why << ": the untouched command leaves a registry file";

    LONG swept = 0, failed = 0;
    for (LONG n = 1;; ++n) {
      PutRegistryFile(before);
      const ProgramRun run = Run(command, n - 1, error);
      const std::optional<std::string> now = RegistryFile();
      ASSERT_TRUE(run.failurePending.has_value())
          << why << ", registry call " << n << ": no report (exit " << run.exitCode << "): " << run.err;
      if (*run.failurePending) {
        // The command makes fewer calls: this run was untouched.
        EXPECT_EQ(run.exitCode, kExitOk) << why << ", registry call " << n << ": " << run.err;
        EXPECT_EQ(now, after) << why << ": an untouched run leaves what the first one left";
        break;
      }
      ++swept;
      if (run.exitCode == kExitOk) {
        EXPECT_EQ(now, after) << why << ", registry call " << n
                              << " failed, the command succeeded, and the registry file is not complete";
      } else {
        ++failed;
        EXPECT_TRUE(run.exitCode == kExitFailed || run.exitCode == kExitRegistry)
            << why << ", registry call " << n << ": exit " << run.exitCode << ": " << run.err;
        EXPECT_TRUE(run.err.rfind("picture-events: ", 0) == 0 && run.err.find('\n') == run.err.size() - 1)
            << why << ", registry call " << n << ": not one error line: " << run.err;
        EXPECT_EQ(now, before) << why << ", registry call " << n << " failed: the registry file is not as before";
      }
      if (HasFailure() || n > 2000) {
        ADD_FAILURE() << why << ": stopped at registry call " << n;
        break;
      }
    }
    std::printf("%s: swept %d registry calls (%d failed cleanly, %d completed despite the failure)\n", why, swept,
                failed, swept - failed);
  }

  registry_test::TempFolder folder;
  std::string registry;
  std::string report;
};

// A registry of someone else's, kept through everything.
const char kOtherRegistry[] =
    "REGEDIT4\n\n[HKEY_CLASSES_ROOT\\CLSID\\{12345678-0000-0000-0000-000000000000}]\n@=\"kept\"\n";

TEST_F(RegistrationSweep, RegisterIntoNoFileYet) {
  Sweep("register, no registry file yet", "register", std::nullopt, ERROR_ACCESS_DENIED);
}

TEST_F(RegistrationSweep, RegisterBesideAnotherServer) {
  PutRegistryFile(std::string(kOtherRegistry));
  Sweep("register beside another server", "register", std::string(kOtherRegistry), ERROR_NOT_ENOUGH_MEMORY);
}

TEST_F(RegistrationSweep, RegisterAgain) {
  PutRegistryFile(std::string(kOtherRegistry));
  ASSERT_EQ(Run("register", 0, ERROR_SUCCESS).exitCode, kExitOk);
  Sweep("register again", "register", RegistryFile(), ERROR_ACCESS_DENIED);
}

TEST_F(RegistrationSweep, UnregisterWhatIsRegistered) {
  PutRegistryFile(std::string(kOtherRegistry));
  ASSERT_EQ(Run("register", 0, ERROR_SUCCESS).exitCode, kExitOk);
  Sweep("unregister", "unregister", RegistryFile(), ERROR_ACCESS_DENIED);
}

TEST_F(RegistrationSweep, UnregisterWhatWasNeverRegistered) {
  Sweep("unregister, never registered", "unregister", std::string(kOtherRegistry), ERROR_NOT_ENOUGH_MEMORY);
}

}  // namespace
