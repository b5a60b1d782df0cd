// The platform's exports are its boundary: no exception leaves one. These
// run an export's body and say what an exception that reaches it means, for
// the exports that answer an HRESULT and for those that set the last error.
// (The registry's exports keep their own, which also take its lock.)
#pragma once

#include <new>
#include <stdexcept>
#include <utility>

#include "platform/kernel_api.h"
#include "platform/registry_api.h"
#include "platform/win_types.h"

namespace platform {

// `body`'s answer; a failed allocation (a container grown past its limit
// included) is E_OUTOFMEMORY, anything else a fault of ours, E_UNEXPECTED.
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

// `body`'s answer; on an exception `failure`, with the last error set to
// ERROR_NOT_ENOUGH_MEMORY for a failed allocation and ERROR_INTERNAL_ERROR
// for anything else.
template <class Result, class Body>
[[nodiscard]] Result GuardLastError(Result failure, Body&& body) noexcept {
  try {
    return std::forward<Body>(body)();
  } catch (const std::bad_alloc&) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
  } catch (const std::length_error&) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
  } catch (...) {
    SetLastError(static_cast<DWORD>(ERROR_INTERNAL_ERROR));
  }
  return failure;
}

}  // namespace platform
