// The backing file as a boundary between users: what a write leaves behind
// (mode, owner, no temporary), what it refuses (a file it would take from its
// owner or may not write), what it never follows (links planted at the
// names of its temporary and its lock), how long it waits for the lock, and
// the transaction that makes several changes one. The cases of another user
// run the registry helper as nobody through setpriv, and skip with the
// reason where that cannot be done.
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/registry_api.h"
#include "platform/test_hooks.h"
#include "tests/platform/registry/registry_test_util.h"

namespace {

using registry_test::DumpRegistry;
using registry_test::KeyHandle;
using registry_test::ReadFile;
using registry_test::SetDword;
using registry_test::StderrCapture;
using registry_test::WriteFile;

struct User {
  uid_t uid = 0;
  gid_t gid = 0;
};

// nobody, or why its cases cannot run here.
std::string FindNobody(User& nobody) {
  if (geteuid() != 0) return "the test does not run as root, so it cannot become nobody";
  const passwd* entry = getpwnam("nobody");
  if (entry == nullptr || entry->pw_uid == 0) return "there is no user nobody";
  nobody = {entry->pw_uid, entry->pw_gid};
  const std::string probe = "setpriv --reuid=" + std::to_string(nobody.uid) + " --regid=" + std::to_string(nobody.gid) +
                            " --clear-groups true >/dev/null 2>&1";
  if (std::system(probe.c_str()) != 0) return "setpriv cannot change to nobody here";
  return std::string();
}

struct HelperRun {
  int exitCode = -1;
  std::string err;
};

// Runs the registry helper with `commands` against `file`, as `user` when
// given (through setpriv), under `mask`.
HelperRun RunHelperAs(const User* user, mode_t mask, const std::string& file, const std::vector<std::string>& commands,
                      const std::string& errPath, const std::vector<std::string>& environment = {}) {
  std::vector<std::string> argv;
  if (user != nullptr) {
    argv = {"/usr/bin/setpriv", "--reuid=" + std::to_string(user->uid), "--regid=" + std::to_string(user->gid),
            "--clear-groups", "--"};
  }
  argv.push_back(PE_REGISTRY_HELPER_PATH);
  argv.insert(argv.end(), commands.begin(), commands.end());
  std::vector<char*> pointers;
  for (std::string& arg : argv) pointers.push_back(arg.data());
  pointers.push_back(nullptr);
  HelperRun run;
  const pid_t pid = fork();
  if (pid == 0) {
    const int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (err < 0 || dup2(err, STDERR_FILENO) < 0) _exit(126);
    setenv("PICTURE_EVENTS_REGISTRY", file.c_str(), 1);
    unsetenv("PICTURE_EVENTS_REGISTRY_SHARED");
    for (const std::string& entry : environment) putenv(const_cast<char*>(entry.c_str()));
    umask(mask);
    execv(pointers[0], pointers.data());
    _exit(127);
  }
  int status = 0;
  if (pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status)) run.exitCode = WEXITSTATUS(status);
  run.err = ReadFile(errPath);
  return run;
}

struct Stat {
  bool exists = false;
  mode_t mode = 0;
  uid_t uid = 0;
  gid_t gid = 0;
  ino_t inode = 0;
  bool link = false;
};

Stat StatOf(const std::string& path) {
  struct stat info;
  Stat result;
  if (lstat(path.c_str(), &info) != 0) return result;
  result = {true, info.st_mode & 07777, info.st_uid, info.st_gid, info.st_ino, S_ISLNK(info.st_mode)};
  return result;
}

class RegistrySecurityTest : public ::testing::Test {
 protected:
  void SetUp() override {
    registry_test::RestartRegistry(registryFile);
    // Another user must be able to reach the folders below the test's own.
    ASSERT_EQ(chmod(tempFolder.Path().c_str(), 0755), 0);
  }
  void TearDown() override {
    PlatformSetRegistryLockTimeout(10000);
    registry_test::RestartRegistry();
  }

  std::set<std::string> Entries(const std::string& folder) const {
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
      names.insert(entry.path().filename().string());
    }
    return names;
  }

  registry_test::TempFolder tempFolder;
  const std::string registryFile = tempFolder.Path() + "/registry.reg";
  const std::string log = tempFolder.Path() + "/stderr.txt";
};

const char kStart[] = "REGEDIT4\n\n[HKEY_CLASSES_ROOT\\Kept]\n@=\"kept\"\n";

// A write replaces the file by a new one: it keeps the old one's mode and,
// where the writer may set it, its owner; where it may not, or where the
// writer may not write the file at all, the write is refused and the file
// left alone. A new file is private unless the registry is shared.
TEST_F(RegistrySecurityTest, WritesKeepModeAndOwnerOrAreRefused) {
  User nobody;
  const std::string noNobody = FindNobody(nobody);
  struct Case {
    const char* why;
    bool asNobody;      // the writer is nobody, in a folder of nobody's
    bool exists;        // the registry file is there before
    bool fileNobodys;   // it belongs to nobody (else to root)
    mode_t fileMode;    // its mode
    mode_t mask;        // the writer's umask
    bool shared;        // PICTURE_EVENTS_REGISTRY_SHARED=1
    bool rootLockFile;  // root made the lock file before (0644, as root's writes leave it)
    int exitCode;       // the helper's
    const char* said;   // part of its stderr when refused
    mode_t modeAfter;   // the file's mode afterwards
    bool nobodysAfter;  // it belongs to nobody afterwards
  };
  const Case kCases[] = {
      {"root, its own 0640 file keeps its mode", false, true, false, 0640, 022, false, false, 0, nullptr, 0640, false},
      {"root, nobody's 0600 file stays nobody's", false, true, true, 0600, 022, false, false, 0, nullptr, 0600, true},
      {"root, a new file under umask 000 is 0600", false, false, false, 0, 0, false, false, 0, nullptr, 0600, false},
      {"root, a new shared file is 0660", false, false, false, 0, 0, true, false, 0, nullptr, 0660, false},
      {"nobody, its own 0644 file keeps its mode", true, true, true, 0644, 022, false, false, 0, nullptr, 0644, true},
      {"nobody, a lock file that root made", true, true, true, 0600, 077, false, true, 0, nullptr, 0600, true},
      {"nobody, root's file in nobody's folder is refused", true, true, false, 0666, 022, false, false, 1,
       "belongs to root (uid 0)", 0666, false},
      {"nobody, its own file without write permission is refused", true, true, true, 0400, 022, false, false, 1,
       "has no write permission for you", 0400, true},
  };
  int n = 0;
  for (const Case& c : kCases) {
    if ((c.asNobody || c.fileNobodys) && !noNobody.empty()) {
      std::printf("skipped \"%s\": %s\n", c.why, noNobody.c_str());
      continue;
    }
    const std::string folder = tempFolder.Path() + "/case" + std::to_string(++n);
    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
    if (c.asNobody) {
      ASSERT_EQ(chown(folder.c_str(), nobody.uid, nobody.gid), 0);
    }
    const std::string file = folder + "/registry.reg";
    if (c.exists) {
      WriteFile(file, kStart);
      ASSERT_EQ(chmod(file.c_str(), c.fileMode), 0);
      if (c.fileNobodys) {
        ASSERT_EQ(chown(file.c_str(), nobody.uid, nobody.gid), 0);
      }
    }
    if (c.rootLockFile) {
      // As root's own write leaves it; once, root's lock file locked the
      // folder's owner out.
      WriteFile(file + ".lock", "");
      ASSERT_EQ(chmod((file + ".lock").c_str(), 0644), 0);
    }
    const std::string before = c.exists ? ReadFile(file) : std::string();
    std::vector<std::string> environment;
    if (c.shared) environment.push_back("PICTURE_EVENTS_REGISTRY_SHARED=1");
    const HelperRun run =
        RunHelperAs(c.asNobody ? &nobody : nullptr, c.mask, file, {"set", "Added", "v", "1"}, log, environment);
    EXPECT_EQ(run.exitCode, c.exitCode) << c.why << ": " << run.err;
    if (c.said != nullptr) {
      EXPECT_NE(run.err.find(c.said), std::string::npos) << c.why << ": " << run.err;
      EXPECT_EQ(ReadFile(file), before) << c.why << ": left alone";
    } else {
      EXPECT_NE(ReadFile(file).find("[HKEY_CLASSES_ROOT\\Added]"), std::string::npos) << c.why;
    }
    const Stat after = StatOf(file);
    EXPECT_EQ(after.mode, c.modeAfter) << c.why;
    EXPECT_EQ(after.uid, c.nobodysAfter ? nobody.uid : 0u) << c.why;
    for (const std::string& name : Entries(folder)) {
      EXPECT_EQ(name.find(".tmp."), std::string::npos) << c.why << ": " << name << " left behind";
    }
  }
}

// Another user plants links at the names a writer uses beside the file:
// the old predictable temporary name, and the lock file's. Nothing is
// written through them, and the file a link points to is left as it was.
TEST_F(RegistrySecurityTest, LinksPlantedAtTheWritersNamesAreNeverFollowed) {
  const std::string victim = tempFolder.Path() + "/victim.conf";
  struct Case {
    const char* why;
    std::function<void(const std::string& lock)> plant;
    LONG error;
    const char* said;
  };
  const std::string oldTemporary = registryFile + ".tmp." + std::to_string(getpid());
  const Case kCases[] = {
      {"a link at <file>.tmp.<pid>",
       [&](const std::string&) { ASSERT_EQ(symlink(victim.c_str(), oldTemporary.c_str()), 0); }, ERROR_SUCCESS,
       nullptr},
      {"the lock file a link", [&](const std::string& lock) { ASSERT_EQ(symlink(victim.c_str(), lock.c_str()), 0); },
       ERROR_REGISTRY_IO_FAILED, "it is a symbolic link"},
      {"the lock file a FIFO", [&](const std::string& lock) { ASSERT_EQ(mkfifo(lock.c_str(), 0644), 0); },
       ERROR_REGISTRY_IO_FAILED, "is not a regular file"},
  };
  for (const Case& c : kCases) {
    std::filesystem::remove(oldTemporary);
    std::filesystem::remove(registryFile + ".lock");
    WriteFile(victim, "secret = 1\n");
    ASSERT_EQ(chmod(victim.c_str(), 0600), 0);
    WriteFile(registryFile, kStart);
    registry_test::RestartRegistry(registryFile);
    c.plant(registryFile + ".lock");
    StderrCapture capture(log);
    EXPECT_EQ(SetDword(HKEY_CLASSES_ROOT, "n", 1), c.error) << c.why;
    const std::string errors = capture.Finish();
    if (c.said != nullptr) {
      EXPECT_NE(errors.find(c.said), std::string::npos) << c.why << ": " << errors;
      EXPECT_EQ(ReadFile(registryFile), kStart) << c.why;
    } else {
      EXPECT_NE(ReadFile(registryFile).find("\"n\"=dword:00000001"), std::string::npos) << c.why;
      EXPECT_TRUE(StatOf(oldTemporary).link) << c.why << ": the planted link is left as it is";
    }
    EXPECT_EQ(ReadFile(victim), "secret = 1\n") << c.why << ": the linked file is untouched";
    EXPECT_EQ(StatOf(victim).mode, 0600u) << c.why;
    EXPECT_FALSE(StatOf(registryFile).link) << c.why << ": the registry file is no link now";
  }
}

TEST_F(RegistrySecurityTest, LockFileOfAnotherUserIsRefusedNamingItsOwner) {
  User nobody;
  if (const std::string why = FindNobody(nobody); !why.empty()) GTEST_SKIP() << why;
  WriteFile(registryFile, kStart);
  const std::string lock = registryFile + ".lock";
  WriteFile(lock, "");
  ASSERT_EQ(chown(lock.c_str(), nobody.uid, nobody.gid), 0);
  StderrCapture capture(log);
  EXPECT_EQ(SetDword(HKEY_CLASSES_ROOT, "n", 1), ERROR_REGISTRY_IO_FAILED);
  const std::string errors = capture.Finish();
  EXPECT_NE(errors.find("belongs to nobody"), std::string::npos) << errors;
  EXPECT_EQ(ReadFile(registryFile), kStart);
}

// Temporaries are only made under the writers' lock, so one found by the
// lock's next holder was left by a writer killed before its rename.
TEST_F(RegistrySecurityTest, TemporariesOfDeadWritersAreRemovedByTheNextWriter) {
  const pid_t child = fork();
  if (child == 0) _exit(0);
  ASSERT_GT(child, 0);
  ASSERT_EQ(waitpid(child, nullptr, 0), child);
  const std::string dead = std::to_string(child);
  WriteFile(registryFile, kStart);
  struct Leftover {
    std::string name;
    bool removed;
  };
  const std::vector<Leftover> kLeftovers = {
      {"registry.reg.tmp." + dead + ".Ab3dE6gH", true},
      {"registry.reg.tmp." + dead, true},              // the older writers' name
      {"registry.reg.tmp.1.Ab3dE6gH", false},          // a live process's
      {"other.reg.tmp." + dead + ".Ab3dE6gH", false},  // another file's
      {"registry.reg.tmp." + dead + ".not-ours", false},
  };
  for (const Leftover& leftover : kLeftovers) WriteFile(tempFolder.Path() + "/" + leftover.name, "REGEDIT4\n[half");
  ASSERT_EQ(SetDword(HKEY_CLASSES_ROOT, "n", 1), ERROR_SUCCESS);
  const std::set<std::string> left = Entries(tempFolder.Path());
  for (const Leftover& leftover : kLeftovers) {
    EXPECT_EQ(left.count(leftover.name) == 0, leftover.removed) << leftover.name;
  }
}

TEST_F(RegistrySecurityTest, LockWaitIsBoundedAndNamesTheLockAndItsHolder) {
  WriteFile(registryFile, kStart);
  const std::string lock = registryFile + ".lock";
  // A lock of another open file description blocks this process's writer
  // as another process's would, and /proc/locks names this pid.
  const int held = open(lock.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(held, 0);
  ASSERT_EQ(flock(held, LOCK_EX), 0);
  constexpr DWORD kTimeoutMs = 300;
  PlatformSetRegistryLockTimeout(kTimeoutMs);
  StderrCapture capture(log);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(SetDword(HKEY_CLASSES_ROOT, "n", 1), ERROR_TIMEOUT);
  EXPECT_EQ(PlatformRegistryBeginTransaction(), ERROR_TIMEOUT);
  const auto waited = std::chrono::steady_clock::now() - start;
  const std::string errors = capture.Finish();
  EXPECT_GE(waited, std::chrono::milliseconds(2 * kTimeoutMs));
  EXPECT_NE(errors.find("\"" + lock + "\""), std::string::npos) << errors;
  EXPECT_NE(errors.find("held by process " + std::to_string(getpid())), std::string::npos) << errors;
  EXPECT_NE(errors.find("--lock-timeout"), std::string::npos) << errors;
  EXPECT_EQ(ReadFile(registryFile), kStart);
  close(held);
  EXPECT_EQ(SetDword(HKEY_CLASSES_ROOT, "n", 1), ERROR_SUCCESS);
}

// Changes between a begin and its commit are written once, at the outermost
// commit; an abort puts everything back; begins nest.
TEST_F(RegistrySecurityTest, TransactionWritesOnceAtItsCommitAndAbortPutsBack) {
  for (const bool withFile : {true, false}) {
    const char* where = withFile ? "with a file" : "in memory";
    std::filesystem::remove(registryFile);
    registry_test::RestartRegistry(withFile ? registryFile : std::string());
    ASSERT_EQ(SetDword(HKEY_CLASSES_ROOT, "start", 1), ERROR_SUCCESS);
    const std::string dump = DumpRegistry();
    const std::string text = ReadFile(registryFile);
    const Stat stamp = StatOf(registryFile);

    // Committed: nothing lands before the outermost commit, then all at once.
    ASSERT_EQ(PlatformRegistryBeginTransaction(), ERROR_SUCCESS);
    ASSERT_EQ(SetDword(HKEY_CLASSES_ROOT, "a", 1), ERROR_SUCCESS);
    ASSERT_EQ(PlatformRegistryBeginTransaction(), ERROR_SUCCESS);
    KeyHandle key;
    ASSERT_EQ(registry_test::CreateKey(HKEY_CLASSES_ROOT, "Inner\\Key", key), ERROR_SUCCESS);
    ASSERT_EQ(PlatformRegistryCommitTransaction(), ERROR_SUCCESS);
    EXPECT_EQ(ReadFile(registryFile), text) << where << ": an inner commit writes nothing";
    EXPECT_EQ(StatOf(registryFile).inode, stamp.inode) << where;
    if (withFile) {
      std::string there;
      ASSERT_EQ(registry_test::RunHelper({"dump"}, registryFile, &there), 0);
      EXPECT_EQ(there, dump) << "another process sees nothing before the commit";
    }
    EXPECT_NE(DumpRegistry(), dump) << where << ": this process sees its changes";
    ASSERT_EQ(PlatformRegistryCommitTransaction(), ERROR_SUCCESS);
    if (withFile) {
      std::string there;
      ASSERT_EQ(registry_test::RunHelper({"dump"}, registryFile, &there), 0);
      EXPECT_EQ(there, DumpRegistry()) << "another process sees everything after it";
    }
    key.Close();

    // Aborted: back as it was, the key handles made in it deleted.
    const std::string committed = DumpRegistry();
    const std::string committedText = ReadFile(registryFile);
    ASSERT_EQ(PlatformRegistryBeginTransaction(), ERROR_SUCCESS);
    ASSERT_EQ(RegDeleteKeyA(HKEY_CLASSES_ROOT, "Inner\\Key"), ERROR_SUCCESS);
    ASSERT_EQ(SetDword(HKEY_CLASSES_ROOT, "a", 2), ERROR_SUCCESS);
    KeyHandle made;
    ASSERT_EQ(registry_test::CreateKey(HKEY_CLASSES_ROOT, "Made", made), ERROR_SUCCESS);
    ASSERT_EQ(PlatformRegistryAbortTransaction(), ERROR_SUCCESS);
    EXPECT_EQ(DumpRegistry(), committed) << where;
    EXPECT_EQ(ReadFile(registryFile), committedText) << where;
    EXPECT_EQ(SetDword(made.Get(), "x", 1), ERROR_KEY_DELETED) << where;
    made.Close();

    // An inner abort after changes fails the outermost commit, which then
    // undoes everything; one before any change costs nothing.
    ASSERT_EQ(PlatformRegistryBeginTransaction(), ERROR_SUCCESS);
    ASSERT_EQ(PlatformRegistryBeginTransaction(), ERROR_SUCCESS);
    ASSERT_EQ(PlatformRegistryAbortTransaction(), ERROR_SUCCESS);
    ASSERT_EQ(SetDword(HKEY_CLASSES_ROOT, "b", 1), ERROR_SUCCESS);
    ASSERT_EQ(PlatformRegistryBeginTransaction(), ERROR_SUCCESS);
    ASSERT_EQ(SetDword(HKEY_CLASSES_ROOT, "c", 1), ERROR_SUCCESS);
    ASSERT_EQ(PlatformRegistryAbortTransaction(), ERROR_SUCCESS);
    EXPECT_EQ(PlatformRegistryCommitTransaction(), ERROR_REQUEST_ABORTED) << where;
    EXPECT_EQ(DumpRegistry(), committed) << where;
    EXPECT_EQ(ReadFile(registryFile), committedText) << where;

    EXPECT_EQ(PlatformRegistryCommitTransaction(), ERROR_TRANSACTION_NOT_ACTIVE) << where;
    EXPECT_EQ(PlatformRegistryAbortTransaction(), ERROR_TRANSACTION_NOT_ACTIVE) << where;
  }
}

// Another thread's change waits for the transaction's end, bounded by the
// lock timeout, and then goes through; reads do not wait.
TEST_F(RegistrySecurityTest, OtherThreadsChangesWaitForTheTransaction) {
  ASSERT_EQ(SetDword(HKEY_CLASSES_ROOT, "start", 1), ERROR_SUCCESS);
  PlatformSetRegistryLockTimeout(200);
  ASSERT_EQ(PlatformRegistryBeginTransaction(), ERROR_SUCCESS);
  ASSERT_EQ(SetDword(HKEY_CLASSES_ROOT, "mine", 1), ERROR_SUCCESS);
  LONG waited = ERROR_SUCCESS;
  LONG began = ERROR_SUCCESS;
  std::string read;
  StderrCapture capture(log);
  std::thread other([&] {
    waited = SetDword(HKEY_CLASSES_ROOT, "theirs", 1);
    began = PlatformRegistryBeginTransaction();
    read = DumpRegistry();
  });
  other.join();
  const std::string errors = capture.Finish();
  EXPECT_EQ(waited, ERROR_TIMEOUT);
  EXPECT_EQ(began, ERROR_TIMEOUT);
  EXPECT_NE(read.find("|mine|"), std::string::npos) << "a read sees the transaction's changes: " << read;
  EXPECT_NE(errors.find("another thread of this process"), std::string::npos) << errors;
  ASSERT_EQ(PlatformRegistryCommitTransaction(), ERROR_SUCCESS);
  std::thread after([&] { waited = SetDword(HKEY_CLASSES_ROOT, "theirs", 1); });
  after.join();
  EXPECT_EQ(waited, ERROR_SUCCESS);
  EXPECT_NE(ReadFile(registryFile).find("\"theirs\""), std::string::npos);
  EXPECT_NE(ReadFile(registryFile).find("\"mine\""), std::string::npos);
}

}  // namespace
