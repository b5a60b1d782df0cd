// The second process of the clock teardown test: an application whose
// player singleton outlives the runtime's statics and uses its system clock
// from its destructor, during exit. It prints what each call answered, one
// "<call> <result hex>" line each, and exits 0 when it got that far.
#include <cstdio>

#include "com/com_ptr.h"
#include "embedded_runtime/embedded_runtime.h"
#include "platform/kernel_api.h"
#include "runtime/dshow.h"

namespace {

// Made before main, so destroyed after every static that the runtime makes
// on first use (its clock's timer among them).
class Player {
 public:
  ~Player() {
    if (!clock) return;
    DWORD_PTR cookie = 0;
    std::printf("advise-time %08X\n", static_cast<unsigned>(clock->AdviseTime(0, 0, event, &cookie)));
    std::printf("advise-periodic %08X\n", static_cast<unsigned>(clock->AdvisePeriodic(0, 10'000, semaphore, &cookie)));
    std::printf("unadvise %08X\n", static_cast<unsigned>(clock->Unadvise(pending)));
    clock.Reset();
    std::printf("thread %d\n", EmbeddedClockThreadRunning() == TRUE ? 1 : 0);
    CloseHandle(reinterpret_cast<HANDLE>(event));
    CloseHandle(reinterpret_cast<HANDLE>(semaphore));
    std::fflush(stdout);
  }

  ComPtr<IReferenceClock> clock;
  HEVENT event = 0;
  HSEMAPHORE semaphore = 0;
  DWORD_PTR pending = 0;  // an advise made in main, still pending at exit
};

Player player;

}  // namespace

int main() {
  if (EmbeddedRuntimeRegistered() != TRUE) return 2;
  if (FAILED(CoInitialize(nullptr))) return 3;
  if (FAILED(CoCreateInstance(CLSID_SystemClock, nullptr, CLSCTX_INPROC_SERVER, IID_IReferenceClock,
                              player.clock.ReceiveVoid()))) {
    return 4;
  }
  player.event = reinterpret_cast<HEVENT>(CreateEventA(nullptr, FALSE, FALSE, nullptr));
  player.semaphore = reinterpret_cast<HSEMAPHORE>(CreateSemaphoreA(nullptr, 0, 1000, nullptr));
  if (player.event == 0 || player.semaphore == 0) return 5;
  REFERENCE_TIME now = 0;
  if (FAILED(player.clock->GetTime(&now))) return 6;
  // An hour from now: still pending when the process exits.
  if (player.clock->AdviseTime(now, 36'000'000'000LL, player.event, &player.pending) != S_OK) return 7;
  std::printf("main %08X\n", static_cast<unsigned>(EmbeddedClockThreadRunning() == TRUE ? S_OK : S_FALSE));
  return 0;
}
