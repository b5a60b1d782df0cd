// picture-events where its files are in a bad state: the registry file on a
// read-only or a full file system, replaced by another program while a
// command runs, or a symbolic link to nothing; a module file that is
// truncated or no shared library. Each is one clear line on stderr with the
// exit code the README lists; the registry file is never left half-written,
// no temporary file is left beside it, and nothing another program put there
// is lost without a word.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "mount_namespace.h"
#include "program_runner.h"

namespace program_test {
namespace {

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitModule = 3;
constexpr int kExitRegistry = 4;

const char kSomeRegistry[] =
    "REGEDIT4\n\n[HKEY_CLASSES_ROOT\\CLSID\\{12345678-0000-0000-0000-000000000000}]\n@=\"kept\"\n";

// What another program puts in place of the registry file.
const char kReplacingRegistry[] =
    "REGEDIT4\n\n[HKEY_CLASSES_ROOT\\Replacing Program]\n@=\"put here by another program\"\n";

// The names in `folder`, without "." and "..".
std::set<std::string> Entries(const std::string& folder) {
  std::set<std::string> names;
  DIR* dir = opendir(folder.c_str());
  if (dir == nullptr) return names;
  while (const dirent* entry = readdir(dir)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.insert(name);
  }
  closedir(dir);
  return names;
}

// Names a failed write could leave beside the registry file: the platform's
// and the program's temporary files.
std::vector<std::string> LeftoverTemporaries(const std::string& folder) {
  std::vector<std::string> found;
  for (const std::string& name : Entries(folder)) {
    if (name.find(".tmp.") != std::string::npos || name.find(".restore.") != std::string::npos) {
      found.push_back(name);
    }
  }
  return found;
}

bool Exists(const std::string& path) {
  struct stat info;
  return lstat(path.c_str(), &info) == 0;
}

// Writes to `path` until the file system has no room left. True when it
// ended with ENOSPC.
bool FillUp(const std::string& path) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  const std::string block(4096, 'x');
  int error = 0;
  for (;;) {
    const ssize_t n = write(fd, block.data(), block.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error = errno;
      break;
    }
  }
  close(fd);
  return error == ENOSPC;
}

std::string Truncated(const std::string& text, size_t size) {
  return text.substr(0, std::min(size, text.size()));
}

// The module with its ELF class byte turned to the other word size.
std::string OtherWordSize(std::string module) {
  constexpr size_t kClass = 4;  // EI_CLASS: 1 for 32-bit, 2 for 64-bit
  if (module.size() > kClass) module[kClass] = module[kClass] == 1 ? 2 : 1;
  return module;
}

class BadConditionsTest : public ProgramTest {
 protected:
  // A tmpfs of its own at <test folder>/mnt with the registry file on it;
  // every program the test starts runs in its namespace. Null (and the
  // reason in skipReason_) where no such mount can be made here.
  std::unique_ptr<MountNamespace> MountRegistryFolder(const std::string& options) {
    const std::string mountPoint = dir + "/mnt";
    if (mkdir(mountPoint.c_str(), 0755) != 0) {
      skipReason = "cannot create " + mountPoint;
      return nullptr;
    }
    auto mounted = std::make_unique<MountNamespace>(mountPoint, options);
    if (!mounted->Ok()) {
      skipReason = mounted->Why();
      return nullptr;
    }
    commandPrefix = mounted->EnterCommand(dir);
    registry = mountPoint + "/registry.reg";
    return mounted;
  }

  // The registry file and the folder as they are now, to compare with after
  // a command.
  struct Picture {
    bool exists = false;
    std::string bytes;
    std::set<std::string> folder;
  };
  static Picture Take(const std::string& file, const std::string& folder) {
    return Picture{Exists(file), ReadFile(file), Entries(folder)};
  }
  static void ExpectSame(const Picture& before, const Picture& after, const std::string& why) {
    EXPECT_EQ(after.exists, before.exists) << why;
    EXPECT_EQ(after.bytes, before.bytes) << why << ": the registry file is byte for byte as it was";
    EXPECT_EQ(after.folder, before.folder) << why << ": nothing added to or taken from its folder";
  }

  std::string skipReason;
};

struct CommandCase {
  std::vector<std::string> args;
  int exitCode;
  const char* mentions;  // in the one error line; null for a command that works
};

std::string Joined(const std::vector<std::string>& args) {
  std::string text;
  for (const std::string& arg : args) text += (text.empty() ? "" : " ") + arg;
  return text;
}

TEST_F(BadConditionsTest, ReadOnlyMountServesReadersAndRefusesWriters) {
  auto mounted = MountRegistryFolder("size=1m,mode=0755");
  if (!mounted) GTEST_SKIP() << skipReason;
  Register();
  ASSERT_EQ(mounted->RemountReadOnly(), "");
  // Root writes to any file, so only the mount itself keeps writers out.
  ASSERT_NE(access(mounted->Path("").c_str(), W_OK), 0) << "the mount is read-only";
  const Picture before = Take(mounted->Path("registry.reg"), mounted->Path(""));
  ASSERT_TRUE(before.exists);

  const CommandCase kCases[] = {
      {{"filters"}, kExitOk, nullptr},
      {{"filters", "--json"}, kExitOk, nullptr},
      {{"inspect"}, kExitOk, nullptr},
      {{"play", "--frames", "20"}, kExitOk, nullptr},
      {{"register"}, kExitRegistry, "read-only file system"},
      {{"unregister"}, kExitRegistry, "read-only file system"},
  };
  for (const CommandCase& c : kCases) {
    const std::string why = Joined(c.args);
    const Result result = Run(c.args);
    EXPECT_EQ(result.exitCode, c.exitCode) << why << ": " << result.err;
    if (c.mentions != nullptr) {
      EXPECT_TRUE(IsOneErrorLine(result.err)) << why << ": " << result.err;
      EXPECT_NE(result.err.find(c.mentions), std::string::npos) << why << ": " << result.err;
      EXPECT_NE(result.err.find(registry), std::string::npos) << why << ": names the file: " << result.err;
    } else {
      EXPECT_EQ(result.err, "") << why;
    }
    ExpectSame(before, Take(mounted->Path("registry.reg"), mounted->Path("")), why);
  }
}

// The registry file is a link from a writable folder to a file on a
// read-only mount: the lock files and the program's own beside the link can
// be made, the write at the target cannot.
TEST_F(BadConditionsTest, ReadOnlyTargetOfALinkIsOneErrorAndTheLinkStays) {
  auto mounted = MountRegistryFolder("size=1m,mode=0755");
  if (!mounted) GTEST_SKIP() << skipReason;
  const std::string target = registry;
  WriteFile(mounted->Path("registry.reg"), kSomeRegistry);
  ASSERT_EQ(mounted->RemountReadOnly(), "");
  registry = dir + "/linked.reg";
  ASSERT_EQ(symlink(target.c_str(), registry.c_str()), 0);
  const Picture before = Take(mounted->Path("registry.reg"), mounted->Path(""));

  for (const char* command : {"register", "unregister"}) {
    const Result result = Run({command});
    // The lock lies beside the link's target, on the read-only mount: a
    // writer is refused before the module runs, even one that would change
    // nothing.
    EXPECT_EQ(result.exitCode, kExitRegistry) << command << ": " << result.err;
    EXPECT_TRUE(IsOneErrorLine(result.err)) << command << ": " << result.err;
    EXPECT_NE(result.err.find("Read-only file system"), std::string::npos) << command << ": " << result.err;
    EXPECT_NE(result.err.find("as it was"), std::string::npos) << command << ": " << result.err;
    ExpectSame(before, Take(mounted->Path("registry.reg"), mounted->Path("")), command);
    char link[4096];
    const ssize_t length = readlink(registry.c_str(), link, sizeof link);
    EXPECT_EQ(std::string(link, length > 0 ? static_cast<size_t>(length) : 0), target)
        << command << ": the registry file is still the same link";
  }
}

TEST_F(BadConditionsTest, FullDiskRefusesTheWriteAndKeepsTheFileWhole) {
  auto mounted = MountRegistryFolder("size=64k,mode=0755");
  if (!mounted) GTEST_SKIP() << skipReason;
  const std::string file = mounted->Path("registry.reg");
  struct Case {
    const char* why;
    const char* existing;  // the file before the command (null: no file), or
    bool registered;       // the module registered into it first
    const char* command;
  };
  const Case kCases[] = {
      {"register into a registry of other keys", kSomeRegistry, false, "register"},
      {"register again over a registration", nullptr, true, "register"},
      {"unregister a registration", nullptr, true, "unregister"},
      {"register where no registry file exists yet", nullptr, false, "register"},
  };
  for (const Case& c : kCases) {
    for (const std::string& name : Entries(mounted->Path(""))) std::remove(mounted->Path(name).c_str());
    if (c.existing != nullptr) WriteFile(file, c.existing);
    if (c.registered) Register();
    ASSERT_TRUE(FillUp(mounted->Path("filler"))) << c.why << ": the tmpfs fills up";
    const Picture before = Take(file, mounted->Path(""));

    const Result result = Run({c.command});
    EXPECT_EQ(result.exitCode, kExitRegistry) << c.why << ": " << result.err;
    EXPECT_TRUE(IsOneErrorLine(result.err)) << c.why << ": " << result.err;
    EXPECT_NE(result.err.find("No space left on device"), std::string::npos) << c.why << ": " << result.err;
    EXPECT_NE(result.err.find("as it was before"), std::string::npos) << c.why << ": " << result.err;
    EXPECT_EQ(LeftoverTemporaries(mounted->Path("")), std::vector<std::string>()) << c.why;
    Picture after = Take(file, mounted->Path(""));
    // The command's lock files may be new; nothing else is.
    for (const char* lock : {"registry.reg.lock", "registry.reg.command.lock"}) after.folder.erase(lock);
    Picture expected = before;
    for (const char* lock : {"registry.reg.lock", "registry.reg.command.lock"}) expected.folder.erase(lock);
    ExpectSame(expected, after, c.why);
  }
}

// No room for one more file: not even the command's lock file can be made.
TEST_F(BadConditionsTest, FileSystemWithoutFreeFilesRefusesTheCommandFirst) {
  auto mounted = MountRegistryFolder("size=1m,nr_inodes=2,mode=0755");
  if (!mounted) GTEST_SKIP() << skipReason;
  WriteFile(mounted->Path("registry.reg"), kSomeRegistry);  // the second file: the folder is the first
  const Picture before = Take(mounted->Path("registry.reg"), mounted->Path(""));
  for (const char* command : {"register", "unregister"}) {
    const Result result = Run({command});
    EXPECT_EQ(result.exitCode, kExitRegistry) << command << ": " << result.err;
    EXPECT_TRUE(IsOneErrorLine(result.err)) << command << ": " << result.err;
    EXPECT_NE(result.err.find("its file system is full"), std::string::npos) << command << ": " << result.err;
    ExpectSame(before, Take(mounted->Path("registry.reg"), mounted->Path("")), command);
  }
  const Result filters = Run({"filters"});
  EXPECT_EQ(filters.exitCode, kExitOk) << filters.err;
}

TEST_F(BadConditionsTest, FullDiskStillServesReaders) {
  auto mounted = MountRegistryFolder("size=64k,mode=0755");
  if (!mounted) GTEST_SKIP() << skipReason;
  Register();
  ASSERT_TRUE(FillUp(mounted->Path("filler")));
  const Picture before = Take(mounted->Path("registry.reg"), mounted->Path(""));
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"filters"}, {"inspect"}, {"play", "--frames", "20"}}) {
    const Result result = Run(args);
    EXPECT_EQ(result.exitCode, kExitOk) << Joined(args) << ": " << result.err;
    ExpectSame(before, Take(mounted->Path("registry.reg"), mounted->Path("")), Joined(args));
  }
}

// Another program that ignores the writers' lock renames its own registry
// file over ours after the command's first change. The command's changes
// land only at its end, in one write-back, so none of them is written: the
// replacing file stays as that program made it, whether the module then
// succeeds or fails, and the command says so.
TEST_F(BadConditionsTest, RegistryReplacedDuringACommandIsNotLost) {
  struct Case {
    const char* after;  // what the module does after the replacement
    int exitCode;
    const char* mentions;
  };
  const Case kCases[] = {
      {"write-then-succeed", kExitRegistry, "changed by another program"},
      {"fail", kExitFailed, "changed by another program"},
      {"write-then-fail", kExitFailed, "changed by another program"},
  };
  const std::string replacement = dir + "/replacement.reg";
  for (const Case& c : kCases) {
    WriteFile(registry, kSomeRegistry);
    WriteFile(replacement, kReplacingRegistry);
    const Result result = Run({"register", PE_REPLACING_MODULE_PATH}, true,
                              {"PE_TEST_REPLACEMENT=" + replacement, std::string("PE_TEST_AFTER=") + c.after});
    EXPECT_EQ(result.exitCode, c.exitCode) << c.after << ": " << result.err;
    EXPECT_FALSE(Exists(replacement)) << c.after << ": the module replaced the file";
    const std::string now = ReadFile(registry);
    EXPECT_NE(now.find("[HKEY_CLASSES_ROOT\\Replacing Program]\n@=\"put here by another program\""), std::string::npos)
        << c.after << ": the replacing file's key is kept:\n"
        << now;
    EXPECT_EQ(now.find("{12345678-0000-0000-0000-000000000000}"), std::string::npos)
        << c.after << ": the replaced file is not put back over it:\n"
        << now;
    EXPECT_EQ(now.find("written after the replacement"), std::string::npos) << c.after << ":\n" << now;
    EXPECT_EQ(now.find("written before the replacement"), std::string::npos) << c.after << ":\n" << now;
    EXPECT_TRUE(IsOneErrorLine(result.err)) << c.after << ": " << result.err;
    EXPECT_NE(result.err.find(c.mentions), std::string::npos) << c.after << ": " << result.err;
    EXPECT_NE(result.err.find(registry), std::string::npos) << c.after << ": " << result.err;
    EXPECT_EQ(LeftoverTemporaries(dir), std::vector<std::string>()) << c.after;
  }
  // A replacement this program cannot read is not its own either: it is left
  // exactly as the other program wrote it.
  const std::string unreadable = "REGEDIT4\n\nthis line is no registry\n";
  WriteFile(registry, kSomeRegistry);
  WriteFile(replacement, unreadable);
  const Result unread =
      Run({"register", PE_REPLACING_MODULE_PATH}, true, {"PE_TEST_REPLACEMENT=" + replacement, "PE_TEST_AFTER=fail"});
  EXPECT_EQ(unread.exitCode, kExitFailed) << unread.err;
  EXPECT_TRUE(IsOneErrorLine(unread.err)) << unread.err;
  EXPECT_NE(unread.err.find("cannot be read now"), std::string::npos) << unread.err;
  EXPECT_EQ(ReadFile(registry), unreadable);
  EXPECT_EQ(LeftoverTemporaries(dir), std::vector<std::string>());

  // With nothing replaced in between, the failed command still puts the file
  // back as it was.
  WriteFile(registry, kSomeRegistry);
  const Result failed = Run({"register", PE_FAILING_MODULE_PATH});
  EXPECT_EQ(failed.exitCode, kExitFailed) << failed.err;
  EXPECT_EQ(ReadFile(registry), kSomeRegistry);
}

// Writes all of `data` to the non-blocking `fd`, waiting at most 30 seconds
// each time the pipe is full. False when that wait ran out or the write
// failed.
bool WriteWithin(int fd, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    pollfd ready{fd, POLLOUT, 0};
    if (poll(&ready, 1, 30000) != 1) return false;
    const ssize_t n = write(fd, data.data() + done, data.size() - done);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (n < 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// play reads its frames from a pipe; the registry file is replaced once the
// frames flow, so long after the filter was created through it. play
// writes nothing to the registry: it plays on, and the replacing file stays
// as the other program wrote it.
TEST_F(BadConditionsTest, RegistryReplacedDuringPlayIsLeftAsItIs) {
  Register();
  const std::string input = dir + "/frames.y4m";
  ASSERT_EQ(mkfifo(input.c_str(), 0600), 0);
  // Read and write, so opening does not wait for play; play sees the end
  // when this descriptor closes.
  const int fd = open(input.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  const int capacity = fcntl(fd, F_GETPIPE_SZ);
  ASSERT_GT(capacity, 0);
  // Frames larger than the pipe: once one more is written, play has read
  // the one before, so its source is streaming.
  constexpr size_t kFrameBytes = 640 * 480 * 3 / 2;
  ASSERT_GT(kFrameBytes, static_cast<size_t>(capacity));
  const std::string header = "YUV4MPEG2 W640 H480 F25:1 Ip A1:1 C420jpeg\n";
  auto frame = [](size_t number) {
    std::string bytes = "FRAME\n";
    for (size_t i = 0; i < kFrameBytes; ++i) bytes.push_back(static_cast<char>((number * 29 + i * 13) & 0xFF));
    return bytes;
  };
  const Child child = Start({"play", "--input", input, "--frames", "4", "--json"});
  const bool streaming = WriteWithin(fd, header + frame(0) + frame(1));
  EXPECT_TRUE(streaming) << "play reads its frames";
  const std::string replacement = dir + "/replacement.reg";
  WriteFile(replacement, kReplacingRegistry);
  EXPECT_EQ(std::rename(replacement.c_str(), registry.c_str()), 0);
  const bool rest = streaming && WriteWithin(fd, frame(2) + frame(3));
  close(fd);  // the end of the input, also for a play that stopped reading
  const Result result = Finish(child);
  EXPECT_TRUE(rest);
  EXPECT_EQ(result.exitCode, kExitOk) << result.err;
  EXPECT_NE(result.out.find("\"frames_delivered\": 4"), std::string::npos) << result.out;
  EXPECT_EQ(ReadFile(registry), kReplacingRegistry) << "the replacing file is as it was written";
  EXPECT_EQ(LeftoverTemporaries(dir), std::vector<std::string>());
}

// A pipe has no size: play plays it to its end, --frames only limiting the
// count.
TEST_F(BadConditionsTest, PipeAsInputPlaysToItsEnd) {
  Register();
  // Frames larger than the pipe: once they are written, play has the pipe
  // open, so closing this end leaves it the rest and then the end.
  constexpr size_t kFrameBytes = 256 * 256 * 3 / 2;
  std::string frames = "YUV4MPEG2 W256 H256 F25:1 C420jpeg\n";
  for (char fill : {'y', 'z', 'w'}) frames += "FRAME\n" + std::string(kFrameBytes, fill);
  struct Case {
    const char* why;
    std::vector<std::string> more;
    int delivered;
  };
  const Case kCases[] = {
      {"without --frames: to the end", {}, 3},
      {"--frames limits the count", {"--frames", "2"}, 2},
      {"--frames beyond the end", {"--frames", "50"}, 3},
  };
  for (const Case& c : kCases) {
    const std::string input = dir + "/frames.y4m";
    unlink(input.c_str());
    ASSERT_EQ(mkfifo(input.c_str(), 0600), 0);
    const int fd = open(input.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_GT(kFrameBytes, static_cast<size_t>(fcntl(fd, F_GETPIPE_SZ)));
    std::vector<std::string> args{"play", "--json", "--input", input};
    args.insert(args.end(), c.more.begin(), c.more.end());
    const Child child = Start(args);
    const bool written = WriteWithin(fd, frames);
    close(fd);  // the end of the input
    const Result result = Finish(child);
    EXPECT_TRUE(written) << c.why;
    EXPECT_EQ(result.exitCode, kExitOk) << c.why << ": " << result.err;
    EXPECT_NE(result.out.find("\"frames_delivered\": " + std::to_string(c.delivered)), std::string::npos)
        << c.why << ": " << result.out;
  }
}

TEST_F(BadConditionsTest, RegistryFileInAMissingFolderIsOneErrorAndCreatesNothing) {
  registry = dir + "/missing/registry.reg";
  for (const char* command : {"register", "unregister"}) {
    const Result result = Run({command});
    EXPECT_EQ(result.exitCode, kExitRegistry) << command << ": " << result.err;
    EXPECT_TRUE(IsOneErrorLine(result.err)) << command << ": " << result.err;
    EXPECT_NE(result.err.find("its folder does not exist"), std::string::npos) << command << ": " << result.err;
    EXPECT_FALSE(Exists(dir + "/missing")) << command;
  }
}

TEST_F(BadConditionsTest, DanglingLinkAsRegistryFileIsOneErrorForEveryCommand) {
  const std::string target = dir + "/gone/registry.reg";
  registry = dir + "/dangling.reg";
  ASSERT_EQ(symlink(target.c_str(), registry.c_str()), 0);
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"register"}, {"unregister"}, {"filters"}, {"inspect"}, {"play", "--frames", "5"}}) {
    const std::string why = Joined(args);
    const Result result = Run(args);
    EXPECT_EQ(result.exitCode, kExitRegistry) << why << ": " << result.err;
    EXPECT_TRUE(IsOneErrorLine(result.err)) << why << ": " << result.err;
    EXPECT_NE(result.err.find("symbolic link to the missing file"), std::string::npos) << why << ": " << result.err;
    EXPECT_NE(result.err.find("remove the link"), std::string::npos) << why << ": says what to do: " << result.err;
    EXPECT_NE(result.err.find(registry), std::string::npos) << why << ": " << result.err;
    char link[4096];
    const ssize_t length = readlink(registry.c_str(), link, sizeof link);
    EXPECT_EQ(std::string(link, length > 0 ? static_cast<size_t>(length) : 0), target) << why;
    EXPECT_FALSE(Exists(dir + "/gone")) << why << ": nothing created where the link points";
    std::set<std::string> registryFiles;
    for (const std::string& name : Entries(dir)) {
      if (name.rfind("dangling", 0) == 0) registryFiles.insert(name);
    }
    EXPECT_EQ(registryFiles, std::set<std::string>{"dangling.reg"}) << why << ": no lock or temporary file beside it";
  }
}

TEST_F(BadConditionsTest, BrokenModuleFileIsOneErrorAndTheRegistryStays) {
  const std::string module = ReadFile(PE_MODULE_PATH);
  ASSERT_GT(module.size(), 8192u);
  struct Case {
    const char* why;
    std::string bytes;
  };
  const Case kCases[] = {
      {"an empty file", std::string()},
      {"a text file", "this is no shared library\n"},
      {"only the ELF header", Truncated(module, 64)},
      {"cut inside the program headers' segments", Truncated(module, 1000)},
      {"cut after the first page", Truncated(module, 4096)},
      {"cut in half", Truncated(module, module.size() / 2)},
      {"one byte short", Truncated(module, module.size() - 1)},
      {"an ELF file of the other word size", OtherWordSize(module)},
  };
  const std::string broken = dir + "/libbroken.so";
  for (const Case& c : kCases) {
    WriteFile(broken, c.bytes);
    for (const char* command : {"register", "unregister"}) {
      WriteFile(registry, kSomeRegistry);
      const Result result = Run({command, broken});
      EXPECT_EQ(result.exitCode, kExitModule) << c.why << ", " << command << ": " << result.err;
      EXPECT_TRUE(IsOneErrorLine(result.err)) << c.why << ", " << command << ": " << result.err;
      EXPECT_NE(result.err.find("cannot load module \"" + broken + "\""), std::string::npos)
          << c.why << ", " << command << ": " << result.err;
      EXPECT_EQ(ReadFile(registry), kSomeRegistry) << c.why << ", " << command;
    }
  }
}

// The module was registered whole and broke afterwards: the commands that
// load it say so in one line instead of dying in the loader.
TEST_F(BadConditionsTest, RegisteredModuleThatBrokeLaterIsOneError) {
  const std::string module = ReadFile(PE_MODULE_PATH);
  const std::string copy = dir + "/libcopy.so";
  WriteFile(copy, module);
  ASSERT_EQ(chmod(copy.c_str(), 0755), 0);
  const Result registered = Run({"register", copy});
  ASSERT_EQ(registered.exitCode, kExitOk) << registered.err;
  const std::string registryBefore = ReadFile(registry);
  for (const size_t size : {size_t{1000}, module.size() / 2, size_t{0}}) {
    WriteFile(copy, Truncated(module, size));
    for (const std::vector<std::string>& args : {std::vector<std::string>{"inspect"}, {"play", "--frames", "5"}}) {
      const std::string why = Joined(args) + " with the module cut to " + std::to_string(size) + " bytes";
      const Result result = Run(args);
      EXPECT_EQ(result.exitCode, kExitModule) << why << ": " << result.err;
      EXPECT_TRUE(IsOneErrorLine(result.err)) << why << ": " << result.err;
      EXPECT_NE(result.err.find(copy), std::string::npos) << why << ": names the module file: " << result.err;
      EXPECT_EQ(ReadFile(registry), registryBefore) << why;
    }
  }
}

}  // namespace
}  // namespace program_test
