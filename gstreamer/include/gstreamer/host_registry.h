// What the GStreamer element reads of the registry: the class of a filter
// name, the module file of a class.
#pragma once

#include <string>

#include "runtime/dshow.h"

namespace gst_host {

// The CLSID whose class key's name (HKEY_CLASSES_ROOT\CLSID\{clsid}, its
// default value) is `name`, compared without regard to case, as
// picture-events play --filter finds a filter. The first of several; false
// when no class has that name.
bool FindClsidByName(const std::string& name, CLSID* out);

// The module file registered for `clsid` (InprocServer32's default value),
// empty when none is.
std::string RegisteredModuleFile(const CLSID& clsid);

}  // namespace gst_host
