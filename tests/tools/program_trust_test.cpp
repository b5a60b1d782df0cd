// The program refuses a registry file, and a module, that another user could
// have written, the way ssh refuses its files: one line naming the file, its
// owner and mode and the setting that allows it (exit 4; exit 3 for a
// module). The cases run as root (as the program does on these machines and
// in CI) and, through setpriv, as nobody.
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/tools/program_runner.h"

namespace {

using program_test::IsOneErrorLine;
using program_test::ProgramTest;
using program_test::Result;

// One row of the table below: who runs the program, who owns the registry file and its folder and
// with what modes, and what must come of it. The rows are filled by position, and several
// neighbouring fields are bools, so a field added or moved here must be added or moved in every
// row.
struct RegistryCase {
  const char* name;
  bool asNobody;       // the program runs as nobody
  bool folderNobodys;  // the registry's folder belongs to nobody
  mode_t folderMode;
  bool fileNobodys;  // the registry file belongs to nobody
  mode_t fileMode;
  bool throughForeignLink;  // the path is a link of nobody's in a sticky folder
  // Compared as text in the test: "option" puts --shared-registry before the command,
  // "environment" sets the variable for the child, and any other text gives neither.
  const char* shared;       // "", "option" or "environment"
  int exitCode;
  // Looked at only when exitCode is not 0, so the rows that succeed leave it empty.
  std::vector<const char*> said;  // parts of the one error line
};

// Adds the ids of nobody to the program fixture, so that a case can give files away and start the
// program under another user.
class ProgramTrust : public ProgramTest, public ::testing::WithParamInterface<RegistryCase> {
 protected:
  // The base class must go first, as it makes the folder that the cases build in. Without an
  // account the ids stay 0, which the tests read as "no such user", since uid 0 is root's.
  void SetUp() override {
    ProgramTest::SetUp();
    const passwd* account = getpwnam("nobody");
    if (account != nullptr) {
      nobody = account->pw_uid;
      nogroup = account->pw_gid;
    }
  }

  // Why nobody's cases cannot run here, or empty.
  std::string CannotRunAsNobody() {
    if (geteuid() != 0) return "the test does not run as root, so it cannot become nobody";
    if (nobody == 0) return "there is no user nobody";
    // Being root is not enough where the ids cannot be changed, as in some containers, so the same
    // switch is tried on a command that does nothing. A missing setpriv also gives a status other
    // than 0 and ends in a skip.
    const std::string probe = "setpriv --reuid=" + std::to_string(nobody) + " --regid=" + std::to_string(nogroup) +
                              " --clear-groups true >/dev/null 2>&1";
    if (std::system(probe.c_str()) != 0) return "setpriv cannot change to nobody here";
    return std::string();
  }

  uid_t nobody = 0;
  gid_t nogroup = 0;
};

TEST_P(ProgramTrust, RefusesOrUsesTheRegistryFileOfItsCase) {
  const RegistryCase& c = GetParam();
  // This holds for the cases that run as root too: giving a file to another user takes root.
  if (geteuid() != 0 || nobody == 0) GTEST_SKIP() << "needs root and a user nobody to make files of another user";
  if (c.asNobody) {
    if (const std::string why = CannotRunAsNobody(); !why.empty()) GTEST_SKIP() << why;
    // Start hands the first entry to execve, which does not search PATH, hence the full path. The
    // "--" ends setpriv's own options, so the program's --registry is not taken for one of them.
    // The output files are opened before setpriv runs, so nobody needs no right to write in the
    // test's folder.
    commandPrefix = {"/usr/bin/setpriv", "--reuid=" + std::to_string(nobody), "--regid=" + std::to_string(nogroup),
                     "--clear-groups", "--"};
    // nobody must reach the folder below the test's own.
    ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
  }
  const std::string folder = dir + "/folder";
  ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
  const std::string file = folder + "/registry.reg";
  program_test::WriteFile(file, "");
  // The mode is set outright because the one a new file gets depends on the umask. The same goes
  // for the folders: under umask 022, mkdir with 0777 would give 0755.
  ASSERT_EQ(chmod(file.c_str(), c.fileMode), 0);
  if (c.fileNobodys) {
    ASSERT_EQ(chown(file.c_str(), nobody, nogroup), 0);
  }
  ASSERT_EQ(chmod(folder.c_str(), c.folderMode), 0);
  if (c.folderNobodys) {
    ASSERT_EQ(chown(folder.c_str(), nobody, nogroup), 0);
  }
  // Run passes this member after --registry, so the program gets the case's file in place of the
  // fixture's default path.
  registry = file;
  if (c.throughForeignLink) {
    const std::string sticky = dir + "/sticky";
    ASSERT_EQ(mkdir(sticky.c_str(), 0755), 0);
    ASSERT_EQ(chmod(sticky.c_str(), 01777), 0);
    registry = sticky + "/registry.reg";
    ASSERT_EQ(symlink(file.c_str(), registry.c_str()), 0);
    // lchown changes the link itself. chown would follow it and give away the file behind it, and
    // the case would no longer be about a foreign link to root's own private file.
    ASSERT_EQ(lchown(registry.c_str(), nobody, nogroup), 0);
  }
  std::vector<std::string> args;
  std::vector<std::string> environment;
  if (std::string(c.shared) == "option") args.push_back("--shared-registry");
  if (std::string(c.shared) == "environment") environment.push_back("PICTURE_EVENTS_REGISTRY_SHARED=1");
  args.push_back("filters");
  const Result result = Run(args, true, environment);
  EXPECT_EQ(result.exitCode, c.exitCode) << c.name << ": " << result.err;
  if (c.exitCode != 0) {
    EXPECT_TRUE(IsOneErrorLine(result.err)) << c.name << ": " << result.err;
    for (const char* part : c.said) EXPECT_NE(result.err.find(part), std::string::npos) << c.name << ": " << result.err;
  }
}

// Fits only the cases where root meets nobody's file of mode 0644. The uid is cut off after "(uid"
// because its number differs between systems.
const std::vector<const char*> kForeign = {"is not trusted",    "is not owned by root",
                                           "nobody (uid",       "mode 0644",
                                           "--shared-registry", "PICTURE_EVENTS_REGISTRY_SHARED=1"};

// The rows come in contrasts: the shared setting admits nobody's file but not one of mode 0666,
// and a folder of mode 0777 is refused where 01777, with the sticky bit, is accepted for root's
// own file. Run as nobody, the program also accepts root's file.
INSTANTIATE_TEST_SUITE_P(
    Cases, ProgramTrust,
    ::testing::Values(
        RegistryCase{"root, own private file", false, false, 0700, false, 0600, false, "", 0, {}},
        RegistryCase{"root, nobody's file", false, false, 0755, true, 0644, false, "", 4, kForeign},
        RegistryCase{"root, nobody's file, --shared-registry", false, false, 0755, true, 0644, false, "option", 0, {}},
        RegistryCase{"root, nobody's file, shared by the environment",
                     false,
                     false,
                     0755,
                     true,
                     0644,
                     false,
                     "environment",
                     0,
                     {}},
        RegistryCase{"root, a file its group may write",
                     false,
                     false,
                     0755,
                     false,
                     0660,
                     false,
                     "",
                     4,
                     {"writable by its group", "mode 0660", "--shared-registry"}},
        RegistryCase{"root, a file everybody may write",
                     false,
                     false,
                     0755,
                     false,
                     0666,
                     false,
                     "",
                     4,
                     {"writable by everybody", "mode 0666", "no setting allows"}},
        RegistryCase{"root, a file everybody may write, --shared-registry",
                     false,
                     false,
                     0755,
                     false,
                     0666,
                     false,
                     "option",
                     4,
                     {"writable by everybody"}},
        RegistryCase{"root, a folder everybody may write",
                     false,
                     false,
                     0777,
                     false,
                     0600,
                     false,
                     "",
                     4,
                     {"the folder", "mode 0777"}},
        RegistryCase{"root, own file in a sticky shared folder", false, false, 01777, false, 0600, false, "", 0, {}},
        RegistryCase{"root, nobody's file in a sticky shared folder", false, false, 01777, true, 0644, false, "", 4,
                     kForeign},
        RegistryCase{"root, nobody's link in a sticky shared folder",
                     false,
                     false,
                     0700,
                     false,
                     0600,
                     true,
                     "",
                     4,
                     {"the link", "nobody (uid"}},
        RegistryCase{"nobody, own file in own folder", true, true, 0700, true, 0600, false, "", 0, {}},
        RegistryCase{"nobody, root's file", true, false, 0755, false, 0644, false, "", 0, {}},
        RegistryCase{"nobody, root's file that everybody may write",
                     true,
                     false,
                     0755,
                     false,
                     0666,
                     false,
                     "",
                     4,
                     {"writable by everybody"}}),
    [](const ::testing::TestParamInfo<RegistryCase>& param) {
      // Test names may hold only letters, digits and underscores, so "root, nobody's file" becomes
      // "root__nobody_s_file". They must also be unique: two case names that differ only in
      // punctuation would clash.
      std::string name;
      for (const char* c = param.param.name; *c != '\0'; ++c) {
        // isalnum is undefined for negative values, which a plain char can hold, hence the cast.
        name += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
      }
      return name;
    });

// A module file that its group may write is not loaded (exit 3) unless the
// shared setting is given; one that everybody may write never is.
TEST_F(ProgramTest, RefusesAModuleThatAnotherUserCouldHaveWritten) {
  // A copy, so that the mode changes below do not touch the built module that other tests use.
  const std::string module = dir + "/libqiro_picture_events.so";
  program_test::WriteFile(module, program_test::ReadFile(PE_MODULE_PATH));
  // 0775 lets the group write but not others, so the first refusal can come from the group bit
  // alone.
  ASSERT_EQ(chmod(module.c_str(), 0775), 0);
  Result result = Run({"register", module});
  EXPECT_EQ(result.exitCode, 3) << result.err;
  EXPECT_TRUE(IsOneErrorLine(result.err)) << result.err;
  EXPECT_NE(result.err.find("cannot be used"), std::string::npos) << result.err;
  EXPECT_NE(result.err.find("writable by its group"), std::string::npos) << result.err;
  EXPECT_NE(result.err.find("--shared-registry"), std::string::npos) << result.err;
  // Must succeed before going on, because inspect below finds the module through this
  // registration.
  result = Run({"--shared-registry", "register", module});
  ASSERT_EQ(result.exitCode, 0) << result.err;
  // Registered, the module is checked again when a host loads it.
  ASSERT_EQ(chmod(module.c_str(), 0777), 0);
  // The shared setting is still given, so what is refused here is the write bit for everybody, not
  // the one for the group.
  result = Run({"--shared-registry", "inspect"});
  EXPECT_EQ(result.exitCode, 3) << result.err;
  EXPECT_TRUE(IsOneErrorLine(result.err)) << result.err;
  EXPECT_NE(result.err.find("writable by everybody"), std::string::npos) << result.err;
}

}  // namespace
