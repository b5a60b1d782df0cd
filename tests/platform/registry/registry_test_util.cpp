/*
 * Gives the registry tests short forms of the registry calls, a textual dump of the whole tree,
 * and control over files, environment and standard error. The dump walks down from
 * HKEY_CLASSES_ROOT by enumerating and opening keys, so two states can be compared as strings.
 * TempFolder and StderrCapture hold a resource that has to be given back, the folder by its
 * destructor and standard error by Finish.
 */
#include "tests/platform/registry/registry_test_util.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace registry_test {

LONG CreateKey(HKEY parent, const char* path, KeyHandle& key) {
  return RegCreateKeyA(parent, path, key.Receive());
}

LONG OpenKey(HKEY parent, const char* path, KeyHandle& key) {
  return RegOpenKeyExA(parent, path, 0, KEY_READ, key.Receive());
}

LONG SetText(HKEY key, const char* name, const std::string& text) {
  // The size counts the terminating zero, so "kept" is stored as 5 bytes.
  return RegSetValueExA(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                        static_cast<DWORD>(text.size() + 1));
}

LONG SetDword(HKEY key, const char* name, DWORD number) {
  return RegSetValueExA(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&number), sizeof number);
}

std::string QueryText(HKEY key, const char* name) {
  char buffer[1024] = {};
  // The last byte of the zeroed buffer is held back, so text stored without a terminator still
  // ends. Any failure returns an empty string, the same as an empty value.
  DWORD size = sizeof buffer - 1;
  DWORD type = REG_NONE;
  if (RegQueryValueExA(key, name, nullptr, &type, reinterpret_cast<BYTE*>(buffer), &size) != ERROR_SUCCESS) return {};
  EXPECT_EQ(type, REG_SZ);
  return std::string(buffer);
}

std::vector<std::string> SubkeyNames(HKEY key) {
  std::vector<std::string> names;
  for (DWORD index = 0;; ++index) {
    char name[256];
    // Goes in as the capacity and comes back as the name's length, so it has to be set anew for
    // each index.
    DWORD length = sizeof name;
    FILETIME written;
    if (RegEnumKeyExA(key, index, name, &length, nullptr, nullptr, nullptr, &written) != ERROR_SUCCESS) break;
    names.emplace_back(name, length);
  }
  return names;
}

std::vector<std::string> ValueNames(HKEY key) {
  std::vector<std::string> names;
  for (DWORD index = 0;; ++index) {
    char name[256];
    DWORD length = sizeof name;
    if (RegEnumValueA(key, index, name, &length, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
    names.emplace_back(name, length);
  }
  return names;
}

namespace {

// Writes a key's values before its subkeys, and each subkey's K line before its contents. A
// REG_DWORD of 1 named "index" under K0 becomes "V K0|index|4|01000000", the bytes in
// little-endian memory order; values of the root have an empty path.
void DumpKey(HKEY key, const std::string& path, std::string& out) {
  for (DWORD index = 0;; ++index) {
    char name[256];
    DWORD nameLength = sizeof name;
    DWORD type = 0;
    BYTE data[1024];
    DWORD dataLength = sizeof data;
    if (RegEnumValueA(key, index, name, &nameLength, nullptr, &type, data, &dataLength) != ERROR_SUCCESS) break;
    out += "V " + path + "|" + name + "|" + std::to_string(type) + "|";
    for (DWORD i = 0; i < dataLength; ++i) {
      char hex[4];
      std::snprintf(hex, sizeof hex, "%02x", data[i]);
      out += hex;
    }
    out += "\n";
  }
  for (const std::string& name : SubkeyNames(key)) {
    const std::string childPath = path.empty() ? name : path + "\\" + name;
    out += "K " + childPath + "\n";
    KeyHandle child;
    if (OpenKey(key, name.c_str(), child) != ERROR_SUCCESS) {
      // Leaves a mark in the dump, so an unreadable key shows up in a comparison.
      out += "! cannot open " + childPath + "\n";
      continue;
    }
    DumpKey(child.Get(), childPath, out);
  }
}

}  // namespace

std::string DumpRegistry() {
  std::string out;
  DumpKey(HKEY_CLASSES_ROOT, "", out);
  return out;
}

std::string ReadFile(const std::string& path) {
  // A file that cannot be opened reads as an empty string, so callers cannot tell it from an empty
  // file.
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  // A failed assertion leaves only this function; the caller carries on.
  ASSERT_TRUE(out.good()) << path;
}

TempFolder::TempFolder() {
  std::string pattern = (std::filesystem::temp_directory_path() / "registry-test-XXXXXX").string();
  // mkdtemp replaces the X characters in place. On failure path stays empty and the destructor
  // removes nothing.
  if (mkdtemp(pattern.data()) != nullptr) path = pattern;
  EXPECT_FALSE(path.empty()) << "cannot create a temporary folder";
}

TempFolder::~TempFolder() {
  std::error_code ignored;
  if (!path.empty()) std::filesystem::remove_all(path, ignored);
}

void RestartRegistry(const std::string& file) {
  if (file.empty()) {
    // An empty name is how the tests ask for a registry held in memory.
    unsetenv(kFileVariable);
  } else {
    setenv(kFileVariable, file.c_str(), 1);
  }
  PlatformFailRegistryCall(0, ERROR_SUCCESS);
  PlatformResetRegistry();
}

StderrCapture::StderrCapture(const std::string& file) : path(file) {
  // Text buffered earlier must go to the old target, not into the capture.
  std::fflush(stderr);
  saved = dup(STDERR_FILENO);
  const int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  dup2(fd, STDERR_FILENO);
  close(fd);
}

std::string StderrCapture::Finish() {
  // A second call skips the restore and only reads the file again.
  if (saved >= 0) {
    // Flushed before the switch back, so that buffered text still lands in the captured file.
    std::fflush(stderr);
    dup2(saved, STDERR_FILENO);
    close(saved);
    saved = -1;
  }
  return ReadFile(path);
}

}  // namespace registry_test
