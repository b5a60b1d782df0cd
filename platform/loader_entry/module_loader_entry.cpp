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

// The library comes after the module's own objects on the link line, so this
// constructor runs after the module's static initialisers and the destructor
// before its static destructors: ModuleEntry sees a fully built module.
__attribute__((constructor)) void AttachModule() {
  ModuleEntry(ModuleInstance(), DLL_PROCESS_ATTACH, nullptr);
}

__attribute__((destructor)) void DetachModule() {
  ModuleEntry(ModuleInstance(), DLL_PROCESS_DETACH, nullptr);
}

}  // namespace
