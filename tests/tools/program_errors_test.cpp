// picture-events refuses what it cannot do with one line on stderr and the
// exit code the README lists, and never leaves a failed command's writes.
#include <gtest/gtest.h>

#include "program_runner.h"

namespace program_test {
namespace {

constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;
constexpr int kExitModule = 3;
constexpr int kExitRegistry = 4;

const char kSomeRegistry[] =
    "REGEDIT4\n\n[HKEY_CLASSES_ROOT\\CLSID\\{12345678-0000-0000-0000-000000000000}]\n@=\"kept\"\n";

TEST_F(ProgramTest, BadInputIsOneLineWithItsExitCode) {
  const std::string notAModule = dir_ + "/not_a_module.so";
  WriteFile(notAModule, "this is text");
  struct Case {
    const char* why;
    std::vector<std::string> args;
    int exitCode;
    const char* mentions;
  };
  const Case kCases[] = {
      {"no subcommand", {}, kExitUsage, "subcommand is required"},
      {"unknown subcommand", {"dance"}, kExitUsage, "see picture-events --help"},
      {"unknown option", {"register", "--bogus"}, kExitUsage, "--bogus"},
      {"no such module", {"register", dir_ + "/missing.so"}, kExitModule, "no module file"},
      {"a file that is no module", {"register", notAModule}, kExitModule, "cannot load module"},
      {"a module without the entry points",
       {"unregister", PLATFORM_LIBRARY_PATH},
       kExitModule,
       "has no DllUnregisterServer entry point"},
      {"a module whose registration fails", {"register", FAILING_MODULE_PATH}, kExitFailed, "DllRegisterServer of"},
  };
  for (const Case& c : kCases) {
    WriteFile(registry_, kSomeRegistry);
    const Result result = Run(c.args);
    EXPECT_EQ(result.exitCode, c.exitCode) << c.why << ": " << result.err;
    EXPECT_TRUE(IsOneErrorLine(result.err)) << c.why << ": " << result.err;
    EXPECT_NE(result.err.find(c.mentions), std::string::npos) << c.why << ": " << result.err;
    EXPECT_EQ(ReadFile(registry_), kSomeRegistry) << c.why << ": the registry file is as it was";
  }
}

TEST_F(ProgramTest, FailedRegistrationPutsTheRegistryFileBack) {
  struct Case {
    const char* why;
    const char* command;
    bool fileExisted;
  };
  const Case kCases[] = {
      {"register over a registry", "register", true},
      {"unregister over a registry", "unregister", true},
      {"register with no file yet", "register", false},
  };
  for (const Case& c : kCases) {
    std::remove(registry_.c_str());
    if (c.fileExisted) WriteFile(registry_, kSomeRegistry);
    const Result result = Run({c.command, FAILING_MODULE_PATH});
    EXPECT_EQ(result.exitCode, kExitFailed) << c.why;
    EXPECT_NE(result.err.find("E_FAIL (0x80004005)"), std::string::npos) << c.why << ": " << result.err;
    EXPECT_NE(result.err.find("as it was before"), std::string::npos) << c.why << ": " << result.err;
    if (c.fileExisted) {
      EXPECT_EQ(ReadFile(registry_), kSomeRegistry) << c.why;
    } else {
      EXPECT_NE(access(registry_.c_str(), F_OK), 0) << c.why << ": no file left behind";
    }
  }
}

TEST_F(ProgramTest, CorruptRegistryFileIsNamedAndLeftAlone) {
  const std::string corrupt = "REGEDIT4\n\nthis line is no registry\n";
  for (const char* command : {"register", "unregister"}) {
    WriteFile(registry_, corrupt);
    const Result result = Run({command});
    EXPECT_EQ(result.exitCode, kExitRegistry) << command;
    EXPECT_TRUE(IsOneErrorLine(result.err)) << command << ": " << result.err;
    EXPECT_NE(result.err.find(registry_), std::string::npos) << command << ": names the file: " << result.err;
    EXPECT_NE(result.err.find("line 3"), std::string::npos) << command << ": " << result.err;
    EXPECT_NE(result.err.find("--registry"), std::string::npos) << command << ": says what to do";
    EXPECT_EQ(ReadFile(registry_), corrupt) << command;
  }
}

TEST_F(ProgramTest, HelpNamesTheRegistryRuleAndExitCodes) {
  const Result result = Run({"--help"}, false);
  EXPECT_EQ(result.exitCode, 0);
  EXPECT_NE(result.out.find("PICTURE_EVENTS_REGISTRY"), std::string::npos) << result.out;
  EXPECT_NE(result.out.find("XDG_STATE_HOME"), std::string::npos) << result.out;
  EXPECT_NE(result.out.find("Exit codes"), std::string::npos) << result.out;
}

TEST_F(ProgramTest, WithoutOptionTheStateDirectoryFileIsUsed) {
  const std::string file = dir_ + "/state/picture-events/registry.reg";
  const Result failed = Run({"register", FAILING_MODULE_PATH}, false);
  EXPECT_EQ(failed.exitCode, kExitFailed) << failed.err;
  EXPECT_NE(access(file.c_str(), F_OK), 0) << "a failed command writes nothing";
  const Result result = Run({"register"}, false);
  EXPECT_EQ(result.exitCode, 0) << result.err;
  struct stat info;
  ASSERT_EQ(stat(file.c_str(), &info), 0) << "created in the XDG state directory by the first write";
  EXPECT_EQ(info.st_mode & 07777, 0600u);
}

}  // namespace
}  // namespace program_test
