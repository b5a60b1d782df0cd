// GetModuleFileNameA: the executable, a shared library found by an address
// inside it, too small buffers and addresses in no module.
#include <gtest/gtest.h>
#include <limits.h>
#include <stdlib.h>

#include <cstring>
#include <string>

#include "platform/kernel_api.h"

namespace {

// Compares the paths that GetModuleFileNameA reports with paths resolved separately through
// realpath, then covers short buffers, addresses outside modules and a null buffer. Each test
// presets the last error to kUntouched, which equals none of the expected errors, so a comparison
// tells a call that set the error from one that left it alone. Where it matters which bytes were
// written, the buffer is filled with '#' first.
constexpr DWORD kUntouched = 0xDEADu;

// Gives an empty string when realpath fails, so callers assert that the result is not empty before
// comparing against it.
std::string RealPath(const char* path) {
  char resolved[PATH_MAX];
  return realpath(path, resolved) != nullptr ? std::string(resolved) : std::string();
}

HMODULE PlatformLibrary() {
  return reinterpret_cast<HMODULE>(reinterpret_cast<void*>(&lstrlenA));
}

TEST(GetModuleFileNameA, NamesTheExecutableAndTheLibraryByAnAddress) {
  const std::string executable = RealPath("/proc/self/exe");
  const std::string library = RealPath(PE_PLATFORM_LIBRARY_PATH);
  ASSERT_FALSE(executable.empty());
  ASSERT_FALSE(library.empty());
  static int dataInThisProgram = 0;
  struct Case {
    const char* why;
    HMODULE module;
    std::string want;
  };
  const Case kCases[] = {
      {"null is the running executable", nullptr, executable},
      {"an address in the executable's data", reinterpret_cast<HMODULE>(&dataInThisProgram), executable},
      {"a function of the platform library", PlatformLibrary(), library},
  };
  for (const auto& c : kCases) {
    char buffer[PATH_MAX];
    SetLastError(kUntouched);
    const DWORD got = GetModuleFileNameA(c.module, buffer, sizeof buffer);
    EXPECT_EQ(got, c.want.size()) << c.why;
    EXPECT_EQ(std::string(buffer), c.want) << c.why;
    EXPECT_EQ(buffer[0], '/') << c.why << ": not absolute";
  }
}

TEST(GetModuleFileNameA, SmallBuffersAreCutTerminatedAndReported) {
  char full[PATH_MAX];
  const DWORD length = GetModuleFileNameA(PlatformLibrary(), full, sizeof full);
  ASSERT_GT(length, 2u);
  struct Case {
    const char* why;
    DWORD capacity;
    DWORD want;
    DWORD error;  // kUntouched: the call leaves the last error alone
  };
  // For a 20-character path, capacity 21 returns 20 and leaves the error alone, while capacity 20
  // keeps 19 characters plus the terminator and returns the capacity, not the number kept.
  const Case kCases[] = {
      {"room for the name and terminator", length + 1, length, kUntouched},
      {"no room for the terminator", length, length, ERROR_INSUFFICIENT_BUFFER},
      {"far too small", 5, 5, ERROR_INSUFFICIENT_BUFFER},
      {"room for the terminator only", 1, 1, ERROR_INSUFFICIENT_BUFFER},
      {"no room at all", 0, 0, ERROR_INSUFFICIENT_BUFFER},
  };
  for (const auto& c : kCases) {
    // The extra element keeps buffer[c.capacity] inside the array even when the capacity is
    // PATH_MAX.
    char buffer[PATH_MAX + 1];
    std::memset(buffer, '#', sizeof buffer);
    SetLastError(kUntouched);
    EXPECT_EQ(GetModuleFileNameA(PlatformLibrary(), buffer, c.capacity), c.want) << c.why;
    EXPECT_EQ(GetLastError(), c.error) << c.why;
    if (c.capacity == 0) {
      EXPECT_EQ(buffer[0], '#') << c.why << ": wrote into a buffer of no size";
      continue;
    }
    // Capacity 5 keeps 4 characters. Capacity 0 must have left the loop body by now, since the
    // unsigned subtraction would wrap.
    const size_t kept = std::min<size_t>(length, c.capacity - 1);
    EXPECT_EQ(std::string(buffer), std::string(full, kept)) << c.why;
    EXPECT_EQ(buffer[c.capacity], '#') << c.why << ": wrote past the capacity";
  }
}

TEST(GetModuleFileNameA, AnAddressInNoModuleIsNotFound) {
  int onTheStack = 0;
  const HMODULE kNowhere[] = {reinterpret_cast<HMODULE>(&onTheStack), reinterpret_cast<HMODULE>(uintptr_t{16})};
  for (HMODULE module : kNowhere) {
    char buffer[64];
    std::memset(buffer, '#', sizeof buffer);
    SetLastError(kUntouched);
    EXPECT_EQ(GetModuleFileNameA(module, buffer, sizeof buffer), 0u);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MOD_NOT_FOUND));
    EXPECT_EQ(buffer[0], '\0') << "an empty name is left behind";
  }
}

TEST(GetModuleFileNameA, NullBufferWithCapacityIsRejected) {
  SetLastError(kUntouched);
  EXPECT_EQ(GetModuleFileNameA(nullptr, nullptr, 10), 0u);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

}  // namespace
