// Every C++ and CMake snippet of docs/writing-a-filter.md is taken from the
// frame check example, which CI builds (here and against the installed
// package): a snippet that no longer matches the example is a guide that a
// new author cannot follow. A snippet matches when its lines appear in one
// of the example's files in the same order and without gaps, ignoring blank
// lines, comment lines and trailing comments; a line "..." in a snippet
// stands for lines left out.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

std::string ReadFile(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

std::string Trim(const std::string& line) {
  const size_t start = line.find_first_not_of(" \t\r");
  if (start == std::string::npos) return std::string();
  return line.substr(start, line.find_last_not_of(" \t\r") - start + 1);
}

// The line without a trailing comment (two spaces, then "//" or "#", as the
// formatters write them) and without surrounding blanks; empty for a blank
// or comment-only line.
std::string Normalise(const std::string& line, bool cmake) {
  std::string text = Trim(line);
  const char* marker = cmake ? "#" : "//";
  if (text.rfind(marker, 0) == 0) return std::string();
  const size_t trailing = text.find(std::string("  ") + marker);
  if (trailing != std::string::npos) text = Trim(text.substr(0, trailing));
  return text;
}

std::vector<std::string> Lines(const std::string& text, bool cmake) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string line = Normalise(text.substr(start, end - start), cmake);
    if (!line.empty()) lines.push_back(line);
    start = end + 1;
  }
  return lines;
}

struct Snippet {
  bool cmake = false;
  int line = 0;  // in the guide
  std::string text;
};

std::vector<Snippet> Snippets(const std::string& guide) {
  std::vector<Snippet> snippets;
  size_t at = 0;
  int lineNumber = 1;
  bool inside = false;
  bool wanted = false;
  Snippet current;
  while (at < guide.size()) {
    size_t end = guide.find('\n', at);
    if (end == std::string::npos) end = guide.size();
    const std::string line = guide.substr(at, end - at);
    if (line.rfind("```", 0) == 0) {
      if (!inside) {
        const std::string language = Trim(line.substr(3));
        wanted = language == "cpp" || language == "cmake";
        current = Snippet{language == "cmake", lineNumber + 1, std::string()};
      } else if (wanted) {
        snippets.push_back(current);
      }
      inside = !inside;
    } else if (inside && wanted) {
      current.text += line + "\n";
    }
    at = end + 1;
    ++lineNumber;
  }
  return snippets;
}

// Whether `snippet`'s chunks (split at "...") appear in order in `file`,
// each without gaps.
bool Matches(const std::vector<std::string>& snippet, const std::vector<std::string>& file) {
  size_t from = 0;
  size_t i = 0;
  while (i < snippet.size()) {
    if (snippet[i] == "...") {
      ++i;
      continue;
    }
    size_t chunkEnd = i;
    while (chunkEnd < snippet.size() && snippet[chunkEnd] != "...") ++chunkEnd;
    bool found = false;
    for (size_t start = from; start + (chunkEnd - i) <= file.size(); ++start) {
      bool same = true;
      for (size_t k = i; k < chunkEnd && same; ++k) same = file[start + (k - i)] == snippet[k];
      if (same) {
        found = true;
        from = start + (chunkEnd - i);
        break;
      }
    }
    if (!found) return false;
    i = chunkEnd;
  }
  return true;
}

TEST(WritingAFilterGuide, EverySnippetIsTakenFromTheBuiltExample) {
  const std::string guide = ReadFile(PE_GUIDE_PATH);
  ASSERT_FALSE(guide.empty()) << PE_GUIDE_PATH;
  const std::vector<std::string> files = {
      // NOLINTNEXTLINE(bugprone-suspicious-missing-comma): each entry is PE_EXAMPLE_DIR joined to a file name
      PE_EXAMPLE_DIR "/CMakeLists.txt",         PE_EXAMPLE_DIR "/frame_check_ids.h",
      PE_EXAMPLE_DIR "/frame_check_filter.h",   PE_EXAMPLE_DIR "/frame_check_filter.cpp",
      PE_EXAMPLE_DIR "/frame_check_module.cpp", PE_EXAMPLE_DIR "/tests/frame_check_test.cpp"};
  const std::vector<Snippet> snippets = Snippets(guide);
  EXPECT_GE(snippets.size(), 6u) << "the guide's C++ and CMake snippets were not found";
  for (const Snippet& snippet : snippets) {
    const std::vector<std::string> wanted = Lines(snippet.text, snippet.cmake);
    bool found = false;
    for (const std::string& file : files) {
      const bool cmakeFile = file.size() >= 4 && file.compare(file.size() - 4, 4, ".txt") == 0;
      if (cmakeFile != snippet.cmake) continue;
      const std::string text = ReadFile(file);
      EXPECT_FALSE(text.empty()) << file;
      if (Matches(wanted, Lines(text, cmakeFile))) found = true;
    }
    EXPECT_TRUE(found) << "the snippet at docs/writing-a-filter.md:" << snippet.line
                       << " is in none of the example's files:\n"
                       << snippet.text;
  }
}

// The matcher itself: a snippet with a line changed, or its lines swapped,
// does not match.
TEST(WritingAFilterGuide, AChangedSnippetDoesNotMatch) {
  const std::vector<std::string> file = Lines("a();\n// note\nb();  // why\n\nc();\nd();\n", false);
  EXPECT_TRUE(Matches(Lines("a();\nb();\n", false), file));
  EXPECT_TRUE(Matches(Lines("a();\n...\nd();\n", false), file));
  EXPECT_FALSE(Matches(Lines("a();\nc();\n", false), file));
  EXPECT_FALSE(Matches(Lines("b();\na();\n", false), file));
  EXPECT_FALSE(Matches(Lines("a();\nb(1);\n", false), file));
}

}  // namespace
