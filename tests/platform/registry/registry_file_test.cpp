// The registry backed by a file: its text, sharing it with other processes,
// concurrent writers, and a damaged file that is never overwritten.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/diagnostics.h"
#include "platform/plain_lock.h"
#include "platform/registry_api.h"
#include "platform/test_hooks.h"
#include "tests/platform/registry/registry_test_util.h"

namespace {

using registry_test::CreateKey;
using registry_test::DumpRegistry;
using registry_test::HelperProcess;
using registry_test::KeyHandle;
using registry_test::OpenKey;
using registry_test::QueryText;
using registry_test::ReadFile;
using registry_test::RunHelper;
using registry_test::SetDword;
using registry_test::SetText;
using registry_test::StderrCapture;
using registry_test::WriteFile;

// Each test has a folder of its own and a registry path in it. The file doesn't exist at first, so
// a test that needs given content writes it and then restarts the registry, or relies on nothing
// having been loaded yet.
class RegistryFileTest : public ::testing::Test {
 protected:
  void SetUp() override { registry_test::RestartRegistry(registryFile); }
  // The registry goes back to memory here, while the folder still exists; tempFolder is destroyed
  // after TearDown.
  void TearDown() override { registry_test::RestartRegistry(); }

  // Names of the files in the test's folder.
  std::set<std::string> FolderContents() const {
    std::set<std::string> names;
    // The listing covers the folder itself and not its subfolders, so a folder shows as one name
    // and its contents don't appear.
    for (const auto& entry : std::filesystem::directory_iterator(tempFolder.Path())) {
      names.insert(entry.path().filename().string());
    }
    return names;
  }

  // This must stay above registryFile: members are initialised in the order of declaration, and
  // the path is built from this folder.
  registry_test::TempFolder tempFolder;
  const std::string registryFile = tempFolder.Path() + "/registry.reg";
};

TEST_F(RegistryFileTest, MissingFileIsAnEmptyRegistryUntilTheFirstChange) {
  EXPECT_EQ(DumpRegistry(), "");
  EXPECT_FALSE(std::filesystem::exists(registryFile)) << "reading writes nothing";
  KeyHandle key;
  ASSERT_EQ(CreateKey(HKEY_CLASSES_ROOT, "A", key), ERROR_SUCCESS);
  EXPECT_EQ(ReadFile(registryFile), "REGEDIT4\n\n[HKEY_CLASSES_ROOT\\A]\n");
  // The lock file stays after the change. Tests that expect it list it beside the registry file.
  EXPECT_EQ(FolderContents(), (std::set<std::string>{"registry.reg", "registry.reg.lock"}))
      << "no temporary file is left behind";
}

TEST_F(RegistryFileTest, FileIsReadableTextThatAnotherProcessReadsBack) {
  const std::string server = "CLSID\\{0173EEF5-1FDE-479C-9F24-34C3CB0B3243}\\InprocServer32";
  struct Entry {
    const char* why;
    std::string path;
    // Null and "" both stand for the default value.
    const char* name;
    DWORD type;
    std::string data;  // bytes as given, the terminator included where there is one
  };
  const Entry kEntries[] = {
      // NOLINTBEGIN(bugprone-string-constructor): the lengths keep the terminating NUL, as REG_SZ data does
      {"a value on the root", "", "", REG_SZ, std::string("root", 5)},
      {"a default value", "CLSID\\{0173EEF5-1FDE-479C-9F24-34C3CB0B3243}", nullptr, REG_SZ,
       std::string("QIRO Picture Events Embedded", 29)},
      {"backslashes and quotes are escaped", server, "", REG_SZ, std::string("C:\\path\\with \"quotes\"", 22)},
      {"a named text", server, "ThreadingModel", REG_SZ, std::string("Both", 5)},
      {"bytes", "Types", "b", REG_BINARY, "\x01\x02\xff"},
      {"text without a terminator keeps its bytes", "Types", "bare", REG_SZ, "ab"},
      {"text with a line break keeps its bytes", "Types", "lines", REG_SZ, std::string("a\nb", 4)},
      {"another type", "Types", "multi", 7, std::string("x\0\0", 3)},
      {"a number", "Types", "n", REG_DWORD, std::string("\x2a\0\0\0", 4)},
      {"no bytes", "Types", "none", REG_BINARY, ""},
      {"a name with a quote and a backslash", "Types", "we\"ird\\name", REG_SZ, std::string("x", 2)},
      // NOLINTEND(bugprone-string-constructor)
  };
  for (const Entry& e : kEntries) {
    KeyHandle key;
    ASSERT_EQ(CreateKey(HKEY_CLASSES_ROOT, e.path.c_str(), key), ERROR_SUCCESS) << e.why;
    // The length comes from the string object and not from a search for a NUL, so bytes after an
    // embedded NUL are stored too.
    ASSERT_EQ(RegSetValueExA(key.Get(), e.name, 0, e.type, reinterpret_cast<const BYTE*>(e.data.data()),
                             static_cast<DWORD>(e.data.size())),
              ERROR_SUCCESS)
        << e.why;
  }
  // The helper adds a key to a file that this process wrote, so the text below must hold the keys
  // of both.
  ASSERT_EQ(RunHelper({"create", "Empty"}, registryFile), 0) << "a key without values";

  // Keys and values come out sorted, so Empty stands before Types although it was added last. The
  // default value is written as @. A REG_SZ is quoted only if it ends in its terminator and has no
  // line break; otherwise its bytes follow as hex(1). REG_BINARY is plain hex, another type
  // carries its number as in hex(7), and the bytes 2a 00 00 00 become dword:0000002a.
  EXPECT_EQ(ReadFile(registryFile),
            "REGEDIT4\n"
            "\n[HKEY_CLASSES_ROOT]\n"
            "@=\"root\"\n"
            "\n[HKEY_CLASSES_ROOT\\CLSID\\{0173EEF5-1FDE-479C-9F24-34C3CB0B3243}]\n"
            "@=\"QIRO Picture Events Embedded\"\n"
            "\n[HKEY_CLASSES_ROOT\\CLSID\\{0173EEF5-1FDE-479C-9F24-34C3CB0B3243}\\InprocServer32]\n"
            "@=\"C:\\\\path\\\\with \\\"quotes\\\"\"\n"
            "\"ThreadingModel\"=\"Both\"\n"
            "\n[HKEY_CLASSES_ROOT\\Empty]\n"
            "\n[HKEY_CLASSES_ROOT\\Types]\n"
            "\"b\"=hex:01,02,ff\n"
            "\"bare\"=hex(1):61,62\n"
            "\"lines\"=hex(1):61,0a,62,00\n"
            "\"multi\"=hex(7):78,00,00\n"
            "\"n\"=dword:0000002a\n"
            "\"none\"=hex:\n"
            "\"we\\\"ird\\\\name\"=\"x\"\n");

  const std::string here = DumpRegistry();
  std::string there;
  // The helper has the file alone to go by, so equal dumps mean that nothing was lost in writing
  // or in reading.
  ASSERT_EQ(RunHelper({"dump"}, registryFile, &there), 0);
  EXPECT_EQ(there, here) << "another process reads every key and value back";

  // PlatformResetRegistry forgets this process's copy, not the file.
  const std::string text = ReadFile(registryFile);
  // The reset drops the copy in memory, so the next dump can't be answered from it and has to read
  // the file.
  PlatformResetRegistry();
  EXPECT_EQ(ReadFile(registryFile), text);
  EXPECT_EQ(DumpRegistry(), here) << "the next use loads the file again";

  // The keys on the way to others have no line of their own; a file that
  // gives them one, as older writers did, reads the same.
  const std::string withEveryKey = text.substr(0, text.find("\n[HKEY_CLASSES_ROOT\\CLSID\\")) +
                                   "\n[HKEY_CLASSES_ROOT\\CLSID]\n" +
                                   text.substr(text.find("\n[HKEY_CLASSES_ROOT\\CLSID\\"));
  // The text is cut before the first key under CLSID, and a line for CLSID itself goes in between.
  // CLSID has no values, so the line adds nothing that the longer paths don't already imply.
  WriteFile(registryFile, withEveryKey);
  PlatformResetRegistry();
  EXPECT_EQ(DumpRegistry(), here) << "the older form reads back the same";
}

TEST_F(RegistryFileTest, ChangesOfAnotherProcessAreSeenAndKept) {
  KeyHandle first;
  ASSERT_EQ(CreateKey(HKEY_CLASSES_ROOT, "Mine\\First", first), ERROR_SUCCESS);
  KeyHandle doomed;
  // The handle stays open while the helper deletes its key.
  ASSERT_EQ(CreateKey(HKEY_CLASSES_ROOT, "Shared\\Doomed", doomed), ERROR_SUCCESS);

  // One helper runs both commands in turn, and an exit code of 0 means that both succeeded.
  ASSERT_EQ(RunHelper({"set", "Theirs", "v", "1", "delete", "Shared\\Doomed"}, registryFile), 0);

  // Reads see the other process's keys, and a handle on a key that it
  // deleted reports the deletion.
  KeyHandle theirs;
  ASSERT_EQ(OpenKey(HKEY_CLASSES_ROOT, "Theirs", theirs), ERROR_SUCCESS);
  EXPECT_EQ(QueryText(theirs.Get(), "v"), "1");
  // The handle was good when it was opened. The call has to notice the changed file first, or it
  // would write to a key that is gone.
  EXPECT_EQ(SetDword(doomed.Get(), "n", 1), ERROR_KEY_DELETED);
  // Handles on keys that still exist keep working.
  EXPECT_EQ(SetDword(first.Get(), "n", 1), ERROR_SUCCESS);

  // A change made here keeps theirs.
  KeyHandle second;
  // The create must start from the file as it now is. Writing out an older copy would drop Theirs
  // and bring Shared\Doomed back.
  ASSERT_EQ(CreateKey(HKEY_CLASSES_ROOT, "Mine\\Second", second), ERROR_SUCCESS);
  std::string there;
  ASSERT_EQ(RunHelper({"dump"}, registryFile, &there), 0);
  // Shared has neither a subkey nor a value left, yet it is still there. No longer path implies it
  // any more, so the file has to give it a line of its own.
  EXPECT_EQ(there,
            "K Mine\nK Mine\\First\nV Mine\\First|n|4|01000000\nK Mine\\Second\nK Shared\nK Theirs\n"
            "V Theirs|v|1|3100\n");
}

TEST_F(RegistryFileTest, ConcurrentProcessesLoseNoKey) {
  constexpr int kProcesses = 8;
  constexpr int kKeys = 20;
  std::vector<std::unique_ptr<HelperProcess>> helpers;
  for (int p = 0; p < kProcesses; ++p) {
    // Each helper writes under its own key, P0 to P7, and is held at its start, so that process
    // start-up times don't spread the writers out.
    helpers.push_back(std::make_unique<HelperProcess>(
        std::vector<std::string>{"wait", "writemany", "P" + std::to_string(p), std::to_string(kKeys)}, registryFile,
        /*holdStart=*/true));
    ASSERT_TRUE(helpers.back()->Started());
  }
  // The helpers are released only after all of them have started.
  for (auto& helper : helpers) helper->Release();  // all start writing at once
  for (auto& helper : helpers) EXPECT_EQ(helper->Wait(), 0);

  for (int p = 0; p < kProcesses; ++p) {
    for (int k = 0; k < kKeys; ++k) {
      // The loops look for 8 times 20, or 160, keys. One missing key means that a writer saved a
      // copy that lacked another's change.
      const std::string path = "P" + std::to_string(p) + "\\K" + std::to_string(k);
      KeyHandle key;
      ASSERT_EQ(OpenKey(HKEY_CLASSES_ROOT, path.c_str(), key), ERROR_SUCCESS) << path;
      DWORD index = 0;
      DWORD size = sizeof index;
      ASSERT_EQ(RegQueryValueExA(key.Get(), "index", nullptr, nullptr, reinterpret_cast<BYTE*>(&index), &size),
                ERROR_SUCCESS)
          << path;
      // The value holds the key's own number, so a key that survived with the wrong data is found
      // as well.
      EXPECT_EQ(index, static_cast<DWORD>(k)) << path;
    }
  }
  // After all those writes there is one registry file and one lock file, with no temporary file
  // left from any writer.
  EXPECT_EQ(FolderContents(), (std::set<std::string>{"registry.reg", "registry.reg.lock"}));
}

TEST_F(RegistryFileTest, ConcurrentThreadsLoseNoKey) {
  constexpr int kThreads = 8;
  constexpr int kKeys = 20;
  // A starting gate: each thread counts itself in and waits for go, and the main thread sets go
  // once all are counted. Both fields are read and written under startLock.
  struct {
    PlainLock startLock;
    std::condition_variable changed;
    bool go GUARDED_BY(startLock) = false;
    int ready GUARDED_BY(startLock) = 0;
  } start;
  // The entries start at -1, which is not ERROR_SUCCESS, so a thread that gives up before writing
  // shows as failed. Each thread fills its own 20 entries (thread 2, key 5 is entry 45) and the
  // vector never changes size, so no lock is needed.
  std::vector<LONG> results(kThreads * kKeys, -1);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The thread number is captured by value because the loop goes on to change it. The rest is
    // captured by reference and outlives the threads, which are joined below.
    threads.emplace_back([&, t] {
      {
        // The deadline keeps a thread from waiting for ever if go is never set.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        ScopedPlainLock lock(start.startLock);
        ++start.ready;
        start.changed.notify_all();
        // The condition is tested again after each wake-up, as a condition variable may wake
        // without cause or for another thread's count.
        while (!start.go && lock.WaitUntil(start.changed, deadline)) {
        }
        if (!start.go) return;
      }
      for (int k = 0; k < kKeys; ++k) {
        const std::string path = "T" + std::to_string(t) + "\\K" + std::to_string(k);
        KeyHandle key;
        LONG result = CreateKey(HKEY_CLASSES_ROOT, path.c_str(), key);
        // The value is set only if the key was made, so the first error is the one recorded.
        if (result == ERROR_SUCCESS) result = SetDword(key.Get(), "index", static_cast<DWORD>(k));
        results[t * kKeys + k] = result;
      }
    });
  }
  {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    ScopedPlainLock lock(start.startLock);
    // The lock is given up while waiting; otherwise no thread could count itself in.
    while (start.ready != kThreads && lock.WaitUntil(start.changed, deadline)) {
    }
    // This is an EXPECT so that the test goes on to set go and join. Leaving here would destroy
    // threads that can still be joined, which ends the program.
    EXPECT_EQ(start.ready, kThreads);
    start.go = true;
    start.changed.notify_all();
  }
  // The joins also make the threads' writes to results visible here, so the vector is read only
  // after them.
  for (auto& thread : threads) thread.join();
  for (size_t i = 0; i < results.size(); ++i) EXPECT_EQ(results[i], ERROR_SUCCESS) << "key " << i;

  // Read back in another process, from the file alone.
  std::string there;
  ASSERT_EQ(RunHelper({"dump"}, registryFile, &there), 0);
  EXPECT_EQ(there, DumpRegistry());
  for (int t = 0; t < kThreads; ++t) {
    for (int k = 0; k < kKeys; ++k) {
      const std::string path = "T" + std::to_string(t) + "\\K" + std::to_string(k);
      // The value line must directly follow its key's line. The line break after the path keeps
      // "K1" from matching "K10".
      EXPECT_NE(there.find("K " + path + "\nV " + path + "|index|4|"), std::string::npos) << path;
    }
  }
}

TEST_F(RegistryFileTest, DamagedFileIsNeverOverwritten) {
  struct Case {
    const char* why;
    std::string text;
    int badLine;
  };
  const Case kCases[] = {
      {"no header", "[HKEY_CLASSES_ROOT\\A]\n", 1},
      {"a value before any key", "REGEDIT4\n\n\"a\"=\"b\"\n", 3},
      {"an unterminated string", "REGEDIT4\n[HKEY_CLASSES_ROOT\\A]\n\"a\"=\"b\n", 3},
      {"an unknown escape", "REGEDIT4\n[HKEY_CLASSES_ROOT\\A]\n\"a\"=\"\\n\"\n", 3},
      {"a short dword", "REGEDIT4\n[HKEY_CLASSES_ROOT\\A]\n\"n\"=dword:2a\n", 3},
      {"a bad hex byte", "REGEDIT4\n[HKEY_CLASSES_ROOT\\A]\n\"b\"=hex:01,0g\n", 3},
      {"another root", "REGEDIT4\n[HKEY_LOCAL_MACHINE\\A]\n", 2},
      {"an empty key name", "REGEDIT4\n[HKEY_CLASSES_ROOT\\A\\\\B]\n", 2},
      {"an unclosed key line", "REGEDIT4\n[HKEY_CLASSES_ROOT\\A\n", 2},
      {"a line that is nothing", "REGEDIT4\n[HKEY_CLASSES_ROOT\\A]\n\"a\"=\"b\"\nwhat is this\n", 4},
      // Names that no registry call could open, query or delete.
      {"a NUL in a key name", std::string("REGEDIT4\n[HKEY_CLASSES_ROOT\\A") + '\0' + "B]\n", 2},
      {"a NUL in a value name", std::string("REGEDIT4\n[HKEY_CLASSES_ROOT\\A]\n\"a") + '\0' + "b\"=\"c\"\n", 3},
      {"a carriage return in a key name", "REGEDIT4\n[HKEY_CLASSES_ROOT\\A\rB]\n", 2},
      {"a carriage return in a value name", "REGEDIT4\n[HKEY_CLASSES_ROOT\\A]\n\"a\rb\"=\"c\"\n", 3},
  };
  // The captured stderr goes to a file in the same folder, which is why the folder listing below
  // names stderr.txt.
  const std::string log = tempFolder.Path() + "/stderr.txt";
  for (const Case& c : kCases) {
    // The text is in place before the restart, so the damaged file is the first thing that this
    // registry loads.
    WriteFile(registryFile, c.text);
    registry_test::RestartRegistry(registryFile);
    StderrCapture capture(log);
    KeyHandle key;
    EXPECT_EQ(OpenKey(HKEY_CLASSES_ROOT, "A", key), ERROR_REGISTRY_CORRUPT) << c.why;
    // Changes must fail as well as reads. A change that went ahead from an empty or half-read
    // registry would overwrite what the file still holds.
    EXPECT_EQ(CreateKey(HKEY_CLASSES_ROOT, "B", key), ERROR_REGISTRY_CORRUPT) << c.why;
    EXPECT_EQ(SetDword(HKEY_CLASSES_ROOT, "n", 1), ERROR_REGISTRY_CORRUPT) << c.why;
    EXPECT_EQ(RegDeleteKeyA(HKEY_CLASSES_ROOT, "A"), ERROR_REGISTRY_CORRUPT) << c.why;
    const std::string errors = capture.Finish();
    // The comparison covers the whole text, NULs and carriage returns included.
    EXPECT_EQ(ReadFile(registryFile), c.text) << c.why << ": the file is kept byte for byte";
    EXPECT_NE(errors.find("\"" + registryFile + "\""), std::string::npos) << c.why << ": " << errors;
    EXPECT_NE(errors.find("line " + std::to_string(c.badLine) + " "), std::string::npos) << c.why << ": " << errors;
  }
  EXPECT_EQ(FolderContents(), (std::set<std::string>{"registry.reg", "registry.reg.lock", "stderr.txt"}));

  // Once the file is mended the same process uses it again.
  WriteFile(registryFile, "REGEDIT4\r\n; a comment\r\n[HKEY_CLASSES_ROOT\\A]\r\n\"a\"=\"b\"\r\n");
  KeyHandle key;
  // The registry was not restarted after the file was mended, so the earlier failure must not
  // stick. CRLF line ends and a comment line are accepted, although a carriage return inside a
  // name is not.
  ASSERT_EQ(OpenKey(HKEY_CLASSES_ROOT, "A", key), ERROR_SUCCESS);
  EXPECT_EQ(QueryText(key.Get(), "a"), "b");
}

// Collects the diagnostic lines a host's sink receives.
void KeepLine(const char* line, void* context) {
  // The context is the vector given to SetPlatformDiagnosticSink. push_back copies the text, so
  // the entry doesn't depend on the caller's buffer.
  static_cast<std::vector<std::string>*>(context)->push_back(line);
}

TEST_F(RegistryFileTest, DiagnosticsGoToTheHostsSinkInsteadOfStderr) {
  WriteFile(registryFile, "[HKEY_CLASSES_ROOT\\A]\n");
  registry_test::RestartRegistry(registryFile);
  std::vector<std::string> lines;
  SetPlatformDiagnosticSink(&KeepLine, &lines);
  // Stderr is captured as well, to show that the report goes to the sink instead of to both.
  StderrCapture capture(tempFolder.Path() + "/stderr.txt");
  KeyHandle key;
  EXPECT_EQ(OpenKey(HKEY_CLASSES_ROOT, "A", key), ERROR_REGISTRY_CORRUPT);
  const std::string errors = capture.Finish();
  // The sink is removed before the first ASSERT, which can leave the test: the platform would then
  // hold a pointer to a vector that no longer exists.
  SetPlatformDiagnosticSink(nullptr, nullptr);
  EXPECT_EQ(errors, "") << "the platform wrote to stderr with a sink set";
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("\"" + registryFile + "\""), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("line 1 "), std::string::npos) << lines[0];
  EXPECT_EQ(lines[0].find('\n'), std::string::npos) << "one line, without its newline";

  // Without a sink, stderr again.
  StderrCapture again(tempFolder.Path() + "/stderr.txt");
  EXPECT_EQ(OpenKey(HKEY_CLASSES_ROOT, "A", key), ERROR_REGISTRY_CORRUPT);
  EXPECT_NE(again.Finish().find("line 1 "), std::string::npos);
  // The second report went to stderr alone, so the vector still has its one line.
  EXPECT_EQ(lines.size(), 1u);
}

TEST_F(RegistryFileTest, UnwritableFileFailsTheChangeAndKeepsMemoryAsTheFile) {
  // The parent folder is missing, so neither the registry file nor a lock beside it can be
  // created.
  const std::string unreachable = tempFolder.Path() + "/missing-folder/registry.reg";
  registry_test::RestartRegistry(unreachable);
  StderrCapture capture(tempFolder.Path() + "/stderr.txt");
  KeyHandle key;
  EXPECT_EQ(CreateKey(HKEY_CLASSES_ROOT, "A", key), ERROR_REGISTRY_IO_FAILED);
  EXPECT_EQ(SetDword(HKEY_CLASSES_ROOT, "n", 1), ERROR_REGISTRY_IO_FAILED);
  const std::string errors = capture.Finish();
  // Both changes reported failure, so neither the key nor the value may be visible in memory.
  EXPECT_EQ(DumpRegistry(), "") << "nothing that could not be saved is kept";
  EXPECT_NE(errors.find(unreachable), std::string::npos) << errors;
}

// "a\a\...\a" with `levels` parts.
std::string Chain(size_t levels, const std::string& name = "a") {
  std::string path;
  // The separator goes before each part but the first: three levels give a\a\a, and none gives the
  // empty string.
  for (size_t i = 0; i < levels; ++i) path += (i == 0 ? "" : "\\") + name;
  return path;
}

size_t LineCount(const std::string& text) {
  // Line breaks are counted, so text after the last one doesn't count as a line.
  return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
}

TEST_F(RegistryFileTest, KeyDeeperThanTheLimitMakesTheFileUnreadableAndLeavesItUntouched) {
  // 60,000 levels once overflowed the stack of whatever walked the tree.
  const size_t kDepths[] = {REG_MAX_KEY_DEPTH + 1, 60000};
  const std::string log = tempFolder.Path() + "/stderr.txt";
  for (const size_t depth : kDepths) {
    // The path is on one key line with a value below it, so the file is well formed apart from its
    // depth.
    const std::string text = "REGEDIT4\n\n[HKEY_CLASSES_ROOT\\" + Chain(depth) + "]\n\"v\"=\"x\"\n";
    WriteFile(registryFile, text);
    registry_test::RestartRegistry(registryFile);
    StderrCapture capture(log);
    KeyHandle key;
    EXPECT_EQ(OpenKey(HKEY_CLASSES_ROOT, "a", key), ERROR_REGISTRY_CORRUPT) << depth;
    EXPECT_EQ(CreateKey(HKEY_CLASSES_ROOT, "B", key), ERROR_REGISTRY_CORRUPT) << depth;
    const std::string errors = capture.Finish();
    EXPECT_EQ(ReadFile(registryFile), text) << depth << ": the file is kept byte for byte";
    // Open and create each read the file again and report it, which makes two lines.
    EXPECT_EQ(LineCount(errors), 2u) << depth << ": one line per call: " << errors;
    EXPECT_NE(errors.find("more than 512 levels deep"), std::string::npos) << depth << ": " << errors;
    // With 60,000 levels the key is 119,999 characters long, far beyond this bound.
    EXPECT_LT(errors.size(), 1000u) << depth << ": the report does not echo the whole key";
    PlatformResetRegistry();
  }
}

TEST_F(RegistryFileTest, KeysReachTheDepthLimitAndNoDeeper) {
  const std::string deepest = Chain(REG_MAX_KEY_DEPTH);
  // The text has the form in which the registry itself writes, so it can be compared byte for byte
  // after the refused changes.
  const std::string text = "REGEDIT4\n\n[HKEY_CLASSES_ROOT\\" + deepest + "]\n\"v\"=\"x\"\n";
  WriteFile(registryFile, text);
  registry_test::RestartRegistry(registryFile);
  KeyHandle bottom;
  ASSERT_EQ(OpenKey(HKEY_CLASSES_ROOT, deepest.c_str(), bottom), ERROR_SUCCESS);
  EXPECT_EQ(QueryText(bottom.Get(), "v"), "x");

  // Every way of making a key one level deeper is refused, and nothing is saved.
  KeyHandle key;
  // A level can be added by a full path, by a new chain from the root, by a path relative to a
  // deep handle, or by RegSetValueA making its subkey. The next lines try all four.
  EXPECT_EQ(CreateKey(HKEY_CLASSES_ROOT, (deepest + "\\b").c_str(), key), ERROR_FILENAME_EXCED_RANGE);
  EXPECT_EQ(CreateKey(HKEY_CLASSES_ROOT, Chain(REG_MAX_KEY_DEPTH + 1, "c").c_str(), key), ERROR_FILENAME_EXCED_RANGE);
  EXPECT_EQ(CreateKey(bottom.Get(), "b", key), ERROR_FILENAME_EXCED_RANGE);
  EXPECT_EQ(RegSetValueA(bottom.Get(), "b", REG_SZ, "t", 1), ERROR_FILENAME_EXCED_RANGE);
  // The refused chain of c's was one level too long, and not even its upper levels were saved.
  EXPECT_EQ(ReadFile(registryFile), text);

  // Relative paths count from the key they start at.
  KeyHandle middle;
  // From level 500 a relative path of 13 parts would reach 513 and is refused, while 12 parts
  // reach exactly 512.
  ASSERT_EQ(OpenKey(HKEY_CLASSES_ROOT, Chain(500).c_str(), middle), ERROR_SUCCESS);
  EXPECT_EQ(CreateKey(middle.Get(), Chain(13, "d").c_str(), key), ERROR_FILENAME_EXCED_RANGE);
  EXPECT_EQ(ReadFile(registryFile), text);
  ASSERT_EQ(CreateKey(middle.Get(), Chain(12, "d").c_str(), key), ERROR_SUCCESS);
  EXPECT_EQ(RegSetValueA(bottom.Get(), nullptr, REG_SZ, "own", 3), ERROR_SUCCESS) << "the key itself is no deeper";

  // What was written another process reads back.
  std::string dump;
  ASSERT_EQ(RunHelper({"dump"}, registryFile, &dump), 0) << dump;
  EXPECT_NE(dump.find("K " + Chain(500) + "\\" + Chain(12, "d") + "\n"), std::string::npos);
  // The old deepest key, with its value, is still there beside the new branch.
  EXPECT_NE(dump.find("V " + deepest + "|v|"), std::string::npos);

  // The registry in memory has the same limit.
  key.Close();
  middle.Close();
  bottom.Close();
  registry_test::RestartRegistry();
  EXPECT_EQ(CreateKey(HKEY_CLASSES_ROOT, Chain(REG_MAX_KEY_DEPTH + 1).c_str(), key), ERROR_FILENAME_EXCED_RANGE);
  EXPECT_EQ(DumpRegistry(), "");
  // The limit itself is allowed in memory as it is in a file: 512 levels pass where 513 were
  // refused.
  EXPECT_EQ(CreateKey(HKEY_CLASSES_ROOT, deepest.c_str(), key), ERROR_SUCCESS);
}

TEST_F(RegistryFileTest, NoChangeMakesTheFileLargerThanTheLimit) {
  const std::string start = "REGEDIT4\n\n[HKEY_CLASSES_ROOT\\A]\n\"keep\"=\"me\"\n";
  const std::string log = tempFolder.Path() + "/stderr.txt";
  // A key at the depth limit with long names and a value at every level:
  // its text is some 100 kB, but each level's line carries its full path,
  // some 26 MB in all.
  const std::string deepLongKey = Chain(REG_MAX_KEY_DEPTH, std::string(200, 'n'));
  // Half the limit in data becomes about one and a half times the limit as hex text, so the size
  // on disk decides and not the size of the data.
  const std::vector<BYTE> bigValue(REG_MAX_FILE_SIZE / 2, 0x5a);  // three file bytes per byte
  struct Case {
    const char* why;
    // A plain function pointer, so the lambdas capture nothing and get the big inputs as
    // arguments.
    LONG (*change)(const std::string& deepLongKey, const std::vector<BYTE>& bigValue);
  };
  const Case kCases[] = {
      {"a deep key with long names and a value at every level, in one transaction",
       [](const std::string& path, const std::vector<BYTE>&) {
         // The changes gather in one transaction, so the commit judges the size of them all
         // together.
         EXPECT_EQ(PlatformRegistryBeginTransaction(), ERROR_SUCCESS);
         // `end` moves from one backslash to the next, so `level` is the path cut after one part,
         // then two, and so on. In the last round it is npos and substr gives the whole path. The
         // loop must stop there, as npos + 1 wraps to 0 and would start again at the front.
         for (size_t end = path.find('\\');; end = path.find('\\', end + 1)) {
           const std::string level = path.substr(0, end);
           // A failed set ends the loop but still goes on to the commit, which closes the
           // transaction and gives the row its result.
           if (RegSetValueA(HKEY_CLASSES_ROOT, level.c_str(), REG_SZ, "t", 1) != ERROR_SUCCESS) break;
           if (end == std::string::npos) break;
         }
         return PlatformRegistryCommitTransaction();
       }},
      {"a value larger than a file may be",
       [](const std::string&, const std::vector<BYTE>& data) {
         return RegSetValueExA(HKEY_CLASSES_ROOT, "big", 0, REG_BINARY, data.data(), static_cast<DWORD>(data.size()));
       }},
  };
  for (const Case& c : kCases) {
    WriteFile(registryFile, start);
    registry_test::RestartRegistry(registryFile);
    StderrCapture capture(log);
    EXPECT_EQ(c.change(deepLongKey, bigValue), ERROR_FILE_TOO_LARGE) << c.why;
    const std::string errors = capture.Finish();
    // The texts are compared inside EXPECT_TRUE, so a mismatch doesn't print megabytes of file.
    EXPECT_TRUE(ReadFile(registryFile) == start) << c.why << ": the file is left as it was";
    EXPECT_EQ(DumpRegistry(), "K A\nV A|keep|1|6d6500\n") << c.why << ": the change is undone in memory";
    // The whole transaction gives one report, however many values it set.
    EXPECT_EQ(LineCount(errors), 1u) << c.why << ": " << errors;
    EXPECT_NE(errors.find("larger than " + std::to_string(REG_MAX_FILE_SIZE) + " bytes"), std::string::npos)
        << c.why << ": " << errors;
    // Smaller changes still go through.
    EXPECT_EQ(SetDword(HKEY_CLASSES_ROOT, "n", 1), ERROR_SUCCESS) << c.why;
  }

  // The file of the original report: 40 kB holding one key 20,000 levels
  // deep, which a change once turned into a 400 MB file.
  const std::string report = "REGEDIT4\n\n[HKEY_CLASSES_ROOT\\" + Chain(20000) + "]\n";
  WriteFile(registryFile, report);
  registry_test::RestartRegistry(registryFile);
  StderrCapture capture(log);
  // The depth limit refuses this file on reading, so the change never gets as far as writing.
  EXPECT_EQ(SetDword(HKEY_CLASSES_ROOT, "n", 1), ERROR_REGISTRY_CORRUPT);
  // The returned text isn't looked at; the capture keeps the expected report out of the test's
  // output.
  capture.Finish();
  EXPECT_TRUE(ReadFile(registryFile) == report);
}

TEST_F(RegistryFileTest, DeepKeysAreWrittenOnceNotOncePerLevel) {
  // One value at 512 levels once turned a 31 kB file into 8 MB: every key
  // on the way had a line with its full path.
  const std::string deep = Chain(REG_MAX_KEY_DEPTH, "level-name-of-sixty-bytes-" + std::string(34, 'x'));
  // The file has the form that the registry writes, which allows the exact comparison after the
  // change.
  const std::string start = "REGEDIT4\n\n[HKEY_CLASSES_ROOT\\" + deep + "]\n";
  // The path is 512 names of 60 bytes and 511 backslashes, 31,231 bytes. The check makes sure that
  // the test starts from a file of the intended size.
  ASSERT_GT(start.size(), 30000u);
  WriteFile(registryFile, start);
  registry_test::RestartRegistry(registryFile);
  KeyHandle bottom;
  ASSERT_EQ(OpenKey(HKEY_CLASSES_ROOT, deep.c_str(), bottom), ERROR_SUCCESS);
  ASSERT_EQ(SetDword(bottom.Get(), "n", 1), ERROR_SUCCESS);
  const std::string written = ReadFile(registryFile);
  // Adding one value adds one line. None of the 511 keys above has a value or another subkey, so
  // none of them gets a line.
  EXPECT_EQ(written, start + "\"n\"=dword:00000001\n") << "the path once, with its value";
  bottom.Close();
  // The reset makes the next call read the written file and not a copy in memory.
  PlatformResetRegistry();
  EXPECT_EQ(SetDword(HKEY_CLASSES_ROOT, "m", 2), ERROR_SUCCESS) << "and it reads back";
  ASSERT_EQ(OpenKey(HKEY_CLASSES_ROOT, deep.c_str(), bottom), ERROR_SUCCESS);
}

TEST_F(RegistryFileTest, FileWithMoreKeysThanTheBudgetIsRefusedNamingTheLimit) {
  // Each line names 512 new keys in some 1 kB: a 16 MB file of them would
  // hold 8 million keys and once took 1.9 GB to read.
  std::string text = "REGEDIT4\n";
  // The condition lets one line more through than the budget holds: with n full lines allowed, the
  // loop also writes line n.
  for (size_t line = 0; line * REG_MAX_KEY_DEPTH <= REG_MAX_KEY_COUNT; ++line) {
    // The number at the front makes the 512 keys of each line new ones. Without it the lines would
    // share one chain and the count would not grow.
    text += "\n[HKEY_CLASSES_ROOT\\" + std::to_string(line) + "\\" + Chain(REG_MAX_KEY_DEPTH - 1) + "]\n";
  }
  WriteFile(registryFile, text);
  registry_test::RestartRegistry(registryFile);
  const std::string log = tempFolder.Path() + "/stderr.txt";
  StderrCapture capture(log);
  KeyHandle key;
  EXPECT_EQ(OpenKey(HKEY_CLASSES_ROOT, "0", key), ERROR_REGISTRY_CORRUPT);
  // The change is refused with the reading error, because it has to read the file before it can
  // write.
  EXPECT_EQ(SetDword(HKEY_CLASSES_ROOT, "n", 1), ERROR_REGISTRY_CORRUPT);
  const std::string errors = capture.Finish();
  EXPECT_TRUE(ReadFile(registryFile) == text) << "the file is left as it is";
  EXPECT_NE(errors.find("more than " + std::to_string(REG_MAX_KEY_COUNT) + " keys"), std::string::npos) << errors;
  EXPECT_EQ(LineCount(errors), 2u) << errors;

  // One line fewer is within the budget, and a change that would write one
  // key more is refused.
  PlatformResetRegistry();
  // These lines must fill the budget exactly for the last create to be one key too many. That
  // needs REG_MAX_KEY_COUNT to be a multiple of REG_MAX_KEY_DEPTH; with a remainder there would be
  // room left.
  const size_t lines = REG_MAX_KEY_COUNT / REG_MAX_KEY_DEPTH;
  std::string within = "REGEDIT4\n";
  for (size_t line = 0; line < lines; ++line) {
    within += "\n[HKEY_CLASSES_ROOT\\" + std::to_string(line) + "\\" + Chain(REG_MAX_KEY_DEPTH - 1) + "]\n";
  }
  WriteFile(registryFile, within);
  registry_test::RestartRegistry(registryFile);
  ASSERT_EQ(OpenKey(HKEY_CLASSES_ROOT, "0", key), ERROR_SUCCESS);
  // A value adds no key, so it is still accepted with the budget full.
  EXPECT_EQ(SetDword(key.Get(), "n", 1), ERROR_SUCCESS);
  StderrCapture again(log);
  KeyHandle more;
  // The error differs from the one above: the file is readable, and it is the change that would
  // take it over the limit.
  EXPECT_EQ(CreateKey(HKEY_CLASSES_ROOT, "one too many", more), ERROR_FILE_TOO_LARGE);
  const std::string refused = again.Finish();
  EXPECT_NE(refused.find("more than " + std::to_string(REG_MAX_KEY_COUNT) + " keys"), std::string::npos) << refused;
}

// What a path is, without following a final link: its type and, for a
// device, which one.
struct Identity {
  bool exists = false;
  mode_t type = 0;
  // For a device node, the device it stands for and not the one that holds it.
  dev_t device = 0;
  // A file renamed over the path brings its own inode, so a replacement shows even if type and
  // text are the same.
  ino_t inode = 0;
  bool operator==(const Identity& other) const {
    return exists == other.exists && type == other.type && device == other.device && inode == other.inode;
  }
};

Identity IdentityOf(const std::string& path) {
  struct stat info;
  Identity identity;
  // Any failure of lstat counts as "does not exist". A dangling link does exist here, as lstat
  // looks at the link itself.
  if (lstat(path.c_str(), &info) != 0) return identity;
  identity.exists = true;
  // The mask keeps the file type and drops the permission bits, so a change of mode alone doesn't
  // count as a replacement.
  identity.type = info.st_mode & S_IFMT;
  identity.device = info.st_rdev;
  identity.inode = info.st_ino;
  return identity;
}

// Every kind of call on a registry file that must be refused: each fails
// with `expected`, and their reports go to `log`.
std::string RunRefusedCalls(const std::string& log, LONG expected, const std::string& why) {
  // The caller chooses the registry file beforehand. The four calls below are one read and three
  // kinds of change, and callers count on one report line from each.
  StderrCapture capture(log);
  KeyHandle key;
  EXPECT_EQ(OpenKey(HKEY_CLASSES_ROOT, "A", key), expected) << why;
  EXPECT_EQ(CreateKey(HKEY_CLASSES_ROOT, "A", key), expected) << why;
  EXPECT_EQ(SetDword(HKEY_CLASSES_ROOT, "n", 1), expected) << why;
  EXPECT_EQ(RegDeleteKeyA(HKEY_CLASSES_ROOT, "A"), expected) << why;
  return capture.Finish();
}

TEST_F(RegistryFileTest, WhatIsNotARegularFileIsRefusedAndLeftAlone) {
  const std::string& folder = tempFolder.Path();
  // The system's devices are only ever looked at, never written: a refused
  // path gets nothing created beside it either.
  ASSERT_EQ(IdentityOf("/dev/null").type, static_cast<mode_t>(S_IFCHR));
  // The checks in the loop take a lock file beside the device as made by the registry, so none may
  // be there at the start.
  ASSERT_FALSE(IdentityOf("/dev/null.lock").exists) << "left over from elsewhere; cannot check";
  struct Case {
    const char* why;
    std::string path;
    // A part of the text that the report must contain.
    std::string report;
  };
  // The folders and links named here are made further down, before the loop runs. The dangling
  // link's report must name the missing target by its full path, although the link itself says
  // just "gone.reg".
  std::vector<Case> cases = {
      {"a character device", "/dev/null", "is not a regular file"},
      {"an endless device", "/dev/zero", "is not a regular file"},
      {"a folder", folder + "/sub", "is not a regular file"},
      {"a link to a device", folder + "/to-null", "is not a regular file"},
      {"a link to a folder", folder + "/to-sub", "is not a regular file"},
      {"a link to nothing", folder + "/dangling", "is a symbolic link to the missing file \"" + folder + "/gone.reg\""},
      {"a loop of links", folder + "/loop-a", "follow links failed"},
  };
  // A device node of the test's own, where the system allows making one
  // (as root): a replaced node would not harm the system.
  if (mknod((folder + "/own-device").c_str(), S_IFCHR | 0600, makedev(1, 3)) == 0) {
    // The row is added only if the node could be made, so the test also runs without root rights.
    cases.push_back({"a device node of the test's own", folder + "/own-device", "is not a regular file"});
  } else {
    std::printf("no device node of the test's own (%s): the system's devices only\n", std::strerror(errno));
  }
  ASSERT_EQ(mkdir((folder + "/sub").c_str(), 0700), 0);
  ASSERT_EQ(symlink("/dev/null", (folder + "/to-null").c_str()), 0);
  ASSERT_EQ(symlink("sub", (folder + "/to-sub").c_str()), 0);
  ASSERT_EQ(symlink("gone.reg", (folder + "/dangling").c_str()), 0);
  // The two links point at each other, so following them never reaches a file.
  ASSERT_EQ(symlink("loop-b", (folder + "/loop-a").c_str()), 0);
  ASSERT_EQ(symlink("loop-a", (folder + "/loop-b").c_str()), 0);
  const std::string log = folder + "/stderr.txt";
  // The log exists before the folder is listed, so it is already part of `contents` and doesn't
  // count as something new.
  WriteFile(log, "");
  const std::set<std::string> contents = FolderContents();
  for (const Case& c : cases) {
    const Identity before = IdentityOf(c.path);
    registry_test::RestartRegistry(c.path);
    const std::string errors = RunRefusedCalls(log, ERROR_REGISTRY_IO_FAILED, c.why);
    EXPECT_EQ(LineCount(errors), 4u) << c.why << ": one line per call: " << errors;
    EXPECT_NE(errors.find("\"" + c.path + "\""), std::string::npos) << c.why << ": " << errors;
    EXPECT_NE(errors.find(c.report), std::string::npos) << c.why << ": " << errors;
    // The identity is that of the path itself, so a link replaced by a regular file would be
    // noticed even if its target were untouched.
    EXPECT_TRUE(IdentityOf(c.path) == before) << c.why << ": the path was replaced";
    // This is checked after each row, so damage to the system's device is tied to the row that
    // caused it.
    EXPECT_EQ(IdentityOf("/dev/null").type, static_cast<mode_t>(S_IFCHR)) << c.why;
    EXPECT_FALSE(IdentityOf("/dev/null.lock").exists) << c.why;
    EXPECT_FALSE(IdentityOf("/dev/zero.lock").exists) << c.why;
    EXPECT_EQ(FolderContents(), contents) << c.why << ": nothing is created";
  }
}

TEST_F(RegistryFileTest, FifoIsRefusedWithoutWaitingForAWriter) {
  const std::string fifo = tempFolder.Path() + "/registry.fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // First in a helper process, so that a call that blocks on the FIFO shows
  // up as a helper killed at the bound rather than as a test that never ends.
  // The helper exits with 1 when a command fails.
  for (const std::vector<std::string>& commands :
       {std::vector<std::string>{"dump", "create", "A"}, std::vector<std::string>{"create", "A"}}) {
    // The first list reaches the FIFO by reading it, the second by a change. Each has to return
    // without a process at the other end.
    HelperProcess helper(commands, fifo);
    ASSERT_TRUE(helper.Started());
    // The exit code must be 1, a command that failed by itself; a helper killed after 20 seconds
    // doesn't pass.
    ASSERT_EQ(helper.Wait(std::chrono::seconds(20)), 1) << commands[0] << ": " << helper.Output();
    EXPECT_EQ(helper.Output(), "") << "nothing was read from the FIFO";
  }
  // Known not to block, the same in this process, with its report.
  registry_test::RestartRegistry(fifo);
  const std::string errors = RunRefusedCalls(tempFolder.Path() + "/stderr.txt", ERROR_REGISTRY_IO_FAILED, "a FIFO");
  EXPECT_EQ(LineCount(errors), 4u) << errors;
  EXPECT_NE(errors.find("\"" + fifo + "\" is not a regular file"), std::string::npos) << errors;
  EXPECT_EQ(IdentityOf(fifo).type, static_cast<mode_t>(S_IFIFO)) << "the FIFO is left as it is";
  // No lock file was made beside the FIFO, so the refusal came before any preparation for writing.
  EXPECT_EQ(FolderContents(), (std::set<std::string>{"registry.fifo", "stderr.txt"}));
}

TEST_F(RegistryFileTest, FileLargerThanTheLimitIsNotRead) {
  // Sparse: it takes no room on disk.
  const off_t size = static_cast<off_t>(REG_MAX_FILE_SIZE) + 1;
  // The fixture already points the registry at this path and nothing has been loaded yet, so the
  // file can be made here without a restart.
  const int fd = open(registryFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  // Growing an empty file with ftruncate leaves a hole, which gives it one byte more than the
  // limit without writing data.
  ASSERT_EQ(ftruncate(fd, size), 0);
  close(fd);
  const Identity before = IdentityOf(registryFile);
  const std::string errors = RunRefusedCalls(tempFolder.Path() + "/stderr.txt", ERROR_FILE_TOO_LARGE, "too large");
  EXPECT_EQ(LineCount(errors), 4u) << errors;
  EXPECT_NE(errors.find("larger than " + std::to_string(REG_MAX_FILE_SIZE) + " bytes"), std::string::npos) << errors;
  struct stat info;
  ASSERT_EQ(stat(registryFile.c_str(), &info), 0);
  EXPECT_EQ(info.st_size, size);
  // The size was checked above; the same inode adds that no new file of equal size took its place.
  EXPECT_TRUE(IdentityOf(registryFile) == before) << "the file is not replaced";

  // Cut back to something readable, it is used again.
  WriteFile(registryFile, "REGEDIT4\n[HKEY_CLASSES_ROOT\\A]\n");
  KeyHandle key;
  // The registry was not restarted, so the refusal of the large file doesn't last beyond the file
  // itself.
  EXPECT_EQ(OpenKey(HKEY_CLASSES_ROOT, "A", key), ERROR_SUCCESS);
}

TEST_F(RegistryFileTest, SymbolicLinkIsWrittenThroughAndStaysALink) {
  const std::string& folder = tempFolder.Path();
  ASSERT_EQ(mkdir((folder + "/real").c_str(), 0700), 0);
  const std::string target = folder + "/real/target.reg";
  WriteFile(target, "REGEDIT4\n\n[HKEY_CLASSES_ROOT\\A]\n\"v\"=\"1\"\n");
  // A relative link, and an absolute link to that link.
  const std::string link = folder + "/link.reg";
  const std::string outer = folder + "/outer.reg";
  // The target is relative to the folder of the link and not to the working directory, so it has
  // to be resolved from there.
  ASSERT_EQ(symlink("real/target.reg", link.c_str()), 0);
  // The outer link needs two steps to reach the file: outer.reg to link.reg to real/target.reg.
  ASSERT_EQ(symlink(link.c_str(), outer.c_str()), 0);

  for (const std::string& named : {link, outer}) {
    registry_test::RestartRegistry(named);
    KeyHandle a;
    ASSERT_EQ(OpenKey(HKEY_CLASSES_ROOT, "A", a), ERROR_SUCCESS) << named;
    EXPECT_EQ(QueryText(a.Get(), "v"), "1");
    KeyHandle key;
    // The first round adds B through one link and the second adds C through two, so the text of
    // the target shows which change arrived.
    ASSERT_EQ(CreateKey(HKEY_CLASSES_ROOT, named == link ? "B" : "C", key), ERROR_SUCCESS) << named;
    // Renaming a new file over the name that was given would turn the link into a regular file and
    // leave the target with the old text.
    EXPECT_EQ(IdentityOf(link).type, static_cast<mode_t>(S_IFLNK)) << named;
    EXPECT_EQ(IdentityOf(outer).type, static_cast<mode_t>(S_IFLNK)) << named;
    EXPECT_EQ(IdentityOf(target).type, static_cast<mode_t>(S_IFREG)) << named;
    EXPECT_EQ(std::filesystem::read_symlink(link).string(), "real/target.reg");
    EXPECT_NE(ReadFile(target).find(named == link ? "[HKEY_CLASSES_ROOT\\B]" : "[HKEY_CLASSES_ROOT\\C]"),
              std::string::npos)
        << named;
  }
  // The lock and the temporary file live beside the target, so a process
  // that names the target itself shares the lock, and sees every change.
  std::set<std::string> real;
  for (const auto& entry : std::filesystem::directory_iterator(folder + "/real")) {
    real.insert(entry.path().filename().string());
  }
  // No temporary file is left here, and the listing of the outer folder shows no lock beside the
  // links.
  EXPECT_EQ(real, (std::set<std::string>{"target.reg", "target.reg.lock"}));
  EXPECT_EQ(FolderContents(), (std::set<std::string>{"real", "link.reg", "outer.reg"}));
  std::string dump;
  // The helper names the target directly, and its dump must hold the keys that were made through
  // the links.
  ASSERT_EQ(RunHelper({"set", "D", "w", "2", "dump"}, target, &dump), 0) << dump;
  EXPECT_NE(dump.find("K B\n"), std::string::npos) << dump;
  EXPECT_NE(dump.find("K C\n"), std::string::npos) << dump;
  KeyHandle d;
  // This process still has the registry open through the outer link and wasn't restarted, so it
  // has to notice the change of the file behind it.
  ASSERT_EQ(OpenKey(HKEY_CLASSES_ROOT, "D", d), ERROR_SUCCESS)
      << "a change through the target is seen through the link";
  EXPECT_EQ(QueryText(d.Get(), "w"), "2");
}

TEST_F(RegistryFileTest, OutsideChangesCountOnlyOtherWritersText) {
  // The count is the process's; each step looks at how it moved.
  DWORD count = PlatformRegistryOutsideChanges();
  auto moved = [&count] {
    DumpRegistry();  // a read brings the count up to date
    const DWORD now = PlatformRegistryOutsideChanges();
    // The difference of two unsigned numbers is right even if the counter wraps between them.
    const DWORD by = now - count;
    count = now;
    return by;
  };
  EXPECT_EQ(moved(), 0u) << "the first load is no change";
  KeyHandle mine;
  ASSERT_EQ(CreateKey(HKEY_CLASSES_ROOT, "Mine", mine), ERROR_SUCCESS);
  ASSERT_EQ(SetText(mine.Get(), "v", "1"), ERROR_SUCCESS);
  EXPECT_EQ(moved(), 0u) << "this process's own writes";

  ASSERT_EQ(RunHelper({"set", "Theirs", "v", "1"}, registryFile), 0);
  // The helper made a key and a value, but one read found the changed text, so the count moves by
  // one.
  EXPECT_EQ(moved(), 1u) << "another process's write";

  // A file renamed into place as another program would: the same text
  // changes nothing, other text is a change.
  const std::string aside = tempFolder.Path() + "/aside.reg";
  WriteFile(aside, ReadFile(registryFile));
  // The rename puts a new file at the path, so a check of the file's identity alone would take
  // this for a change; the text has to decide.
  ASSERT_EQ(std::rename(aside.c_str(), registryFile.c_str()), 0);
  EXPECT_EQ(moved(), 0u) << "the same text in a new file";
  WriteFile(aside, "REGEDIT4\n\n[HKEY_CLASSES_ROOT\\Replaced]\n");
  ASSERT_EQ(std::rename(aside.c_str(), registryFile.c_str()), 0);
  EXPECT_EQ(moved(), 1u) << "other text renamed over the file";
  KeyHandle replaced;
  EXPECT_EQ(OpenKey(HKEY_CLASSES_ROOT, "Replaced", replaced), ERROR_SUCCESS);

  // A change starts from the file as it is now, which it counts too.
  ASSERT_EQ(RunHelper({"set", "Again", "v", "2"}, registryFile), 0);
  KeyHandle after;
  // The create reads the helper's text before it writes its own. It has to count that text then,
  // because after the write the file is this process's own work and the next read finds nothing
  // foreign.
  ASSERT_EQ(CreateKey(HKEY_CLASSES_ROOT, "After", after), ERROR_SUCCESS);
  EXPECT_EQ(moved(), 1u) << "seen by the change, not again by the read after it";
}

}  // namespace
