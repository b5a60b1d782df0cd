#include "com/interface_guard.h"

#include <gtest/gtest.h>

#include <functional>
#include <new>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "runtime/dshow.h"

namespace {

// What each exception becomes at an interface: the mapping written in
// CONTRIBUTING.md.
TEST(InterfaceGuardTest, MapsEachExceptionToItsHresult) {
  struct Case {
    const char* why;
    std::function<HRESULT()> body;
    HRESULT want;
  };
  const Case kCases[] = {
      {"the body's own answer passes unchanged", [] { return S_FALSE; }, S_FALSE},
      {"a failure the body returns passes unchanged", [] { return VFW_E_NOT_CONNECTED; }, VFW_E_NOT_CONNECTED},
      {"running out of memory is E_OUTOFMEMORY", []() -> HRESULT { throw std::bad_alloc(); }, E_OUTOFMEMORY},
      {"an array too long to allocate is running out of memory", []() -> HRESULT { throw std::bad_array_new_length(); },
       E_OUTOFMEMORY},
      {"a container grown past its limit is running out of memory",
       []() -> HRESULT {
         std::vector<char> grown;
         grown.reserve(grown.max_size() + 1);
         return S_OK;
       },
       E_OUTOFMEMORY},
      {"any other standard exception is our fault: E_UNEXPECTED", []() -> HRESULT { throw std::out_of_range("index"); },
       E_UNEXPECTED},
      {"a refusal of the system is not memory: E_UNEXPECTED",
       []() -> HRESULT { throw std::system_error(std::make_error_code(std::errc::resource_deadlock_would_occur)); },
       E_UNEXPECTED},
      {"something that is not a std::exception is E_UNEXPECTED", []() -> HRESULT { throw 7; }, E_UNEXPECTED},
  };
  for (const Case& c : kCases) EXPECT_EQ(GuardInterfaceCall(c.body), c.want) << c.why;
}

// The body runs once, and what it did stays done when it throws later.
TEST(InterfaceGuardTest, RunsTheBodyOnce) {
  int runs = 0;
  EXPECT_EQ(GuardInterfaceCall([&]() -> HRESULT {
              ++runs;
              throw std::bad_alloc();
            }),
            E_OUTOFMEMORY);
  EXPECT_EQ(runs, 1);
}

// A peer that throws out of its interface method breaks its contract,
// whatever it throws: the call out to it failed, and nothing goes further.
TEST(InterfaceGuardTest, APeersExceptionIsAFailedCall) {
  struct Case {
    const char* why;
    std::function<HRESULT()> call;
    HRESULT want;
  };
  const Case kCases[] = {
      {"the peer's own answer passes unchanged", [] { return S_FALSE; }, S_FALSE},
      {"a failure the peer returns passes unchanged", [] { return VFW_E_NOT_CONNECTED; }, VFW_E_NOT_CONNECTED},
      {"the peer running out of memory is its failure", []() -> HRESULT { throw std::bad_alloc(); }, E_FAIL},
      {"a standard exception of the peer's", []() -> HRESULT { throw std::runtime_error("peer"); }, E_FAIL},
      {"something that is not a std::exception", []() -> HRESULT { throw 7; }, E_FAIL},
  };
  for (const Case& c : kCases) EXPECT_EQ(GuardPeerCall(c.call), c.want) << c.why;
}

}  // namespace
