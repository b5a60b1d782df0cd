// What an outside client knows of our binary interface: plain C types, the
// published method order and the calling convention. Deliberately nothing
// from the project's headers, so a misdeclared method or a missing calling
// convention in the project shows up as a wrong result or a moved stack.
#pragma once

#include <cstddef>
#include <cstdint>

#if defined(__i386__)
#define CLIENT_STDCALL __attribute__((stdcall))
#else
#define CLIENT_STDCALL
#endif

namespace client {

struct Guid {
  uint32_t d1;
  uint16_t d2, d3;
  uint8_t d4[8];
};

using Hresult = int32_t;

// The stack pointer, read where the compiler cannot move the read across a
// call. Only 32-bit x86 has a convention in which the callee pops its
// arguments, so only there can a mismatch move it; elsewhere (where an
// optimised caller may also pop late) it reads as 0.
inline uintptr_t StackPointer() {
  uintptr_t sp = 0;
#if defined(__i386__)
  asm volatile("movl %%esp, %0" : "=r"(sp) : : "memory");
#endif
  return sp;
}

// Calls `fn` and reports by how many bytes the call moved the caller's stack
// pointer. With the right convention on both sides it is 0; a callee that
// pops too little or too much (cdecl against stdcall) moves it.
template <class R, class... P, class... A>
__attribute__((noinline)) R CallMeasured(R(CLIENT_STDCALL* fn)(P...), ptrdiff_t* drift, A... args) {
  const uintptr_t before = StackPointer();
  R result = fn(static_cast<P>(args)...);
  const uintptr_t after = StackPointer();
  *drift = static_cast<ptrdiff_t>(after - before);
  return result;
}

// Slot `index` of the vtable of the interface pointer `object`.
template <class Fn>
Fn Slot(void* object, int index) {
  void** vtable = *static_cast<void***>(object);
  return reinterpret_cast<Fn>(vtable[index]);
}

// The IUnknown slots every interface starts with.
using QueryInterfaceFn = Hresult(CLIENT_STDCALL*)(void* self, const Guid* iid, void** out);
using AddRefFn = uint32_t(CLIENT_STDCALL*)(void* self);
using ReleaseFn = uint32_t(CLIENT_STDCALL*)(void* self);

}  // namespace client
