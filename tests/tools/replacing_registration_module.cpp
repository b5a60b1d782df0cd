// A server module whose registration is interrupted by another program that
// replaces the registry file: it writes a key, renames the file that
// PE_TEST_REPLACEMENT names over the registry file (as an editor or a copy
// from a backup would), and then, as PE_TEST_AFTER says, writes another key
// and succeeds ("write-then-succeed"), fails at once ("fail"), or writes
// another key and fails ("write-then-fail"). So the moment of the
// replacement lies exactly between the program's first write and its end.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/com_api.h"
#include "platform/registry_api.h"

namespace {

constexpr HRESULT kFail = static_cast<HRESULT>(0x80004005u);        // E_FAIL
constexpr HRESULT kUnexpected = static_cast<HRESULT>(0x8000FFFFu);  // E_UNEXPECTED

bool WriteKey(const char* name, const char* text) {
  HKEY key = nullptr;
  if (RegCreateKeyA(HKEY_CLASSES_ROOT, name, &key) != ERROR_SUCCESS) return false;
  const bool written = RegSetValueA(key, nullptr, REG_SZ, text, static_cast<DWORD>(std::strlen(text))) == ERROR_SUCCESS;
  RegCloseKey(key);
  return written;
}

HRESULT RegisterWithReplacement() {
  const char* replacement = std::getenv("PE_TEST_REPLACEMENT");
  const char* registry = std::getenv("PICTURE_EVENTS_REGISTRY");
  const char* after = std::getenv("PE_TEST_AFTER");
  if (replacement == nullptr || registry == nullptr || after == nullptr) return kUnexpected;
  if (!WriteKey("CLSID\\{00000000-AAAA-0000-0000-000000000001}", "written before the replacement")) return kUnexpected;
  if (std::rename(replacement, registry) != 0) return kUnexpected;
  if (std::strcmp(after, "fail") == 0) return kFail;
  if (!WriteKey("CLSID\\{00000000-BBBB-0000-0000-000000000002}", "written after the replacement")) return kUnexpected;
  return std::strcmp(after, "write-then-succeed") == 0 ? S_OK : kFail;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) HRESULT STDMETHODCALLTYPE DllRegisterServer() {
  return RegisterWithReplacement();
}

extern "C" __attribute__((visibility("default"))) HRESULT STDMETHODCALLTYPE DllUnregisterServer() {
  return RegisterWithReplacement();
}
