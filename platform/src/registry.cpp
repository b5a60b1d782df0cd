// The registry functions of the platform layer: one tree per process with
// HKEY_CLASSES_ROOT as its only root, in memory or backed by a file that
// several processes share.
//
// With a backing file the file is the truth. Every change is made under an
// advisory lock on "<file>.lock": the file is read again when it differs from
// what this process last saw, the change is applied and the whole tree is
// written to a temporary file of an unpredictable name beside it, flushed and
// renamed over it. A transaction holds that lock across several calls and
// writes the file once, at its commit, so that a read-modify-write or a
// whole registration is one step for every other process. Readers need no
// lock (a rename is atomic); they reload when the file's identity changed. A
// file that cannot be parsed is never written: the call fails with
// ERROR_REGISTRY_CORRUPT.
//
// The file is a regular file or a missing one, which the first change
// creates (0600, or 0660 when PICTURE_EVENTS_REGISTRY_SHARED=1 says the
// registry is shared with the group). Anything else (a folder, a FIFO, a
// device, a symbolic link to a missing file) is refused without being
// written, and opened only without blocking. A symbolic link is followed:
// the lock, the temporary file and the rename all happen beside its final
// target, so the link stays a link. A write keeps the file's mode, group
// and owner; a file that this user may not write, or one of another user
// that a rewrite would hand over to this user, is refused instead.
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "diagnostics.h"
#include "platform/file_trust.h"
#include "platform/plain_lock.h"
#include "platform/registry_api.h"
#include "platform/test_hooks.h"
#include "registry_tree.h"

namespace {

using platform::registry::AdoptTree;
using platform::registry::FormatFile;
using platform::registry::IsStorableName;
using platform::registry::Key;
using platform::registry::KeyPtr;
using platform::registry::MarkDeleted;
using platform::registry::ParseError;
using platform::registry::ParseFile;
using platform::registry::SubkeyMap;
using platform::registry::Value;

constexpr uintptr_t kRootHandle = 0x80000000u;
constexpr DWORD kDefaultLockTimeoutMs = 10000;

// Tells one version of the backing file from another without reading it.
// Every write renames a new file into place, so the inode changes with it.
struct FileStamp {
  bool exists = false;
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  timespec modified{};
  timespec changed{};
};

bool SameTime(const timespec& a, const timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

bool SameStamp(const FileStamp& a, const FileStamp& b) {
  if (a.exists != b.exists) return false;
  return !a.exists || (a.device == b.device && a.inode == b.inode && a.size == b.size &&
                       SameTime(a.modified, b.modified) && SameTime(a.changed, b.changed));
}

FileStamp StampOf(const struct stat& info) {
  FileStamp stamp;
  stamp.exists = true;
  stamp.device = info.st_dev;
  stamp.inode = info.st_ino;
  stamp.size = info.st_size;
  stamp.modified = info.st_mtim;
  stamp.changed = info.st_ctim;
  return stamp;
}

class FileDescriptor {
 public:
  explicit FileDescriptor(int opened) : fd(opened) {}
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor() {
    if (fd >= 0) close(fd);
  }
  int Get() const { return fd; }
  // Closes now and reports close's own failure (errno), which a write must see.
  int Close() {
    const int closing = fd;
    fd = -1;
    return close(closing) == 0 ? 0 : errno;
  }

 private:
  int fd;
};

// "name (uid N)", or "uid N" for a user without a name.
std::string UserText(uid_t uid) {
  std::string text = "uid " + std::to_string(uid);
  std::vector<char> buffer(16384);
  struct passwd entry;
  struct passwd* found = nullptr;
  if (getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr) {
    text = std::string(found->pw_name) + " (" + text + ")";
  }
  return text;
}

std::string ModeText(mode_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

// The pid of a process holding a lock on the file `info` describes, from
// /proc/locks; "unknown" where it cannot be told.
std::string LockHolder(const struct stat& info) {
  std::FILE* locks = std::fopen("/proc/locks", "re");
  if (locks == nullptr) return "unknown";
  // "1: FLOCK  ADVISORY  WRITE 1234 08:01:5678 0 EOF"; waiters are marked "->".
  char wanted[64];
  std::snprintf(wanted, sizeof wanted, "%02x:%02x:%llu", major(info.st_dev), minor(info.st_dev),
                static_cast<unsigned long long>(info.st_ino));
  std::string holder = "unknown";
  char line[512];
  while (std::fgets(line, sizeof line, locks) != nullptr) {
    if (std::strstr(line, "->") != nullptr) continue;
    char kind[32], advice[32], access[32], file[64];
    long pid = 0;
    if (std::sscanf(line, "%*d: %31s %31s %31s %ld %63s", kind, advice, access, &pid, file) != 5) continue;
    if (std::strcmp(file, wanted) == 0 && pid > 0) {
      holder = std::to_string(pid);
      break;
    }
  }
  std::fclose(locks);
  return holder;
}

// The cross-process writer lock: a file of a fixed name beside the registry
// file, which other processes find by that name. It is opened read-only
// (flock needs no more), so that any user who may write the registry can
// lock it whoever created it, never through a symbolic link and never
// truncated; it must be a regular file of a trusted owner. Closing the
// descriptor releases the lock.
class FileLock {
 public:
  // Returns ERROR_SUCCESS, or an error with `problem` saying why.
  // `trustedOwner` is an owner accepted besides this user and root (the
  // registry's owner when it is shared), or (uid_t)-1.
  [[nodiscard]] LONG Acquire(const std::string& path, DWORD timeoutMs, uid_t trustedOwner, std::string& problem) {
    bool created = true;
    int fd = open(path.c_str(), O_RDONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0644);
    if (fd < 0 && errno == EEXIST) {
      created = false;
      fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    }
    lockFile = std::make_unique<FileDescriptor>(fd);
    if (fd < 0) {
      problem = std::string("cannot open the lock file \"") + path +
                "\": " + (errno == ELOOP ? "it is a symbolic link" : std::strerror(errno));
      return errno == ELOOP ? ERROR_ACCESS_DENIED : ERROR_REGISTRY_IO_FAILED;
    }
    struct stat info;
    if (fstat(fd, &info) != 0) {
      problem = std::string("cannot stat the lock file \"") + path + "\": " + std::strerror(errno);
      return ERROR_REGISTRY_IO_FAILED;
    }
    if (!S_ISREG(info.st_mode)) {
      problem = std::string("the lock file \"") + path + "\" is not a regular file";
      return ERROR_ACCESS_DENIED;
    }
    if (info.st_uid != geteuid() && info.st_uid != 0 && info.st_uid != trustedOwner) {
      problem = std::string("the lock file \"") + path + "\" belongs to " + UserText(info.st_uid) +
                ", who is neither you nor root; remove it";
      return ERROR_ACCESS_DENIED;
    }
    // Readable by everyone, whatever the umask: a user who may write the
    // registry must be able to open its lock.
    if (created) fchmod(fd, 0644);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    long pauseUs = 500;
    while (flock(fd, LOCK_EX | LOCK_NB) != 0) {
      if (errno == EINTR) continue;
      if (errno != EWOULDBLOCK) {
        problem = std::string("cannot lock \"") + path + "\": " + std::strerror(errno);
        return ERROR_REGISTRY_IO_FAILED;
      }
      const auto now = std::chrono::steady_clock::now();
      if (now >= deadline) {
        problem = std::string("gave up waiting after ") + std::to_string(timeoutMs) + " ms for the lock \"" + path +
                  "\", held by process " + LockHolder(info) +
                  "; wait for that command to end or stop it, or wait longer with --lock-timeout";
        return ERROR_TIMEOUT;
      }
      // Polls: a blocking flock cannot be given a deadline.
      const long leftUs =
          static_cast<long>(std::chrono::duration_cast<std::chrono::microseconds>(deadline - now).count());
      const long us = std::min(pauseUs, leftUs);
      const timespec pause{us / 1000000, (us % 1000000) * 1000};
      nanosleep(&pause, nullptr);
      pauseUs = std::min(pauseUs * 2, 20000L);
    }
    return ERROR_SUCCESS;
  }

 private:
  std::unique_ptr<FileDescriptor> lockFile;
};

bool WriteAll(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

std::string FolderOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
}

// A rename is durable once the folder that holds it is flushed. The rename
// has happened either way, so a failure here is not the caller's failure.
void SyncFolder(const std::string& folder) noexcept {
  FileDescriptor fd(open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.Get() >= 0) fsync(fd.Get());
}

std::string BaseNameOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Creates "<target>.tmp.<pid>.<random>" beside `target`, as mkstemp does but
// never through a symbolic link: only this process can have made the file
// it gets. Returns the descriptor (mode 0600) or -1 with errno set.
int CreateTemporary(const std::string& target, std::string& name) {
  static const char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  for (int attempt = 0; attempt < 100; ++attempt) {
    unsigned char random[8];
    if (getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) {
      // Without the kernel's randomness the clock still makes a name that
      // O_EXCL keeps safe, if less hard to guess.
      const auto now = static_cast<unsigned long long>(std::chrono::steady_clock::now().time_since_epoch().count());
      std::memcpy(random, &now, sizeof random);
    }
    name = target + ".tmp." + std::to_string(getpid()) + ".";
    for (unsigned char byte : random) name += kLetters[byte % (sizeof kLetters - 1)];
    const int fd = open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0600);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  errno = EEXIST;
  return -1;
}

// Whether `name` is a temporary of `base` written by a process that no
// longer runs: "<base>.tmp.<pid>" or "<base>.tmp.<pid>.<letters>".
bool IsDeadWritersTemporary(const std::string& name, const std::string& base) {
  const std::string prefix = base + ".tmp.";
  if (name.compare(0, prefix.size(), prefix) != 0) return false;
  size_t at = prefix.size();
  long pid = 0;
  const size_t digits = at;
  while (at < name.size() && name[at] >= '0' && name[at] <= '9' && at - digits < 10)
    pid = pid * 10 + (name[at++] - '0');
  if (at == digits || pid <= 0) return false;
  if (at != name.size()) {
    if (name[at] != '.' || at + 1 == name.size()) return false;
    for (size_t i = at + 1; i < name.size(); ++i) {
      if (!std::isalnum(static_cast<unsigned char>(name[i]))) return false;
    }
  }
  return kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
}

// Removes what writers killed between creating and renaming their
// temporary left beside `target`. Called under the writers' lock, so no
// live writer of this file is between the two; only this user's regular
// files are touched. Throws only std::bad_alloc.
void RemoveDeadWritersTemporaries(const std::string& target) {
  const std::string base = BaseNameOf(target);
  struct Closer {
    void operator()(DIR* dir) const { closedir(dir); }
  };
  std::unique_ptr<DIR, Closer> dir(opendir(FolderOf(target).c_str()));
  if (!dir) return;
  while (const dirent* entry = readdir(dir.get())) {
    const std::string name = entry->d_name;
    if (!IsDeadWritersTemporary(name, base)) continue;
    struct stat info;
    if (fstatat(dirfd(dir.get()), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISREG(info.st_mode) && info.st_uid == geteuid()) unlinkat(dirfd(dir.get()), name.c_str(), 0);
  }
}

// A key path: parts separated by single backslashes. Null and "" are the key
// itself; one trailing backslash is tolerated.
[[nodiscard]] LONG SplitPath(LPCSTR path, std::vector<std::string>& parts) {
  parts.clear();
  if (path == nullptr) return ERROR_SUCCESS;
  const std::string text(path);
  size_t start = 0;
  while (start < text.size()) {
    const size_t end = std::min(text.find('\\', start), text.size());
    std::string name = text.substr(start, end - start);
    if (name.empty()) return ERROR_BAD_PATHNAME;
    if (!IsStorableName(name)) return ERROR_INVALID_PARAMETER;
    parts.push_back(std::move(name));
    start = end + 1;
  }
  return ERROR_SUCCESS;
}

KeyPtr FindPath(KeyPtr key, const std::vector<std::string>& parts) {
  for (const std::string& name : parts) {
    auto it = key->subkeys.find(name);
    if (it == key->subkeys.end()) return nullptr;
    key = it->second;
  }
  return key;
}

// Keys that a call attached to the tree, so that it can take them out again
// when the change cannot be saved.
struct Creation {
  Key* parent = nullptr;
  SubkeyMap::iterator where;

  bool Made() const { return parent != nullptr; }
  void Undo() noexcept {
    if (!Made()) return;
    MarkDeleted(*where->second);
    parent->subkeys.erase(where);
    parent = nullptr;
  }
};

// How many levels below the root `key` lies.
size_t DepthOf(const Key& key) noexcept {
  size_t depth = 0;
  for (const Key* at = key.parent; at != nullptr; at = at->parent) ++depth;
  return depth;
}

// Whether `parts` below `from` stays within the depth limit.
[[nodiscard]] LONG CheckDepth(const Key& from, const std::vector<std::string>& parts) noexcept {
  return DepthOf(from) + parts.size() > REG_MAX_KEY_DEPTH ? ERROR_FILENAME_EXCED_RANGE : ERROR_SUCCESS;
}

// Returns the key at `parts` below `from`, creating every missing key. The
// missing chain is built aside and attached with one insertion, so a failed
// allocation leaves the tree as it was.
KeyPtr CreatePath(KeyPtr key, const std::vector<std::string>& parts, Creation& creation) {
  size_t found = 0;
  for (; found < parts.size(); ++found) {
    auto it = key->subkeys.find(parts[found]);
    if (it == key->subkeys.end()) break;
    key = it->second;
  }
  if (found == parts.size()) return key;
  KeyPtr top = std::make_shared<Key>();
  KeyPtr last = top;
  for (size_t i = found + 1; i < parts.size(); ++i) {
    KeyPtr child = std::make_shared<Key>();
    child->parent = last.get();
    last->subkeys.emplace(parts[i], child);
    last = child;
  }
  creation.where = key->subkeys.emplace(parts[found], top).first;
  creation.parent = key.get();
  top->parent = key.get();
  return last;
}

[[nodiscard]] LONG CopyNameOut(const std::string& name, LPSTR buffer, DWORD* capacity) {
  if (*capacity <= name.size()) return ERROR_MORE_DATA;
  std::memcpy(buffer, name.c_str(), name.size() + 1);
  *capacity = static_cast<DWORD>(name.size());
  return ERROR_SUCCESS;
}

[[nodiscard]] LONG CopyValueOut(const Value& value, DWORD* type, BYTE* data, DWORD* dataLength) {
  if (type) *type = value.type;
  const DWORD size = static_cast<DWORD>(value.data.size());
  if (data) {
    if (*dataLength < size) {
      *dataLength = size;
      return ERROR_MORE_DATA;
    }
    if (size != 0) std::memcpy(data, value.data.data(), size);
  }
  if (dataLength) *dataLength = size;
  return ERROR_SUCCESS;
}

class Registry {
 public:
  // Guards every field below and the whole tree. Every Reg* call holds it
  // from start to end; a change takes the file lock under it.
  // The keys of the tree (registry_tree.h) carry no annotation of their
  // own: they are reached only through `root` and `handles`, under this
  // mutex, and the tree functions also work on private trees being parsed.
  PlainLock treeLock;
  // Signalled when a transaction ends, for the other threads' changes that
  // wait for it.
  std::condition_variable transactionEnded;

  KeyPtr root GUARDED_BY(treeLock) = std::make_shared<Key>();  // never deleted
  // Open handles. A null key marks a value reserved by a call in progress.
  std::map<uintptr_t, KeyPtr> handles GUARDED_BY(treeLock);
  uintptr_t nextHandle GUARDED_BY(treeLock) = 0x1000;  // values are never reused

  // The backing file, read from the environment at first use; empty when the
  // registry lives in memory only.
  bool bound GUARDED_BY(treeLock) = false;
  std::string filePath GUARDED_BY(treeLock);
  // Whether the registry is shared with the file's group on purpose.
  bool shared GUARDED_BY(treeLock) = false;
  // Where filePath leads after its symbolic links, as last located, and
  // what lstat said of it then (targetExists false for a missing file).
  std::string fileTarget GUARDED_BY(treeLock);
  bool targetExists GUARDED_BY(treeLock) = false;
  struct stat targetInfo GUARDED_BY(treeLock) {};
  // The file's text as this process last read or wrote it, and its stamp
  // then.
  bool fileKnown GUARDED_BY(treeLock) = false;
  std::string fileText GUARDED_BY(treeLock);
  FileStamp fileStamp GUARDED_BY(treeLock);
  // How often the file was found changed by someone else; never reset.
  DWORD outsideChanges GUARDED_BY(treeLock) = 0;
  // How long a change waits for the writers' lock.
  DWORD lockTimeoutMs GUARDED_BY(treeLock) = kDefaultLockTimeoutMs;

  // The open transaction: one mark per begin not yet committed or aborted,
  // holding the change count at that begin; empty when none is open.
  std::vector<unsigned long> transactionMarks GUARDED_BY(treeLock);
  std::thread::id transactionOwner GUARDED_BY(treeLock);
  std::unique_ptr<FileLock> transactionLock GUARDED_BY(treeLock);
  unsigned long transactionChanges GUARDED_BY(treeLock) = 0;
  // An inner abort came after changes: the outermost commit undoes all.
  bool transactionDoomed GUARDED_BY(treeLock) = false;
  // The tree's text at the begin, for a registry in memory (a file's
  // registry has it in fileText).
  std::string transactionBase GUARDED_BY(treeLock);

  // The failure switch.
  LONG failSkip GUARDED_BY(treeLock) = 0;
  LONG failError GUARDED_BY(treeLock) = ERROR_SUCCESS;

  // One step of the failure switch: the error this call must fail with, or
  // ERROR_SUCCESS.
  LONG TakeInjectedFailureLocked() REQUIRES(treeLock) {
    if (failError == ERROR_SUCCESS) return ERROR_SUCCESS;
    if (failSkip > 0) {
      --failSkip;
      return ERROR_SUCCESS;
    }
    const LONG error = failError;
    failError = ERROR_SUCCESS;
    return error;
  }

  KeyPtr ResolveLocked(HKEY handle, LONG& error) REQUIRES(treeLock) {
    const auto value = reinterpret_cast<uintptr_t>(handle);
    if (value == kRootHandle) return root;
    auto it = handles.find(value);
    if (it == handles.end() || !it->second) {
      error = ERROR_INVALID_HANDLE;
      return nullptr;
    }
    if (it->second->deleted) {
      error = ERROR_KEY_DELETED;
      return nullptr;
    }
    return it->second;
  }

  bool InTransactionLocked() const REQUIRES(treeLock) { return !transactionMarks.empty(); }
  bool OwnsTransactionLocked() const REQUIRES(treeLock) {
    return InTransactionLocked() && transactionOwner == std::this_thread::get_id();
  }

  // A change of another thread waits while a transaction is open: it would
  // otherwise be written, or undone, with the transaction's changes.
  [[nodiscard]] LONG WaitForOtherTransactionLocked(ScopedPlainLock& guard) REQUIRES(treeLock) {
    if (!InTransactionLocked() || OwnsTransactionLocked()) return ERROR_SUCCESS;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(lockTimeoutMs);
    while (InTransactionLocked() && !OwnsTransactionLocked()) {
      if (!guard.WaitUntil(transactionEnded, deadline) && InTransactionLocked()) {
        platform::ReportDiagnostic(
            "qiro platform: registry file \"%s\": gave up waiting after %u ms for a transaction of another "
            "thread of this process (%ld) to end\n",
            filePath.c_str(), static_cast<unsigned>(lockTimeoutMs), static_cast<long>(getpid()));
        return ERROR_TIMEOUT;
      }
    }
    return ERROR_SUCCESS;
  }

  // Brings the tree up to date with the file before a read. In a
  // transaction the tree is the truth: the file cannot change under the
  // lock, and the tree holds changes that are not written yet.
  [[nodiscard]] LONG RefreshLocked() REQUIRES(treeLock) {
    BindLocked();
    if (filePath.empty() || InTransactionLocked()) return ERROR_SUCCESS;
    if (const LONG error = LocateLocked()) return error;
    if (fileKnown) {
      struct stat info;
      FileStamp now;
      if (stat(fileTarget.c_str(), &info) == 0) {
        now = StampOf(info);
      } else if (errno != ENOENT) {
        return ReportIoFailureLocked("stat", errno);
      }
      if (SameStamp(now, fileStamp)) return ERROR_SUCCESS;
    }
    return ReloadLocked();
  }

  // Begins a change (the writers' lock into `lock`) and resolves `handle`
  // for it: null, with the reason in `error`, when either fails.
  KeyPtr BeginChangeAtLocked(HKEY handle, FileLock& lock, LONG& error) REQUIRES(treeLock) {
    error = BeginChangeLocked(lock);
    if (error != ERROR_SUCCESS) return nullptr;
    return ResolveLocked(handle, error);
  }

  // Takes the writers' lock and brings the tree up to date before a change.
  // The file is read whole whatever its stamp says: a lost update would cost
  // more than the read. In this thread's transaction the lock is held and
  // the tree current already.
  [[nodiscard]] LONG BeginChangeLocked(FileLock& lock) REQUIRES(treeLock) {
    if (OwnsTransactionLocked()) return ERROR_SUCCESS;
    BindLocked();
    if (filePath.empty()) return ERROR_SUCCESS;
    return LockAndLoadLocked(lock);
  }

  // Saves the changed tree. On failure the caller undoes its change, so the
  // tree keeps matching the file. In a transaction the change waits for the
  // commit.
  [[nodiscard]] LONG CommitLocked() noexcept REQUIRES(treeLock) {
    if (InTransactionLocked()) {
      ++transactionChanges;
      return ERROR_SUCCESS;
    }
    if (filePath.empty()) return ERROR_SUCCESS;
    return WriteBackLocked();
  }

  [[nodiscard]] LONG BeginTransactionLocked() REQUIRES(treeLock) {
    if (OwnsTransactionLocked()) {
      transactionMarks.push_back(transactionChanges);
      return ERROR_SUCCESS;
    }
    BindLocked();
    auto lock = std::make_unique<FileLock>();
    std::string base;
    if (filePath.empty()) {
      if (FormatFile(*root, SIZE_MAX, SIZE_MAX, base) != platform::registry::FormatResult::kOk) {
        return ERROR_NOT_ENOUGH_MEMORY;
      }
    } else if (const LONG error = LockAndLoadLocked(*lock)) {
      return error;
    }
    transactionMarks.push_back(0);
    transactionOwner = std::this_thread::get_id();
    transactionLock = std::move(lock);
    transactionChanges = 0;
    transactionDoomed = false;
    transactionBase.swap(base);
    return ERROR_SUCCESS;
  }

  [[nodiscard]] LONG CommitTransactionLocked() noexcept REQUIRES(treeLock) {
    if (!OwnsTransactionLocked()) return ERROR_TRANSACTION_NOT_ACTIVE;
    transactionMarks.pop_back();
    if (!transactionMarks.empty()) return ERROR_SUCCESS;
    LONG result = ERROR_SUCCESS;
    if (transactionDoomed) {
      RollbackLocked();
      result = ERROR_REQUEST_ABORTED;
    } else if (transactionChanges != 0 && !filePath.empty()) {
      result = CheckUnchangedSinceBeginLocked();
      if (result == ERROR_SUCCESS) {
        result = WriteBackLocked();
        if (result != ERROR_SUCCESS) RollbackLocked();
      }
    }
    EndTransactionLocked();
    return result;
  }

  [[nodiscard]] LONG AbortTransactionLocked() noexcept REQUIRES(treeLock) {
    if (!OwnsTransactionLocked()) return ERROR_TRANSACTION_NOT_ACTIVE;
    const bool changed = transactionChanges != transactionMarks.back();
    transactionMarks.pop_back();
    if (!transactionMarks.empty()) {
      // An inner abort cannot undo its own part alone: the whole
      // transaction then fails at its commit.
      if (changed) transactionDoomed = true;
      return ERROR_SUCCESS;
    }
    if (transactionChanges != 0) RollbackLocked();
    EndTransactionLocked();
    return ERROR_SUCCESS;
  }

  // Forgets everything, the file binding and an open transaction included:
  // the next call is a first use again. Cannot fail.
  void ResetLocked() noexcept REQUIRES(treeLock) {
    EndTransactionLocked();
    for (auto& entry : root->subkeys) MarkDeleted(*entry.second);
    root->subkeys.clear();
    root->values.clear();
    handles.clear();
    bound = false;
    filePath.clear();
    shared = false;
    fileTarget.clear();
    targetExists = false;
    fileKnown = false;
    fileText.clear();
    fileStamp = FileStamp{};
  }

 private:
  void BindLocked() REQUIRES(treeLock) {
    if (bound) return;
    const char* path = std::getenv(platform::kRegistryVariable);
    filePath = path ? path : "";
    shared = platform::SharedSettingOn();
    bound = true;
  }

  // Locates the file, checks that this user may write it, takes the lock
  // into `lock` and reads the file.
  [[nodiscard]] LONG LockAndLoadLocked(FileLock& lock) REQUIRES(treeLock) {
    // Nothing is created beside a path that is refused.
    if (const LONG error = LocateLocked()) return error;
    if (const LONG error = CheckWritableLocked()) return error;
    const uid_t trustedOwner = shared && targetExists ? targetInfo.st_uid : static_cast<uid_t>(-1);
    std::string problem;
    if (const LONG error = lock.Acquire(fileTarget + ".lock", lockTimeoutMs, trustedOwner, problem)) {
      platform::ReportDiagnostic("qiro platform: registry file \"%s\": %s\n", filePath.c_str(), problem.c_str());
      return error == ERROR_TIMEOUT ? ERROR_TIMEOUT : ERROR_REGISTRY_IO_FAILED;
    }
    RemoveDeadWritersTemporaries(fileTarget);
    // The file may have been replaced while this process waited.
    if (const LONG error = LocateLocked()) return error;
    return ReloadLocked();
  }

  // A write replaces the file by a new one of this user's: refused where
  // that would take the file from its owner or where this user may not
  // write it at all.
  [[nodiscard]] LONG CheckWritableLocked() REQUIRES(treeLock) {
    // The lock, the temporary file and the rename all need the folder.
    const std::string folder = FolderOf(fileTarget);
    if (faccessat(AT_FDCWD, folder.c_str(), W_OK | X_OK, AT_EACCESS) != 0) {
      const int error = errno;
      platform::ReportDiagnostic("qiro platform: registry file \"%s\" cannot be written: its folder \"%s\": %s\n",
                                 filePath.c_str(), folder.c_str(), std::strerror(error));
      return error == EACCES || error == EPERM ? ERROR_ACCESS_DENIED : ERROR_REGISTRY_IO_FAILED;
    }
    if (!targetExists) return ERROR_SUCCESS;
    const uid_t self = geteuid();
    const bool groupMayWrite = shared && (targetInfo.st_mode & S_IWGRP) != 0;
    if (self != 0 && targetInfo.st_uid != self && !groupMayWrite) {
      platform::ReportDiagnostic(
          "qiro platform: registry file \"%s\" belongs to %s and is left alone: only its owner or root may "
          "change it without taking it over\n",
          filePath.c_str(), UserText(targetInfo.st_uid).c_str());
      return ERROR_ACCESS_DENIED;
    }
    if (faccessat(AT_FDCWD, fileTarget.c_str(), W_OK, AT_EACCESS) != 0 && (errno == EACCES || errno == EPERM)) {
      platform::ReportDiagnostic(
          "qiro platform: registry file \"%s\" (mode %s, owner %s) has no write permission for you and is "
          "left alone\n",
          filePath.c_str(), ModeText(targetInfo.st_mode).c_str(), UserText(targetInfo.st_uid).c_str());
      return ERROR_ACCESS_DENIED;
    }
    return ERROR_SUCCESS;
  }

  // Under the lock nobody else writes the file; a program that ignores the
  // lock and replaced it meanwhile keeps what it wrote.
  [[nodiscard]] LONG CheckUnchangedSinceBeginLocked() noexcept REQUIRES(treeLock) {
    struct stat info;
    FileStamp now;
    if (stat(fileTarget.c_str(), &info) == 0) now = StampOf(info);
    if (SameStamp(now, fileStamp)) return ERROR_SUCCESS;
    platform::ReportDiagnostic(
        "qiro platform: registry file \"%s\" was changed by another program during the transaction "
        "without taking its lock; this transaction's changes are dropped, so nothing of that program's is "
        "lost\n",
        filePath.c_str());
    // Back to the file as it was, then on to the file as it is now, so that
    // the change is counted and the tree matches what is there.
    RollbackLocked();
    try {
      if (ReloadLocked() == ERROR_SUCCESS) return ERROR_REGISTRY_IO_FAILED;
    } catch (...) {
    }
    fileKnown = false;  // the next call reads the file again
    return ERROR_REGISTRY_IO_FAILED;
  }

  // Puts the tree back as it was at the begin of the transaction.
  void RollbackLocked() noexcept REQUIRES(treeLock) {
    try {
      Key loaded;
      ParseError bad;
      if (ParseFile(filePath.empty() ? transactionBase : fileText, loaded, bad, SIZE_MAX)) {
        AdoptTree(*root, loaded);
        return;
      }
    } catch (...) {
    }
    // Only memory can be short here: forget the tree, and the next call
    // reads the file again.
    for (auto& entry : root->subkeys) MarkDeleted(*entry.second);
    root->subkeys.clear();
    root->values.clear();
    fileKnown = false;
  }

  void EndTransactionLocked() noexcept REQUIRES(treeLock) {
    const bool open = InTransactionLocked();
    transactionMarks.clear();
    transactionOwner = std::thread::id();
    transactionLock.reset();
    transactionChanges = 0;
    transactionDoomed = false;
    transactionBase.clear();
    transactionBase.shrink_to_fit();
    if (open) transactionEnded.notify_all();
  }

  // Writes the tree to a new file and renames it over the old one, keeping
  // the old one's mode and owner.
  [[nodiscard]] LONG WriteBackLocked() noexcept REQUIRES(treeLock) {
    try {
      // Everything that can fail happens before the rename: once the new
      // file is in place the change has been made.
      std::string text;
      const platform::registry::FormatResult formatted = FormatFile(*root, REG_MAX_FILE_SIZE, REG_MAX_KEY_COUNT, text);
      if (formatted != platform::registry::FormatResult::kOk) {
        const bool tooLarge = formatted == platform::registry::FormatResult::kTooLarge;
        platform::ReportDiagnostic(
            "qiro platform: registry file \"%s\": the change is refused and the file left unchanged: the "
            "file would %s %u %s\n",
            filePath.c_str(), tooLarge ? "be larger than" : "hold more than",
            static_cast<unsigned>(tooLarge ? REG_MAX_FILE_SIZE : REG_MAX_KEY_COUNT), tooLarge ? "bytes" : "keys");
        return ERROR_FILE_TOO_LARGE;
      }
      // fileTarget is as the lock's holder located it.
      const std::string folder = FolderOf(fileTarget);
      std::string temporary;
      FileDescriptor fd(CreateTemporary(fileTarget, temporary));
      if (fd.Get() < 0) return ReportIoFailureLocked("create a temporary file", errno);
      int error = 0;
      const char* step = "write";
      // The new file takes the old one's owner, group and mode; a new
      // registry is private unless shared on purpose.
      if (targetExists) {
        const uid_t owner = geteuid() == 0 ? targetInfo.st_uid : static_cast<uid_t>(-1);
        if ((owner != static_cast<uid_t>(-1) || targetInfo.st_gid != getegid()) &&
            fchown(fd.Get(), owner, targetInfo.st_gid) != 0) {
          error = errno;
          step = "keep the file's owner and group";
        }
      }
      const mode_t mode = targetExists ? (targetInfo.st_mode & 07777) : (shared ? 0660 : 0600);
      if (error == 0 && fchmod(fd.Get(), mode) != 0) {
        error = errno;
        step = "keep the file's mode";
      }
      if (error == 0 && (!WriteAll(fd.Get(), text) || fsync(fd.Get()) != 0)) error = errno;
      if (const int closeError = fd.Close(); error == 0) error = closeError;
      if (error == 0 && rename(temporary.c_str(), fileTarget.c_str()) != 0) error = errno;
      if (error != 0) {
        unlink(temporary.c_str());
        return ReportIoFailureLocked(step, error);
      }
      SyncFolder(folder);
      struct stat info;
      fileKnown = stat(fileTarget.c_str(), &info) == 0;
      if (fileKnown) {
        fileStamp = StampOf(info);
        targetExists = true;
        targetInfo = info;
      }
      fileText.swap(text);
      return ERROR_SUCCESS;
    } catch (const std::bad_alloc&) {
      return ERROR_NOT_ENOUGH_MEMORY;
    } catch (...) {
      return ERROR_INTERNAL_ERROR;
    }
  }

  [[nodiscard]] LONG ReloadLocked() REQUIRES(treeLock) {
    std::string text;
    FileStamp stamp;
    if (const LONG error = ReadFileLocked(text, stamp)) return error;
    if (!fileKnown || text != fileText) {
      Key loaded;
      ParseError bad;
      if (!ParseFile(text, loaded, bad, REG_MAX_KEY_COUNT)) {
        platform::ReportDiagnostic(
            "qiro platform: registry file \"%s\" cannot be read at line %zu and is left unchanged: %s%s%s\n",
            filePath.c_str(), bad.line, bad.reason.c_str(), bad.reason.empty() ? "" : ": ", bad.text.c_str());
        return ERROR_REGISTRY_CORRUPT;
      }
      AdoptTree(*root, loaded);
      if (fileKnown) ++outsideChanges;
      fileText.swap(text);
    }
    fileStamp = stamp;
    fileKnown = true;
    return ERROR_SUCCESS;
  }

  // Follows filePath through its symbolic links into fileTarget and checks
  // that it ends at a regular file or at nothing, without opening anything.
  [[nodiscard]] LONG LocateLocked() REQUIRES(treeLock) {
    constexpr int kMostLinks = 40;  // as the kernel's own limit
    std::string path = filePath;
    for (int links = 0;; ++links) {
      struct stat info;
      if (lstat(path.c_str(), &info) != 0) {
        if (errno != ENOENT) return ReportIoFailureLocked("stat", errno);
        // A link to nothing is more likely a registry that went missing than
        // one to start afresh, so it is refused rather than created.
        if (links != 0) return ReportRefusalLocked("is a symbolic link to the missing file", path.c_str());
        fileTarget.swap(path);
        targetExists = false;
        return ERROR_SUCCESS;
      }
      if (S_ISREG(info.st_mode)) {
        fileTarget.swap(path);
        targetExists = true;
        targetInfo = info;
        return ERROR_SUCCESS;
      }
      if (!S_ISLNK(info.st_mode)) return ReportRefusalLocked("is not a regular file", nullptr);
      if (links == kMostLinks) return ReportIoFailureLocked("follow links", ELOOP);
      // Some file systems report no size for a link; no path is longer than
      // PATH_MAX anyway.
      std::vector<char> link(std::max<size_t>(static_cast<size_t>(info.st_size), PATH_MAX) + 1);
      const ssize_t length = readlink(path.c_str(), link.data(), link.size());
      if (length < 0) return ReportIoFailureLocked("read link", errno);
      if (static_cast<size_t>(length) == link.size()) return ReportIoFailureLocked("read link", ENAMETOOLONG);
      std::string next(link.data(), static_cast<size_t>(length));
      if (next.empty()) return ReportIoFailureLocked("read link", ENOENT);
      path = next[0] == '/' ? next : FolderOf(path) + "/" + next;
    }
  }

  // Reads fileTarget as LocateLocked found it; a missing file is an empty
  // registry. The file is opened without blocking and checked again through
  // its descriptor, since it may have been replaced in between, and never
  // more than the largest file the registry writes is read.
  [[nodiscard]] LONG ReadFileLocked(std::string& text, FileStamp& stamp) REQUIRES(treeLock) {
    FileDescriptor fd(open(fileTarget.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW));
    if (fd.Get() < 0) {
      if (errno != ENOENT) return ReportIoFailureLocked("open", errno);
      text.clear();
      stamp = FileStamp{};
      return ERROR_SUCCESS;
    }
    struct stat info;
    if (fstat(fd.Get(), &info) != 0) return ReportIoFailureLocked("stat", errno);
    if (!S_ISREG(info.st_mode)) return ReportRefusalLocked("is not a regular file", nullptr);
    if (info.st_size > static_cast<off_t>(REG_MAX_FILE_SIZE)) return ReportTooLargeLocked();
    char buffer[8192];
    while (true) {
      const ssize_t n = read(fd.Get(), buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return ReportIoFailureLocked("read", errno);
      if (n == 0) break;
      if (text.size() + static_cast<size_t>(n) > REG_MAX_FILE_SIZE) return ReportTooLargeLocked();
      text.append(buffer, static_cast<size_t>(n));
    }
    stamp = StampOf(info);
    return ERROR_SUCCESS;
  }

  LONG ReportRefusalLocked(const char* what, const char* target) REQUIRES(treeLock) {
    platform::ReportDiagnostic("qiro platform: registry file \"%s\" %s%s%s%s and is left alone\n", filePath.c_str(),
                               what, target ? " \"" : "", target ? target : "", target ? "\"" : "");
    return ERROR_REGISTRY_IO_FAILED;
  }

  LONG ReportTooLargeLocked() REQUIRES(treeLock) {
    platform::ReportDiagnostic("qiro platform: registry file \"%s\" is larger than %u bytes and is left unchanged\n",
                               filePath.c_str(), static_cast<unsigned>(REG_MAX_FILE_SIZE));
    return ERROR_FILE_TOO_LARGE;
  }

  LONG ReportIoFailureLocked(const char* what, int error) REQUIRES(treeLock) {
    platform::ReportDiagnostic("qiro platform: registry file \"%s\": %s failed: %s\n", filePath.c_str(), what,
                               std::strerror(error));
    return ERROR_REGISTRY_IO_FAILED;
  }
};

// The one registry of the process. Never destroyed, so calls made while
// other static objects are torn down still find it.
Registry& TheRegistry() {
  static Registry* const kRegistry = new Registry;
  return *kRegistry;
}

// A handle value reserved up front, so that handing it out cannot fail after
// a change has been saved. Released again unless completed.
class PendingHandle {
 public:
  explicit PendingHandle(Registry& owner) REQUIRES(owner.treeLock) : registry(owner) {
    do {
      value = registry.nextHandle;
      registry.nextHandle += 4;
    } while (value == 0 || value == kRootHandle);
    registry.handles.emplace(value, nullptr);
  }
  PendingHandle(const PendingHandle&) = delete;
  PendingHandle& operator=(const PendingHandle&) = delete;
  // Runs where it was made, under the same hold of the mutex.
  ~PendingHandle() {
    registry.treeLock.AssertHeld();
    if (!completed) registry.handles.erase(value);
  }
  HKEY Complete(KeyPtr key) noexcept {
    registry.treeLock.AssertHeld();
    registry.handles.find(value)->second = std::move(key);
    completed = true;
    return reinterpret_cast<HKEY>(value);
  }

 private:
  Registry& registry;
  uintptr_t value = 0;
  bool completed = false;
};

// Runs `body` on the registry with its mutex held and answers what it
// answers; no exception leaves it. Only memory can run short in here (the
// registry's first allocation, above all): that answers `outOfMemory`, and
// anything else, a fault of ours, answers `fault`. The analysis does not
// carry the held mutex into `body`, so each body starts by asserting it.
template <typename Result, typename Body>
Result WithRegistry(Result outOfMemory, Result fault, Body&& body) noexcept {
  try {
    Registry& registry = TheRegistry();
    ScopedPlainLock lock(registry.treeLock);
    return body(registry, lock);
  } catch (const std::bad_alloc&) {
    return outOfMemory;
  } catch (const std::length_error&) {
    return outOfMemory;  // a container asked to grow past its limit
  } catch (...) {
    return fault;
  }
}

// Runs one Reg* call on the registry after the failure switch has had its
// say. A change (`change` true) first waits for another thread's
// transaction to end.
template <typename Body>
LONG Guarded(Body&& body, bool change = false) noexcept {
  return WithRegistry<LONG>(ERROR_NOT_ENOUGH_MEMORY, ERROR_INTERNAL_ERROR,
                            [&](Registry& registry, ScopedPlainLock& lock) -> LONG {
                              registry.treeLock.AssertHeld();
                              if (change) {
                                if (const LONG error = registry.WaitForOtherTransactionLocked(lock)) return error;
                              }
                              if (const LONG injected = registry.TakeInjectedFailureLocked()) return injected;
                              return body(registry);
                            });
}

LONG CreateKey(HKEY parent, LPCSTR subKey, HKEY* result, DWORD* disposition) {
  return Guarded(
      [&](Registry& registry) -> LONG {
        registry.treeLock.AssertHeld();
        std::vector<std::string> parts;
        if (const LONG error = SplitPath(subKey, parts)) return error;
        FileLock fileLock;
        LONG error = ERROR_SUCCESS;
        KeyPtr from = registry.BeginChangeAtLocked(parent, fileLock, error);
        if (!from) return error;
        if (const LONG depthError = CheckDepth(*from, parts)) return depthError;
        PendingHandle handle(registry);
        Creation creation;
        KeyPtr key = CreatePath(std::move(from), parts, creation);
        if (creation.Made()) {
          if (const LONG saveError = registry.CommitLocked()) {
            creation.Undo();
            return saveError;
          }
        }
        if (disposition) *disposition = creation.Made() ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
        *result = handle.Complete(std::move(key));
        return ERROR_SUCCESS;
      },
      true);
}

// Stores `value` under `name` in `key` and saves; on failure puts back what
// was there and undoes `creation`.
[[nodiscard]] LONG SetValueLocked(Registry& registry, Key& key, const std::string& name, Value value,
                                  Creation& creation) REQUIRES(registry.treeLock) {
  auto it = key.values.find(name);
  const bool added = it == key.values.end();
  if (added) {
    try {
      it = key.values.emplace(name, Value{}).first;
    } catch (...) {
      creation.Undo();
      throw;
    }
  }
  std::swap(it->second, value);  // `value` now holds what was there
  const LONG error = registry.CommitLocked();
  if (error != ERROR_SUCCESS) {
    if (added) {
      key.values.erase(it);
    } else {
      std::swap(it->second, value);
    }
    creation.Undo();
  }
  return error;
}

// The enumeration both RegEnum* calls share: brings the tree up to date,
// finds entry `index` of the key's `entries` (its subkeys or its values) in
// name order, copies the name out and lets `finish` report the rest.
template <class Map, class Finish>
[[nodiscard]] LONG EnumEntryLocked(Registry& registry, HKEY handle, DWORD index, Map Key::*entries, LPSTR name,
                                   DWORD* nameLength, Finish&& finish) REQUIRES(registry.treeLock) {
  if (const LONG error = registry.RefreshLocked()) return error;
  LONG error = ERROR_SUCCESS;
  KeyPtr target = registry.ResolveLocked(handle, error);
  if (!target) return error;
  const Map& map = (*target).*entries;
  if (index >= map.size()) return ERROR_NO_MORE_ITEMS;
  auto it = std::next(map.begin(), static_cast<std::ptrdiff_t>(index));
  if (const LONG copyError = CopyNameOut(it->first, name, nameLength)) return copyError;
  return finish(it->second);
}

}  // namespace

LONG WINAPI RegCreateKeyA(HKEY parent, LPCSTR subKey, HKEY* result) {
  if (result) *result = nullptr;
  if (!result) return ERROR_INVALID_PARAMETER;
  return CreateKey(parent, subKey, result, nullptr);
}

LONG WINAPI RegCreateKeyExA(HKEY parent, LPCSTR subKey, DWORD /*reserved*/, LPSTR /*keyClass*/, DWORD /*options*/,
                            REGSAM /*access*/, void* /*security*/, HKEY* result, DWORD* disposition) {
  if (result) *result = nullptr;
  if (!result || !subKey) return ERROR_INVALID_PARAMETER;
  return CreateKey(parent, subKey, result, disposition);
}

LONG WINAPI RegOpenKeyExA(HKEY parent, LPCSTR subKey, DWORD /*options*/, REGSAM /*access*/, HKEY* result) {
  if (result) *result = nullptr;
  return Guarded([&](Registry& registry) -> LONG {
    registry.treeLock.AssertHeld();
    if (!result) return ERROR_INVALID_PARAMETER;
    std::vector<std::string> parts;
    if (const LONG error = SplitPath(subKey, parts)) return error;
    if (const LONG error = registry.RefreshLocked()) return error;
    LONG error = ERROR_SUCCESS;
    KeyPtr from = registry.ResolveLocked(parent, error);
    if (!from) return error;
    KeyPtr key = FindPath(std::move(from), parts);
    if (!key) return ERROR_FILE_NOT_FOUND;
    PendingHandle handle(registry);
    *result = handle.Complete(std::move(key));
    return ERROR_SUCCESS;
  });
}

LONG WINAPI RegSetValueA(HKEY key, LPCSTR subKey, DWORD type, LPCSTR data, DWORD /*dataLength*/) {
  return Guarded(
      [&](Registry& registry) -> LONG {
        registry.treeLock.AssertHeld();
        if (type != REG_SZ || !data) return ERROR_INVALID_PARAMETER;
        std::vector<std::string> parts;
        if (const LONG error = SplitPath(subKey, parts)) return error;
        Value value;
        value.type = REG_SZ;
        value.data.assign(data, data + std::strlen(data) + 1);
        FileLock fileLock;
        LONG error = ERROR_SUCCESS;
        KeyPtr from = registry.BeginChangeAtLocked(key, fileLock, error);
        if (!from) return error;
        if (const LONG depthError = CheckDepth(*from, parts)) return depthError;
        Creation creation;
        KeyPtr target = CreatePath(std::move(from), parts, creation);
        return SetValueLocked(registry, *target, std::string(), std::move(value), creation);
      },
      true);
}

LONG WINAPI RegSetValueExA(HKEY key, LPCSTR valueName, DWORD /*reserved*/, DWORD type, const BYTE* data,
                           DWORD dataLength) {
  return Guarded(
      [&](Registry& registry) -> LONG {
        registry.treeLock.AssertHeld();
        if (!data && dataLength != 0) return ERROR_INVALID_PARAMETER;
        const std::string name = valueName ? valueName : "";
        if (!IsStorableName(name)) return ERROR_INVALID_PARAMETER;
        Value value;
        value.type = type;
        if (dataLength != 0) value.data.assign(data, data + dataLength);
        FileLock fileLock;
        LONG error = ERROR_SUCCESS;
        KeyPtr target = registry.BeginChangeAtLocked(key, fileLock, error);
        if (!target) return error;
        Creation nothingCreated;
        return SetValueLocked(registry, *target, name, std::move(value), nothingCreated);
      },
      true);
}

LONG WINAPI RegQueryValueExA(HKEY key, LPCSTR valueName, DWORD* /*reserved*/, DWORD* type, BYTE* data,
                             DWORD* dataLength) {
  return Guarded([&](Registry& registry) -> LONG {
    registry.treeLock.AssertHeld();
    if (data && !dataLength) return ERROR_INVALID_PARAMETER;
    if (const LONG error = registry.RefreshLocked()) return error;
    LONG error = ERROR_SUCCESS;
    KeyPtr target = registry.ResolveLocked(key, error);
    if (!target) return error;
    auto it = target->values.find(valueName ? valueName : "");
    if (it == target->values.end()) return ERROR_FILE_NOT_FOUND;
    return CopyValueOut(it->second, type, data, dataLength);
  });
}

LONG WINAPI RegEnumKeyExA(HKEY key, DWORD index, LPSTR name, DWORD* nameLength, DWORD* /*reserved*/, LPSTR keyClass,
                          DWORD* classLength, FILETIME* lastWriteTime) {
  return Guarded([&](Registry& registry) -> LONG {
    registry.treeLock.AssertHeld();
    if (!name || !nameLength || (keyClass && !classLength)) return ERROR_INVALID_PARAMETER;
    return EnumEntryLocked(registry, key, index, &Key::subkeys, name, nameLength, [&](const KeyPtr&) -> LONG {
      // Keys carry no class and no write time.
      if (keyClass && *classLength > 0) keyClass[0] = '\0';
      if (classLength) *classLength = 0;
      if (lastWriteTime) *lastWriteTime = FILETIME{0, 0};
      return ERROR_SUCCESS;
    });
  });
}

LONG WINAPI RegEnumValueA(HKEY key, DWORD index, LPSTR valueName, DWORD* valueNameLength, DWORD* /*reserved*/,
                          DWORD* type, BYTE* data, DWORD* dataLength) {
  return Guarded([&](Registry& registry) -> LONG {
    registry.treeLock.AssertHeld();
    if (!valueName || !valueNameLength || (data && !dataLength)) return ERROR_INVALID_PARAMETER;
    return EnumEntryLocked(registry, key, index, &Key::values, valueName, valueNameLength,
                           [&](const Value& value) { return CopyValueOut(value, type, data, dataLength); });
  });
}

LONG WINAPI RegDeleteKeyA(HKEY parent, LPCSTR subKey) {
  return Guarded(
      [&](Registry& registry) -> LONG {
        registry.treeLock.AssertHeld();
        if (!subKey) return ERROR_INVALID_PARAMETER;
        std::vector<std::string> parts;
        if (const LONG error = SplitPath(subKey, parts)) return error;
        FileLock fileLock;
        LONG error = ERROR_SUCCESS;
        KeyPtr from = registry.BeginChangeAtLocked(parent, fileLock, error);
        if (!from) return error;
        KeyPtr target = FindPath(std::move(from), parts);
        if (!target) return ERROR_FILE_NOT_FOUND;
        // The root cannot go, and neither can a key that still has subkeys.
        if (target == registry.root || !target->subkeys.empty()) return ERROR_ACCESS_DENIED;
        Key* owner = target->parent;
        auto it = std::find_if(owner->subkeys.begin(), owner->subkeys.end(),
                               [&](const SubkeyMap::value_type& entry) { return entry.second == target; });
        auto node = owner->subkeys.extract(it);
        target->deleted = true;
        target->parent = nullptr;
        if (const LONG saveError = registry.CommitLocked()) {
          target->deleted = false;
          target->parent = owner;
          owner->subkeys.insert(std::move(node));
          return saveError;
        }
        return ERROR_SUCCESS;
      },
      true);
}

LONG WINAPI RegDeleteValueA(HKEY key, LPCSTR valueName) {
  return Guarded(
      [&](Registry& registry) -> LONG {
        registry.treeLock.AssertHeld();
        const std::string name = valueName ? valueName : "";
        FileLock fileLock;
        LONG error = ERROR_SUCCESS;
        KeyPtr target = registry.BeginChangeAtLocked(key, fileLock, error);
        if (!target) return error;
        auto it = target->values.find(name);
        if (it == target->values.end()) return ERROR_FILE_NOT_FOUND;
        auto node = target->values.extract(it);
        if (const LONG saveError = registry.CommitLocked()) {
          target->values.insert(std::move(node));
          return saveError;
        }
        return ERROR_SUCCESS;
      },
      true);
}

LONG WINAPI RegCloseKey(HKEY key) {
  return Guarded([&](Registry& registry) -> LONG {
    registry.treeLock.AssertHeld();
    const auto value = reinterpret_cast<uintptr_t>(key);
    if (value == kRootHandle) return ERROR_SUCCESS;
    auto it = registry.handles.find(value);
    if (it == registry.handles.end() || !it->second) return ERROR_INVALID_HANDLE;
    registry.handles.erase(it);
    return ERROR_SUCCESS;
  });
}

// The switches and the transaction calls below can only fail for want of
// the registry's first allocation: a switch then stays as it was, and a
// query answers as for a registry that has seen nothing.
void WINAPI PlatformFailRegistryCall(LONG skip, LONG error) {
  static_cast<void>(WithRegistry(false, false, [&](Registry& registry, ScopedPlainLock&) {
    registry.treeLock.AssertHeld();
    registry.failSkip = std::max<LONG>(skip, 0);
    registry.failError = error;
    return true;
  }));
}

BOOL WINAPI PlatformRegistryFailurePending() {
  return WithRegistry<BOOL>(FALSE, FALSE, [](Registry& registry, ScopedPlainLock&) -> BOOL {
    registry.treeLock.AssertHeld();
    return registry.failError != ERROR_SUCCESS ? TRUE : FALSE;
  });
}

void WINAPI PlatformResetRegistry() {
  static_cast<void>(WithRegistry(false, false, [](Registry& registry, ScopedPlainLock&) {
    registry.treeLock.AssertHeld();
    registry.ResetLocked();
    return true;
  }));
}

DWORD WINAPI PlatformRegistryOutsideChanges() {
  return WithRegistry<DWORD>(0, 0, [](Registry& registry, ScopedPlainLock&) -> DWORD {
    registry.treeLock.AssertHeld();
    return registry.outsideChanges;
  });
}

LONG WINAPI PlatformRegistryBeginTransaction() {
  return WithRegistry<LONG>(ERROR_NOT_ENOUGH_MEMORY, ERROR_INTERNAL_ERROR,
                            [](Registry& registry, ScopedPlainLock& lock) -> LONG {
                              registry.treeLock.AssertHeld();
                              if (const LONG error = registry.WaitForOtherTransactionLocked(lock)) return error;
                              return registry.BeginTransactionLocked();
                            });
}

LONG WINAPI PlatformRegistryCommitTransaction() {
  return WithRegistry<LONG>(ERROR_NOT_ENOUGH_MEMORY, ERROR_INTERNAL_ERROR,
                            [](Registry& registry, ScopedPlainLock&) -> LONG {
                              registry.treeLock.AssertHeld();
                              return registry.CommitTransactionLocked();
                            });
}

LONG WINAPI PlatformRegistryAbortTransaction() {
  return WithRegistry<LONG>(ERROR_NOT_ENOUGH_MEMORY, ERROR_INTERNAL_ERROR,
                            [](Registry& registry, ScopedPlainLock&) -> LONG {
                              registry.treeLock.AssertHeld();
                              return registry.AbortTransactionLocked();
                            });
}

void WINAPI PlatformSetRegistryLockTimeout(DWORD milliseconds) {
  static_cast<void>(WithRegistry(false, false, [&](Registry& registry, ScopedPlainLock&) {
    registry.treeLock.AssertHeld();
    registry.lockTimeoutMs = milliseconds;
    return true;
  }));
}
