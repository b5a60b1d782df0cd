// play --filter: any registered filter with one input and one output pin in
// the middle (the frame check example, built by this build, beside the
// picture events filter), and the refusals of those that cannot stand there.
#include <gtest/gtest.h>

#include <cstdint>
#include <nlohmann/json.hpp>
#include <vector>

#include "embedded_runtime/crc32c.h"
#include "embedded_runtime/video_format.h"
#include "embedded_runtime/video_test_pattern.h"
#include "program_runner.h"

namespace program_test {
namespace {

constexpr char kPictureEventsClsid[] = "{0173EEF5-1FDE-479C-9F24-34C3CB0B3243}";
constexpr char kFrameCheckClsid[] = "{F71C4A3A-6997-43D7-BB5D-FCD52272648E}";
// The embedded runtime's renderer: a class of the process, one input pin.
constexpr char kRendererClsid[] = "{F5FC2F0E-10AD-4733-81FC-33FB0D8BE133}";
constexpr char kInvertingName[] = "Test Inverting Filter";
constexpr int kExitUsage = 2;
constexpr int kExitNotRegistered = 5;
constexpr int kExitCheckFailed = 7;
// The event the inverting filter raises for each frame (EC_USER + 0x42).
constexpr int kInvertedEvent = 0x8042;

// The count of `code` in a JSON summary's graph_events, or -1.
int64_t EventCount(const nlohmann::json& summary, int code) {
  if (!summary.contains("graph_events")) return -1;
  for (const auto& entry : summary["graph_events"]) {
    if (entry.value("code", 0) == code) return entry.value("count", int64_t{0});
  }
  return 0;
}

// The CRC-32C of `frames` pattern frames of `format`, each byte inverted, as
// the inverting filter hands them on.
std::string InvertedPatternChecksum(const VideoFormat& format, int frames) {
  std::vector<uint8_t> frame(static_cast<size_t>(VideoFrameSize(format)));
  uint32_t crc = 0;
  for (int n = 0; n < frames; ++n) {
    EXPECT_TRUE(FillTestPattern(format, static_cast<uint32_t>(n), frame.data(), frame.size()));
    for (uint8_t& byte : frame) byte = static_cast<uint8_t>(~byte);
    crc = Crc32cExtend(crc, frame.data(), frame.size());
  }
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", crc);
  return text;
}

class PlayFilterTest : public ProgramTest {
 protected:
  void SetUp() override {
    ProgramTest::SetUp();
    Register();
    const Result frameCheck = Run({"register", PE_FRAME_CHECK_MODULE_PATH});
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
    std::vector<std::string> args{"play", "--json", "--frames", "30"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const Result result = Run(args);
    const std::string why = c.args[1];
    ASSERT_EQ(result.exitCode, 0) << why << ": " << result.err << result.out;
    const nlohmann::json summary = nlohmann::json::parse(result.out, nullptr, false);
    ASSERT_FALSE(summary.is_discarded()) << why << ": " << result.out;
    EXPECT_EQ(summary["filter_clsid"], c.clsid) << why;
    EXPECT_EQ(summary["filter_has_events_control"], c.events > 0) << why;
    EXPECT_EQ(summary["frames_delivered"], 30) << why;
    EXPECT_EQ(summary["picture_events"], c.events) << why;
    EXPECT_EQ(summary["data_unchanged"], true) << why;
    EXPECT_EQ(summary["copy_mode"], c.copyMode) << why;
  }

  const Result text = Run({"play", "--frames", "10", "--filter", kFrameCheckClsid});
  ASSERT_EQ(text.exitCode, 0) << text.err;
  EXPECT_NE(text.out.find("filter:                      QIRO Frame Check " + std::string(kFrameCheckClsid)),
            std::string::npos)
      << text.out;
  EXPECT_NE(text.out.find("picture events:              0 (the filter has no IPictureEventsControl)"),
            std::string::npos)
      << text.out;

  const Result unregistered = Run({"unregister", PE_FRAME_CHECK_MODULE_PATH});
  ASSERT_EQ(unregistered.exitCode, 0) << unregistered.err;
  const Result gone = Run({"play", "--frames", "10", "--filter", kFrameCheckClsid});
  EXPECT_EQ(gone.exitCode, kExitNotRegistered) << gone.err;
  EXPECT_TRUE(IsOneErrorLine(gone.err)) << gone.err;
}

// A filter that changes the data fails play's data check (exit 7, with a
// line that names the way out); --no-data-check plays it and gives the
// CRC-32C of what arrived, the same on every run and on either allocator
// path; the filter's own events are counted by code.
TEST_F(PlayFilterTest, AFilterThatChangesTheDataPlaysWithNoDataCheck) {
  const Result registered = Run({"register", PE_INVERTING_MODULE_PATH});
  ASSERT_EQ(registered.exitCode, 0) << registered.err;

  const Result checked = Run({"play", "--json", "--frames", "12", "--filter", kInvertingName});
  EXPECT_EQ(checked.exitCode, kExitCheckFailed) << checked.err;
  EXPECT_TRUE(IsOneErrorLine(checked.err)) << checked.err;
  EXPECT_NE(checked.err.find("--no-data-check"), std::string::npos) << checked.err;
  const nlohmann::json failed = nlohmann::json::parse(checked.out, nullptr, false);
  ASSERT_FALSE(failed.is_discarded()) << checked.out;
  EXPECT_EQ(failed["data_unchanged"], false);
  EXPECT_EQ(EventCount(failed, kInvertedEvent), 12);

  const VideoFormat format = {VideoSubtype::kRgb32, 320, 240};
  const std::string expected = InvertedPatternChecksum(format, 12);
  for (const char* path : {"--json", "--read-only"}) {
    for (int run = 0; run < 2; ++run) {
      const Result result =
          Run({"play", "--json", path, "--frames", "12", "--filter", kInvertingName, "--no-data-check"});
      ASSERT_EQ(result.exitCode, 0) << path << ": " << result.err << result.out;
      const nlohmann::json summary = nlohmann::json::parse(result.out, nullptr, false);
      ASSERT_FALSE(summary.is_discarded()) << result.out;
      EXPECT_TRUE(summary["data_unchanged"].is_null()) << path;
      EXPECT_EQ(summary["data_checked"], false) << path;
      EXPECT_EQ(summary["data_crc32c"], expected) << path << " run " << run;
      EXPECT_EQ(summary["data_bytes"], 12 * VideoFrameSize(format)) << path;
      EXPECT_EQ(summary["copy_mode"], std::string(path) == "--read-only") << path;
      EXPECT_EQ(EventCount(summary, kInvertedEvent), 12) << path;
      EXPECT_EQ(EventCount(summary, 0x01), 1) << path << ": EC_COMPLETE";
    }
  }

  const Result text = Run({"play", "--frames", "12", "--filter", kInvertingName, "--no-data-check"});
  ASSERT_EQ(text.exitCode, 0) << text.err;
  for (const std::string& part :
       {std::string("data unchanged:              not checked (--no-data-check)"),
        "data checksum:               CRC-32C " + expected + " of " + std::to_string(12 * VideoFrameSize(format)) +
            " bytes",
        std::string("graph events by code:        EC_COMPLETE (0x1) 1, EC_USER+0x42 (0x8042) 12")}) {
    EXPECT_NE(text.out.find(part), std::string::npos) << part << " in:\n" << text.out;
  }

  // The picture events filter's events are counted the same way.
  const Result events = Run({"play", "--json", "--frames", "12"});
  ASSERT_EQ(events.exitCode, 0) << events.err;
  const nlohmann::json summary = nlohmann::json::parse(events.out, nullptr, false);
  EXPECT_EQ(EventCount(summary, 0x800A), 12) << events.out;
  EXPECT_EQ(summary["data_checked"], true);
  EXPECT_FALSE(summary.contains("data_crc32c")) << "a checksum only without the check";
}

// The same for a file's frames: the checksum is the inverted file's.
TEST_F(PlayFilterTest, NoDataCheckGivesTheChecksumOfAFilesFramesAsTheyArrived) {
  const Result registered = Run({"register", PE_INVERTING_MODULE_PATH});
  ASSERT_EQ(registered.exitCode, 0) << registered.err;
  constexpr size_t kFrameBytes = 5 * 3 + 2 * 3 * 2;  // 5x3 4:2:0
  std::string file = "YUV4MPEG2 W5 H3 F25:1\n";
  std::vector<uint8_t> inverted;
  for (int f = 0; f < 4; ++f) {
    file += "FRAME\n";
    for (size_t i = 0; i < kFrameBytes; ++i) {
      const auto byte = static_cast<uint8_t>(f * 40 + i * 3);
      file.push_back(static_cast<char>(byte));
      inverted.push_back(static_cast<uint8_t>(~byte));
    }
  }
  const std::string input = dir + "/in.y4m";
  WriteFile(input, file);
  const Result checked = Run({"play", "--json", "--input", input, "--filter", kInvertingName});
  EXPECT_EQ(checked.exitCode, kExitCheckFailed) << checked.err;
  const Result result = Run({"play", "--json", "--input", input, "--filter", kInvertingName, "--no-data-check"});
  ASSERT_EQ(result.exitCode, 0) << result.err << result.out;
  const nlohmann::json summary = nlohmann::json::parse(result.out, nullptr, false);
  char expected[16];
  std::snprintf(expected, sizeof expected, "0x%08X", Crc32c(inverted.data(), inverted.size()));
  EXPECT_EQ(summary["data_crc32c"], expected);
  EXPECT_EQ(summary["data_bytes"], inverted.size());
  EXPECT_EQ(EventCount(summary, kInvertedEvent), 4);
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
