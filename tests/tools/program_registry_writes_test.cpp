// How picture-events writes its registry file: register and unregister are
// one step each (one write-back at the end, or none), their lock wait is
// bounded and names the holder, their lock lies beside the file a link leads
// to, a write keeps the file's mode and owner or is refused; filters,
// inspect and play create and lock nothing, and filters names a half
// registration.
#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "tests/tools/program_runner.h"

namespace {

using program_test::IsOneErrorLine;
using program_test::ProgramTest;
using program_test::ReadFile;
using program_test::Result;
using program_test::WriteFile;

constexpr int kExitOk = 0;
constexpr int kExitRegistry = 4;

std::set<std::string> Entries(const std::string& folder) {
  std::set<std::string> names;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
    names.insert(entry.path().filename().string());
  }
  return names;
}

bool Exists(const std::string& path) {
  struct stat info;
  return lstat(path.c_str(), &info) == 0;
}

// The sections ("[key]" and its values) of a registry file's text that
// `keep` accepts by their first line.
std::string KeepSections(const std::string& text, const std::function<bool(const std::string&)>& keep) {
  std::string kept;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find("\n\n", start);
    end = end == std::string::npos ? text.size() : end + 2;
    const std::string section = text.substr(start, end - start);
    if (start == 0 || keep(section.substr(0, section.find('\n')))) kept += section;
    start = end;
  }
  return kept;
}

class RegistryWritesTest : public ProgramTest {};

TEST_F(RegistryWritesTest, ReadingCommandsCreateAndLockNothing) {
  const std::vector<std::vector<std::string>> kCommands = {
      {"filters"}, {"filters", "--json"}, {"inspect"}, {"play", "--frames", "5"}};
  struct Situation {
    const char* why;
    bool withRegistry;  // --registry names a file; else the default place
    bool registered;    // the file holds a registration (its lock file removed)
  };
  const Situation kSituations[] = {
      {"the default place, where nothing is yet", false, false},
      {"a file that is not there", true, false},
      {"a registered file without its lock file", true, true},
  };
  for (const Situation& s : kSituations) {
    const std::string folder = dir + "/" + std::to_string(&s - kSituations);
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    registry = folder + "/registry.reg";
    if (s.registered) {
      Register();
      ASSERT_EQ(unlink((registry + ".lock").c_str()), 0);
    }
    const std::set<std::string> before = Entries(folder);
    const std::string text = s.registered ? ReadFile(registry) : std::string();
    for (const std::vector<std::string>& command : kCommands) {
      const Result result = Run(command, s.withRegistry);
      const std::string why = std::string(s.why) + ": " + command[0];
      if (command[0] == "filters") {
        EXPECT_EQ(result.exitCode, kExitOk) << why << ": " << result.err;
      }
      EXPECT_EQ(Entries(folder), before) << why;
      if (s.registered) {
        EXPECT_EQ(ReadFile(registry), text) << why;
      }
      EXPECT_FALSE(Exists(dir + "/state")) << why << ": no state folder is made";
    }
  }
}

TEST_F(RegistryWritesTest, LockWaitIsBoundedAndNamesTheLockAndItsHolder) {
  Register();
  const std::string text = ReadFile(registry);
  const std::string lock = registry + ".lock";
  const int held = open(lock.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(flock(held, LOCK_EX), 0);
  for (const char* command : {"register", "unregister"}) {
    const auto start = std::chrono::steady_clock::now();
    const Result result = Run({command, "--lock-timeout", "0.3"});
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(result.exitCode, kExitRegistry) << command << ": " << result.err;
    EXPECT_TRUE(IsOneErrorLine(result.err)) << command << ": " << result.err;
    EXPECT_NE(result.err.find("\"" + lock + "\""), std::string::npos) << command << ": " << result.err;
    EXPECT_NE(result.err.find("held by process " + std::to_string(getpid())), std::string::npos)
        << command << ": " << result.err;
    EXPECT_GE(waited, std::chrono::milliseconds(300)) << command;
    EXPECT_EQ(ReadFile(registry), text) << command;
  }
  // Readers take no lock.
  const Result filters = Run({"filters"});
  EXPECT_EQ(filters.exitCode, kExitOk) << filters.err;
  EXPECT_NE(filters.out.find("QIRO Picture Events Embedded"), std::string::npos) << filters.out;
  close(held);
  const Result again = Run({"unregister", "--lock-timeout", "0.3"});
  EXPECT_EQ(again.exitCode, kExitOk) << again.err;
}

// A command killed between its module's changes leaves the file as it was:
// the changes would have landed in one write-back at its end. The next
// command finds no half registration and no temporary file.
TEST_F(RegistryWritesTest, CommandKilledBetweenItsChangesLeavesTheFileWhole) {
  struct Case {
    const char* why;
    bool registered;
  };
  const Case kCases[] = {
      {"register into a registry that holds a registration", true},
      {"register where no registry file exists yet", false},
  };
  const std::string ready = dir + "/ready";
  ASSERT_EQ(mkfifo(ready.c_str(), 0600), 0);
  for (const Case& c : kCases) {
    std::filesystem::remove(registry);
    if (c.registered) Register();
    const std::string before = c.registered ? ReadFile(registry) : std::string();
    const int signal = open(ready.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(signal, 0);
    const Child child = Start({"register", PE_PAUSING_MODULE_PATH}, true, {"PE_TEST_READY=" + ready});
    pollfd wait{signal, POLLIN, 0};
    const bool reached = poll(&wait, 1, 30000) == 1;
    close(signal);
    EXPECT_TRUE(reached) << c.why << ": the module wrote its first key";
    kill(child.pid, SIGKILL);
    const Result killed = Finish(child);
    EXPECT_EQ(killed.exitCode, 128 + SIGKILL) << c.why << ": " << killed.err;
    EXPECT_EQ(Exists(registry), c.registered) << c.why;
    if (c.registered) {
      EXPECT_EQ(ReadFile(registry), before) << c.why << ": the old file, whole";
    }
    for (const std::string& name : Entries(dir)) {
      EXPECT_EQ(name.find(".tmp."), std::string::npos) << c.why << ": " << name;
    }
    const Result filters = Run({"filters"});
    EXPECT_EQ(filters.exitCode, kExitOk) << c.why << ": " << filters.err;
    EXPECT_EQ(filters.err, "") << c.why << ": no half registration";
    Register();
    EXPECT_NE(ReadFile(registry).find("InprocServer32"), std::string::npos) << c.why;
  }
}

TEST_F(RegistryWritesTest, FiltersNamesAHalfRegistration) {
  Register();
  const std::string whole = ReadFile(registry);
  struct Case {
    const char* why;
    std::function<bool(const std::string&)> keep;
    const char* said;  // on stderr; null for nothing
  };
  const Case kCases[] = {
      {"whole", [](const std::string&) { return true; }, nullptr},
      {"COM keys without the mapper entry",
       [](const std::string& key) { return key.find("Filter Registrations") == std::string::npos; },
       "COM class {0173EEF5-1FDE-479C-9F24-34C3CB0B3243} is half registered"},
      {"the mapper entry without COM keys",
       [](const std::string& key) { return key.find("[HKEY_CLASSES_ROOT\\CLSID\\") == std::string::npos; },
       "filter \"QIRO Picture Events Embedded\" {0173EEF5-1FDE-479C-9F24-34C3CB0B3243} is half registered"},
  };
  for (const Case& c : kCases) {
    WriteFile(registry, KeepSections(whole, c.keep));
    for (const std::vector<std::string>& args : {std::vector<std::string>{"filters"}, {"filters", "--json"}}) {
      const Result result = Run(args);
      EXPECT_EQ(result.exitCode, kExitOk) << c.why << ": " << result.err;
      if (c.said == nullptr) {
        EXPECT_EQ(result.err, "") << c.why;
      } else {
        EXPECT_NE(result.err.find(c.said), std::string::npos) << c.why << ": " << result.err;
        EXPECT_NE(result.err.find("register its module again"), std::string::npos) << c.why << ": " << result.err;
      }
    }
  }
}

// Commands through a link to the file and commands on the file itself share
// one lock, beside the file: none beside the link.
TEST_F(RegistryWritesTest, CommandsThroughALinkAndOnTheFileShareOneLock) {
  const std::string target = dir + "/real/registry.reg";
  ASSERT_EQ(mkdir((dir + "/real").c_str(), 0700), 0);
  const std::string link = dir + "/linked.reg";
  ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
  WriteFile(target, "");  // a link to nothing is refused
  ASSERT_EQ(chmod(target.c_str(), 0600), 0);
  constexpr int kEach = 4;
  std::vector<Child> children;
  for (int i = 0; i < 2 * kEach; ++i) {
    registry = i % 2 == 0 ? link : target;
    children.push_back(Start({"register"}));
  }
  for (const Child& child : children) {
    const Result result = Finish(child);
    EXPECT_EQ(result.exitCode, kExitOk) << result.err;
  }
  EXPECT_EQ(Entries(dir + "/real"), (std::set<std::string>{"registry.reg", "registry.reg.lock"}));
  for (const std::string& name : Entries(dir)) {
    EXPECT_EQ(name.find("linked.reg."), std::string::npos) << name << " beside the link";
  }
  registry = link;
  const Result filters = Run({"filters"});
  EXPECT_EQ(filters.exitCode, kExitOk) << filters.err;
  EXPECT_NE(filters.out.find("QIRO Picture Events Embedded"), std::string::npos) << filters.out;
}

// register as root and as nobody (through setpriv): the file keeps its mode
// and owner, or the command is refused naming why, and the file is left.
TEST_F(RegistryWritesTest, RegisterKeepsTheFilesModeAndOwnerOrIsRefused) {
  const passwd* entry = getpwnam("nobody");
  if (geteuid() != 0 || entry == nullptr || entry->pw_uid == 0) {
    GTEST_SKIP() << "needs root and a user nobody to make files of another user";
  }
  const uid_t nobody = entry->pw_uid;
  const gid_t nogroup = entry->pw_gid;
  const std::string probe = "setpriv --reuid=" + std::to_string(nobody) + " --regid=" + std::to_string(nogroup) +
                            " --clear-groups true >/dev/null 2>&1";
  const bool setprivWorks = std::system(probe.c_str()) == 0;
  struct Case {
    const char* why;
    bool asNobody;     // in a folder of nobody's
    bool fileNobodys;  // the file belongs to nobody (else root)
    mode_t mode;
    bool shared;  // --shared-registry
    int exitCode;
    const char* said;
    bool nobodysAfter;
  };
  const Case kCases[] = {
      {"root, its own 0640 file", false, false, 0640, false, kExitOk, nullptr, false},
      {"root, nobody's file shared deliberately", false, true, 0600, true, kExitOk, nullptr, true},
      {"nobody, root's file in nobody's folder", true, false, 0644, false, kExitRegistry, "belongs to root (uid 0)",
       false},
      {"nobody, its own file without write permission", true, true, 0400, false, kExitRegistry,
       "has no write permission for you", true},
  };
  ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
  for (const Case& c : kCases) {
    if (c.asNobody && !setprivWorks) {
      std::printf("skipped \"%s\": setpriv cannot change to nobody here\n", c.why);
      continue;
    }
    const std::string folder = dir + "/" + std::to_string(&c - kCases);
    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
    if (c.asNobody) {
      ASSERT_EQ(chown(folder.c_str(), nobody, nogroup), 0);
    }
    registry = folder + "/registry.reg";
    WriteFile(registry, "REGEDIT4\n\n[HKEY_CLASSES_ROOT\\Kept]\n@=\"kept\"\n");
    ASSERT_EQ(chmod(registry.c_str(), c.mode), 0);
    if (c.fileNobodys) {
      ASSERT_EQ(chown(registry.c_str(), nobody, nogroup), 0);
    }
    const std::string before = ReadFile(registry);
    commandPrefix.clear();
    if (c.asNobody) {
      commandPrefix = {"/usr/bin/setpriv", "--reuid=" + std::to_string(nobody), "--regid=" + std::to_string(nogroup),
                       "--clear-groups", "--"};
    }
    // The failing module writes a key and fails: enough to be refused, and
    // loadable by nobody wherever the build tree is.
    std::vector<std::string> args;
    if (c.shared) args.push_back("--shared-registry");
    args.push_back("register");
    if (c.asNobody) args.push_back(PE_FAILING_MODULE_PATH);
    const Result result = Run(args);
    commandPrefix.clear();
    EXPECT_EQ(result.exitCode, c.exitCode) << c.why << ": " << result.err;
    if (c.said != nullptr) {
      EXPECT_TRUE(IsOneErrorLine(result.err)) << c.why << ": " << result.err;
      EXPECT_NE(result.err.find(c.said), std::string::npos) << c.why << ": " << result.err;
      EXPECT_EQ(ReadFile(registry), before) << c.why;
    }
    struct stat info;
    ASSERT_EQ(stat(registry.c_str(), &info), 0) << c.why;
    EXPECT_EQ(info.st_mode & 07777, c.mode) << c.why;
    EXPECT_EQ(info.st_uid, c.nobodysAfter ? nobody : 0u) << c.why;
  }
}

}  // namespace
