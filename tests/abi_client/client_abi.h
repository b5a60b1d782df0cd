// What an outside client knows of our binary interface: plain C types, the
// published method order and the calling convention. Deliberately nothing
// from the project's headers, so a misdeclared method or a missing calling
// convention in the project shows up as a wrong result or a moved stack.
#pragma once

#include <cstddef>
#include <cstdint>

#include "tests/support/callee_pop_trampoline.h"

#if defined(__i386__)
#define PE_CLIENT_STDCALL __attribute__((stdcall))
#else
#define PE_CLIENT_STDCALL
#endif

namespace client {

struct Guid {
  uint32_t d1;
  uint16_t d2, d3;
  uint8_t d4[8];
};

using Hresult = int32_t;

// Calls `fn` and reports how many argument bytes the callee popped beyond
// (or short of) what the published signature has. With the right convention
// on both sides it is 0; a callee of the C convention called as __stdcall
// pops nothing and reports minus the argument size. Only 32-bit x86 has a
// callee-pops convention; elsewhere the caller pops and it reads 0.
template <class R, class... P, class... A>
R CallMeasured(R(PE_CLIENT_STDCALL* fn)(P...), ptrdiff_t* drift, A... args) {
#if defined(__i386__)
  const size_t published = (size_t{0} + ... + ((sizeof(P) + 3) / 4 * 4));
  size_t popped = 0;
  R result = callee_pop::CallMeasuringPop(fn, published, &popped, static_cast<P>(args)...);
  *drift = static_cast<ptrdiff_t>(popped) - static_cast<ptrdiff_t>(published);
  return result;
#else
  *drift = 0;
  return fn(static_cast<P>(args)...);
#endif
}

// Slot `index` of the vtable of the interface pointer `object`.
template <class Fn>
Fn Slot(void* object, int index) {
  void** vtable = *static_cast<void***>(object);
  return reinterpret_cast<Fn>(vtable[index]);
}

// The IUnknown slots every interface starts with.
using QueryInterfaceFn = Hresult(PE_CLIENT_STDCALL*)(void* self, const Guid* iid, void** out);
using AddRefFn = uint32_t(PE_CLIENT_STDCALL*)(void* self);
using ReleaseFn = uint32_t(PE_CLIENT_STDCALL*)(void* self);

}  // namespace client
