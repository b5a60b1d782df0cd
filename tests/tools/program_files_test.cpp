// play and the files it is given: the input's own file is never the output,
// an existing output is replaced only when play ends well, standard input
// and output by "-", the summary out of the video's way.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "program_runner.h"

namespace program_test {
namespace {

constexpr int kExitFile = 6;
constexpr int kExitNotRegistered = 5;

// A 4:2:0 file of `frames` frames of 16x8, each frame's bytes different.
std::string MakeY4m(int frames) {
  std::string text = "YUV4MPEG2 W16 H8 F25:1 Ip A1:1 C420jpeg\n";
  for (int f = 0; f < frames; ++f) {
    text += "FRAME\n";
    for (int i = 0; i < 16 * 8 * 3 / 2; ++i) text.push_back(static_cast<char>((f * 31 + i * 7) & 0xFF));
  }
  return text;
}

std::vector<std::string> Entries(const std::string& folder) {
  std::vector<std::string> names;
  if (DIR* dir = opendir(folder.c_str())) {
    while (const dirent* entry = readdir(dir)) {
      const std::string name = entry->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
    closedir(dir);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// What play's temporaries beside an output look like: ".NAME.XXXXXX".
std::vector<std::string> Temporaries(const std::string& folder) {
  std::vector<std::string> found;
  for (const std::string& name : Entries(folder)) {
    if (name.size() > 1 && name[0] == '.') found.push_back(name);
  }
  return found;
}

mode_t ModeOf(const std::string& path) {
  struct stat info {};
  return stat(path.c_str(), &info) == 0 ? info.st_mode & 07777 : 0;
}

std::string Quoted(const std::string& text) {
  return "'" + text + "'";
}

class FilesTest : public ProgramTest {
 protected:
  // The program through the shell, for redirections of its standard input
  // and output; `redirections` is appended to the command.
  int RunShell(const std::vector<std::string>& args, const std::string& redirections) {
    std::string command = "cd " + Quoted(dir) + " && " + Quoted(PE_PROGRAM_PATH) + " --registry " + Quoted(registry);
    for (const std::string& arg : args) command += " " + Quoted(arg);
    command += " " + redirections;
    const int status = std::system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
};

TEST_F(FilesTest, TheInputsOwnFileIsRefusedAsOutputAndLeftWhole) {
  Register();
  const std::string input = dir + "/in.y4m";
  const std::string original = MakeY4m(3);
  WriteFile(input, original);
  ASSERT_EQ(symlink("in.y4m", (dir + "/link.y4m").c_str()), 0);
  ASSERT_EQ(link(input.c_str(), (dir + "/hard.y4m").c_str()), 0);
  struct Case {
    const char* why;
    std::string inputArg;
    std::string outputArg;
  };
  const Case kCases[] = {
      {"the same path", input, input},
      {"./path", "in.y4m", "./in.y4m"},
      {"a symbolic link to it", input, "link.y4m"},
      {"a hard link to it", input, dir + "/hard.y4m"},
      {"the input named through the link", "link.y4m", "in.y4m"},
  };
  for (const Case& c : kCases) {
    const Result result = Run({"play", "--input", c.inputArg, "--output", c.outputArg});
    EXPECT_EQ(result.exitCode, kExitFile) << c.why << ": " << result.err;
    EXPECT_TRUE(IsOneErrorLine(result.err)) << c.why << ": " << result.err;
    EXPECT_NE(result.err.find("is the input file"), std::string::npos) << c.why << ": " << result.err;
    EXPECT_EQ(result.out, "") << c.why << ": nothing played";
    EXPECT_EQ(ReadFile(input), original) << c.why << ": the input is untouched";
    EXPECT_EQ(Temporaries(dir), std::vector<std::string>()) << c.why;
  }
  // Standard output that is the input file, appended to so the shell does
  // not empty it first.
  EXPECT_EQ(RunShell({"play", "--input", input, "--output", "-"}, ">> in.y4m 2> err.txt"), kExitFile);
  EXPECT_NE(ReadFile(dir + "/err.txt").find("is the input file"), std::string::npos) << ReadFile(dir + "/err.txt");
  EXPECT_EQ(ReadFile(input), original) << "standard output: the input is untouched";
}

// An existing output is replaced by what played only when play ended well;
// after a failure it is as it was, and no temporary is left beside it.
TEST_F(FilesTest, AnExistingOutputIsReplacedOnlyWhenPlayEndsWell) {
  Register();
  const std::string input = dir + "/in.y4m";
  WriteFile(input, MakeY4m(4));
  const std::string damaged = dir + "/damaged.y4m";
  std::string damagedText = MakeY4m(4);
  damagedText.replace(damagedText.find("FRAME", damagedText.find("FRAME", 50) + 1), 5, "FRAMX");
  WriteFile(damaged, damagedText);
  const std::string before = "what was there before\n";
  struct Case {
    const char* why;
    std::vector<std::string> args;
    bool throughLink;
    int exitCode;
    bool replaced;
  };
  const Case kCases[] = {
      {"played to the end", {"--input", input}, false, 0, true},
      {"played to the end through a link", {"--input", input}, true, 0, true},
      {"a damaged input", {"--input", damaged}, false, kExitFile, false},
      {"an unregistered filter",
       {"--input", input, "--filter", "{00000000-1111-2222-3333-444444444444}"},
       false,
       kExitNotRegistered,
       false},
  };
  for (const Case& c : kCases) {
    const std::string target = dir + "/out.y4m";
    const std::string link = dir + "/out-link.y4m";
    unlink(link.c_str());
    WriteFile(target, before);
    ASSERT_EQ(chmod(target.c_str(), 0640), 0);
    if (c.throughLink) {
      ASSERT_EQ(symlink("out.y4m", link.c_str()), 0);
    }
    std::vector<std::string> args{"play"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    args.push_back("--output");
    args.push_back(c.throughLink ? link : target);
    const Result result = Run(args);
    EXPECT_EQ(result.exitCode, c.exitCode) << c.why << ": " << result.err;
    EXPECT_EQ(ReadFile(target), c.replaced ? MakeY4m(4) : before) << c.why;
    EXPECT_EQ(ModeOf(target), 0640u) << c.why << ": the target keeps its mode";
    struct stat linkInfo {};
    if (c.throughLink) {
      EXPECT_EQ(lstat(link.c_str(), &linkInfo), 0);
      EXPECT_TRUE(S_ISLNK(linkInfo.st_mode)) << c.why << ": the link stays a link";
    }
    EXPECT_EQ(Temporaries(dir), std::vector<std::string>()) << c.why;
  }
}

// A file that may not be written is not replaced through the temporary
// either.
TEST_F(FilesTest, AReadOnlyOutputIsRefusedAndLeftAlone) {
  if (geteuid() == 0) GTEST_SKIP() << "root may write any file";
  Register();
  WriteFile(dir + "/in.y4m", MakeY4m(2));
  const std::string target = dir + "/kept.y4m";
  WriteFile(target, "kept\n");
  ASSERT_EQ(chmod(target.c_str(), 0444), 0);
  const Result result = Run({"play", "--input", "in.y4m", "--output", target});
  EXPECT_EQ(result.exitCode, kExitFile) << result.err;
  EXPECT_TRUE(IsOneErrorLine(result.err)) << result.err;
  EXPECT_NE(result.err.find("Permission denied"), std::string::npos) << result.err;
  EXPECT_EQ(ReadFile(target), "kept\n");
  EXPECT_EQ(Temporaries(dir), std::vector<std::string>());
}

// "-" is standard input and standard output; with the video on standard
// output, the summary goes to standard error.
TEST_F(FilesTest, DashIsStandardInputAndOutput) {
  Register();
  const std::string original = MakeY4m(5);
  WriteFile(dir + "/in.y4m", original);
  struct Case {
    const char* why;
    std::vector<std::string> args;
    std::string redirections;
  };
  const Case kCases[] = {
      {"a file to standard output", {"play", "--json", "--input", "in.y4m", "--output", "-"}, "> out.y4m 2> err.txt"},
      {"standard input to standard output",
       {"play", "--json", "--input", "-", "--output", "-"},
       "< in.y4m > out.y4m 2> err.txt"},
      {"a pipe to a pipe", {"play", "--json", "--input", "-", "--output", "-"}, "< in.y4m 2> err.txt | cat > out.y4m"},
  };
  for (const Case& c : kCases) {
    unlink((dir + "/out.y4m").c_str());
    EXPECT_EQ(RunShell(c.args, c.redirections), 0) << c.why << ": " << ReadFile(dir + "/err.txt");
    EXPECT_EQ(ReadFile(dir + "/out.y4m"), original) << c.why << ": only the video on standard output";
    const nlohmann::json summary = nlohmann::json::parse(ReadFile(dir + "/err.txt"), nullptr, false);
    ASSERT_FALSE(summary.is_discarded()) << c.why << ": the summary on standard error: " << ReadFile(dir + "/err.txt");
    EXPECT_EQ(summary["frames_delivered"], 5) << c.why;
  }
}

// The header variants common tools write play through byte for byte: the
// fields after FRAME frame by frame, a CRLF header, no frame rate (25:1 and
// one warning line).
TEST_F(FilesTest, HeaderVariantsRoundTripByteForByte) {
  Register();
  struct Case {
    const char* why;
    std::string header;
    std::vector<std::string> frameFields;
    std::string warning;  // on stderr, or "" for nothing there
  };
  const Case kCases[] = {
      {"fields after FRAME", "YUV4MPEG2 W16 H8 F25:1 C420jpeg", {" Ib", " Ip XKEY=1", "", " Ib"}, ""},
      {"a CRLF header", "YUV4MPEG2 W16 H8 F30000:1001 C420mpeg2\r", {"", ""}, ""},
      {"no frame rate",
       "YUV4MPEG2 W16 H8 Ip",
       {"", ""},
       "picture-events: warning: in.y4m: the YUV4MPEG2 header has no frame rate (F); played at 25:1\n"},
  };
  for (const Case& c : kCases) {
    std::string text = c.header + "\n";
    for (size_t f = 0; f < c.frameFields.size(); ++f) {
      text += "FRAME" + c.frameFields[f] + "\n";
      for (int i = 0; i < 16 * 8 * 3 / 2; ++i) text.push_back(static_cast<char>((f * 31 + i * 7) & 0xFF));
    }
    WriteFile(dir + "/in.y4m", text);
    const Result result = Run({"play", "--json", "--input", "in.y4m", "--output", "out.y4m"});
    EXPECT_EQ(result.exitCode, 0) << c.why << ": " << result.err;
    EXPECT_EQ(result.err, c.warning) << c.why;
    EXPECT_EQ(ReadFile(dir + "/out.y4m"), text) << c.why << ": byte for byte";
    const nlohmann::json summary = nlohmann::json::parse(result.out, nullptr, false);
    EXPECT_EQ(summary["frames_delivered"], c.frameFields.size()) << c.why;
  }
}

}  // namespace
}  // namespace program_test
