// What the stress tests of the built module share besides the graph
// (tests/support/module_graph.h): their iteration scale and a fixture that
// registers the module and checks that it goes at the end.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "platform/test_hooks.h"
#include "tests/support/module_graph.h"

// The iteration counts of the stress tests are sized for a native build;
// the sanitizers run the same tests with fewer rounds so that each stays
// well under a minute.
#if defined(PE_STRESS_SANITIZED)
inline constexpr int kStressScale = 2;
#else
inline constexpr int kStressScale = 1;
#endif

// Each test registers the module, and ends with everything released: the
// module answers that it may go, and goes.
class ModuleGraphTest : public ::testing::Test {
 protected:
  void SetUp() override {
    PlatformResetRegistry();
    ASSERT_EQ(CoInitialize(nullptr), S_OK);
    ASSERT_EQ(EmbeddedRuntimeRegistered(), TRUE);
    modulePath = BuiltModulePath();
    ASSERT_FALSE(modulePath.empty());
    ASSERT_EQ(CallModuleExport(modulePath, "DllRegisterServer"), S_OK);
  }
  void TearDown() override {
    graph.Release();
    EXPECT_EQ(CallModuleExport(modulePath, "DllCanUnloadNow", true), S_OK);
    CoFreeUnusedLibraries();
    EXPECT_FALSE(ModuleLoaded(modulePath));
    EXPECT_EQ(CallModuleExport(modulePath, "DllUnregisterServer"), S_OK);
    CoUninitialize();
    PlatformResetRegistry();
  }

  std::string modulePath;
  ModuleGraph graph;
};
