// Calling an interface method by its vtable slot number, the way a client
// built without our headers does, and recording on the other side which
// method ran and what it received.
//
// The caller's function pointer types are built from the published argument
// types mapped to plain binary shapes (every pointer a `const void*`, a GUID
// or a Quality a local struct of the published layout, a reference a pointer
// to one) and carry their own calling convention, so a header that declares a
// method out of order, with another argument type or without the convention
// gives a wrong method name, a wrong argument, a wrong result or a wrong number
// of argument bytes popped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <tuple>
#include <type_traits>
#include <utility>

#include "runtime/dshow_types.h"
#include "tests/support/callee_pop_trampoline.h"

// The target's calling convention, spelled here independently of the
// project's STDMETHODCALLTYPE.
#if defined(__i386__)
#define PE_ABI_CALL __attribute__((stdcall))
#else
#define PE_ABI_CALL
#endif

namespace wire {

// The published shapes of the structures passed by value.
struct Guid {
  uint32_t data1;
  uint16_t data2;
  uint16_t data3;
  uint8_t data4[8];
};
struct QualityMessage {
  int32_t type;
  int32_t proportion;
  int64_t late;
  int64_t timeStamp;
};
static_assert(sizeof(Guid) == 16 && sizeof(QualityMessage) == 24);

inline bool operator==(const Guid& a, const Guid& b) {
  return std::memcmp(&a, &b, sizeof(Guid)) == 0;
}
inline bool operator==(const QualityMessage& a, const QualityMessage& b) {
  return a.type == b.type && a.proportion == b.proportion && a.late == b.late && a.timeStamp == b.timeStamp;
}

// How a value of a declared type travels: Of<T>::type.
template <class T, class = void>
struct Of;
template <class T>
struct Of<T, std::enable_if_t<std::is_arithmetic_v<T>>> {
  using type = T;
};
template <class T>
struct Of<T, std::enable_if_t<std::is_enum_v<T>>> {
  using type = std::underlying_type_t<T>;
};
template <class T>
struct Of<T*> {
  using type = const void*;
};
template <>
struct Of<GUID> {
  using type = Guid;
};
template <>
struct Of<Quality> {
  using type = QualityMessage;
};

// A reference argument travels as a pointer to the value, which the caller
// keeps in `Stored`.
template <class P>
using Stored = typename Of<std::remove_cv_t<std::remove_reference_t<P>>>::type;
template <class P>
using Passed = std::conditional_t<std::is_reference_v<P>, const Stored<P>*, Stored<P>>;

template <class P>
Stored<P> Received(P value) {
  using T = std::remove_cv_t<std::remove_reference_t<P>>;
  if constexpr (std::is_pointer_v<T>) {
    return reinterpret_cast<const void*>(value);
  } else if constexpr (std::is_class_v<T>) {
    static_assert(sizeof(T) == sizeof(Stored<P>), "a by-value structure has its published size");
    Stored<P> shape;
    std::memcpy(&shape, &value, sizeof(shape));
    return shape;
  } else {
    return static_cast<Stored<P>>(value);
  }
}

template <class P>
Passed<P> Pass(Stored<P>& value) {
  if constexpr (std::is_reference_v<P>) {
    return &value;
  } else {
    return value;
  }
}

// Recognisable values: a different one for every method and argument, 64-bit
// values with both halves set, never a null pointer (fake pointers are never
// dereferenced).
constexpr uint32_t NameHash(const char* name) {
  uint32_t hash = 2166136261u;
  for (; *name != '\0'; ++name) hash = (hash ^ static_cast<uint8_t>(*name)) * 16777619u;
  return hash;
}
constexpr uint64_t Mix(uint64_t x) {
  x += 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return (x ^ (x >> 31)) | 0x0001000000010000ull;
}
constexpr uint64_t Seed(const char* method, uint32_t argument) {
  return (uint64_t{NameHash(method)} << 8) | argument;
}
constexpr uint32_t kResultArgument = 0xFF;

template <class T>
T Recognisable(uint64_t seed) {
  const uint64_t bits = Mix(seed);
  if constexpr (std::is_same_v<T, const void*>) {
    return reinterpret_cast<const void*>(static_cast<uintptr_t>(bits) & ~uintptr_t{0xF});
  } else if constexpr (std::is_floating_point_v<T>) {
    return static_cast<T>(bits >> 40) + 0.625;
  } else if constexpr (std::is_same_v<T, Guid>) {
    const uint64_t tail = Mix(bits);
    Guid guid{static_cast<uint32_t>(bits), static_cast<uint16_t>(bits >> 32), static_cast<uint16_t>(bits >> 48), {}};
    for (int i = 0; i < 8; ++i) guid.data4[i] = static_cast<uint8_t>(tail >> (8 * i));
    return guid;
  } else if constexpr (std::is_same_v<T, QualityMessage>) {
    const uint64_t more = Mix(bits);
    return {static_cast<int32_t>(bits), static_cast<int32_t>(bits >> 32), static_cast<int64_t>(more),
            static_cast<int64_t>(Mix(more))};
  } else {
    return static_cast<T>(bits);
  }
}

// The implementation side: every method of a recorder reports here.
class MethodRecorder {
 public:
  // Called by the method `name` with the arguments it received, declared as
  // P. Returns the method's recognisable result.
  template <class R, class... P>
  R Hit(const char* name, P... args) {
    ++calls;
    ranMethod = name;
    uint32_t index = 0;
    ((argumentsIntact = (Received<P>(args) == Recognisable<Stored<P>>(Seed(name, index++))) && argumentsIntact), ...);
    return Recognisable<R>(Seed(name, kResultArgument));
  }

  int calls = 0;
  const char* ranMethod = nullptr;
  bool argumentsIntact = true;
};

using callee_pop::TrampolineState;
#if defined(__i386__)
using callee_pop::pe_slot_trampoline;
using callee_pop::Trampoline;
#endif

struct SlotOutcome {
  bool resultRight;
  bool canaryIntact;
  size_t publishedPop;  // argument bytes of the published signature, object pointer included
  size_t calleePopped;  // what the slot popped; the caller pops on targets without a callee-pops convention
};

// Calls slot `slot` of `object`'s vtable as the published method `name`
// with arguments declared as P, passing recognisable values.
template <class R, class... P, size_t... I>
__attribute__((noinline)) SlotOutcome CallSlotWith(void* object, size_t slot, const char* name,
                                                   std::index_sequence<I...>) {
  using Fn = R(PE_ABI_CALL*)(void*, Passed<P>...);
  const Fn fn = reinterpret_cast<Fn>((*static_cast<void* const* const*>(object))[slot]);
  std::tuple<Stored<P>...> values{Recognisable<Stored<P>>(Seed(name, static_cast<uint32_t>(I)))...};
  // Stack arguments take whole 4-byte words.
  // NOLINTNEXTLINE(bugprone-sizeof-expression): a pointer parameter takes a pointer's stack words
  const size_t publishedPop = ((sizeof(void*) + 3) / 4 * 4) + (size_t{0} + ... + ((sizeof(Passed<P>) + 3) / 4 * 4));
  volatile uint32_t canary = 0xC0DE5AFEu;
#if defined(__i386__)
  TrampolineState& trampoline = Trampoline();
  trampoline.target = reinterpret_cast<uintptr_t>(fn);
  trampoline.expectedPop = publishedPop;
  const Fn measured = reinterpret_cast<Fn>(reinterpret_cast<uintptr_t>(&pe_slot_trampoline));
  const R result = measured(object, Pass<P>(std::get<I>(values))...);
  const size_t popped = trampoline.exitSp - trampoline.entrySp - sizeof(void*);
#else
  const R result = fn(object, Pass<P>(std::get<I>(values))...);
  const size_t popped = publishedPop;
#endif
  return {result == Recognisable<R>(Seed(name, kResultArgument)), canary == 0xC0DE5AFEu, publishedPop, popped};
}

template <class R, class... P>
SlotOutcome CallSlot(void* object, size_t slot, const char* name) {
  return CallSlotWith<R, P...>(object, slot, name, std::index_sequence_for<P...>{});
}

// One published method: its name and how to call it by slot.
struct SlotEntry {
  const char* name;
  SlotOutcome (*call)(void* object, size_t slot, const char* name);
};

}  // namespace wire
