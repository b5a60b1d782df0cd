// A shared library that loads but serves no class: it lacks DllGetClassObject.
#include "platform/com_api.h"

extern "C" __attribute__((visibility("default"))) HRESULT STDMETHODCALLTYPE DllCanUnloadNow() {
  return S_OK;
}
