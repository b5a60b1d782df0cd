// GetModuleFileNameA: a module here is named by any address inside it, and
// its file name is the absolute path of the executable or shared object that
// holds that address.
#include <dlfcn.h>
#include <limits.h>
#include <link.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "entry_guard.h"
#include "module_loader.h"
#include "platform/kernel_api.h"

namespace {

// Fills `path` (PATH_MAX bytes) with the absolute path of the module that
// holds `address`, or of the running executable for null. The error to
// report on failure, ERROR_SUCCESS otherwise.
DWORD ModulePath(const void* address, char* path) {
  const char* name = nullptr;
  if (address != nullptr) {
    Dl_info info{};
    link_map* map = nullptr;
    if (dladdr1(address, &info, reinterpret_cast<void**>(&map), RTLD_DL_LINKMAP) == 0 || map == nullptr) {
      return ERROR_MOD_NOT_FOUND;
    }
    // The main program's entry in the loader's list has an empty name.
    if (map->l_name != nullptr && map->l_name[0] != '\0') name = map->l_name;
  }
  if (name == nullptr) {
    const ssize_t length = readlink("/proc/self/exe", path, PATH_MAX - 1);
    if (length <= 0) return ERROR_MOD_NOT_FOUND;
    path[length] = '\0';
    return ERROR_SUCCESS;
  }
  // A module loaded through its checked descriptor is known to the loader
  // by the descriptor's name; its file name is the file that was checked.
  if (std::string checked; platform::loader::CheckedPathOfAlias(name, checked)) {
    if (checked.size() >= PATH_MAX) return ERROR_INSUFFICIENT_BUFFER;
    std::memcpy(path, checked.c_str(), checked.size() + 1);
    return ERROR_SUCCESS;
  }
  if (realpath(name, path) != nullptr) return ERROR_SUCCESS;
  // The file may be gone since it was loaded; the loader's own name for it
  // still tells the caller which module it is.
  const size_t length = std::strlen(name);
  if (length >= PATH_MAX) return ERROR_INSUFFICIENT_BUFFER;
  std::memcpy(path, name, length + 1);
  return ERROR_SUCCESS;
}

}  // namespace

// A buffer too small gets a cut, terminated copy; the call then returns the
// capacity and sets ERROR_INSUFFICIENT_BUFFER, so the caller can tell.
PE_PLATFORM_API DWORD WINAPI GetModuleFileNameA(HMODULE module, LPSTR buffer, DWORD capacity) {
  return platform::GuardLastError<DWORD>(0, [&]() -> DWORD {
    if (capacity == 0) {
      SetLastError(ERROR_INSUFFICIENT_BUFFER);
      return 0;
    }
    if (buffer == nullptr) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return 0;
    }
    char path[PATH_MAX];
    const DWORD error = ModulePath(module, path);
    if (error != ERROR_SUCCESS) {
      buffer[0] = '\0';
      SetLastError(error);
      return 0;
    }
    const size_t length = std::strlen(path);
    if (length < capacity) {
      std::memcpy(buffer, path, length + 1);
      return static_cast<DWORD>(length);
    }
    std::memcpy(buffer, path, capacity - 1);
    buffer[capacity - 1] = '\0';
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return capacity;
  });
}
