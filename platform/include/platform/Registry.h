#pragma once
// The registry, kept in one SQLite database at $STATE/registry.db and shared by
// every process of the product that runs as its owner; other users read its
// published copy. Keys and values are rows; key and value names
// compare case-insensitively; a value is its type and its raw bytes, exactly as
// Windows stores them. Every write is one transaction, and a busy time-out lets
// several processes use the database at once. The calls are shaped after the
// Win32 registry calls and return Windows error codes (platform/System.h).
#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/System.h"

namespace platform {

struct RegKey;
using HKEY = RegKey*;
// The predefined root; closing it does nothing.
extern const HKEY HKEY_LOCAL_MACHINE;

enum RegType : uint32_t {
  REG_NONE = 0,
  REG_SZ = 1,
  REG_EXPAND_SZ = 2,
  REG_BINARY = 3,
  REG_DWORD = 4,
  REG_MULTI_SZ = 7,
  REG_QWORD = 11,
};

enum RegAccess : uint32_t {
  KEY_QUERY_VALUE = 0x1,
  KEY_SET_VALUE = 0x2,
  KEY_CREATE_SUB_KEY = 0x4,
  KEY_ENUMERATE_SUB_KEYS = 0x8,
  KEY_WOW64_64KEY = 0x100,  // accepted; there is one view
  KEY_WOW64_32KEY = 0x200,  // accepted; there is one view
  KEY_WRITE = 0x20006,
  KEY_READ = 0x20019,
  KEY_ALL_ACCESS = 0xF003F,
};

constexpr uint32_t WIN_NO_MORE_ITEMS = 259;

// Subkey paths use '\' between names; empty components are skipped, so an
// empty path names `root` itself (a new handle to it). Asking for a right to
// change the key (set values, create subkeys) in a database this process may
// not write fails with WIN_ACCESS_DENIED, as an unprivileged open does on
// Windows.
uint32_t RegOpenKeyEx(HKEY root, std::u16string_view subKey, uint32_t access, HKEY* result);
// Creates missing keys on the path. `created` (optional) tells whether the
// last key was new (REG_CREATED_NEW_KEY) or existed (REG_OPENED_EXISTING_KEY).
uint32_t RegCreateKeyEx(HKEY root, std::u16string_view subKey, uint32_t access, HKEY* result,
                        bool* created = nullptr);
uint32_t RegCloseKey(HKEY key);
// `data` null: only the type and size. A buffer smaller than the value gives
// WIN_MORE_DATA with the needed size in *size.
uint32_t RegQueryValueEx(HKEY key, std::u16string_view name, uint32_t* type, uint8_t* data, uint32_t* size);
uint32_t RegSetValueEx(HKEY key, std::u16string_view name, uint32_t type, std::span<const uint8_t> data);
uint32_t RegDeleteValue(HKEY key, std::u16string_view name);
// Fails with WIN_ACCESS_DENIED while the key has subkeys.
uint32_t RegDeleteKey(HKEY root, std::u16string_view subKey);
// The index-th subkey name in name order; WIN_NO_MORE_ITEMS past the last.
uint32_t RegEnumKey(HKEY key, uint32_t index, std::u16string& name);
// The same walk for a key opened with KEY_ENUMERATE_SUB_KEYS: subkeys come in
// the order of their case-folded names, so an index names the same subkey as
// long as no key is added or removed.
uint32_t RegEnumKeyEx(HKEY key, uint32_t index, std::u16string& name);
// The index-th value in the order the values were first created (rewriting a
// value keeps its place); its name, type and raw bytes. Needs KEY_QUERY_VALUE.
uint32_t RegEnumValue(HKEY key, uint32_t index, std::u16string& name, uint32_t* type, std::vector<uint8_t>* data);

// Counts and longest lengths of a key, lengths in UTF-16 code units (names,
// without a terminating NUL) and bytes (data).
struct RegKeyInfo {
  uint32_t subKeys = 0;
  uint32_t maxSubKeyLen = 0;
  uint32_t values = 0;
  uint32_t maxValueNameLen = 0;
  uint32_t maxValueLen = 0;
};
uint32_t RegQueryInfoKey(HKEY key, RegKeyInfo& info);

std::string registryDatabasePath();
// The database is private to its writer (root), so that no other user can
// hold a lock that stops a write. Each write publishes a copy here, readable
// by every user, which a process that may not open the database reads
// instead; the writer replaces the copy whole and never locks it.
std::string registryPublicCopyPath();
// How long a call waits for another process's transaction (default 5 s).
void setRegistryBusyTimeout(std::chrono::milliseconds timeout);

}  // namespace platform
