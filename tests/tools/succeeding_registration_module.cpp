// A server module whose registration entries succeed without touching
// anything, and count how often they were called, so that a test can tell
// whether a command reached them.
#include "platform/com_api.h"

namespace {

int entryCalls = 0;

}  // namespace

extern "C" __attribute__((visibility("default"))) HRESULT STDMETHODCALLTYPE DllRegisterServer() {
  ++entryCalls;
  return S_OK;
}

extern "C" __attribute__((visibility("default"))) HRESULT STDMETHODCALLTYPE DllUnregisterServer() {
  ++entryCalls;
  return S_OK;
}

// Calls of either entry while the module stayed loaded.
extern "C" __attribute__((visibility("default"))) int RegistrationEntryCalls() {
  return entryCalls;
}
