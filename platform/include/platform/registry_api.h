// The registry of the platform layer under its Win32 names. Functions return
// Win32 error codes (ERROR_SUCCESS on success).
#pragma once

#include "platform/win_types.h"

namespace platform {
// The environment variable naming the registry file, read at the process's
// first registry call.
inline constexpr char kRegistryVariable[] = "PICTURE_EVENTS_REGISTRY";
}  // namespace platform

inline const HKEY HKEY_CLASSES_ROOT = reinterpret_cast<HKEY>(static_cast<ULONG_PTR>(0x80000000u));

constexpr DWORD REG_NONE = 0;
constexpr DWORD REG_SZ = 1;
constexpr DWORD REG_BINARY = 3;
constexpr DWORD REG_DWORD = 4;

// Errors of the registry beyond the common ones.
constexpr LONG ERROR_BAD_PATHNAME = 161;          // a key path with an empty part
constexpr LONG ERROR_FILENAME_EXCED_RANGE = 206;  // a key deeper than REG_MAX_KEY_DEPTH
constexpr LONG ERROR_FILE_TOO_LARGE = 223;        // the backing file would exceed REG_MAX_FILE_SIZE
constexpr LONG ERROR_REGISTRY_CORRUPT = 1015;     // the backing file cannot be read; it is left as it is
constexpr LONG ERROR_REGISTRY_IO_FAILED = 1016;   // the backing file cannot be read or written
constexpr LONG ERROR_KEY_DELETED = 1018;          // the handle's key has been deleted
constexpr LONG ERROR_REQUEST_ABORTED = 1235;      // an inner abort undid the whole transaction
constexpr LONG ERROR_INTERNAL_ERROR = 1359;
constexpr LONG ERROR_TIMEOUT = 1460;                 // the writers' lock stayed taken for the lock timeout
constexpr LONG ERROR_TRANSACTION_NOT_ACTIVE = 6701;  // a commit or abort without this thread's begin

// A key lies at most REG_MAX_KEY_DEPTH levels below HKEY_CLASSES_ROOT (its
// direct subkeys are level 1), as on the target system. Creating a deeper key
// fails with ERROR_FILENAME_EXCED_RANGE and leaves the tree as it was; a
// backing file that holds a deeper key cannot be read (ERROR_REGISTRY_CORRUPT,
// the file left as it is). Real registrations use a handful of levels.
constexpr DWORD REG_MAX_KEY_DEPTH = 512;

// A backing file holds at most REG_MAX_FILE_SIZE bytes. A key is written with
// its full path where it holds values or has no subkeys (the keys on the way
// to it need no line of their own; a file that gives them one reads the
// same), so a deep tree with values at many levels takes far more room in
// the file than in the text that created it; a change whose file would be larger than this
// fails with ERROR_FILE_TOO_LARGE, is undone in memory and leaves the file as
// it was. A larger file is not read: every call fails with
// ERROR_FILE_TOO_LARGE and the file is left as it is. Real registrations
// take a few kilobytes.
constexpr DWORD REG_MAX_FILE_SIZE = 16u << 20;

// A backing file holds at most REG_MAX_KEY_COUNT keys, so that the memory a
// file takes stays a small multiple of its size (one short line can name
// hundreds of keys). A file with more is not read (ERROR_REGISTRY_CORRUPT,
// the message names the limit) and a change that would write more fails with
// ERROR_FILE_TOO_LARGE, undone in memory. Real registrations take a few
// dozen keys per module.
constexpr DWORD REG_MAX_KEY_COUNT = 1u << 16;

constexpr REGSAM MAXIMUM_ALLOWED = 0x02000000;
constexpr REGSAM KEY_READ = 0x20019;
constexpr REGSAM KEY_ALL_ACCESS = 0xF003F;

constexpr DWORD REG_OPTION_NON_VOLATILE = 0;
constexpr DWORD REG_CREATED_NEW_KEY = 1;
constexpr DWORD REG_OPENED_EXISTING_KEY = 2;

struct FILETIME {
  DWORD dwLowDateTime;
  DWORD dwHighDateTime;
};

PE_PLATFORM_API LONG WINAPI RegCreateKeyA(HKEY parent, LPCSTR subKey, HKEY* result);
PE_PLATFORM_API LONG WINAPI RegCreateKeyExA(HKEY parent, LPCSTR subKey, DWORD reserved, LPSTR keyClass, DWORD options,
                                            REGSAM access, void* security, HKEY* result, DWORD* disposition);
PE_PLATFORM_API LONG WINAPI RegOpenKeyExA(HKEY parent, LPCSTR subKey, DWORD options, REGSAM access, HKEY* result);
// Sets the default value of subKey (created when missing; null or "" is the
// key itself) to the REG_SZ text `data`.
PE_PLATFORM_API LONG WINAPI RegSetValueA(HKEY key, LPCSTR subKey, DWORD type, LPCSTR data, DWORD dataLength);
PE_PLATFORM_API LONG WINAPI RegSetValueExA(HKEY key, LPCSTR valueName, DWORD reserved, DWORD type, const BYTE* data,
                                           DWORD dataLength);
PE_PLATFORM_API LONG WINAPI RegQueryValueExA(HKEY key, LPCSTR valueName, DWORD* reserved, DWORD* type, BYTE* data,
                                             DWORD* dataLength);
PE_PLATFORM_API LONG WINAPI RegEnumKeyExA(HKEY key, DWORD index, LPSTR name, DWORD* nameLength, DWORD* reserved,
                                          LPSTR keyClass, DWORD* classLength, FILETIME* lastWriteTime);
PE_PLATFORM_API LONG WINAPI RegEnumValueA(HKEY key, DWORD index, LPSTR valueName, DWORD* valueNameLength,
                                          DWORD* reserved, DWORD* type, BYTE* data, DWORD* dataLength);
PE_PLATFORM_API LONG WINAPI RegDeleteKeyA(HKEY parent, LPCSTR subKey);
PE_PLATFORM_API LONG WINAPI RegDeleteValueA(HKEY key, LPCSTR valueName);
PE_PLATFORM_API LONG WINAPI RegCloseKey(HKEY key);

// Beyond the Win32 functions: how many times this process has found the
// backing file holding other text than it last read from it or wrote to it,
// that is changed by another process or program. A program that puts the
// file back after a failed command asks before and after the command, so
// that it never writes over what someone else put there meanwhile. A read
// call (RegOpenKeyExA, for one) brings the count up to date.
PE_PLATFORM_API DWORD WINAPI PlatformRegistryOutsideChanges();

// A transaction: the calling thread's changes between a begin and its
// commit are one change for every other process and thread. The begin takes
// the writers' lock of the backing file (waiting at most the lock timeout:
// ERROR_TIMEOUT, the lock file and its holder named on stderr) and reads the
// file; the changes are made in memory, where this process's reads see
// them; the commit writes the file back once and releases the lock, the
// abort puts the tree back as it was at the begin. Begins nest: only the
// outermost commit writes, and an inner abort after changes makes the
// outermost commit undo everything and fail with ERROR_REQUEST_ABORTED.
// Other threads' changes wait for the commit; a commit or abort without a
// begin of this thread fails with ERROR_TRANSACTION_NOT_ACTIVE. A commit
// finds the file replaced by a program that ignored the lock: it drops its
// changes and fails (ERROR_REGISTRY_IO_FAILED), leaving that program's file.
// Readers take no lock, in or out of a transaction.
PE_PLATFORM_API LONG WINAPI PlatformRegistryBeginTransaction();
PE_PLATFORM_API LONG WINAPI PlatformRegistryCommitTransaction();
PE_PLATFORM_API LONG WINAPI PlatformRegistryAbortTransaction();
// How long a change or a begin waits for the writers' lock (and for another
// thread's transaction) before it fails with ERROR_TIMEOUT; 10 seconds
// unless set.
PE_PLATFORM_API void WINAPI PlatformSetRegistryLockTimeout(DWORD milliseconds);
