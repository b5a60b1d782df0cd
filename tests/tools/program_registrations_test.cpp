// Registrations as a user meets them: a damaged one is named, not skipped; one
// whose module file is gone can be removed; registering a CLSID that another
// module file held says so.
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/tools/program_runner.h"

namespace {

using program_test::ProgramTest;
using program_test::Result;

// Brings the registry into a state that is broken or out of date, then checks how the program
// reports or repairs it. Tests start from a good registration and change something behind the
// program's back: broken sections appended to the file, a module file deleted, a second copy of
// the module registered. The two parameterised fixtures add a table of cases to ProgramTest.
// Module copies live in dir, so deleting one leaves the built module alone.
constexpr char kClsid[] = "{0173EEF5-1FDE-479C-9F24-34C3CB0B3243}";
constexpr char kMapperKey[] = "QIRO Embedded Runtime\\Filter Registrations";

// One broken section and the complaint it must cause. The name becomes part of the test's name, so
// it must be unique and free of spaces and punctuation; why is searched for in stderr.
struct BadEntry {
  const char* name;
  const char* section;  // the key's last part
  const char* value;    // the lines below the key ("" for none)
  const char* why;
};

class BadRegistrations : public ProgramTest, public ::testing::WithParamInterface<BadEntry> {};

TEST_P(BadRegistrations, AreNamedOnStderrWhileTheOthersAreListed) {
  const BadEntry& c = GetParam();
  Register();
  std::string text = program_test::ReadFile(registry);
  // Appends the section as text, after a blank line. An empty value leaves a key with nothing
  // below it, which is the NoValue case.
  text += std::string("\n[HKEY_CLASSES_ROOT\\") + kMapperKey + "\\" + c.section + "]\n" + c.value + "\n";
  program_test::WriteFile(registry, text);
  for (const bool json : {false, true}) {
    const Result result = json ? Run({"filters", "--json"}) : Run({"filters"});
    // The damage shows in the exit code even though the listing itself is printed, so a script can
    // notice it without reading stderr.
    EXPECT_EQ(result.exitCode, 4) << c.name << ": " << result.err;
    EXPECT_NE(result.out.find(kClsid), std::string::npos) << c.name << ": the good one is listed\n" << result.out;
    // The first newline must be the last character, which allows one line for one damaged entry.
    EXPECT_EQ(result.err.find('\n'), result.err.size() - 1) << c.name << ": one line\n" << result.err;
    EXPECT_NE(result.err.find(std::string(kMapperKey) + "\\" + c.section), std::string::npos) << result.err;
    EXPECT_NE(result.err.find(c.why), std::string::npos) << c.name << ": " << result.err;
  }
}

// The "(5 bytes)" expected for CutShort is the number of hex pairs in its value.
INSTANTIATE_TEST_SUITE_P(
    Cases, BadRegistrations,
    ::testing::Values(BadEntry{"NoValue", "{11111111-1111-1111-1111-111111111111}", "", "has no Registration value"},
                      BadEntry{"TextValue", "{22222222-2222-2222-2222-222222222222}", "\"Registration\"=\"text\"",
                               "not REG_BINARY"},
                      BadEntry{"CutShort", "{33333333-3333-3333-3333-333333333333}",
                               "\"Registration\"=hex:51,46,52,31,ff", "(5 bytes) is not a whole registration"},
                      BadEntry{"OtherFormat", "{44444444-4444-4444-4444-444444444444}",
                               "\"Registration\"=hex:00,00,00,00", "is not a whole registration"},
                      BadEntry{"NameNoClsid", "not-a-clsid", "", "its name is not a CLSID"}),
    [](const ::testing::TestParamInfo<BadEntry>& param) { return std::string(param.param.name); });

// unregister --clsid removes a registration whose module file is gone, by
// CLSID or by friendly name, without loading a module.
class RemoveGone : public ProgramTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(RemoveGone, RemovesTheComKeysAndTheMapperEntry) {
  const std::string module = dir + "/libqiro_picture_events.so";
  // The copy is what gets registered and deleted, so the registry ends up naming a file that no
  // longer exists.
  program_test::WriteFile(module, program_test::ReadFile(PE_MODULE_PATH));
  ASSERT_EQ(Run({"register", module}).exitCode, 0);
  ASSERT_EQ(unlink(module.c_str()), 0);
  Result result = Run({"unregister", "--clsid", GetParam()});
  ASSERT_EQ(result.exitCode, 0) << result.err;
  EXPECT_NE(result.out.find("its COM keys and its filter mapper entry"), std::string::npos) << result.out;
  EXPECT_NE(result.out.find("is gone"), std::string::npos) << result.out;
  const std::string text = program_test::ReadFile(registry);
  // The CLSID stands in the COM keys as well as in the mapper entry, so its absence from the whole
  // file shows that both were removed.
  EXPECT_EQ(text.find(kClsid), std::string::npos) << text;
  result = Run({"filters"});
  EXPECT_EQ(result.exitCode, 0) << result.err;
  EXPECT_NE(result.out.find("no filters registered"), std::string::npos) << result.out;
  // Once removed, there is nothing left to remove.
  result = Run({"unregister", "--clsid", kClsid});
  EXPECT_EQ(result.exitCode, 5) << result.err;
}

INSTANTIATE_TEST_SUITE_P(Ways, RemoveGone, ::testing::Values(kClsid, "QIRO Picture Events Embedded"),
                         [](const ::testing::TestParamInfo<const char*>& param) {
                           // Test names cannot hold the braces or spaces of the parameters, so the
                           // index picks a name. A third value would need a name of its own here,
                           // since duplicates are rejected.
                           return std::string(param.index == 0 ? "ByClsid" : "ByFriendlyName");
                         });

TEST_F(ProgramTest, RegisteringAClsidThatAnotherModuleFileHeldNamesBothFiles) {
  Register();
  const std::string copy = dir + "/libqiro_picture_events.so";
  program_test::WriteFile(copy, program_test::ReadFile(PE_MODULE_PATH));
  char real[PATH_MAX];
  // The message is expected to show the resolved path, which can differ from PE_MODULE_PATH if
  // that contains links or dots.
  ASSERT_NE(realpath(PE_MODULE_PATH, real), nullptr);
  const Result result = Run({"register", copy});
  ASSERT_EQ(result.exitCode, 0) << result.err;
  EXPECT_NE(result.out.find(std::string(kClsid) + " was registered to the module file \"" + real +
                            "\"; it now names \"" + copy + "\""),
            std::string::npos)
      << result.out;
  // Registering the same file again replaces nothing.
  const Result again = Run({"register", copy});
  ASSERT_EQ(again.exitCode, 0) << again.err;
  // The notice depends on the file changing, not on the CLSID being registered already.
  EXPECT_EQ(again.out.find("was registered to"), std::string::npos) << again.out;
}

}  // namespace
