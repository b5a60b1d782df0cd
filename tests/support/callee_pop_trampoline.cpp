// The trampoline of callee_pop_trampoline.h.
#include "tests/support/callee_pop_trampoline.h"

#if defined(__i386__)

extern "C" {
// Read and written by the trampoline below; one call at a time.
__attribute__((visibility("hidden"), used)) callee_pop::TrampolineState pe_slot_trampoline_state;
}
// The assembly below reaches these fields by literal byte offsets, so moving one means changing
// both.
static_assert(offsetof(callee_pop::TrampolineState, target) == 0 &&
              offsetof(callee_pop::TrampolineState, expectedPop) == 4 &&
              offsetof(callee_pop::TrampolineState, entrySp) == 8 &&
              offsetof(callee_pop::TrampolineState, exitSp) == 12 &&
              offsetof(callee_pop::TrampolineState, returnAddress) == 16);

// The original return address is popped so the target's own return address takes its slot and the
// arguments stay in place. With entry at E and 12 bytes popped, the target returns at E+16, giving
// 16-4=12. ECX is reloaded because the call may clobber it; EAX and EDX keep the result.
asm(R"(
  .text
  .globl pe_slot_trampoline
  .hidden pe_slot_trampoline
  .type pe_slot_trampoline, @function
pe_slot_trampoline:
  call 1f
1:
  popl %ecx
  leal pe_slot_trampoline_state-1b(%ecx), %ecx
  movl %esp, 8(%ecx)
  popl %eax
  movl %eax, 16(%ecx)
  call *(%ecx)
  call 2f
2:
  popl %ecx
  leal pe_slot_trampoline_state-2b(%ecx), %ecx
  movl %esp, 12(%ecx)
  movl 8(%ecx), %esp
  addl 4(%ecx), %esp
  addl $4, %esp
  pushl 16(%ecx)
  ret
  .size pe_slot_trampoline, .-pe_slot_trampoline
)");

namespace callee_pop {
TrampolineState& Trampoline() {
  return pe_slot_trampoline_state;
}
}  // namespace callee_pop

#endif
