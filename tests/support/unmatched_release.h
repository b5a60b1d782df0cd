// Checks what a Release without a matching AddRef does: debug builds stop
// the process with a message (a death test), other builds destroy nothing
// and answer 0.
#pragma once

#include <gtest/gtest.h>

#include "platform/win_types.h"

template <class Release>
void ExpectUnmatchedReleaseCaught(Release release) {
#ifdef NDEBUG
  EXPECT_EQ(release(), 0u);
#else
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(static_cast<void>(release()), "Release without a matching AddRef");
#endif
}
