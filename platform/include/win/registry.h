// The registry, kept in one SQLite database (PELORUS_REGISTRY names its file).
#pragma once

#include "types.h"

using HKEY = struct HKEY__*;
using PHKEY = HKEY*;
using REGSAM = DWORD;
using LSTATUS = LONG;

#define HKEY_CLASSES_ROOT (reinterpret_cast<HKEY>(static_cast<ULONG_PTR>(0x80000000u)))
#define HKEY_CURRENT_USER (reinterpret_cast<HKEY>(static_cast<ULONG_PTR>(0x80000001u)))
#define HKEY_LOCAL_MACHINE (reinterpret_cast<HKEY>(static_cast<ULONG_PTR>(0x80000002u)))

constexpr REGSAM KEY_QUERY_VALUE = 0x0001;
constexpr REGSAM KEY_SET_VALUE = 0x0002;
constexpr REGSAM KEY_CREATE_SUB_KEY = 0x0004;
constexpr REGSAM KEY_ENUMERATE_SUB_KEYS = 0x0008;
constexpr REGSAM KEY_NOTIFY = 0x0010;
constexpr REGSAM KEY_CREATE_LINK = 0x0020;
constexpr REGSAM KEY_READ = 0x20019;
constexpr REGSAM KEY_WRITE = 0x20006;
constexpr REGSAM KEY_ALL_ACCESS = 0xF003F;

constexpr DWORD REG_NONE = 0;
constexpr DWORD REG_SZ = 1;
constexpr DWORD REG_EXPAND_SZ = 2;
constexpr DWORD REG_BINARY = 3;
constexpr DWORD REG_DWORD = 4;
constexpr DWORD REG_DWORD_BIG_ENDIAN = 5;
constexpr DWORD REG_LINK = 6;
constexpr DWORD REG_MULTI_SZ = 7;
constexpr DWORD REG_QWORD = 11;

// A subkey path that starts with a backslash or holds an empty level.
constexpr LONG ERROR_BAD_PATHNAME = 161;

constexpr DWORD REG_OPTION_NON_VOLATILE = 0;
constexpr DWORD REG_OPTION_OPEN_LINK = 8;
constexpr DWORD REG_CREATED_NEW_KEY = 1;
constexpr DWORD REG_OPENED_EXISTING_KEY = 2;

struct SECURITY_ATTRIBUTES;
struct FILETIME {
  DWORD dwLowDateTime;
  DWORD dwHighDateTime;
};

extern "C" {
LSTATUS RegOpenKeyExA(HKEY key, LPCSTR subKey, DWORD options, REGSAM access, PHKEY result);
LSTATUS RegCreateKeyExA(HKEY key, LPCSTR subKey, DWORD reserved, LPSTR keyClass,
                        DWORD options, REGSAM access, SECURITY_ATTRIBUTES* security,
                        PHKEY result, LPDWORD disposition);
LSTATUS RegQueryValueExA(HKEY key, LPCSTR valueName, LPDWORD reserved, LPDWORD type,
                         LPBYTE data, LPDWORD dataSize);
LSTATUS RegSetValueExA(HKEY key, LPCSTR valueName, DWORD reserved, DWORD type,
                       const BYTE* data, DWORD dataSize);
LSTATUS RegDeleteValueA(HKEY key, LPCSTR valueName);
LSTATUS RegDeleteKeyA(HKEY key, LPCSTR subKey);
LSTATUS RegDeleteTreeA(HKEY key, LPCSTR subKey);
LSTATUS RegEnumKeyExA(HKEY key, DWORD index, LPSTR name, LPDWORD nameSize,
                      LPDWORD reserved, LPSTR keyClass, LPDWORD classSize,
                      FILETIME* lastWriteTime);
LSTATUS RegEnumValueA(HKEY key, DWORD index, LPSTR valueName, LPDWORD valueNameSize,
                      LPDWORD reserved, LPDWORD type, LPBYTE data, LPDWORD dataSize);
LSTATUS RegQueryInfoKeyA(HKEY key, LPSTR keyClass, LPDWORD classSize, LPDWORD reserved,
                         LPDWORD subKeys, LPDWORD maxSubKeyLen, LPDWORD maxClassLen,
                         LPDWORD values, LPDWORD maxValueNameLen, LPDWORD maxValueLen,
                         LPDWORD securityDescriptorSize, FILETIME* lastWriteTime);
LSTATUS RegCloseKey(HKEY key);

// Not Win32, for pelorus-reg's import: a set of changes applied all or nothing. Between
// the two calls every registry call of the process, on any thread, joins one transaction
// that holds the database's write lock; other processes see none of it until it is
// committed. A call that fails inside it undoes only its own changes.
LSTATUS PelorusRegBeginTransaction(void);
// Commits when `commit` is TRUE, else discards every change since the begin.
LSTATUS PelorusRegEndTransaction(BOOL commit);

// Not Win32, for reads that belong together (the lookups of one class activation): between
// the two calls, on the calling thread, the registry checks for other processes' changes
// once, at the first read, and the reads after it see the registry as of that check or
// later. Groups nest; a thread's group ends with its outermost end.
void PelorusRegBeginReadGroup(void);
void PelorusRegEndReadGroup(void);

// Not Win32, for caches of what was read from the registry: a number that changes whenever
// the registry may have changed, by any process, and never comes back; 0 when the registry
// cannot be read, which no cache may keep. Costs one check for changes, or none inside a
// read group that has made its check.
ULONGLONG PelorusRegChangeCount(void);

// Not Win32, for messages that name the registry: the database file this process uses
// (PELORUS_REGISTRY, else the per-user default), terminated, in `path` of `size` bytes.
// ERROR_CANTOPEN when there is none (no home directory), ERROR_MORE_DATA when it does
// not fit.
LSTATUS PelorusRegDatabasePath(LPSTR path, DWORD size);
}
