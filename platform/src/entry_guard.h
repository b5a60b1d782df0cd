// The platform's exports are its boundary: no exception leaves one. Those
// that answer an HRESULT run their bodies through GuardHresult
// (platform/hresult_guard.h), those that set the last error through
// GuardLastError. (The registry's exports keep their own, which also take
// its lock.)
#pragma once

#include <new>
#include <stdexcept>
#include <utility>

#include "platform/hresult_guard.h"
#include "platform/kernel_api.h"
#include "platform/registry_api.h"
#include "platform/win_types.h"

namespace platform {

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
