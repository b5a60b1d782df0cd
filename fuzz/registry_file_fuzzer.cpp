// The platform registry's file reader and writer, through the registry
// functions themselves on a real backing file (PICTURE_EVENTS_REGISTRY).
// Each input is the whole file. Properties:
// - a file that reads is written back (a change made and undone rewrites
//   it) so that reading it again gives the same keys and values, and writing
//   that again gives the same text;
// - a file that does not read fails every call with ERROR_REGISTRY_CORRUPT
//   and a message naming the file and the line, and stays byte for byte as
//   it was, a change included;
// - changes made through the registry functions (drawn from the part of the
//   input after a "##changes##" line) are in the file exactly as the
//   process sees them;
// - no temporary file is left beside it.
#include <dirent.h>
#include <fcntl.h>
#include <fuzzer/FuzzedDataProvider.h>
#include <sanitizer/common_interface_defs.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "platform/registry_api.h"
#include "platform/test_hooks.h"

namespace {

std::string folder;
std::string filePath;

std::string ReadWholeFile(const std::string& path) {
  std::string text;
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  PE_FUZZ_CHECK(fd >= 0, "the registry file can be opened");
  char buffer[8192];
  for (;;) {
    const ssize_t n = read(fd, buffer, sizeof buffer);
    PE_FUZZ_CHECK(n >= 0, "the registry file can be read");
    if (n == 0) break;
    text.append(buffer, static_cast<size_t>(n));
  }
  close(fd);
  return text;
}

void WriteWholeFile(const std::string& path, const uint8_t* data, size_t size) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  PE_FUZZ_CHECK(fd >= 0, "the registry file can be created");
  size_t done = 0;
  while (done < size) {
    const ssize_t n = write(fd, data + done, size - done);
    PE_FUZZ_CHECK(n > 0, "the registry file can be written");
    done += static_cast<size_t>(n);
  }
  close(fd);
}

// The folder holds the file and its lock, nothing else.
void CheckNoStrayFiles() {
  DIR* dir = opendir(folder.c_str());
  PE_FUZZ_CHECK(dir != nullptr, "the folder can be listed");
  while (const dirent* entry = readdir(dir)) {
    const std::string name = entry->d_name;
    PE_FUZZ_CHECK(name == "." || name == ".." || name == "registry.reg" || name == "registry.reg.lock",
                  "no temporary file is left beside the registry file");
  }
  closedir(dir);
}

// What the registry says while stderr goes to memory, so a refusal's
// message can be checked (and does not flood the fuzzer's output).
class StderrCapture {
 public:
  StderrCapture() {
    std::fflush(stderr);
    saved = dup(2);
    memory = memfd_create("registry-stderr", MFD_CLOEXEC);
    PE_FUZZ_CHECK(saved >= 0 && memory >= 0, "stderr can be captured");
    dup2(memory, 2);
  }
  StderrCapture(const StderrCapture&) = delete;
  StderrCapture& operator=(const StderrCapture&) = delete;
  ~StderrCapture() { Stop(); }

  // Puts stderr back and returns what was written.
  std::string Stop() {
    if (saved < 0) return text;
    std::fflush(stderr);
    dup2(saved, 2);
    close(saved);
    saved = -1;
    lseek(memory, 0, SEEK_SET);
    char buffer[4096];
    ssize_t n = 0;
    while ((n = read(memory, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<size_t>(n));
    close(memory);
    return text;
  }

 private:
  int saved = -1;
  int memory = -1;
  std::string text;
};

struct ValueCopy {
  std::string name;
  DWORD type = 0;
  std::vector<BYTE> data;
  bool operator==(const ValueCopy& other) const {
    return name == other.name && type == other.type && data == other.data;
  }
};

// Every key (by its path of names as enumerated) and its values in order.
using Snapshot = std::map<std::vector<std::string>, std::vector<ValueCopy>>;

// An enumerated name, with a buffer that grows until the name fits.
template <class Call>
LONG EnumName(Call&& call, std::string& name) {
  for (DWORD capacity = 256;; capacity *= 4) {
    std::vector<char> buffer(capacity);
    DWORD length = capacity;
    const LONG error = call(buffer.data(), &length);
    if (error == ERROR_MORE_DATA && capacity < (64u << 20)) continue;
    if (error == ERROR_SUCCESS) name.assign(buffer.data(), length);
    return error;
  }
}

// Reads the tree below `key` into `snapshot`; the first error ends it.
LONG ReadTree(HKEY key, const std::vector<std::string>& path, Snapshot& snapshot) {
  std::vector<ValueCopy>& values = snapshot[path];
  for (DWORD index = 0;; ++index) {
    ValueCopy value;
    DWORD size = 0;
    LONG error = EnumName(
        [&](char* buffer, DWORD* length) {
          return RegEnumValueA(key, index, buffer, length, nullptr, &value.type, nullptr, &size);
        },
        value.name);
    if (error == ERROR_NO_MORE_ITEMS) break;
    if (error != ERROR_SUCCESS) return error;
    value.data.resize(size);
    DWORD got = size;
    error = RegQueryValueExA(key, value.name.c_str(), nullptr, nullptr, value.data.data(), &got);
    if (error != ERROR_SUCCESS) return error;
    PE_FUZZ_CHECK(got == size, "a value's size is the one enumerated");
    values.push_back(std::move(value));
  }
  for (DWORD index = 0;; ++index) {
    std::string name;
    LONG error = EnumName(
        [&](char* buffer, DWORD* length) {
          return RegEnumKeyExA(key, index, buffer, length, nullptr, nullptr, nullptr, nullptr);
        },
        name);
    if (error == ERROR_NO_MORE_ITEMS) break;
    if (error != ERROR_SUCCESS) return error;
    HKEY child = nullptr;
    error = RegOpenKeyExA(key, name.c_str(), 0, KEY_READ, &child);
    if (error != ERROR_SUCCESS) return error;
    std::vector<std::string> childPath = path;
    childPath.push_back(name);
    error = ReadTree(child, childPath, snapshot);
    PE_FUZZ_CHECK(RegCloseKey(child) == ERROR_SUCCESS, "an opened key closes");
    if (error != ERROR_SUCCESS) return error;
  }
  return ERROR_SUCCESS;
}

// A fresh process's view of the file: the registry forgets everything and
// reads it again.
LONG ReadFresh(Snapshot& snapshot) {
  PlatformResetRegistry();
  snapshot.clear();
  return ReadTree(HKEY_CLASSES_ROOT, {}, snapshot);
}

// A top-level name that the tree does not have (names compare without case).
std::string UnusedName(const Snapshot& snapshot) {
  std::set<std::string> upper;
  for (const auto& [path, values] : snapshot) {
    if (path.size() != 1) continue;
    std::string name = path[0];
    for (char& c : name) c = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
    upper.insert(name);
  }
  for (int i = 0;; ++i) {
    const std::string name = "FUZZPROBE" + std::to_string(i);
    if (upper.count(name) == 0) return name;
  }
}

// A change that is made and undone: the file is written twice and ends as
// the tree's own text. The one refusal allowed is the file size limit (a
// deep tree's text is far longer than the file that made it).
LONG RewriteThroughAChange(const std::string& probe) {
  HKEY key = nullptr;
  DWORD disposition = 0;
  const LONG error =
      RegCreateKeyExA(HKEY_CLASSES_ROOT, probe.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, &disposition);
  if (error == ERROR_FILE_TOO_LARGE) return error;
  PE_FUZZ_CHECK(error == ERROR_SUCCESS, "a file that reads takes a change");
  PE_FUZZ_CHECK(disposition == REG_CREATED_NEW_KEY, "the probe key is new");
  PE_FUZZ_CHECK(RegCloseKey(key) == ERROR_SUCCESS, "the probe key closes");
  PE_FUZZ_CHECK(RegDeleteKeyA(HKEY_CLASSES_ROOT, probe.c_str()) == ERROR_SUCCESS, "the probe key goes again");
  return ERROR_SUCCESS;
}

// The scratch folder goes with the process (after a crash it stays, beside
// the reproducer's run).
void RemoveScratch() {
  unlink(filePath.c_str());
  unlink((filePath + ".lock").c_str());
  rmdir(folder.c_str());
}

// Names for changes: plain, with the characters the file escapes or uses as
// syntax, empty, long, and ones that only differ in case.
std::string DrawName(FuzzedDataProvider& ops) {
  static const char* const kNames[] = {"a",   "A",       "Key", "key", "@",      "\"q\"",        "back\\slash",
                                       "[x]", "sp ace ", ";c",  "=",   "hex:01", "\x7f\x80\xff", ""};
  const uint8_t pick = ops.ConsumeIntegral<uint8_t>();
  if (pick < 200) return kNames[pick % std::size(kNames)];
  std::string name = ops.ConsumeRandomLengthString(300);
  // Whatever a caller may pass: a C string with no line break.
  name = name.substr(0, name.find('\0'));
  for (char& c : name) {
    if (c == '\r' || c == '\n') c = '_';
  }
  return name;
}

// A key path below the root of one to three names.
std::string DrawPath(FuzzedDataProvider& ops) {
  std::string path;
  const int parts = 1 + ops.ConsumeIntegral<uint8_t>() % 3;
  for (int i = 0; i < parts; ++i) {
    std::string name = DrawName(ops);
    for (char& c : name) {
      if (c == '\\') c = '/';
    }
    if (name.empty()) name = "e";
    path += (i == 0 ? "" : "\\") + name;
  }
  return path;
}

// Changes made through the registry functions, drawn from `ops`; each one
// may fail (the file size limit, a name the calls refuse, a missing key),
// but what succeeded is in memory and in the file alike.
void ApplyChanges(FuzzedDataProvider& ops) {
  for (int step = 0; step < 16 && ops.remaining_bytes() > 0; ++step) {
    const std::string path = DrawPath(ops);
    switch (ops.ConsumeIntegral<uint8_t>() % 5) {
      case 0: {
        HKEY key = nullptr;
        if (RegCreateKeyA(HKEY_CLASSES_ROOT, path.c_str(), &key) == ERROR_SUCCESS) RegCloseKey(key);
        break;
      }
      case 1:
      case 2: {
        HKEY key = nullptr;
        if (RegCreateKeyA(HKEY_CLASSES_ROOT, path.c_str(), &key) != ERROR_SUCCESS) break;
        static const DWORD kTypes[] = {REG_SZ, REG_DWORD, REG_BINARY, REG_NONE, 7, 0xFFFFFFFFu};
        const DWORD type = kTypes[ops.ConsumeIntegral<uint8_t>() % std::size(kTypes)];
        const std::string name = DrawName(ops);
        const std::vector<uint8_t> bytes = ops.ConsumeBytes<uint8_t>(ops.ConsumeIntegral<uint8_t>() % 24);
        static_cast<void>(RegSetValueExA(key, name.c_str(), 0, type, bytes.empty() ? nullptr : bytes.data(),
                                         static_cast<DWORD>(bytes.size())));
        RegCloseKey(key);
        break;
      }
      case 3: {
        HKEY key = nullptr;
        if (RegOpenKeyExA(HKEY_CLASSES_ROOT, path.c_str(), 0, KEY_ALL_ACCESS, &key) != ERROR_SUCCESS) break;
        static_cast<void>(RegDeleteValueA(key, DrawName(ops).c_str()));
        RegCloseKey(key);
        break;
      }
      default:
        static_cast<void>(RegDeleteKeyA(HKEY_CLASSES_ROOT, path.c_str()));
        break;
    }
  }
}

// Splits an input into the file and, after the first separator, the
// changes to make to it.
constexpr char kSeparator[] = "\n##changes##\n";

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The sanitizers report to the real stderr even while a call's messages
  // are captured.
  FuzzReportFd() = dup(2);
  __sanitizer_set_report_fd(reinterpret_cast<void*>(static_cast<intptr_t>(FuzzReportFd())));
  // Memory-backed when the machine has it: every change is flushed to disk.
  const char* base =
      access("/dev/shm", W_OK) == 0 ? "/dev/shm" : (std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp");
  std::string pattern = std::string(base) + "/registry-fuzz-XXXXXX";
  PE_FUZZ_CHECK(mkdtemp(pattern.data()) != nullptr, "a scratch folder can be made");
  folder = pattern;
  filePath = folder + "/registry.reg";
  setenv("PICTURE_EVENTS_REGISTRY", filePath.c_str(), 1);
  std::atexit(RemoveScratch);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Larger files than this only repeat what smaller ones show, slower.
  if (size > (256u << 10)) return 0;
  const std::string input(reinterpret_cast<const char*>(data), size);
  const size_t split = input.find(kSeparator);
  const std::string original = input.substr(0, split);
  const size_t opsStart = split == std::string::npos ? size : split + sizeof kSeparator - 1;
  FuzzedDataProvider ops(data + opsStart, size - opsStart);
  WriteWholeFile(filePath, reinterpret_cast<const uint8_t*>(original.data()), original.size());

  Snapshot first;
  StderrCapture capture;
  const LONG readError = ReadFresh(first);
  if (readError != ERROR_SUCCESS) {
    PE_FUZZ_CHECK(readError == ERROR_REGISTRY_CORRUPT, "a file that does not read is reported as corrupt");
    HKEY key = nullptr;
    PE_FUZZ_CHECK(RegCreateKeyA(HKEY_CLASSES_ROOT, "FuzzProbe", &key) == ERROR_REGISTRY_CORRUPT,
                  "a change to a corrupt file is refused as corrupt");
    PE_FUZZ_CHECK(key == nullptr, "a refused change hands out no key");
    const std::string message = capture.Stop();
    PE_FUZZ_CHECK(message.find("registry file \"" + filePath + "\" cannot be read at line ") != std::string::npos,
                  "the refusal names the file and the line");
    PE_FUZZ_CHECK(ReadWholeFile(filePath) == original, "a file that does not read is left byte for byte");
    CheckNoStrayFiles();
    PlatformResetRegistry();
    return 0;
  }

  const std::string probe = UnusedName(first);
  if (RewriteThroughAChange(probe) == ERROR_FILE_TOO_LARGE) {
    capture.Stop();
    PE_FUZZ_CHECK(ReadWholeFile(filePath) == original, "a change refused for its size leaves the file as it was");
    CheckNoStrayFiles();
    PlatformResetRegistry();
    return 0;
  }
  const std::string written = ReadWholeFile(filePath);
  Snapshot second;
  PE_FUZZ_CHECK(ReadFresh(second) == ERROR_SUCCESS, "the file as written reads again");
  PE_FUZZ_CHECK(second == first, "the written file has the same keys and values");
  PE_FUZZ_CHECK(RewriteThroughAChange(probe) == ERROR_SUCCESS, "the written file takes the change again");
  PE_FUZZ_CHECK(ReadWholeFile(filePath) == written, "writing the same tree again gives the same text");

  // Changes through the registry functions are kept in the file exactly as
  // this process sees them.
  ApplyChanges(ops);
  Snapshot live;
  PE_FUZZ_CHECK(ReadTree(HKEY_CLASSES_ROOT, {}, live) == ERROR_SUCCESS, "the changed registry reads");
  Snapshot reread;
  PE_FUZZ_CHECK(ReadFresh(reread) == ERROR_SUCCESS, "the changed file reads again");
  PE_FUZZ_CHECK(reread == live, "the file holds every change as made");
  const std::string message = capture.Stop();
  // The size limit is the one refusal that may speak.
  PE_FUZZ_CHECK(message.empty() || message.find("larger than") != std::string::npos,
                "a file that reads causes no message");
  CheckNoStrayFiles();
  PlatformResetRegistry();
  return 0;
}
