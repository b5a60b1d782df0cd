// The register and unregister commands report what happened to the
// registry: once the module's entry has succeeded, running out of memory
// while the result is shown does not make the command fail.
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "picture_events_tool/commands.h"
#include "picture_events_tool/tool_error.h"
#include "platform/test_hooks.h"
#include "tests/support/failure_injection.h"
#include "tests/support/silenced_stdout.h"

namespace {

using EntryCallsFn = int (*)();

TEST(RegisterCommand, ADoneRegistrationSucceedsWhicheverAllocationFailsAfterIt) {
  PE_SKIP_UNLESS_HEAP_FAILURES_INJECTABLE();
  char pattern[] = "/tmp/picture_events_register_XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const std::string folder = pattern;
  picture_events_tool::Context context;
  context.registryPath = folder + "/registry.reg";
  context.registrySource = "the test";
  // Kept loaded, so the count survives the command's own load and unload.
  void* module = dlopen(PE_SUCCEEDING_MODULE_PATH, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(module, nullptr) << dlerror();
  auto entryCalls = reinterpret_cast<EntryCallsFn>(dlsym(module, "RegistrationEntryCalls"));
  ASSERT_NE(entryCalls, nullptr);

  for (bool unregister : {false, true}) {
    for (LONG n = 1;; ++n) {
      const int callsBefore = entryCalls();
      int code = -1;
      bool threw = false;
      LONG failed = 0;
      {
        const SilencedStdout silenced;
        PlatformFailAllocationsOnThisThread(n - 1, 1);
        try {
          code = picture_events_tool::RunRegister(context, PE_SUCCEEDING_MODULE_PATH, unregister);
        } catch (...) {
          threw = true;
        }
        failed = PlatformThreadFailedAllocationCount();
        PlatformFailAllocationsOnThisThread(0, 0);
      }

      if (entryCalls() > callsBefore) {
        EXPECT_FALSE(threw) << (unregister ? "unregister" : "register") << ", allocation " << n
                            << ": the entry succeeded, yet the command failed";
        EXPECT_EQ(code, picture_events_tool::kExitOk) << "allocation " << n;
      }
      if (failed == 0 || n > 1000) break;
    }
  }
  dlclose(module);
  const std::string remove = "rm -rf '" + folder + "'";
  EXPECT_EQ(std::system(remove.c_str()), 0);
}

}  // namespace
