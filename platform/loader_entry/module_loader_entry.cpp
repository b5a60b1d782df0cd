// Runs the module's ModuleEntry at load and unload, as the loader of the
// target system does. Linked into each module as a static library.
#include "platform/loader_entry.h"

// The module's instance handle is the address of this byte. Any address
// inside a module names it (GetModuleFileNameA asks the dynamic loader which
// object holds the address). The symbol is hidden, so it is never exported
// and never bound to another object's copy: every module that links the
// library gets its own and a handle into itself. Its name is also what the
// link asks for to pull this object out of the archive (no module refers to
// anything in it).
extern "C" __attribute__((visibility("hidden"))) const char PlatformLoaderEntryAnchor = 0;

namespace {

HINSTANCE ModuleInstance() {
  return reinterpret_cast<HINSTANCE>(const_cast<char*>(&PlatformLoaderEntryAnchor));
}

// The loader, C code, calls these: an exception must end here, or it would
// end the process. ModuleEntry's result is ignored anyway, so a throw is
// treated as any other answer.
void EnterModule(DWORD reason) noexcept {
  try {
    ModuleEntry(ModuleInstance(), reason, nullptr);
  } catch (...) {
  }
}

// The library comes after the module's own objects on the link line, so this
// constructor runs after the module's static initialisers and the destructor
// before its static destructors: ModuleEntry sees a fully built module.
__attribute__((constructor)) void AttachModule() {
  EnterModule(DLL_PROCESS_ATTACH);
}

__attribute__((destructor)) void DetachModule() {
  EnterModule(DLL_PROCESS_DETACH);
}

}  // namespace
