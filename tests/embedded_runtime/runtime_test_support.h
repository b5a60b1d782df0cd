// What the tests of the runtime's objects share: the COM runtime initialised
// around each test, with the embedded runtime loaded.
#pragma once

#include <gtest/gtest.h>

#include "embedded_runtime/embedded_runtime.h"
#include "platform/com_api.h"

class RuntimeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    CoInitialize(nullptr);
    ASSERT_EQ(EmbeddedRuntimeRegistered(), TRUE);
  }
  void TearDown() override { CoUninitialize(); }
};
