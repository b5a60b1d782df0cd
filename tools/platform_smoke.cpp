// platform_smoke: a short tour of the platform layer that the module runs on.
// It registers a key the way self-registration does, reads it back, formats
// an identifier and converts text, and prints each step.
#include <CLI/CLI.hpp>
#include <fmt/core.h>

#include <string>

#include "platform/com_api.h"
#include "platform/kernel_api.h"
#include "platform/registry_api.h"
#include "runtime/dshow_guids.h"

namespace {

std::string Narrow(const WCHAR* wide) {
  char buffer[MAX_PATH];
  const int length = WideCharToMultiByte(CP_ACP, 0, wide, -1, buffer, sizeof buffer, nullptr, nullptr);
  return length > 0 ? std::string(buffer) : std::string("<conversion failed>");
}

int Fail(const char* step, long code) {
  fmt::print(stderr, "platform_smoke: {} failed with {:#x}\n", step, static_cast<unsigned long>(code));
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Exercises the platform layer: COM runtime, registry, text conversion."};
  std::string keyName = "CLSID\\PlatformSmoke";
  app.add_option("--key", keyName, "Registry key (under HKEY_CLASSES_ROOT) to write and remove");
  CLI11_PARSE(app, argc, argv);

  const HRESULT init = CoInitialize(nullptr);
  fmt::print("CoInitialize: {:#x}\n", static_cast<uint32_t>(init));

  WCHAR guidText[39];
  if (StringFromGUID2(CLSID_FilterGraph, guidText, 39) != 39) return Fail("StringFromGUID2", 0);
  fmt::print("CLSID_FilterGraph is {}\n", Narrow(guidText));

  HKEY key = nullptr;
  LONG error = RegCreateKeyA(HKEY_CLASSES_ROOT, keyName.c_str(), &key);
  if (error != ERROR_SUCCESS) return Fail("RegCreateKeyA", error);
  const std::string text = Narrow(guidText);
  error = RegSetValueExA(key, "Identifier", 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                         static_cast<DWORD>(text.size() + 1));
  if (error != ERROR_SUCCESS) return Fail("RegSetValueExA", error);
  char readBack[64] = {};
  DWORD size = sizeof readBack;
  DWORD type = 0;
  error = RegQueryValueExA(key, "Identifier", nullptr, &type, reinterpret_cast<BYTE*>(readBack), &size);
  if (error != ERROR_SUCCESS) return Fail("RegQueryValueExA", error);
  fmt::print("HKEY_CLASSES_ROOT\\{} \"Identifier\" = \"{}\" ({} bytes, type {})\n", keyName, readBack, size, type);
  RegCloseKey(key);
  error = RegDeleteKeyA(HKEY_CLASSES_ROOT, keyName.c_str());
  if (error != ERROR_SUCCESS) return Fail("RegDeleteKeyA", error);
  fmt::print("removed HKEY_CLASSES_ROOT\\{}\n", keyName);

  void* unknown = nullptr;
  const HRESULT created = CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, &unknown);
  fmt::print("CoCreateInstance(CLSID_FilterGraph) without a runtime: {:#x}{}\n", static_cast<uint32_t>(created),
             created == REGDB_E_CLASSNOTREG ? " (class not registered, as expected)" : "");
  if (unknown != nullptr) static_cast<IUnknown*>(unknown)->Release();

  if (SUCCEEDED(init)) CoUninitialize();
  fmt::print("done\n");
  return 0;
}
