// Which registry file a host of the picture events module uses. Every program
// that loads the module chooses it the same way, so one program's
// registration is what the next one finds:
//   1. the path given on its command line (--registry PATH), else
//   2. the environment variable PICTURE_EVENTS_REGISTRY, else
//   3. "picture-events/registry.reg" in the user's XDG state directory
//      ($XDG_STATE_HOME, or ~/.local/state), its folder created for the
//      first writer and the file by the first write.
// The platform layer reads PICTURE_EVENTS_REGISTRY at its first registry
// call, so UseRegistryFile must run before anything touches the registry.
#pragma once

#include <string>

#include "platform/registry_api.h"

namespace registry_location {

enum class Source { kOption, kEnvironment, kStateDirectory };

struct Choice {
  std::string path;
  Source source = Source::kOption;
};

// The variable that the platform layer reads.
using platform::kRegistryVariable;

// Chooses the file; `optionPath` is the command line's (empty: none given).
// False, with one line in `error` saying what to do, when no file can be
// chosen (no home directory, or a state directory that cannot be created).
// For a writer: creates the state directory, not the file, which the
// registry's first write creates.
bool ChooseRegistryFile(const std::string& optionPath, Choice& choice, std::string& error);

// The same choice, creating nothing: for a host that only reads the
// registry (the GStreamer plugin), where a missing file means that nothing
// is registered. False, with `error`, only when no file can be named.
bool FindRegistryFile(const std::string& optionPath, Choice& choice, std::string& error);

// Points the platform's registry at the chosen file.
bool UseRegistryFile(const Choice& choice, std::string& error);

// Whether the chosen file may decide which modules this process loads
// (platform/file_trust.h: owned by the effective user or root, in folders
// likewise, nothing writable by the group or others unless the shared
// setting allows the group). False, with one line in `error` naming the file,
// its owner and mode and what would allow it, when it may not;
// `sharedSetting` is how this host's user turns the shared setting on
// ("--shared-registry or set PICTURE_EVENTS_REGISTRY_SHARED=1"). A file that
// is not there yet passes when its folders do.
bool CheckRegistryTrust(const Choice& choice, const std::string& sharedSetting, std::string& error);

// "--registry", "PICTURE_EVENTS_REGISTRY" or "the XDG state directory".
const char* DescribeSource(Source source);

}  // namespace registry_location
