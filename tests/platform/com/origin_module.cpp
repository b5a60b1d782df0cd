// A module whose one dependency lies beside it and is found through RPATH
// $ORIGIN. Its DllGetClassObject reports its own file name and the
// dependency's answer to the test program, then declines.
#include "platform/com_api.h"
#include "platform/kernel_api.h"

extern "C" int OriginDependencyAnswer();
extern "C" __attribute__((weak)) void OriginModuleReport(const char* path, int answer);

namespace {
int marker;
}

extern "C" __attribute__((visibility("default"))) HRESULT STDMETHODCALLTYPE DllGetClassObject(REFCLSID, REFIID,
                                                                                              void** out) {
  *out = nullptr;
  char path[MAX_PATH] = {};
  GetModuleFileNameA(reinterpret_cast<HMODULE>(&marker), path, MAX_PATH);
  if (OriginModuleReport != nullptr) OriginModuleReport(path, OriginDependencyAnswer());
  return CLASS_E_CLASSNOTAVAILABLE;
}
