/*
 * Settles on one registry file path and publishes it to the platform layer through an environment
 * variable. The lookup tries option, variable and state directory in that order and touches
 * nothing on disk; the writer's variant runs the same lookup and then creates the folder, but only
 * for a state directory path. A host passes the resulting choice on to the trust check and to the
 * call that sets the variable. Once that variable is set, a later lookup without an option reports
 * the environment as its source.
 */
#include "registry_location/registry_location.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/file_trust.h"

namespace registry_location {
namespace {

constexpr char kStateSubdirectory[] = "picture-events";
constexpr char kFileName[] = "registry.reg";

// mkdir -p for a private directory; 0 or the errno.
int MakeDirectories(const std::string& path) {
  // The search starts at 1 so that the leading slash never yields an empty first part: "/a/b/c"
  // makes "/a", "/a/b", then "/a/b/c", where npos ends the loop.
  for (size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
    const std::string part = path.substr(0, slash);
    if (mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return errno;
    if (slash == std::string::npos) break;
  }
  // EEXIST is also what mkdir gives for a plain file, so the final path is checked to be a
  // directory; stat follows links, so a link to a directory passes.
  struct stat info;
  if (stat(path.c_str(), &info) != 0) return errno;
  return S_ISDIR(info.st_mode) ? 0 : ENOTDIR;
}

std::string StateDirectory() {
  // The XDG rules ignore a relative XDG_STATE_HOME.
  const char* state = std::getenv("XDG_STATE_HOME");
  if (state != nullptr && state[0] == '/') return state;
  // Reached also when XDG_STATE_HOME is empty or relative. An empty result tells the caller that
  // neither variable holds an absolute path.
  const char* home = std::getenv("HOME");
  if (home != nullptr && home[0] == '/') return std::string(home) + "/.local/state";
  return std::string();
}

}  // namespace

bool FindRegistryFile(const std::string& optionPath, Choice& choice, std::string& error) {
  if (!optionPath.empty()) {
    choice = {optionPath, Source::kOption};
    return true;
  }
  const char* variable = std::getenv(kRegistryVariable);
  if (variable != nullptr && variable[0] != '\0') {
    choice = {variable, Source::kEnvironment};
    return true;
  }
  const std::string base = StateDirectory();
  if (base.empty()) {
    error = std::string(
                "no registry file: neither HOME nor XDG_STATE_HOME names a directory; pass --registry PATH "
                "or set ") +
            kRegistryVariable;
    return false;
  }
  // With only HOME=/home/u set this gives /home/u/.local/state/picture-events/registry.reg.
  choice = {base + "/" + kStateSubdirectory + "/" + kFileName, Source::kStateDirectory};
  return true;
}

bool ChooseRegistryFile(const std::string& optionPath, Choice& choice, std::string& error) {
  if (!FindRegistryFile(optionPath, choice, error)) return false;
  // A path from the option or the variable is taken as given, and its folders are not created.
  if (choice.source != Source::kStateDirectory) return true;
  // The folder for the writer; the file is the registry's first write's to
  // create (0600, or 0660 when shared).
  const std::string directory = choice.path.substr(0, choice.path.rfind('/'));
  if (const int failure = MakeDirectories(directory)) {
    error = "cannot create the state directory " + directory + ": " + std::strerror(failure) +
            "; pass --registry PATH or set " + kRegistryVariable;
    return false;
  }
  return true;
}

bool UseRegistryFile(const Choice& choice, std::string& error) {
  // The 1 replaces a value already set, so that a path from the option wins over the inherited
  // variable.
  if (setenv(kRegistryVariable, choice.path.c_str(), 1) != 0) {
    error = std::string("cannot set ") + kRegistryVariable + ": " + std::strerror(errno);
    return false;
  }
  return true;
}

bool CheckRegistryTrust(const Choice& choice, const std::string& sharedSetting, std::string& error) {
  const platform::TrustVerdict verdict = platform::CheckTrustedPath(choice.path, platform::SharedSettingOn());
  if (!verdict.Refused()) return true;
  // The remedy names the folder or link at which the check stopped, and says "it" only when that
  // is the registry file itself.
  const std::string what = verdict.at == choice.path && !verdict.folder && !verdict.link ? "it" : verdict.at;
  std::string remedy;
  if (verdict.SharingWouldAllow()) {
    remedy = "to share it deliberately, " + sharedSetting;
  } else {
    remedy = "no setting allows a registry that everybody may write: make " + what +
             " writable only by its owner (chmod go-w), or choose another file with --registry PATH";
  }
  error = "registry file \"" + choice.path + "\" is not trusted: it " +
          platform::TrustProblemText(verdict, choice.path) +
          ", so another user could choose the modules loaded here; " + remedy;
  return false;
}

const char* DescribeSource(Source source) {
  switch (source) {
    case Source::kOption:
      return "--registry";
    case Source::kEnvironment:
      return kRegistryVariable;
    case Source::kStateDirectory:
      return "the XDG state directory";
  }
  return "?";
}

}  // namespace registry_location
