// Helpers of the registry tests: owned key handles, short readers and
// writers, a dump of the whole tree, a fresh folder per test and the helper
// process that a test runs against the same backing file.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <string>
#include <thread>
#include <vector>

#include "platform/plain_lock.h"
#include "platform/registry_api.h"
#include "platform/test_hooks.h"

namespace registry_test {

inline constexpr char kFileVariable[] = "PICTURE_EVENTS_REGISTRY";

// Owns one key handle and checks on destruction that closing it succeeds,
// so a handle that is closed twice or never opened shows up.
class KeyHandle {
 public:
  KeyHandle() = default;
  KeyHandle(const KeyHandle&) = delete;
  KeyHandle& operator=(const KeyHandle&) = delete;
  ~KeyHandle() { Close(); }

  HKEY Get() const { return key; }
  // Out-parameter adapter; closes what was held first.
  HKEY* Receive() {
    Close();
    return &key;
  }
  void Close() {
    if (key != nullptr) {
      EXPECT_EQ(RegCloseKey(key), ERROR_SUCCESS);
    }
    key = nullptr;
  }
  // Gives the handle up without closing it.
  HKEY Release() {
    HKEY given = key;
    key = nullptr;
    return given;
  }

 private:
  HKEY key = nullptr;
};

LONG CreateKey(HKEY parent, const char* path, KeyHandle& key);
LONG OpenKey(HKEY parent, const char* path, KeyHandle& key);
LONG SetText(HKEY key, const char* name, const std::string& text);  // REG_SZ with its terminator
LONG SetDword(HKEY key, const char* name, DWORD number);
// The REG_SZ text of a value without its terminator; empty when missing.
std::string QueryText(HKEY key, const char* name);
std::vector<std::string> SubkeyNames(HKEY key);
std::vector<std::string> ValueNames(HKEY key);

// Every key and value below the root, one line each, in enumeration order:
// "K path" and "V path|name|type|hex bytes".
std::string DumpRegistry();

std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& text);

// A fresh folder, removed with everything in it at the end.
class TempFolder {
 public:
  TempFolder();
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  ~TempFolder();
  const std::string& Path() const { return path; }

 private:
  std::string path;
};

// The registry helper program, started with PICTURE_EVENTS_REGISTRY naming
// `registryFile` (unset when empty) and the given commands. When `holdStart`
// is set the helper's "wait" command blocks until Release(), so that several
// helpers can be let go at once.
class HelperProcess {
 public:
  HelperProcess(const std::vector<std::string>& commands, const std::string& registryFile, bool holdStart = false);
  HelperProcess(const HelperProcess&) = delete;
  HelperProcess& operator=(const HelperProcess&) = delete;
  ~HelperProcess();

  bool Started() const { return pid > 0; }
  void Release();
  // Waits at most `limit` for the helper to end (killing it if it does not)
  // and returns its exit code; -1 when it was killed or did not start.
  int Wait(std::chrono::seconds limit = std::chrono::seconds(60));
  // What the helper wrote, once it has ended.
  std::string Output() const;

 private:
  void Reap();

  int pid = -1;
  int holdFd = -1;
  int outputFd = -1;
  std::thread reaper;
  // Filled in by the reaper thread.
  mutable PlainLock endLock;
  std::condition_variable ended;
  bool done GUARDED_BY(endLock) = false;
  int status GUARDED_BY(endLock) = 0;
  std::string output GUARDED_BY(endLock);
};

// Sends this process's standard error to a file while it lives; Finish
// gives it back and returns what was written.
class StderrCapture {
 public:
  explicit StderrCapture(const std::string& path);
  StderrCapture(const StderrCapture&) = delete;
  StderrCapture& operator=(const StderrCapture&) = delete;
  ~StderrCapture() { Finish(); }
  std::string Finish();

 private:
  std::string path;
  int saved = -1;
};

// Runs the helper to its end and returns its exit code (output in `output`).
int RunHelper(const std::vector<std::string>& commands, const std::string& registryFile, std::string* output = nullptr);

// Puts the registry of this process back to an empty, memory-only state (or,
// with a file, to a first use of `file`) with the failure switch off.
void RestartRegistry(const std::string& file = std::string());

}  // namespace registry_test
