/*
 * Calls ModuleEntry with the four loader reasons and one unknown reason, 77, expects TRUE for
 * each, and then checks that ModuleHandle holds the instance passed in.
 */
#include "module/module_entry.h"

#include <gtest/gtest.h>

namespace {

TEST(ModuleEntryTest, EveryReasonIsAcceptedAndAttachStoresTheHandle) {
  // Its address serves as a unique, non-null value to recognise the handle by.
  static const char anchor = 0;
  const HINSTANCE instance = reinterpret_cast<HINSTANCE>(const_cast<char*>(&anchor));
  struct Case {
    const char* why;
    DWORD reason;
  };
  const Case kCases[] = {
      {"process attach", DLL_PROCESS_ATTACH},
      {"thread attach, though switched off", DLL_THREAD_ATTACH},
      {"thread detach, though switched off", DLL_THREAD_DETACH},
      {"process detach", DLL_PROCESS_DETACH},
      {"a reason of no meaning", 77},
  };
  for (const Case& c : kCases) EXPECT_EQ(ModuleEntry(instance, c.reason, nullptr), TRUE) << c.why;
  EXPECT_EQ(ModuleHandle, instance);
}

}  // namespace
