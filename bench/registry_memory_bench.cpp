// What the registry's backing file costs in memory, one case a process so
// that each peak is the case's own (bench/run, through bench/report.py):
//   registry_memory_bench make-deep FILE BYTES   a file of 512-level keys, one a line, of about BYTES
//   registry_memory_bench make-lines FILE LINES  the same, LINES of them
//   registry_memory_bench make-one-deep FILE     one key 512 levels deep (some 31 kB)
//   registry_memory_bench read FILE              reads FILE as the registry
//   registry_memory_bench set-deep FILE          sets a value on FILE's deepest key of its first line
// read and set-deep print one JSON object: the registry's error code, the
// process's peak RSS (VmHWM, kB) and the file's size afterwards.
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "platform/registry_api.h"

namespace {

constexpr int kLevels = 512;

long PeakRssKb() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.compare(0, 6, "VmHWM:") == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}

long SizeOf(const char* path) {
  struct stat info;
  return stat(path, &info) == 0 ? static_cast<long>(info.st_size) : -1;
}

// "<top>\a\a...\a" with `levels` parts; `name` for all but the top one.
std::string Chain(const std::string& top, const std::string& name) {
  std::string path = top;
  for (int i = 1; i < kLevels; ++i) path += "\\" + name;
  return path;
}

// `lines` lines of 512 new keys, or as many as make about `bytes`, or (not
// `many`) one line of long names.
int Make(const char* file, long bytes, long lines, bool many) {
  std::FILE* out = std::fopen(file, "w");
  if (out == nullptr) return 1;
  std::fputs("REGEDIT4\n", out);
  long written = 9;
  for (long line = 0; many ? (lines > 0 ? line < lines : written < bytes) : line < 1; ++line) {
    const std::string text =
        "\n[HKEY_CLASSES_ROOT\\" + Chain(std::to_string(line), many ? "a" : std::string(60, 'n')) + "]\n";
    std::fputs(text.c_str(), out);
    written += static_cast<long>(text.size());
  }
  return std::fclose(out) == 0 ? 0 : 1;
}

void Report(const char* file, LONG error) {
  std::printf("{\"error\": %ld, \"peak_rss_kb\": %ld, \"file_bytes\": %ld}\n", static_cast<long>(error), PeakRssKb(),
              SizeOf(file));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  const std::string mode = argv[1];
  const char* file = argv[2];
  if (mode == "make-deep" && argc == 4) return Make(file, std::strtol(argv[3], nullptr, 10), 0, true);
  if (mode == "make-lines" && argc == 4) return Make(file, 0, std::strtol(argv[3], nullptr, 10), true);
  if (mode == "make-one-deep") return Make(file, 0, 0, false);
  setenv("PICTURE_EVENTS_REGISTRY", file, 1);
  HKEY key = nullptr;
  if (mode == "read") {
    const LONG error = RegOpenKeyExA(HKEY_CLASSES_ROOT, "0", 0, KEY_READ, &key);
    if (key != nullptr) RegCloseKey(key);
    Report(file, error);
    return 0;
  }
  if (mode == "set-deep") {
    const std::string path = Chain("0", std::string(60, 'n'));
    LONG error = RegOpenKeyExA(HKEY_CLASSES_ROOT, path.c_str(), 0, KEY_ALL_ACCESS, &key);
    if (error == ERROR_SUCCESS) {
      const DWORD one = 1;
      error = RegSetValueExA(key, "n", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&one), sizeof one);
      RegCloseKey(key);
    }
    Report(file, error);
    return 0;
  }
  return 2;
}
