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
  explicit RegistryKey(HKEY key) : key_(key) {}
  RegistryKey(RegistryKey&& other) noexcept : key_(std::exchange(other.key_, nullptr)) {}
  RegistryKey& operator=(RegistryKey&& other) noexcept {
    if (this != &other) {
      Reset();
      key_ = std::exchange(other.key_, nullptr);
    }
    return *this;
  }
  RegistryKey(const RegistryKey&) = delete;
  RegistryKey& operator=(const RegistryKey&) = delete;
  ~RegistryKey() { Reset(); }

  // `parent\path` opened for reading; an empty holder when it cannot be.
  static RegistryKey OpenForReading(HKEY parent, const char* path) {
    HKEY key = nullptr;
    if (RegOpenKeyExA(parent, path, 0, KEY_READ, &key) != ERROR_SUCCESS) return RegistryKey();
    return RegistryKey(key);
  }

  // The out-parameter of RegOpenKeyExA and RegCreateKeyA; closes the key held
  // before.
  HKEY* Receive() {
    Reset();
    return &key_;
  }
  HKEY Get() const { return key_; }
  explicit operator bool() const { return key_ != nullptr; }
  void Reset() {
    if (key_ != nullptr) RegCloseKey(std::exchange(key_, nullptr));
  }

 private:
  HKEY key_ = nullptr;
};

}  // namespace platform
