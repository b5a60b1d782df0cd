// Runs the picture-events program as a child process with a registry file
// of the test's own and collects its exit code, stdout and stderr.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace program_test {

struct Result {
  int exitCode = -1;
  std::string out;
  std::string err;
};

inline std::string ReadFile(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

inline void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file << text;
}

class ProgramTest : public ::testing::Test {
 protected:
  struct Child {
    pid_t pid = -1;
    std::string outPath;
    std::string errPath;
  };

  void SetUp() override {
    char pattern[] = "/tmp/picture_events_program_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir = pattern;
    registry = dir + "/registry.reg";
  }
  void TearDown() override {
    const std::string command = "rm -rf '" + dir + "'";
    EXPECT_EQ(std::system(command.c_str()), 0);
  }

  // Starts the program with `args` after "--registry <the test's file>"
  // (unless `withRegistry` is false). Its environment has no
  // PICTURE_EVENTS_REGISTRY and an XDG state directory inside the test's own
  // folder, so nothing outside it is touched.
  Child Start(const std::vector<std::string>& args, bool withRegistry = true,
              const std::vector<std::string>& extraEnvironment = {}) {
    Child child;
    const int n = ++started;
    child.outPath = dir + "/out." + std::to_string(n);
    child.errPath = dir + "/err." + std::to_string(n);
    std::vector<std::string> argv = commandPrefix;
    argv.push_back(PE_PROGRAM_PATH);
    if (withRegistry) {
      argv.push_back("--registry");
      argv.push_back(registry);
    }
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<std::string> env;
    for (char** entry = environ; *entry != nullptr; ++entry) {
      const std::string text = *entry;
      if (text.rfind("PICTURE_EVENTS_REGISTRY=", 0) == 0 || text.rfind("XDG_STATE_HOME=", 0) == 0) continue;
      env.push_back(text);
    }
    env.push_back("XDG_STATE_HOME=" + dir + "/state");
    env.insert(env.end(), extraEnvironment.begin(), extraEnvironment.end());
    std::vector<char*> argvPointers, envPointers;
    for (auto& a : argv) argvPointers.push_back(a.data());
    argvPointers.push_back(nullptr);
    for (auto& e : env) envPointers.push_back(e.data());
    envPointers.push_back(nullptr);

    child.pid = fork();
    if (child.pid == 0) {
      const int out = open(child.outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      const int err = open(child.errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (out < 0 || err < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0 || chdir(dir.c_str()) != 0) _exit(127);
      execve(argvPointers[0], argvPointers.data(), envPointers.data());
      _exit(127);
    }
    EXPECT_GT(child.pid, 0) << "fork failed";
    return child;
  }

  static Result Finish(const Child& child) {
    Result result;
    int status = 0;
    if (child.pid <= 0 || waitpid(child.pid, &status, 0) != child.pid) return result;
    result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    result.out = ReadFile(child.outPath);
    result.err = ReadFile(child.errPath);
    return result;
  }

  Result Run(const std::vector<std::string>& args, bool withRegistry = true,
             const std::vector<std::string>& extraEnvironment = {}) {
    return Finish(Start(args, withRegistry, extraEnvironment));
  }

  // Registers the built module into the test's registry file.
  void Register() {
    const Result result = Run({"register"});
    ASSERT_EQ(result.exitCode, 0) << result.err;
  }

  std::string dir;
  std::string registry;
  int started = 0;
  // A program (and its arguments) that starts the program, e.g. nsenter so
  // that it runs in a namespace with mounts of its own; empty for none.
  std::vector<std::string> commandPrefix;
};

// One line on stderr, starting with the program's name.
inline bool IsOneErrorLine(const std::string& err) {
  return err.rfind("picture-events: ", 0) == 0 && err.find('\n') == err.size() - 1;
}

}  // namespace program_test
