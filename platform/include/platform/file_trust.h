// Whether a file that decides what code this process runs (the registry file,
// which names modules, and a module file itself) may be trusted, checked the
// way ssh checks its configuration: the file and every folder on its path up
// to the root must be owned by the effective user or by root, and no folder
// nor the file may be writable by its group or by others. A sticky folder
// (/tmp) is the exception: anyone may write it, but only an entry's owner may
// rename or remove that entry, so an entry owned by the effective user or by
// root is as safe under it as anywhere. Symbolic links on the way are
// followed, and each link must itself be owned by the effective user or by
// root (in a sticky folder anyone may plant one).
//
// The shared setting is a deliberate choice to share a registry with a
// group: it accepts files and folders writable by their group and owned by
// any user, never one writable by everybody.
//
// The hosts turn a verdict into their own message: TrustProblemText gives
// the phrase naming what was at fault.
#pragma once

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace platform {

// The environment variable that is the shared setting ("1" turns it on).
inline constexpr char kSharedRegistryVariable[] = "PICTURE_EVENTS_REGISTRY_SHARED";

enum class Trust {
  kTrusted,        // all checks passed
  kMissing,        // the file is not there; the folders that are there passed
  kUnreadable,     // a part of the path cannot be looked at (`error`)
  kForeignOwner,   // `at` is owned by another user than the effective user or root
  kGroupWritable,  // `at` is writable by its group
  kWorldWritable,  // `at` is writable by everybody
  kTooManyLinks,   // the links on the way do not end
};

struct TrustVerdict {
  Trust result = Trust::kTrusted;
  std::string at;        // the file, folder or link at fault (or the file)
  bool folder = false;   // `at` is a folder on the way
  bool link = false;     // `at` is a symbolic link on the way
  uid_t owner = 0;       // of `at`
  mode_t mode = 0;       // of `at`, permission bits only
  int error = 0;         // errno, for kUnreadable
  std::string resolved;  // the file's absolute path after every link, when checked

  bool Ok() const { return result == Trust::kTrusted || result == Trust::kMissing; }
  // Refused for what the file's owners and modes allow (rather than for a
  // path that cannot be looked at, which the file's reader reports).
  bool Refused() const {
    return result == Trust::kForeignOwner || result == Trust::kGroupWritable || result == Trust::kWorldWritable;
  }
  // The shared setting would accept what was refused.
  bool SharingWouldAllow() const { return result == Trust::kForeignOwner || result == Trust::kGroupWritable; }
};

// True when the shared setting is on in this process's environment.
inline bool SharedSettingOn() {
  const char* value = std::getenv(kSharedRegistryVariable);
  return value != nullptr && std::strcmp(value, "1") == 0;
}

namespace file_trust_detail {

inline bool TrustedOwner(uid_t owner, bool shared) {
  return shared || owner == 0 || owner == geteuid();
}

// Checks one entry's owner and, for a folder or a regular file, its mode.
// A device or a FIFO has no content of its own to be changed through its
// mode, so only its owner counts.
inline bool CheckEntry(const std::string& at, const struct stat& info, bool folder, bool link, bool shared,
                       TrustVerdict& verdict) {
  verdict.at = at;
  verdict.folder = folder;
  verdict.link = link;
  verdict.owner = info.st_uid;
  verdict.mode = info.st_mode & 07777;
  if (!TrustedOwner(info.st_uid, shared)) {
    verdict.result = Trust::kForeignOwner;
    return false;
  }
  if (link || !(S_ISDIR(info.st_mode) || S_ISREG(info.st_mode))) return true;
  // A sticky folder keeps each entry its owner's.
  if (S_ISDIR(info.st_mode) && (info.st_mode & S_ISVTX) != 0) return true;
  if ((info.st_mode & S_IWOTH) != 0) {
    verdict.result = Trust::kWorldWritable;
    return false;
  }
  if ((info.st_mode & S_IWGRP) != 0 && !shared) {
    verdict.result = Trust::kGroupWritable;
    return false;
  }
  return true;
}

inline std::string Absolute(const std::string& path) {
  if (!path.empty() && path[0] == '/') return path;
  char cwd[PATH_MAX];
  if (getcwd(cwd, sizeof cwd) == nullptr) return path;
  std::string joined = cwd;
  if (joined.back() != '/') joined += '/';
  return joined + path;
}

}  // namespace file_trust_detail

// Checks `path` and everything on its way. On kTrusted (and kMissing, when
// the folders that exist passed), `resolved` is the absolute path the file
// is at after every link, without "." or ".." parts.
inline TrustVerdict CheckTrustedPath(const std::string& path, bool shared) {
  using file_trust_detail::CheckEntry;
  TrustVerdict verdict;
  constexpr int kMostLinks = 40;
  int links = 0;
  // `done` is the resolved part so far ("" for the root); `rest` what is
  // still to walk.
  std::string done;
  std::string rest = file_trust_detail::Absolute(path);
  struct stat info;
  if (lstat("/", &info) != 0) {
    verdict.result = Trust::kUnreadable;
    verdict.at = "/";
    verdict.error = errno;
    return verdict;
  }
  if (!CheckEntry("/", info, true, false, shared, verdict)) return verdict;
  while (true) {
    // The next part of `rest`.
    size_t start = rest.find_first_not_of('/');
    if (start == std::string::npos) break;
    size_t end = rest.find('/', start);
    const std::string part = rest.substr(start, end == std::string::npos ? std::string::npos : end - start);
    rest = end == std::string::npos ? std::string() : rest.substr(end);
    const bool last = rest.find_first_not_of('/') == std::string::npos;
    if (part == ".") continue;
    if (part == "..") {
      const size_t slash = done.rfind('/');
      done = slash == std::string::npos ? std::string() : done.substr(0, slash);
      continue;
    }
    const std::string at = done + "/" + part;
    if (lstat(at.c_str(), &info) != 0) {
      verdict.at = at;
      verdict.error = errno;
      verdict.result = errno == ENOENT && last ? Trust::kMissing : Trust::kUnreadable;
      if (verdict.result == Trust::kMissing) verdict.resolved = at;
      return verdict;
    }
    if (S_ISLNK(info.st_mode)) {
      if (!CheckEntry(at, info, false, true, shared, verdict)) return verdict;
      if (++links > kMostLinks) {
        verdict.result = Trust::kTooManyLinks;
        verdict.at = path;
        return verdict;
      }
      char target[PATH_MAX];
      const ssize_t length = readlink(at.c_str(), target, sizeof target - 1);
      if (length <= 0) {
        verdict.result = Trust::kUnreadable;
        verdict.at = at;
        verdict.error = length < 0 ? errno : ENOENT;
        return verdict;
      }
      target[length] = '\0';
      // The link's target replaces it; a relative target is relative to the
      // link's folder, which is `done`.
      rest = std::string(target) + "/" + rest;
      if (target[0] == '/') done.clear();
      continue;
    }
    if (!last && !S_ISDIR(info.st_mode)) {
      verdict.result = Trust::kUnreadable;
      verdict.at = at;
      verdict.error = ENOTDIR;
      return verdict;
    }
    if (!CheckEntry(at, info, !last, false, shared, verdict)) return verdict;
    done = at;
  }
  verdict = TrustVerdict();
  verdict.resolved = done.empty() ? "/" : done;
  verdict.at = verdict.resolved;
  return verdict;
}

// Checks an opened file's owner and mode (the folders on its way are
// CheckTrustedPath's): the same rules, applied to what the descriptor holds.
inline TrustVerdict CheckTrustedDescriptor(int fd, const std::string& path, bool shared) {
  TrustVerdict verdict;
  struct stat info;
  if (fstat(fd, &info) != 0) {
    verdict.result = Trust::kUnreadable;
    verdict.at = path;
    verdict.error = errno;
    return verdict;
  }
  if (!file_trust_detail::CheckEntry(path, info, false, false, shared, verdict)) return verdict;
  verdict = TrustVerdict();
  verdict.at = path;
  verdict.resolved = path;
  return verdict;
}

// "root" or "nobody (uid 65534)": a user as a message names it.
inline std::string UserText(uid_t user) {
  char buffer[1024];
  struct passwd entry;
  struct passwd* found = nullptr;
  const std::string number = std::to_string(user);
  if (getpwuid_r(user, &entry, buffer, sizeof buffer, &found) == 0 && found != nullptr) {
    return user == 0 ? std::string(found->pw_name) : std::string(found->pw_name) + " (uid " + number + ")";
  }
  return "uid " + number;
}

inline std::string ModeText(mode_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

// What was refused, as a phrase that follows the name of the file checked:
// "is writable by others (owner root, mode 0666)", "is in the folder
// /tmp/x, which is owned by nobody (uid 65534) (mode 0755)"... Empty for a
// verdict that passed.
inline std::string TrustProblemText(const TrustVerdict& verdict, const std::string& checked) {
  std::string what;
  switch (verdict.result) {
    case Trust::kTrusted:
    case Trust::kMissing:
      return std::string();
    case Trust::kUnreadable:
      return "cannot be checked: " + verdict.at + ": " + std::strerror(verdict.error);
    case Trust::kTooManyLinks:
      return "cannot be checked: too many symbolic links on its way";
    case Trust::kForeignOwner:
      what = geteuid() == 0 ? std::string("is not owned by root")
                            : "is owned by neither " + UserText(geteuid()) + " nor root";
      break;
    case Trust::kGroupWritable:
      what = "is writable by its group";
      break;
    case Trust::kWorldWritable:
      what = "is writable by everybody";
      break;
  }
  const std::string facts = " (owner " + UserText(verdict.owner) + ", mode " + ModeText(verdict.mode) + ")";
  if (verdict.at == checked && !verdict.folder && !verdict.link) return what + facts;
  const char* kind = verdict.link ? "the link " : verdict.folder ? "the folder " : "the file ";
  return std::string("is reached through ") + kind + verdict.at + ", which " + what + facts;
}

}  // namespace platform
