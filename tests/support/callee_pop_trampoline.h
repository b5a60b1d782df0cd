// A 32-bit x86 trampoline that measures how many argument bytes a callee
// pops off the stack. The caller calls the trampoline exactly as it would
// call the target (same pointer type, same arguments); the trampoline calls
// the target with the arguments where the caller put them, notes the stack
// pointer the target returns with and returns to the caller with the stack
// the caller expects, so a callee of the wrong convention is reported
// instead of corrupting the test. Compiler-generated code can't be measured
// this way reliably: an optimiser moves its own stack adjustments around.
#pragma once

#include <cstddef>
#include <cstdint>

namespace callee_pop {

// Read and written by the trampoline; one measured call at a time.
struct TrampolineState {
  uintptr_t target;         // the function to call
  uintptr_t expectedPop;    // argument bytes the caller expects the callee to pop
  uintptr_t entrySp;        // stack pointer on entry (at the return address)
  uintptr_t exitSp;         // stack pointer when the target returned
  uintptr_t returnAddress;  // the caller's
};

#if defined(__i386__)
TrampolineState& Trampoline();
extern "C" __attribute__((visibility("hidden"))) void pe_slot_trampoline();

// Calls `fn`, a __stdcall function whose arguments take `expectedPop` bytes,
// through the trampoline; *popped receives the argument bytes the callee
// took off the stack. The caller gets its stack back as if the callee had
// popped `expectedPop`, whatever it did.
template <class Fn, class... A>
__attribute__((noinline)) auto CallMeasuringPop(Fn fn, size_t expectedPop, size_t* popped, A... args) {
  TrampolineState& trampoline = Trampoline();
  trampoline.target = reinterpret_cast<uintptr_t>(fn);
  trampoline.expectedPop = expectedPop;
  const Fn measured = reinterpret_cast<Fn>(reinterpret_cast<uintptr_t>(&pe_slot_trampoline));
  auto result = measured(args...);
  *popped = trampoline.exitSp - trampoline.entrySp - sizeof(void*);
  return result;
}
#endif

}  // namespace callee_pop
