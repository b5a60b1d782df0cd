// The one holder of a registry key handle: closed with RegCloseKey when the
// holder goes, on every path out of a scope. Declaration order fixes the
// order of closing (reverse).
#pragma once

#include <utility>

#include "platform/registry_api.h"

namespace platform {

class RegistryKey {
 public:
  RegistryKey() = default;
  // Adopts an open key.
  explicit RegistryKey(HKEY opened) : key(opened) {}
  RegistryKey(RegistryKey&& other) noexcept : key(std::exchange(other.key, nullptr)) {}
  RegistryKey& operator=(RegistryKey&& other) noexcept {
    if (this != &other) {
      Reset();
      key = std::exchange(other.key, nullptr);
    }
    return *this;
  }
  RegistryKey(const RegistryKey&) = delete;
  RegistryKey& operator=(const RegistryKey&) = delete;
  ~RegistryKey() { Reset(); }

  // `parent\path` opened for reading; an empty holder when it cannot be.
  static RegistryKey OpenForReading(HKEY parent, const char* path) {
    HKEY opened = nullptr;
    if (RegOpenKeyExA(parent, path, 0, KEY_READ, &opened) != ERROR_SUCCESS) return RegistryKey();
    return RegistryKey(opened);
  }

  // The out-parameter of RegOpenKeyExA and RegCreateKeyA; closes the key held
  // before.
  HKEY* Receive() {
    Reset();
    return &key;
  }
  HKEY Get() const { return key; }
  explicit operator bool() const { return key != nullptr; }
  void Reset() {
    if (key != nullptr) RegCloseKey(std::exchange(key, nullptr));
  }

 private:
  HKEY key = nullptr;
};

}  // namespace platform
