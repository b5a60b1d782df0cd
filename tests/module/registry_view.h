// Reading and preparing HKEY_CLASSES_ROOT in tests.
#pragma once

#include <optional>
#include <string>

#include "platform/registry_api.h"

// The text of a REG_SZ value (null name: the default value), or nothing when
// the key or the value is missing.
inline std::optional<std::string> ReadText(const std::string& keyPath, const char* valueName = nullptr) {
  HKEY key = nullptr;
  if (RegOpenKeyExA(HKEY_CLASSES_ROOT, keyPath.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return std::nullopt;
  char data[1024];
  DWORD size = sizeof(data);
  DWORD type = 0;
  const LONG e = RegQueryValueExA(key, valueName, nullptr, &type, reinterpret_cast<BYTE*>(data), &size);
  RegCloseKey(key);
  if (e != ERROR_SUCCESS || type != REG_SZ || size == 0) return std::nullopt;
  return std::string(data, size - 1);
}

inline bool KeyExists(const std::string& keyPath) {
  HKEY key = nullptr;
  if (RegOpenKeyExA(HKEY_CLASSES_ROOT, keyPath.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
  RegCloseKey(key);
  return true;
}

inline DWORD SubkeyCount(const std::string& keyPath) {
  HKEY key = nullptr;
  if (RegOpenKeyExA(HKEY_CLASSES_ROOT, keyPath.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return 0;
  DWORD count = 0;
  for (;;) {
    char name[1024];
    DWORD length = sizeof(name);
    if (RegEnumKeyExA(key, count, name, &length, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
    ++count;
  }
  RegCloseKey(key);
  return count;
}

// Creates the key (and the keys above it); with `text`, sets its default value.
inline bool MakeKey(const std::string& keyPath, const char* text = nullptr) {
  HKEY key = nullptr;
  if (RegCreateKeyA(HKEY_CLASSES_ROOT, keyPath.c_str(), &key) != ERROR_SUCCESS) return false;
  LONG e = ERROR_SUCCESS;
  if (text != nullptr) e = RegSetValueA(key, nullptr, REG_SZ, text, static_cast<DWORD>(std::string(text).size() + 1));
  RegCloseKey(key);
  return e == ERROR_SUCCESS;
}
