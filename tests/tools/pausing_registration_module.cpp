// A server module whose registration stops half way for good: it writes a
// key, says so by writing a byte to the FIFO that PE_TEST_READY names, and
// then waits until it is killed, as a command that hangs or is killed
// between its writes does.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>

#include "platform/com_api.h"
#include "platform/registry_api.h"

namespace {

constexpr HRESULT kUnexpected = static_cast<HRESULT>(0x8000FFFFu);  // E_UNEXPECTED

HRESULT WriteThenWait() {
  const char* ready = std::getenv("PE_TEST_READY");
  if (ready == nullptr) return kUnexpected;
  if (RegSetValueA(HKEY_CLASSES_ROOT, "CLSID\\{00000000-CCCC-0000-0000-000000000003}", REG_SZ, "half written", 12) !=
      ERROR_SUCCESS) {
    return kUnexpected;
  }
  const int fd = open(ready, O_WRONLY | O_CLOEXEC);
  if (fd < 0 || write(fd, "r", 1) != 1) return kUnexpected;
  close(fd);
  for (;;) pause();
}

}  // namespace

extern "C" __attribute__((visibility("default"))) HRESULT STDMETHODCALLTYPE DllRegisterServer() {
  return WriteThenWait();
}

extern "C" __attribute__((visibility("default"))) HRESULT STDMETHODCALLTYPE DllUnregisterServer() {
  return WriteThenWait();
}
