/*
 * Checks that loading the embedded runtime leaves its classes registered.
 */
#include <gtest/gtest.h>

#include "embedded_runtime/embedded_runtime.h"

TEST(EmbeddedRuntimeEntry, LoadingRegistersEveryClass) {
  EXPECT_EQ(EmbeddedRuntimeRegistered(), TRUE);
}
