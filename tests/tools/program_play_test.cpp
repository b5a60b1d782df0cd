// picture-events end to end: register, filters, inspect, play in its modes,
// a YUV4MPEG2 round trip, unregister; each run is the program itself with a
// registry file of the test's own.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "program_runner.h"

namespace program_test {
namespace {

// Runs the command line and judges it by exit code, by what it prints on stdout and stderr, and by
// the bytes of the files it writes. State passes from one run to the next through the registry
// file and the YUV4MPEG2 files below dir, so a test that plays has to call Register() first.
// Results are read mostly from the --json summary, through ParseJson. MakeY4m builds both the
// inputs and the expected outputs, which lets the round trips compare whole files instead of
// samples.
constexpr char kFilterName[] = "QIRO Picture Events Embedded";
constexpr char kFilterClsid[] = "{0173EEF5-1FDE-479C-9F24-34C3CB0B3243}";
// Exit codes the tests expect: 2 when the options themselves are refused, 5 when the filter is not
// in the registry, 6 when an input or output file is at fault.
constexpr int kExitUsage = 2;
constexpr int kExitNotRegistered = 5;
constexpr int kExitFile = 6;

// With exceptions turned off, text that is not JSON gives a discarded value. contains() is false
// on it, but looking up a key with [] on a const one throws, so check before indexing.
nlohmann::json ParseJson(const std::string& text) {
  return nlohmann::json::parse(text, nullptr, false);
}

// The picture events filter's entries in `filters --json`.
std::vector<nlohmann::json> PictureEventsEntries(const nlohmann::json& listing) {
  std::vector<nlohmann::json> found;
  if (!listing.contains("filters")) return found;
  for (const auto& filter : listing["filters"]) {
    // An entry without a clsid counts as an empty string and is passed over. The match is exact,
    // braces and upper case included.
    if (filter.value("clsid", "") == kFilterClsid) found.push_back(filter);
  }
  return found;
}

// A 4:2:0 file of `frames` frames of 16x8 with header fields the program
// does not use, each frame's bytes different.
std::string MakeY4m(int frames, const std::string& extra = " It A128:117 C420mpeg2 XYSCSS=420MPEG2") {
  // The extra fields follow the F field directly, so a non-empty value must begin with a space.
  // The header does not depend on the frame count, which makes MakeY4m(2, x) an exact prefix of
  // MakeY4m(5, x).
  std::string text = "YUV4MPEG2 W16 H8 F30000:1001" + extra + "\n";
  for (int f = 0; f < frames; ++f) {
    text += "FRAME\n";
    // A 16x8 frame has 128 luma and 64 chroma bytes, 192 in all. Frame 0 starts 0, 7, 14 and frame
    // 1 starts 31, 38, 45, so swapped or repeated frames show up in a comparison.
    for (int i = 0; i < 16 * 8 * 3 / 2; ++i) text.push_back(static_cast<char>((f * 31 + i * 7) & 0xFF));
  }
  return text;
}

// The steps build on one registry file and must stay in this order: the listings and inspect need
// the registration, and the last checks need it gone again.
TEST_F(ProgramTest, RegisterFiltersInspectUnregister) {
  const Result registered = Run({"register"});
  ASSERT_EQ(registered.exitCode, 0) << registered.err;
  EXPECT_NE(registered.out.find("DllRegisterServer"), std::string::npos) << registered.out;
  EXPECT_NE(registered.out.find("S_OK (0x00000000)"), std::string::npos) << registered.out;
  EXPECT_EQ(registered.err, "");

  const Result text = Run({"filters"});
  ASSERT_EQ(text.exitCode, 0) << text.err;
  const size_t line = text.out.find(kFilterName);
  ASSERT_NE(line, std::string::npos) << text.out;
  // Cuts the listing down to the filter's own line, from its name to the line end, so that the
  // CLSID, merit and pins below must stand on that line and not somewhere else in the output.
  const std::string filterLine = text.out.substr(line, text.out.find('\n', line) - line);
  for (const char* part : {kFilterClsid, "merit 0x00200000", "pin \"In\" in [any/any]", "pin \"Out\" out [any/any]"}) {
    EXPECT_NE(filterLine.find(part), std::string::npos) << part << " in: " << filterLine;
  }

  const Result json = Run({"filters", "--json"});
  ASSERT_EQ(json.exitCode, 0) << json.err;
  const auto entries = PictureEventsEntries(ParseJson(json.out));
  // The count guards the entries[0] lookups below, and it also rules out a filter listed twice.
  ASSERT_EQ(entries.size(), 1u) << json.out;
  EXPECT_EQ(entries[0]["name"], kFilterName);
  // The false keeps the runner from adding the registry option itself. Here it is given after the
  // subcommand, and the output must equal that of the usual run to the byte.
  const Result optionAfter = Run({"filters", "--json", "--registry", registry}, false);
  EXPECT_EQ(optionAfter.out, json.out) << "--registry after the subcommand: " << optionAfter.err;
  // The JSON carries the merit as a number, 2097152, where the text listing prints it in hex.
  EXPECT_EQ(entries[0]["merit_value"], 0x00200000);
  ASSERT_EQ(entries[0]["pins"].size(), 2u);
  EXPECT_EQ(entries[0]["pins"][0]["name"], "In");
  EXPECT_EQ(entries[0]["pins"][0]["direction"], "input");
  EXPECT_EQ(entries[0]["pins"][1]["name"], "Out");
  EXPECT_EQ(entries[0]["pins"][1]["direction"], "output");

  // Three ways to name the filter: not at all, by CLSID, and by its friendly name in lower case,
  // so the name lookup must ignore case. The last argument labels the failure messages.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"inspect"}, {"inspect", kFilterClsid}, {"inspect", "qiro picture events embedded"}}) {
    const Result inspect = Run(args);
    ASSERT_EQ(inspect.exitCode, 0) << args.back() << ": " << inspect.err;
    // inspect shows the pins' names, Input and Output, with In and Out as their ids, whereas the
    // listings above give In and Out as the names.
    for (const char* part :
         {kFilterName, kFilterClsid, "libqiro_picture_events.so", "1.2.1.0", "Threading model: Both",
          "0x00200000 (MERIT_DO_NOT_USE)", "IBaseFilter", "IPictureEventsControl", "Pin \"Input\": id \"In\", input",
          "Pin \"Output\": id \"Out\", output", "IMemInputPin", "EnableEvents()", "DisableEvents()"}) {
      EXPECT_NE(inspect.out.find(part), std::string::npos) << args.back() << ": " << part << " in:\n" << inspect.out;
    }
  }

  const Result unregistered = Run({"unregister"});
  ASSERT_EQ(unregistered.exitCode, 0) << unregistered.err;
  EXPECT_NE(unregistered.out.find("DllUnregisterServer"), std::string::npos);
  const Result after = Run({"filters", "--json"});
  ASSERT_EQ(after.exitCode, 0) << after.err;
  EXPECT_TRUE(PictureEventsEntries(ParseJson(after.out)).empty()) << after.out;
  // An unregistered filter is an empty list for filters, which succeeds, but an error for inspect,
  // which has nothing to show and must point to the register command.
  const Result inspectAfter = Run({"inspect"});
  EXPECT_EQ(inspectAfter.exitCode, kExitNotRegistered) << inspectAfter.err;
  EXPECT_TRUE(IsOneErrorLine(inspectAfter.err)) << inspectAfter.err;
  EXPECT_NE(inspectAfter.err.find("picture-events register"), std::string::npos) << inspectAfter.err;
}

TEST_F(ProgramTest, PlayModes) {
  Register();
  struct Case {
    const char* why;
    std::vector<std::string> args;
    int frames;
    int events;
    bool copyMode;
  };
  // The expected events equal the frames except with --no-events, where all 60 frames must still
  // be delivered with 0 events. The read-only case is the one that expects copy_mode to be true.
  const Case kCases[] = {
      {"events on", {"--frames", "60"}, 60, 60, false},
      {"events off", {"--frames", "60", "--no-events"}, 60, 0, false},
      {"read-only source allocator: the copy path", {"--frames", "60", "--read-only"}, 60, 60, true},
      {"YUY2", {"--frames", "20", "--format", "yuy2", "--size", "64x32"}, 20, 20, false},
      {"I420 on the clock", {"--frames", "20", "--format", "i420", "--rate", "2000", "--clock"}, 20, 20, false},
  };
  for (const Case& c : kCases) {
    // The common arguments come first and the case's own are appended, giving for the second case:
    // play --json --frames 60 --no-events.
    std::vector<std::string> args{"play", "--json"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const Result result = Run(args);
    ASSERT_EQ(result.exitCode, 0) << c.why << ": " << result.err << result.out;
    EXPECT_EQ(result.err, "") << c.why << ": no progress line off a terminal";
    const nlohmann::json summary = ParseJson(result.out);
    // Stops here on output that is not JSON, because the key lookups below would throw on a
    // discarded value.
    ASSERT_FALSE(summary.is_discarded()) << c.why << ": " << result.out;
    EXPECT_EQ(summary["frames_sent"], c.frames) << c.why;
    EXPECT_EQ(summary["frames_delivered"], c.frames) << c.why;
    EXPECT_EQ(summary["picture_events"], c.events) << c.why;
    EXPECT_EQ(summary["events_before_delivery_ok"], true) << c.why;
    EXPECT_EQ(summary["data_unchanged"], true) << c.why;
    EXPECT_EQ(summary["copy_mode"], c.copyMode) << c.why;
    // Speed depends on the machine, so these two fields need only exist and be numbers. contains()
    // comes first because a const object must not be indexed with a missing key.
    for (const char* field : {"frames_per_second", "ns_per_frame"}) {
      EXPECT_TRUE(summary.contains(field) && summary[field].is_number()) << c.why << ": " << field;
    }
    // Without events there is no latency: null, not a made-up 0.
    for (const char* field : {"latency_p50_us", "latency_p99_us", "latency_max_us"}) {
      ASSERT_TRUE(summary.contains(field)) << c.why << ": " << field;
      // Number and null are tested as opposites: 60 events require a number and no null, 0 events
      // require null and no number.
      EXPECT_EQ(summary[field].is_number(), c.events > 0) << c.why << ": " << field << " " << summary[field];
      EXPECT_EQ(summary[field].is_null(), c.events == 0) << c.why << ": " << field << " " << summary[field];
    }
    // The latencies are null without events and get<double>() would throw on them. With events,
    // p50 <= p99 <= max must hold and the maximum must be above zero.
    if (c.events > 0) {
      EXPECT_LE(summary["latency_p50_us"].get<double>(), summary["latency_p99_us"].get<double>()) << c.why;
      EXPECT_LE(summary["latency_p99_us"].get<double>(), summary["latency_max_us"].get<double>()) << c.why;
      EXPECT_GT(summary["latency_max_us"].get<double>(), 0.0) << c.why;
    }
  }
}

TEST_F(ProgramTest, PlayTextSummaryAndHistogram) {
  Register();
  const Result result = Run({"play", "--frames", "30", "--histogram"});
  ASSERT_EQ(result.exitCode, 0) << result.err;
  // The padding between label and value is part of each expected string, so a change to the column
  // width of the summary has to be made here too. The words "shared (in place)" are the text form
  // of copy_mode being false.
  for (const char* part : {"frames sent:                 30", "frames delivered:            30",
                           "picture events:              30", "every event before delivery: yes",
                           "data unchanged:              yes", "shared (in place)", "frames per second:",
                           "mean cost per frame:", "event latency:               p50", "latency histogram:", " us "}) {
    EXPECT_NE(result.out.find(part), std::string::npos) << part << " in:\n" << result.out;
  }
}

// Without events there is no latency to give: said so, not shown as 0.
TEST_F(ProgramTest, WithoutEventsTheLatencyIsAbsentNotZero) {
  Register();
  struct Case {
    const char* why;
    std::vector<std::string> args;
    std::vector<const char*> says;
  };
  const Case kCases[] = {
      {"events off", {"--no-events"}, {"event latency:               n/a (no picture events)"}},
      {"events off, with the histogram",
       {"--no-events", "--histogram"},
       {"event latency:               n/a", "latency histogram:           none: there were no picture events"}},
  };
  // The histogram case expects two statements, since both the latency line and the histogram have
  // to explain the absence of events.
  for (const Case& c : kCases) {
    std::vector<std::string> args{"play", "--frames", "20"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const Result result = Run(args);
    ASSERT_EQ(result.exitCode, 0) << c.why << ": " << result.err;
    for (const char* part : c.says) EXPECT_NE(result.out.find(part), std::string::npos) << c.why << ":\n" << result.out;
    EXPECT_EQ(result.out.find("p50 0.0"), std::string::npos) << c.why;
  }
}

TEST_F(ProgramTest, ToggleEveryKeepsEveryOnFrameWithItsEvent) {
  Register();
  // Where the switches fall among the 300 frames depends on timing, so the checks below use bounds
  // and zero counts instead of exact numbers of events.
  const Result result = Run({"play", "--json", "--frames", "300", "--rate", "1500", "--clock", "--toggle-every", "30"});
  ASSERT_EQ(result.exitCode, 0) << result.err << result.out;
  const nlohmann::json summary = ParseJson(result.out);
  ASSERT_TRUE(summary.contains("toggle")) << result.out;
  EXPECT_EQ(summary["frames_delivered"], 300);
  EXPECT_GE(summary["toggle"]["switches"].get<int>(), 1);
  // At least one frame must lie surely in an "on" stretch; otherwise the zero for
  // frames_on_without_event would hold with nothing having been tested.
  EXPECT_GT(summary["toggle"]["frames_surely_on"].get<int>(), 0);
  EXPECT_EQ(summary["toggle"]["frames_on_without_event"], 0);
  EXPECT_EQ(summary["toggle"]["frames_off_with_event"], 0);
  EXPECT_EQ(summary["events_before_delivery_ok"], true);
  // Strictly fewer than 300 events proves that switching off took effect. The later bounds on
  // frames_while_off say the same from the other side: more than none, fewer than all.
  EXPECT_LT(summary["picture_events"].get<int>(), 300) << "some frames went by with the events off";
  // Events counted while on, frames while off.
  EXPECT_GT(summary["toggle"]["events_while_on"].get<int>(), 0);
  EXPECT_LE(summary["toggle"]["events_while_on"].get<int>(), summary["picture_events"].get<int>());
  EXPECT_GT(summary["toggle"]["frames_while_off"].get<int>(), 0);
  EXPECT_LT(summary["toggle"]["frames_while_off"].get<int>(), 300);
}

TEST_F(ProgramTest, Y4mRoundTripIsByteForByte) {
  Register();
  const std::string input = dir + "/in.y4m";
  const std::string original = MakeY4m(5);
  WriteFile(input, original);
  // The mode is a slot in the argument list. "--json" merely repeats an option already given, so
  // the first round runs the shared path and the second, with --read-only, the copying one.
  for (const char* mode : {"--json", "--read-only"}) {
    const std::string output = dir + "/out.y4m";
    const Result result = Run({"play", "--json", mode, "--input", input, "--output", output});
    ASSERT_EQ(result.exitCode, 0) << mode << ": " << result.err << result.out;
    const nlohmann::json summary = ParseJson(result.out);
    EXPECT_EQ(summary["frames_delivered"], 5) << mode;
    EXPECT_EQ(summary["picture_events"], 5) << mode;
    EXPECT_EQ(summary["data_unchanged"], true) << mode;
    EXPECT_EQ(summary["width"], 16) << mode;
    EXPECT_EQ(summary["format"], "i420") << mode;
    // The comparison covers the header too: fields such as A128:117 and XYSCSS=420MPEG2, which
    // playing does not need, have to reach the output as they were.
    EXPECT_EQ(ReadFile(output), original) << mode << ": cmp of input and output";
  }
}

// 4:2:0 of odd sizes as common encoders write it: chroma planes of
// ceil(w/2) x ceil(h/2). Made here byte by byte, played through the filter
// (shared and copying) and written out unchanged; and the test pattern at
// the same sizes passes the renderer's check.
TEST_F(ProgramTest, OddSized420PlaysByteForByte) {
  Register();
  struct Size {
    int width, height;
  };
  // 320x240 is the even size among odd ones. 1x1 is the smallest, 3 bytes a frame, and 17x1 has a
  // chroma plane of a single row.
  const Size kSizes[] = {{1, 1}, {3, 5}, {2, 3}, {5, 2}, {321, 241}, {320, 240}, {17, 1}};
  for (const Size& size : kSizes) {
    const std::string name = std::to_string(size.width) + "x" + std::to_string(size.height);
    // Adding 1 before halving rounds up. For 3x5 a chroma plane is 2x3 = 6 bytes and a frame 15 +
    // 2 * 6 = 27, where width * height * 3 / 2 would give 22.
    const size_t chroma = static_cast<size_t>((size.width + 1) / 2) * static_cast<size_t>((size.height + 1) / 2);
    const size_t frameBytes = static_cast<size_t>(size.width) * static_cast<size_t>(size.height) + 2 * chroma;
    std::string original =
        "YUV4MPEG2 W" + std::to_string(size.width) + " H" + std::to_string(size.height) + " F25:1 Ip A1:1 C420jpeg\n";
    for (int f = 0; f < 3; ++f) {
      original += "FRAME\n";
      // i * 11 alone repeats every 256 bytes. The i / 7 term moves by 36 or 37 over that distance,
      // so data shifted by 256 bytes no longer looks the same.
      for (size_t i = 0; i < frameBytes; ++i) original.push_back(static_cast<char>((f * 53 + i * 11 + i / 7) & 0xFF));
    }
    const std::string input = dir + "/odd.y4m";
    WriteFile(input, original);
    for (const char* mode : {"--json", "--read-only"}) {
      const std::string output = dir + "/odd-out.y4m";
      const Result result = Run({"play", "--json", mode, "--input", input, "--output", output});
      ASSERT_EQ(result.exitCode, 0) << name << " " << mode << ": " << result.err << result.out;
      const nlohmann::json summary = ParseJson(result.out);
      EXPECT_EQ(summary["frames_delivered"], 3) << name << " " << mode;
      EXPECT_EQ(summary["data_unchanged"], true) << name << " " << mode;
      EXPECT_EQ(summary["width"], size.width) << name;
      EXPECT_EQ(summary["height"], size.height) << name;
      EXPECT_EQ(ReadFile(output), original) << name << " " << mode << ": cmp of input and output";
    }
    const std::string pattern = dir + "/odd-pattern.y4m";
    // The size's name, such as 3x5, doubles as the value of --size. No input file is given, so the
    // program makes the frames itself.
    const Result made =
        Run({"play", "--json", "--format", "i420", "--size", name, "--frames", "9", "--output", pattern});
    ASSERT_EQ(made.exitCode, 0) << name << ": " << made.err << made.out;
    EXPECT_EQ(ParseJson(made.out)["data_unchanged"], true) << name;
    const std::string header = "YUV4MPEG2 W" + std::to_string(size.width) + " H" + std::to_string(size.height);
    const std::string written = ReadFile(pattern);
    EXPECT_EQ(written.substr(0, header.size()), header) << name;
    // The header ends at the first newline, and each frame adds the 6 bytes of "FRAME\n" to its
    // data. For 3x5 that makes 9 * (6 + 27) = 297 bytes after the header.
    EXPECT_EQ(written.size(), written.find('\n') + 1 + 9 * (6 + frameBytes)) << name << ": nine whole frames";
  }
}

TEST_F(ProgramTest, Y4mOutputOfThePatternAndOfPartOfAFile) {
  Register();
  const std::string pattern = dir + "/pattern.y4m";
  const Result made = Run({"play", "--format", "i420", "--size", "16x8", "--frames", "4", "--output", pattern});
  ASSERT_EQ(made.exitCode, 0) << made.err;
  const std::string written = ReadFile(pattern);
  const std::string header = "YUV4MPEG2 W16 H8 F25:1 Ip A1:1 C420jpeg\n";
  EXPECT_EQ(written.substr(0, header.size()), header);
  // The header is 40 bytes and a frame 6 + 192 = 198, so the file must be 40 + 4 * 198 = 832 bytes
  // long.
  EXPECT_EQ(written.size(), header.size() + 4 * (6 + 16 * 8 * 3 / 2)) << "four whole frames";

  const std::string input = dir + "/in.y4m";
  // Without extra fields the header names no colour space. The file must still be accepted as
  // 4:2:0, and the output must not gain a field.
  WriteFile(input, MakeY4m(5, ""));
  const std::string part = dir + "/part.y4m";
  const Result some = Run({"play", "--json", "--frames", "2", "--input", input, "--output", part});
  ASSERT_EQ(some.exitCode, 0) << some.err;
  EXPECT_EQ(ParseJson(some.out)["frames_delivered"], 2);
  EXPECT_EQ(ReadFile(part), MakeY4m(2, "")) << "--frames takes the first frames of the file";
}

TEST_F(ProgramTest, TruncatedLastFrameIsReportedNotPassedOn) {
  Register();
  const std::string input = dir + "/cut.y4m";
  const std::string whole = MakeY4m(3, "");
  // Takes 50 bytes off the third frame, which keeps its header and 142 of its 192 bytes.
  WriteFile(input, whole.substr(0, whole.size() - 50));
  const std::string output = dir + "/out.y4m";
  const Result result = Run({"play", "--json", "--input", input, "--output", output});
  EXPECT_EQ(result.exitCode, kExitFile) << result.err;
  EXPECT_TRUE(IsOneErrorLine(result.err)) << result.err;
  EXPECT_NE(result.err.find("last frame is truncated"), std::string::npos) << result.err;
  // The summary is read although the run failed: the program still has to print it on stdout, with
  // the two whole frames counted, next to the error on stderr.
  const nlohmann::json summary = ParseJson(result.out);
  EXPECT_EQ(summary["frames_delivered"], 2) << result.out;
  EXPECT_EQ(summary["input_truncated"], true);
  EXPECT_EQ(ReadFile(output), MakeY4m(2, "")) << "only the whole frames reach the output";
}

TEST_F(ProgramTest, PlayRefusesBadInputWithOneLine) {
  Register();
  const std::string notY4m = dir + "/not.y4m";
  WriteFile(notY4m, "RIFF....AVI LIST");
  const std::string c444 = dir + "/c444.y4m";
  // The 384 bytes are a complete 4:4:4 frame, so the colour space is the one thing to object to.
  WriteFile(c444, "YUV4MPEG2 W16 H8 F25:1 C444\nFRAME\n" + std::string(16 * 8 * 3, 'x'));
  // A 46-byte file that names frames of 384 MB: refused before memory is
  // taken for them.
  const std::string claimsMore = dir + "/claims.y4m";
  // "FRAME\n" and "ab" are the 8 bytes that the expected message counts.
  WriteFile(claimsMore, "YUV4MPEG2 W16384 H16384 F25:1 C420jpeg\nFRAME\nab");
  const std::string cutFirst = dir + "/cutfirst.y4m";
  // Holds 100 of 192 bytes. Unlike a cut last frame, no whole frame comes before it, so there is
  // nothing to play and the message differs.
  WriteFile(cutFirst, "YUV4MPEG2 W16 H8 F25:1\nFRAME\n" + std::string(100, 'x'));
  const std::string damaged = dir + "/damaged.y4m";
  WriteFile(damaged, "YUV4MPEG2 W16 H8 F25:1\nFRAMX\n" + std::string(192, 'x'));
  struct Case {
    const char* why;
    std::vector<std::string> args;
    int exitCode;
    const char* mentions;
  };
  // File faults exit with 6, option faults with 2. The size given with an input file expects 2
  // although that file is no YUV4MPEG2, so the options must be judged before the file. The missing
  // output folder needs --format i420 to get past the refusal of RGB output. YUY2 stores pixels in
  // pairs, hence the offer of 14 or 16 for a width of 15. 65535x65535 is over 4 billion pixels,
  // beyond a LONG even at one byte each.
  const Case kCases[] = {
      {"not YUV4MPEG2", {"--input", notY4m}, kExitFile, "not a YUV4MPEG2 file"},
      {"unsupported colour space", {"--input", c444}, kExitFile, "colour space C444"},
      {"damaged frame header", {"--input", damaged}, kExitFile, "does not start with \"FRAME\""},
      {"a frame larger than the file", {"--input", claimsMore}, kExitFile, "holds only 8 bytes after it"},
      {"the first frame cut short", {"--input", cutFirst}, kExitFile, "not one whole frame"},
      {"a folder as input", {"--input", dir}, kExitFile, "is a directory"},
      {"no such input", {"--input", dir + "/missing.y4m"}, kExitFile, "cannot open the input file"},
      {"output in a missing folder",
       {"--format", "i420", "--output", dir + "/no/out.y4m"},
       kExitFile,
       "cannot create the output file"},
      {"bad size", {"--size", "12by8"}, kExitUsage, "--size"},
      {"odd YUY2 width", {"--format", "yuy2", "--size", "15x8"}, kExitUsage, "try 14x8 or 16x8"},
      {"frame over a LONG", {"--size", "65535x65535"}, kExitUsage, "at most 2147483647 bytes"},
      {"unknown format", {"--format", "mpeg"}, kExitUsage, "--format"},
      {"no frames", {"--frames", "0"}, kExitUsage, "--frames"},
      {"a rate that is not a number", {"--rate", "nan"}, kExitUsage, "not a finite number"},
      {"an infinite rate", {"--rate", "inf"}, kExitUsage, "not a finite number"},
      {"output of RGB", {"--output", dir + "/o.y4m"}, kExitUsage, "--format i420"},
      {"size with an input file", {"--input", notY4m, "--size", "8x8"}, kExitUsage, "excludes"},
  };
  for (const Case& c : kCases) {
    std::vector<std::string> args{"play"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const Result result = Run(args);
    // Expectations instead of assertions, so one wrong case does not hide the results of those
    // after it.
    EXPECT_EQ(result.exitCode, c.exitCode) << c.why << ": " << result.err;
    EXPECT_TRUE(IsOneErrorLine(result.err)) << c.why << ": " << result.err;
    EXPECT_NE(result.err.find(c.mentions), std::string::npos) << c.why << ": " << result.err;
  }
}

// Register() is left out on purpose. The run must fail with the same code and advice as inspect
// does after unregister.
TEST_F(ProgramTest, PlayWithoutRegistrationSaysWhatToDo) {
  const Result result = Run({"play", "--frames", "5"});
  EXPECT_EQ(result.exitCode, kExitNotRegistered) << result.err;
  EXPECT_TRUE(IsOneErrorLine(result.err)) << result.err;
  EXPECT_NE(result.err.find("picture-events register"), std::string::npos) << result.err;
}

TEST_F(ProgramTest, TwoRegistersAtOnceLeaveOneIntactRegistration) {
  // Two at once, then four, so that their changes really interleave.
  for (int processes : {2, 4}) {
    std::vector<Child> children;
    // The processes are all started before the first is waited for, so they compete for the
    // registry file. The round of four finds the registration left by the round of two.
    for (int i = 0; i < processes; ++i) children.push_back(Start({"register"}));
    for (const Child& child : children) {
      const Result result = Finish(child);
      EXPECT_EQ(result.exitCode, 0) << processes << " at once: " << result.err;
    }
  }
  const Result json = Run({"filters", "--json"});
  ASSERT_EQ(json.exitCode, 0) << json.err;
  const auto entries = PictureEventsEntries(ParseJson(json.out));
  // Racing writers must leave neither a duplicate nor a lost pin. The inspect and play runs after
  // this show that the result also works, not merely that it is listed.
  ASSERT_EQ(entries.size(), 1u) << json.out;
  EXPECT_EQ(entries[0]["pins"].size(), 2u);
  const Result inspect = Run({"inspect"});
  EXPECT_EQ(inspect.exitCode, 0) << inspect.err;
  const Result play = Run({"play", "--frames", "10", "--json"});
  EXPECT_EQ(play.exitCode, 0) << play.err;
}

}  // namespace
}  // namespace program_test
