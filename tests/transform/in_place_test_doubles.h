// Doubles only the in-place filter's tests need.
#pragma once

#include <string>
#include <utility>

#include "runtime/dshow.h"
#include "tests/support/fake_allocator.h"

namespace in_place_test {

// A FakeAllocator whose GetProperties can be made to fail, for the paths that
// size one allocator after another.
class PropertiesAllocator final : public FakeAllocator {
 public:
  explicit PropertiesAllocator(std::string fakeName) : FakeAllocator(std::move(fakeName)) {}
  // `getPropertiesResult` when it is a failure (nothing written), else the
  // fake's own answer.
  HRESULT STDMETHODCALLTYPE GetProperties(ALLOCATOR_PROPERTIES* out) override {
    if (FAILED(getPropertiesResult)) return getPropertiesResult;
    return FakeAllocator::GetProperties(out);
  }

  HRESULT getPropertiesResult = S_OK;
};

}  // namespace in_place_test
