// Finds a filter by CLSID or friendly name and reads what the registry and
// the filter mapper know of it.
#pragma once

#include <string>
#include <vector>

#include "picture_events_tool/commands.h"
#include "runtime/dshow_types.h"

namespace picture_events_tool {

struct FilterIdentity {
  CLSID clsid{};
  std::string name;            // friendly name (registry or mapper), or the CLSID text
  std::string moduleFile;      // InprocServer32, empty for a class of this process
  std::string threadingModel;  // InprocServer32's ThreadingModel
  bool meritKnown = false;
  DWORD merit = 0;
};

// `which` is a CLSID, a friendly name, or empty for the picture events
// filter. Throws ToolError (kExitNotRegistered for an unknown name).
FilterIdentity ResolveFilter(const Context& context, const std::string& which);

// The default value, or `name`, of a registry key under HKEY_CLASSES_ROOT;
// empty when absent.
std::string RegistryText(const std::string& keyPath, const char* name);

// Throws ToolError kExitModule, naming the module file registered for
// `clsid`, when `created` (CoCreateInstance's result) says that file cannot
// be loaded: missing, no shared library, cut short, or without the entry
// point. Returns for any other result.
void ThrowIfModuleUnusable(HRESULT created, const CLSID& clsid, const std::string& filterName);

// Releases a media type handed out by an enumerator (task memory).
void FreeMediaType(AM_MEDIA_TYPE* type);

}  // namespace picture_events_tool
