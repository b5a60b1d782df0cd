// Where exceptions become HRESULTs in the layers above the platform: every
// interface method whose body may throw runs it through GuardInterfaceCall,
// and every call out to a peer that must not let a peer's fault through runs
// it through GuardPeerCall.
#pragma once

#include <utility>

#include "platform/com_api.h"
#include "platform/hresult_guard.h"

// Runs `body` (a callable returning HRESULT) and answers its result; no
// exception leaves it. std::bad_alloc and std::length_error (a container
// asked to grow past what it can hold) become E_OUTOFMEMORY; any other
// exception is a fault of ours and becomes E_UNEXPECTED.
//
// clang's thread-safety analysis gives a lambda none of its caller's
// capabilities: a body that touches fields guarded by a lock the caller
// already holds starts by asserting it (`lock.AssertHeld()`); a body that
// takes the lock itself needs nothing more.
template <class Body>
[[nodiscard]] HRESULT GuardInterfaceCall(Body&& body) noexcept {
  // The platform's exports answer exceptions the same way: one mapping.
  return platform::GuardHresult(std::forward<Body>(body));
}

// Runs `body`, a call out to another object's interface method, and answers
// its result. A method of a published interface never throws; one that does
// is at fault, and its exception ends here rather than go on through the
// interface method of ours that made the call: any exception becomes E_FAIL,
// the answer of a call that failed for reasons of the callee's own.
template <class Body>
[[nodiscard]] HRESULT GuardPeerCall(Body&& body) noexcept {
  try {
    return std::forward<Body>(body)();
  } catch (...) {
    return E_FAIL;
  }
}
