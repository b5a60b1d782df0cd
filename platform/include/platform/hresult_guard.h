// What an exception means as an HRESULT, in one place for every layer: the
// platform's exports and, through GuardInterfaceCall (com/interface_guard.h),
// the interface methods of the layers above run their bodies through it.
#pragma once

#include <new>
#include <stdexcept>
#include <utility>

#include "platform/win_types.h"

namespace platform {

// `body`'s answer (a callable returning HRESULT); no exception leaves it.
// std::bad_alloc and std::length_error (a container asked to grow past what
// it can hold) become E_OUTOFMEMORY; any other exception is a fault of ours
// and becomes E_UNEXPECTED.
template <class Body>
[[nodiscard]] HRESULT GuardHresult(Body&& body) noexcept {
  try {
    return std::forward<Body>(body)();
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  } catch (const std::length_error&) {
    return E_OUTOFMEMORY;
  } catch (...) {
    return E_UNEXPECTED;
  }
}

}  // namespace platform
