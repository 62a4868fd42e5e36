#pragma once
// Registry helpers shared by the service, the GUI and the updater. Each takes an
// open root key, a subkey path relative to it (empty = the root itself) and a
// value name; a subkey it opens or creates is closed before it returns. They
// never throw: the result code says what happened.
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/Registry.h"

using platform::HKEY;

enum RegResult : uint32_t {
  REG_RESULT_OK = 0,
  REG_RESULT_NO_KEY = 1,         // the key does not exist
  REG_RESULT_NO_VALUE = 2,       // the value is missing or cannot be read
  REG_RESULT_WRITE_FAILED = 3,
  REG_RESULT_BAD_ARGUMENT = 4,   // null root key, empty value name
  REG_RESULT_OPEN_FAILED = 6,    // any other error opening or creating the key
  REG_RESULT_KEY_EXISTS = 10,    // key creation: it exists already, or cannot be created
};

bool regValueExists(HKEY root, std::u16string_view subkey, std::u16string_view name);
uint32_t regQueryValueType(HKEY root, std::u16string_view subkey, std::u16string_view name, uint32_t& type);
uint32_t regReadString(HKEY root, std::u16string_view subkey, std::u16string_view name, std::u16string& value);
// A value of exactly 4 bytes, of any type.
uint32_t regReadDword(HKEY root, std::u16string_view subkey, std::u16string_view name, uint32_t& value);
// Written as REG_DWORD, or with the type of the value it replaces.
uint32_t regWriteDword(HKEY root, std::u16string_view subkey, std::u16string_view name, uint32_t value);
// Written as REG_SZ (or the replaced value's type), NUL included.
uint32_t regWriteString(HKEY root, std::u16string_view subkey, std::u16string_view name, std::u16string_view value);
// 0 only when the key is new; 10 when it exists or cannot be created.
uint32_t regCreateKey(HKEY root, std::u16string_view subkey);
bool RegKeyExists(HKEY root, std::u16string_view subkey);

// The installed version ("Update" key, "version"); "1.0.0" when it cannot be read.
std::u16string getProductVersion();
