// A second process for the registry tests. It runs the commands given as
// arguments, in order, against the registry that PICTURE_EVENTS_REGISTRY
// names:
//
//   wait                      read standard input to its end (a start signal)
//   create PATH               create the key
//   set PATH NAME TEXT        create the key and set the REG_SZ value
//   delete PATH               delete the key
//   writemany PREFIX COUNT    create PREFIX\K<i> with "index"=dword:i, i < COUNT
//   dump                      print every key and value (see DumpRegistry)
//
// Exits with 0, or with 1 after one line on standard error naming the
// command that failed and its error code.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "tests/platform/registry/registry_test_util.h"

namespace {

using registry_test::KeyHandle;

int Fail(const std::string& command, LONG error) {
  std::fprintf(stderr, "registry_helper: %s failed with %d\n", command.c_str(), static_cast<int>(error));
  return 1;
}

int Run(const std::vector<std::string>& args) {
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& command = args[i];
    auto operand = [&](size_t n) -> const std::string& {
      static const std::string missing;
      return i + n < args.size() ? args[i + n] : missing;
    };
    if (command == "wait") {
      char byte;
      while (read(STDIN_FILENO, &byte, 1) > 0) {
      }
    } else if (command == "create") {
      KeyHandle key;
      if (LONG error = registry_test::CreateKey(HKEY_CLASSES_ROOT, operand(1).c_str(), key))
        return Fail(command, error);
      i += 1;
    } else if (command == "set") {
      KeyHandle key;
      if (LONG error = registry_test::CreateKey(HKEY_CLASSES_ROOT, operand(1).c_str(), key))
        return Fail(command, error);
      if (LONG error = registry_test::SetText(key.Get(), operand(2).c_str(), operand(3))) return Fail(command, error);
      i += 3;
    } else if (command == "delete") {
      if (LONG error = RegDeleteKeyA(HKEY_CLASSES_ROOT, operand(1).c_str())) return Fail(command, error);
      i += 1;
    } else if (command == "writemany") {
      const int count = std::atoi(operand(2).c_str());
      for (int k = 0; k < count; ++k) {
        const std::string path = operand(1) + "\\K" + std::to_string(k);
        KeyHandle key;
        if (LONG error = registry_test::CreateKey(HKEY_CLASSES_ROOT, path.c_str(), key)) return Fail(command, error);
        if (LONG error = registry_test::SetDword(key.Get(), "index", static_cast<DWORD>(k))) {
          return Fail(command, error);
        }
      }
      i += 2;
    } else if (command == "dump") {
      std::fputs(registry_test::DumpRegistry().c_str(), stdout);
    } else {
      return Fail("unknown command " + command, ERROR_INVALID_PARAMETER);
    }
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  return Run(std::vector<std::string>(argv + 1, argv + argc));
}
