/*
 * Checks how the registry file's path is chosen from the option, the environment and the state
 * directory, using real environment variables and real folders. The fixture saves three variables
 * and makes a scratch folder under /tmp; each test then sets up its situation and calls
 * ChooseRegistryFile, FindRegistryFile or UseRegistryFile. Choosing may create the folder for the
 * file, finding creates nothing, and neither creates the file itself. The environment belongs to
 * the whole process, so these tests must not run beside others in the same process that use the
 * same variables.
 */
#include "registry_location/registry_location.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <string>

namespace registry_location {
namespace {

// Sets the variables a case names and puts every one back afterwards.
class Environment : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : kNames) {
      const char* value = getenv(name);
      // The value is copied at once, because a later setenv may overwrite what getenv pointed to.
      // An unset variable is kept as nullopt and an empty one as an empty string, so that TearDown
      // can tell them apart.
      saved.push_back(value ? std::optional<std::string>(value) : std::nullopt);
    }
    // mkdtemp writes the generated name over the X characters, so the pattern has to be a writable
    // array.
    char pattern[] = "/tmp/registry_location_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    scratch = pattern;
  }
  void TearDown() override {
    // SetUp filled saved in the order of kNames, so one index serves both.
    for (size_t i = 0; i < std::size(kNames); ++i) {
      if (saved[i]) {
        setenv(kNames[i], saved[i]->c_str(), 1);
      } else {
        unsetenv(kNames[i]);
      }
    }
    std::string command = "rm -rf '" + scratch + "'";
    EXPECT_EQ(system(command.c_str()), 0);
  }
  // A null value removes the variable, while an empty string leaves it set but empty; the cases
  // need both.
  static void Set(const char* name, const char* value) {
    if (value) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }

  // A variable that a test sets but this list lacks would leak into the tests that follow.
  static constexpr const char* kNames[] = {kRegistryVariable, "XDG_STATE_HOME", "HOME"};
  std::vector<std::optional<std::string>> saved;
  std::string scratch;
};

// False for a missing path as well as for a folder, so a false answer alone does not show that
// nothing is there.
bool IsFile(const std::string& path) {
  struct stat info;
  return stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

TEST_F(Environment, EachRuleInItsOrder) {
  const std::string state = scratch + "/state";
  const std::string home = scratch + "/home";
  struct Case {
    const char* why;
    std::string option;
    const char* variable;
    const char* xdgState;
    const char* homeDir;
    std::string path;
    Source source;
  };
  // The first row sets all four inputs, and later rows take away or spoil a higher choice while
  // the lower ones stay available. So each row shows which rule wins, not merely which one works.
  const Case kCases[] = {
      {"the option wins over everything", "/x/opt.reg", "/x/env.reg", state.c_str(), home.c_str(), "/x/opt.reg",
       Source::kOption},
      {"then the variable", "", "/x/env.reg", state.c_str(), home.c_str(), "/x/env.reg", Source::kEnvironment},
      {"an empty variable is no choice", "", "", state.c_str(), home.c_str(), state + "/picture-events/registry.reg",
       Source::kStateDirectory},
      {"then XDG_STATE_HOME", "", nullptr, state.c_str(), home.c_str(), state + "/picture-events/registry.reg",
       Source::kStateDirectory},
      {"a relative XDG_STATE_HOME is ignored", "", nullptr, "relative/state", home.c_str(),
       home + "/.local/state/picture-events/registry.reg", Source::kStateDirectory},
      {"then ~/.local/state", "", nullptr, nullptr, home.c_str(), home + "/.local/state/picture-events/registry.reg",
       Source::kStateDirectory},
  };
  for (const Case& c : kCases) {
    Set(kRegistryVariable, c.variable);
    Set("XDG_STATE_HOME", c.xdgState);
    Set("HOME", c.homeDir);
    Choice choice;
    std::string error;
    ASSERT_TRUE(ChooseRegistryFile(c.option, choice, error)) << c.why << ": " << error;
    EXPECT_EQ(choice.path, c.path) << c.why;
    EXPECT_EQ(choice.source, c.source) << c.why;
    // The paths under /x are compared as text and need not exist. For a state directory, the path
    // up to its last slash must be a folder after the call, or the first write could not create
    // the file in it.
    if (c.source == Source::kStateDirectory) {
      struct stat info;
      const std::string folder = c.path.substr(0, c.path.rfind('/'));
      EXPECT_TRUE(stat(folder.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) << c.why << ": the writer's folder";
      EXPECT_FALSE(IsFile(c.path)) << c.why << ": the file is the first write's to create";
    }
  }
}

TEST_F(Environment, StateFileKeepsWhatItHolds) {
  Set(kRegistryVariable, nullptr);
  Set("XDG_STATE_HOME", scratch.c_str());
  Choice first;
  std::string error;
  ASSERT_TRUE(ChooseRegistryFile("", first, error)) << error;
  // Opening for writing creates a file but no folders, so this also depends on the folder that the
  // first call made.
  FILE* file = fopen(first.path.c_str(), "w");
  ASSERT_NE(file, nullptr);
  fputs("kept", file);
  fclose(file);
  Choice second;
  ASSERT_TRUE(ChooseRegistryFile("", second, error)) << error;
  EXPECT_EQ(second.path, first.path);
  struct stat info;
  ASSERT_EQ(stat(second.path.c_str(), &info), 0);
  EXPECT_EQ(info.st_size, 4) << "a second use does not truncate the registry";
}

TEST_F(Environment, NoDirectoryToUseIsOneClearError) {
  struct Case {
    const char* why;
    const char* xdgState;
    const char* homeDir;
    const char* mentions;
  };
  // No directory can be made below a regular file, even by root, so this case fails whichever user
  // runs the test.
  const std::string blocked = scratch + "/file";
  FILE* file = fopen(blocked.c_str(), "w");
  ASSERT_NE(file, nullptr);
  fclose(file);
  const Case kCases[] = {
      {"no home at all", nullptr, nullptr, "neither HOME nor XDG_STATE_HOME"},
      {"state directory under a file", blocked.c_str(), nullptr, "cannot create the state directory"},
  };
  for (const Case& c : kCases) {
    Set(kRegistryVariable, nullptr);
    Set("XDG_STATE_HOME", c.xdgState);
    Set("HOME", c.homeDir);
    Choice choice;
    std::string error;
    EXPECT_FALSE(ChooseRegistryFile("", choice, error)) << c.why;
    EXPECT_NE(error.find(c.mentions), std::string::npos) << c.why << ": " << error;
    EXPECT_NE(error.find("--registry"), std::string::npos) << c.why << ": says what to do";
  }
}

TEST_F(Environment, FindingTheFileCreatesNothing) {
  // A host that only reads the registry names the same file, and leaves no
  // folder or file behind when nothing is registered.
  Set(kRegistryVariable, nullptr);
  const std::string state = scratch + "/state";
  Set("XDG_STATE_HOME", state.c_str());
  // The order matters: ChooseRegistryFile creates the folder whose absence is checked after
  // FindRegistryFile.
  Choice found;
  std::string error;
  ASSERT_TRUE(FindRegistryFile("", found, error)) << error;
  EXPECT_EQ(found.path, state + "/picture-events/registry.reg");
  EXPECT_EQ(found.source, Source::kStateDirectory);
  struct stat info;
  // Looking at the parent is enough: while it is missing, picture-events below it is missing too.
  EXPECT_NE(stat(state.c_str(), &info), 0) << "the state directory was created";
  Choice chosen;
  ASSERT_TRUE(ChooseRegistryFile("", chosen, error)) << error;
  EXPECT_EQ(chosen.path, found.path);
  EXPECT_EQ(stat((state + "/picture-events").c_str(), &info), 0) << "a writer's folder";
  EXPECT_FALSE(IsFile(chosen.path)) << "the file is the registry's first write's to create";
}

TEST_F(Environment, UseSetsTheVariableThePlatformReads) {
  // With the variable unset first, the value found below can only come from UseRegistryFile.
  Set(kRegistryVariable, nullptr);
  std::string error;
  ASSERT_TRUE(UseRegistryFile({"/x/chosen.reg", Source::kOption}, error)) << error;
  ASSERT_NE(getenv(kRegistryVariable), nullptr);
  EXPECT_STREQ(getenv(kRegistryVariable), "/x/chosen.reg");
}

}  // namespace
}  // namespace registry_location
