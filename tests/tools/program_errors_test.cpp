// picture-events refuses what it cannot do with one line on stderr and the
// exit code the README lists, and never leaves a failed command's writes.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "program_runner.h"

namespace program_test {
namespace {

// The codes tell apart how far a command got: a file that cannot be loaded expects 3, while a
// module that loads but whose own registration fails expects 1.
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;
constexpr int kExitModule = 3;
constexpr int kExitRegistry = 4;

// A valid registry holding one key that the commands under test have no business with. Comparing
// the whole file with this text afterwards shows up an added entry, a lost key or a mere
// reformatting.
const char kSomeRegistry[] =
    "REGEDIT4\n\n[HKEY_CLASSES_ROOT\\CLSID\\{12345678-0000-0000-0000-000000000000}]\n@=\"kept\"\n";

TEST_F(ProgramTest, BadInputIsOneLineWithItsExitCode) {
  const std::string notAModule = dir + "/not_a_module.so";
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
      {"no such module", {"register", dir + "/missing.so"}, kExitModule, "no module file"},
      {"a file that is no module", {"register", notAModule}, kExitModule, "cannot load module"},
      {"a module without the entry points",
       {"unregister", PE_PLATFORM_LIBRARY_PATH},
       kExitModule,
       "has no DllUnregisterServer entry point"},
      {"a module whose registration fails", {"register", PE_FAILING_MODULE_PATH}, kExitFailed, "DllRegisterServer of"},
  };
  for (const Case& c : kCases) {
    WriteFile(registry, kSomeRegistry);
    const Result result = Run(c.args);
    EXPECT_EQ(result.exitCode, c.exitCode) << c.why << ": " << result.err;
    EXPECT_TRUE(IsOneErrorLine(result.err)) << c.why << ": " << result.err;
    EXPECT_NE(result.err.find(c.mentions), std::string::npos) << c.why << ": " << result.err;
    EXPECT_EQ(ReadFile(registry), kSomeRegistry) << c.why << ": the registry file is as it was";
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
    std::remove(registry.c_str());
    if (c.fileExisted) WriteFile(registry, kSomeRegistry);
    const Result result = Run({c.command, PE_FAILING_MODULE_PATH});
    EXPECT_EQ(result.exitCode, kExitFailed) << c.why;
    EXPECT_NE(result.err.find("E_FAIL (0x80004005)"), std::string::npos) << c.why << ": " << result.err;
    EXPECT_NE(result.err.find("as it was before"), std::string::npos) << c.why << ": " << result.err;
    if (c.fileExisted) {
      EXPECT_EQ(ReadFile(registry), kSomeRegistry) << c.why;
    } else {
      EXPECT_NE(access(registry.c_str(), F_OK), 0) << c.why << ": no file left behind";
    }
  }
}

TEST_F(ProgramTest, CorruptRegistryFileIsNamedAndLeftAlone) {
  const std::string corrupt = "REGEDIT4\n\nthis line is no registry\n";
  for (const char* command : {"register", "unregister"}) {
    WriteFile(registry, corrupt);
    const Result result = Run({command});
    EXPECT_EQ(result.exitCode, kExitRegistry) << command;
    EXPECT_TRUE(IsOneErrorLine(result.err)) << command << ": " << result.err;
    EXPECT_NE(result.err.find(registry), std::string::npos) << command << ": names the file: " << result.err;
    EXPECT_NE(result.err.find("line 3"), std::string::npos) << command << ": " << result.err;
    EXPECT_NE(result.err.find("--registry"), std::string::npos) << command << ": says what to do";
    EXPECT_EQ(ReadFile(registry), corrupt) << command;
  }
}

TEST_F(ProgramTest, HelpNamesTheRegistryRuleAndExitCodes) {
  const Result result = Run({"--help"}, false);
  EXPECT_EQ(result.exitCode, 0);
  EXPECT_NE(result.out.find("PICTURE_EVENTS_REGISTRY"), std::string::npos) << result.out;
  EXPECT_NE(result.out.find("XDG_STATE_HOME"), std::string::npos) << result.out;
  EXPECT_NE(result.out.find("Exit codes"), std::string::npos) << result.out;
}

// The program's own questions and answers: versions, help, an unknown
// command, the quiet and verbose forms, inspect as JSON.
TEST_F(ProgramTest, VersionHelpUnknownCommandQuietAndVerbose) {
  Register();
  struct Case {
    const char* why;
    std::vector<std::string> args;
    int exitCode;
    std::vector<const char*> inOut;
    std::vector<const char*> inErr;
    bool outEmpty;
  };
  const Case kCases[] = {
      {"--version",
       {"--version"},
       0,
       {"picture-events 1.2.1.0", "module ", "FileVersion 1.2.1.0", "runtime "},
       {},
       false},
      {"help", {"help"}, 0, {"Usage:", "register", "play", "Exit codes"}, {}, false},
      {"help COMMAND", {"help", "play"}, 0, {"--frames", "--verbose"}, {}, false},
      {"help of no command", {"help", "nope"}, 2, {}, {"unknown command \"nope\""}, true},
      {"an unknown command", {"plya"}, 2, {}, {"unknown command \"plya\"", "register, ", "play"}, true},
      {"a time-out that is not a number", {"--lock-timeout", "nan", "filters"}, 2, {}, {"not a finite number"}, true},
      {"quiet unregister", {"unregister", "--quiet"}, 0, {}, {}, true},
      {"quiet register", {"-q", "register"}, 0, {}, {}, true},
      {"verbose play",
       {"play", "-v", "--frames", "5", "--read-only"},
       0,
       {"frames delivered:            5"},
       {"source -> filter:   Video/RGB32", "allocator: ", "buffers of", "the filter copies:  yes (5 of 5"},
       false},
  };
  for (const Case& c : kCases) {
    const Result result = Run(c.args);
    EXPECT_EQ(result.exitCode, c.exitCode) << c.why << ": " << result.err;
    for (const char* part : c.inOut) EXPECT_NE(result.out.find(part), std::string::npos) << c.why << ": " << result.out;
    for (const char* part : c.inErr) EXPECT_NE(result.err.find(part), std::string::npos) << c.why << ": " << result.err;
    if (c.outEmpty) {
      EXPECT_EQ(result.out, "") << c.why;
    }
    if (c.exitCode != 0) {
      EXPECT_TRUE(IsOneErrorLine(result.err)) << c.why << ": " << result.err;
    }
  }
  const Result inspect = Run({"inspect", "--json"});
  ASSERT_EQ(inspect.exitCode, 0) << inspect.err;
  const nlohmann::json facts = nlohmann::json::parse(inspect.out, nullptr, false);
  ASSERT_FALSE(facts.is_discarded()) << inspect.out;
  EXPECT_EQ(facts["name"], "QIRO Picture Events Embedded");
  EXPECT_EQ(facts["control_interface"], "IPictureEventsControl");
  ASSERT_EQ(facts["pins"].size(), 2u);
  EXPECT_EQ(facts["pins"][0]["direction"], "input");
  EXPECT_EQ(facts["merit_value"], 0x00200000);
}

TEST_F(ProgramTest, ARegistryFileOverTheSizeLimitSaysSo) {
  WriteFile(registry, "REGEDIT4\n\n" + std::string(17 * 1024 * 1024, ';') + "\n");
  const Result result = Run({"filters"});
  EXPECT_EQ(result.exitCode, kExitRegistry) << result.err;
  EXPECT_TRUE(IsOneErrorLine(result.err)) << result.err;
  EXPECT_NE(result.err.find("over the registry file size limit"), std::string::npos) << result.err;
  EXPECT_EQ(result.err.find("permissions"), std::string::npos) << result.err;
}

TEST_F(ProgramTest, WithoutOptionTheStateDirectoryFileIsUsed) {
  const std::string file = dir + "/state/picture-events/registry.reg";
  const Result failed = Run({"register", PE_FAILING_MODULE_PATH}, false);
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
