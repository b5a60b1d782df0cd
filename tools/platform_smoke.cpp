// platform_smoke: a short tour of the platform layer that the module runs on.
// It registers a key the way self-registration does, reads it back, formats
// an identifier and converts text; then it registers the picture events
// module, creates its filter by CLSID through the COM runtime, switches the
// events on and off, unloads and unregisters it. It prints each step.
#include <dlfcn.h>
#include <fmt/core.h>

#include <CLI/CLI.hpp>
#include <string>

#include "picture_events/picture_events_ids.h"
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

uint32_t Hex(HRESULT hr) {
  return static_cast<uint32_t>(hr);
}

// The module that the build puts beside this program.
std::string DefaultModulePath() {
  char self[MAX_PATH];
  const DWORD length = GetModuleFileNameA(nullptr, self, sizeof self);
  if (length == 0 || length >= sizeof self) return "libqiro_picture_events.so";
  std::string path(self, length);
  return path.substr(0, path.rfind('/') + 1) + "libqiro_picture_events.so";
}

// Calls one of the module's registration exports the way an installer does:
// load, call, unload.
HRESULT CallRegistrationExport(const std::string& modulePath, const char* name) {
  void* module = dlopen(modulePath.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (module == nullptr) {
    fmt::print(stderr, "platform_smoke: cannot load {}: {}\n", modulePath, dlerror());
    return E_FAIL;
  }
  auto entry = reinterpret_cast<DllRegisterServerFn>(dlsym(module, name));
  const HRESULT hr = entry != nullptr ? entry() : E_NOINTERFACE;
  dlclose(module);
  return hr;
}

bool ModuleLoaded(const std::string& modulePath) {
  void* module = dlopen(modulePath.c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (module == nullptr) return false;
  dlclose(module);  // NOLOAD counted one more reference
  return true;
}

// Registers the module, creates the filter by CLSID through the COM runtime,
// switches its events and takes everything down again.
int TourModule(const std::string& modulePath) {
  // Without a DirectShow runtime in this process no filter mapper exists:
  // the COM keys are written and the mapper half reports that.
  fmt::print("DllRegisterServer: {:#x} (COM keys written; no filter mapper in this process)\n",
             Hex(CallRegistrationExport(modulePath, "DllRegisterServer")));

  void* raw = nullptr;
  const HRESULT hr =
      CoCreateInstance(CLSID_PictureEventsFilter, nullptr, CLSCTX_INPROC_SERVER, IID_IPictureEventsControl, &raw);
  fmt::print("CoCreateInstance(picture events filter, IPictureEventsControl): {:#x}; module loaded: {}\n", Hex(hr),
             ModuleLoaded(modulePath));
  if (FAILED(hr)) return Fail("CoCreateInstance", hr);
  auto* control = static_cast<IPictureEventsControl*>(raw);  // carries the one reference released below
  const HRESULT on = control->EnableEvents();
  const HRESULT onAgain = control->EnableEvents();
  fmt::print("EnableEvents: {:#x}, again: {:#x}\n", Hex(on), Hex(onAgain));
  const HRESULT off = control->DisableEvents();
  const HRESULT offAgain = control->DisableEvents();
  fmt::print("DisableEvents: {:#x}, again: {:#x}\n", Hex(off), Hex(offAgain));
  control->Release();

  CoFreeUnusedLibraries();
  fmt::print("CoFreeUnusedLibraries after the last Release; module loaded: {}\n", ModuleLoaded(modulePath));
  fmt::print("DllUnregisterServer: {:#x}\n", Hex(CallRegistrationExport(modulePath, "DllUnregisterServer")));
  return 0;
}

}  // namespace

// NOLINTNEXTLINE(bugprone-exception-escape): a smoke test that throws ends by terminate, which fails it
int main(int argc, char** argv) {
  CLI::App app{"Exercises the platform layer: COM runtime, registry, text conversion."};
  std::string keyName = "CLSID\\PlatformSmoke";
  std::string modulePath = DefaultModulePath();
  app.add_option("--key", keyName, "Registry key (under HKEY_CLASSES_ROOT) to write and remove");
  app.add_option("--module", modulePath, "The picture events module to register and create");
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

  const int moduleResult = TourModule(modulePath);

  if (SUCCEEDED(init)) CoUninitialize();
  fmt::print("{}\n", moduleResult == 0 ? "done" : "failed");
  return moduleResult;
}
