// play --filter: any registered filter with one input and one output pin in
// the middle (the frame check example, built by this build, beside the
// picture events filter), and the refusals of those that cannot stand there.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "program_runner.h"

namespace program_test {
namespace {

constexpr char kPictureEventsClsid[] = "{0173EEF5-1FDE-479C-9F24-34C3CB0B3243}";
constexpr char kFrameCheckClsid[] = "{F71C4A3A-6997-43D7-BB5D-FCD52272648E}";
// The embedded runtime's renderer: a class of the process, one input pin.
constexpr char kRendererClsid[] = "{F5FC2F0E-10AD-4733-81FC-33FB0D8BE133}";
// The two refusals differ in whether the filter was found: 5 means that no registration matches
// the id or name, 2 that the filter exists but does not suit the requested run.
constexpr int kExitUsage = 2;
constexpr int kExitNotRegistered = 5;

// Registers both filters before each test, so a test can choose either by id or by name. A fatal
// failure in SetUp keeps the test body from running, so no test goes on with half of the
// registrations.
class PlayFilterTest : public ProgramTest {
 protected:
  void SetUp() override {
    ProgramTest::SetUp();
    Register();
    const Result frameCheck = Run({"register", FRAME_CHECK_MODULE_PATH});
    ASSERT_EQ(frameCheck.exitCode, 0) << frameCheck.err;
  }
};

TEST_F(PlayFilterTest, AnyRegisteredOneInOneOutFilterPlaysInTheMiddle) {
  struct Case {
    std::vector<std::string> args;
    const char* clsid;
    int events;
    bool copyMode;
  };
  // The names are given in another letter case than the registered ones, so the lookup has to
  // ignore case. The two --read-only rows belong together: the picture events filter falls back to
  // copying, the frame check filter does not.
  const Case kCases[] = {
      {{"--filter", kPictureEventsClsid}, kPictureEventsClsid, 30, false},
      {{"--filter", "qiro picture events embedded", "--read-only"}, kPictureEventsClsid, 30, true},
      {{"--filter", kFrameCheckClsid}, kFrameCheckClsid, 0, false},
      // It only reads the frames, so even a read-only allocator is shared.
      {{"--filter", "QIRO Frame Check", "--read-only", "--format", "yuy2", "--size", "64x32"},
       kFrameCheckClsid,
       0,
       false},
  };
  for (const Case& c : kCases) {
    // The common options come first and the case's own follow. With 30 frames, an events value of
    // 30 means one event per frame.
    std::vector<std::string> args{"play", "--json", "--frames", "30"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const Result result = Run(args);
    // Each case starts with --filter, so args[1] is the id or name that was asked for.
    const std::string why = c.args[1];
    ASSERT_EQ(result.exitCode, 0) << why << ": " << result.err << result.out;
    // The last argument turns exceptions off: bad JSON gives a discarded value, which the next
    // line reports together with the output.
    const nlohmann::json summary = nlohmann::json::parse(result.out, nullptr, false);
    ASSERT_FALSE(summary.is_discarded()) << why << ": " << result.out;
    EXPECT_EQ(summary["filter_clsid"], c.clsid) << why;
    // Deriving this from the event count works only because no case here switches the events off.
    // A --no-events case would have the control and still count 0.
    EXPECT_EQ(summary["filter_has_events_control"], c.events > 0) << why;
    EXPECT_EQ(summary["frames_delivered"], 30) << why;
    EXPECT_EQ(summary["picture_events"], c.events) << why;
    EXPECT_EQ(summary["data_unchanged"], true) << why;
    EXPECT_EQ(summary["copy_mode"], c.copyMode) << why;
  }

  // The same run without --json. The expected strings include the column padding, so a change to
  // the label width fails here too.
  const Result text = Run({"play", "--frames", "10", "--filter", kFrameCheckClsid});
  ASSERT_EQ(text.exitCode, 0) << text.err;
  EXPECT_NE(text.out.find("filter:                      QIRO Frame Check " + std::string(kFrameCheckClsid)),
            std::string::npos)
      << text.out;
  EXPECT_NE(text.out.find("picture events:              0 (the filter has no IPictureEventsControl)"),
            std::string::npos)
      << text.out;

  // Removes only the frame check module, after it has played successfully. The refusal that
  // follows therefore comes from the missing registration and not from a wrong id.
  const Result unregistered = Run({"unregister", FRAME_CHECK_MODULE_PATH});
  ASSERT_EQ(unregistered.exitCode, 0) << unregistered.err;
  const Result gone = Run({"play", "--frames", "10", "--filter", kFrameCheckClsid});
  EXPECT_EQ(gone.exitCode, kExitNotRegistered) << gone.err;
  EXPECT_TRUE(IsOneErrorLine(gone.err)) << gone.err;
}

TEST_F(PlayFilterTest, AFilterThatCannotStandInTheMiddleIsRefusedWithOneLine) {
  struct Case {
    std::vector<std::string> args;
    int exitCode;
    const char* said;
  };
  // The first two cases fail at the lookup, by id and by name. The last two name filters that are
  // found: one has no output pin, the other could play but offers nothing for --toggle-every to
  // switch.
  const Case kCases[] = {
      {{"--filter", "{CB9B4B55-BA22-4F13-A7F4-CF0A8FD0F7B6}"},
       kExitNotRegistered,
       "the filter {CB9B4B55-BA22-4F13-A7F4-CF0A8FD0F7B6} is not registered"},
      {{"--filter", "No Such Filter"}, kExitNotRegistered, "no filter named \"No Such Filter\""},
      {{"--filter", kRendererClsid}, kExitUsage, "has 1 input and 0 output pins"},
      {{"--filter", kFrameCheckClsid, "--toggle-every", "5"}, kExitUsage, "has no IPictureEventsControl to switch"},
  };
  for (const Case& c : kCases) {
    std::vector<std::string> args{"play", "--frames", "10"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const Result result = Run(args);
    EXPECT_EQ(result.exitCode, c.exitCode) << c.args[1] << ": " << result.err;
    EXPECT_TRUE(IsOneErrorLine(result.err)) << result.err;
    EXPECT_NE(result.err.find(c.said), std::string::npos) << result.err;
    // Nothing on stdout means that the refusal comes before any part of a summary is printed.
    EXPECT_EQ(result.out, "") << c.args[1];
  }
}

}  // namespace
}  // namespace program_test
