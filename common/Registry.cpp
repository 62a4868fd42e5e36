/*
 * Reads, writes, creates and probes registry keys and values through the platform layer and turns
 * its errors into REG_RESULT codes. The value functions check their arguments, then let a local
 * SubKey open the key, so that every return path closes it. Both writers encode their data low
 * byte first and hand it to writeValue, which asks the query functions for a type already stored.
 * getProductVersion opens its key itself and passes it on as a root.
 */
#include "common/Registry.h"

#include <vector>

#include "common/CLogger.h"
#include "common/Configuration.h"
#include "platform/System.h"

namespace {

// A key opened or created by a helper, closed when it leaves; the root itself
// when the subkey is empty.
class SubKey {
 public:
  // The root belongs to the caller, so with an empty subkey, where m_key equals m_root, nothing is
  // closed.
  ~SubKey() {
    if (m_key && m_key != m_root) platform::RegCloseKey(m_key);
  }
  // 0, 1 (key missing) or 6.
  uint32_t open(HKEY root, std::u16string_view subkey, uint32_t access) {
    return acquire(root, subkey, [&](HKEY* key) { return platform::RegOpenKeyEx(root, subkey, access, key); });
  }
  uint32_t create(HKEY root, std::u16string_view subkey, uint32_t access) {
    return acquire(root, subkey, [&](HKEY* key) { return platform::RegCreateKeyEx(root, subkey, access, key); });
  }
  HKEY get() const { return m_key; }

 private:
  // Use one SubKey for one open or create: a second acquire would overwrite m_key without closing
  // the key already held.
  template <typename Call>
  uint32_t acquire(HKEY root, std::u16string_view subkey, Call&& call) {
    m_root = root;
    if (subkey.empty()) {
      m_key = root;
      return REG_RESULT_OK;
    }
    return result(call(&m_key));
  }
  // A missing key gets its own code and no log line, since callers also probe for keys that may
  // not exist; other errors are logged and become 6.
  static uint32_t result(uint32_t err) {
    if (err == platform::WIN_SUCCESS) return REG_RESULT_OK;
    if (err == platform::WIN_FILE_NOT_FOUND) return REG_RESULT_NO_KEY;
    TESSORY_LOG_ERROR("common\\Registry", "registry key cannot be opened: error %u\n", err);
    return REG_RESULT_OPEN_FAILED;
  }

  HKEY m_root = nullptr;
  HKEY m_key = nullptr;
};

// The type parameter is a local copy: the caller's choice stands unless regQueryValueType puts the
// stored type in its place. That query's result can be dropped because a failure leaves the type
// alone.
uint32_t writeValue(HKEY root, std::u16string_view subkey, std::u16string_view name, uint32_t type,
                    std::span<const uint8_t> bytes) {
  if (!root || name.empty()) return REG_RESULT_BAD_ARGUMENT;
  if (regValueExists(root, subkey, name)) regQueryValueType(root, subkey, name, type);
  SubKey key;
  // Create also opens an existing key, so a write into a missing subkey makes the key first.
  if (uint32_t r = key.create(root, subkey, platform::KEY_SET_VALUE)) return r;
  return platform::RegSetValueEx(key.get(), name, type, bytes) == platform::WIN_SUCCESS ? REG_RESULT_OK
                                                                                        : REG_RESULT_WRITE_FAILED;
}

}  // namespace

bool regValueExists(HKEY root, std::u16string_view subkey, std::u16string_view name) {
  if (!root || name.empty()) return false;
  SubKey key;
  if (key.open(root, subkey, platform::KEY_QUERY_VALUE)) return false;
  return platform::RegQueryValueEx(key.get(), name, nullptr, nullptr, nullptr) == platform::WIN_SUCCESS;
}

uint32_t regQueryValueType(HKEY root, std::u16string_view subkey, std::u16string_view name, uint32_t& type) {
  if (!root || name.empty()) return REG_RESULT_BAD_ARGUMENT;
  if (subkey.empty()) return REG_RESULT_OK;  // answers at once, type untouched
  SubKey key;
  if (uint32_t r = key.open(root, subkey, platform::KEY_QUERY_VALUE)) return r;
  // The answer goes to a temporary, so the caller's type changes only on success; writeValue
  // counts on that.
  uint32_t t = 0;
  if (platform::RegQueryValueEx(key.get(), name, &t, nullptr, nullptr) != platform::WIN_SUCCESS)
    return REG_RESULT_NO_VALUE;
  type = t;
  return REG_RESULT_OK;
}

uint32_t regReadString(HKEY root, std::u16string_view subkey, std::u16string_view name, std::u16string& value) {
  if (!root || name.empty()) return REG_RESULT_BAD_ARGUMENT;
  SubKey key;
  if (uint32_t r = key.open(root, subkey, platform::KEY_QUERY_VALUE)) return r;
  uint32_t size = 0;
  if (platform::RegQueryValueEx(key.get(), name, nullptr, nullptr, &size) != platform::WIN_SUCCESS)
    return REG_RESULT_NO_VALUE;
  std::vector<uint8_t> bytes(size);
  if (platform::RegQueryValueEx(key.get(), name, nullptr, bytes.data(), &size) != platform::WIN_SUCCESS)
    return REG_RESULT_NO_VALUE;
  // The text ends at its first NUL, or with the last whole code unit.
  std::u16string text;
  // Bytes 41 00 42 00 00 00 give "AB". With an odd size such as 5, the test i + 1 < size stops
  // after the pair at offset 2, so the last byte is not used.
  for (size_t i = 0; i + 1 < size; i += 2) {
    char16_t c = static_cast<char16_t>(bytes[i] | (bytes[i + 1] << 8));
    if (c == 0) break;
    text += c;
  }
  value = std::move(text);
  return REG_RESULT_OK;
}

uint32_t regReadDword(HKEY root, std::u16string_view subkey, std::u16string_view name, uint32_t& value) {
  if (!root || name.empty()) return REG_RESULT_BAD_ARGUMENT;
  SubKey key;
  if (uint32_t r = key.open(root, subkey, platform::KEY_QUERY_VALUE)) return r;
  uint8_t bytes[4];
  uint32_t size = sizeof bytes;
  // Longer values fail with "more data"; shorter ones hold no whole DWORD.
  if (platform::RegQueryValueEx(key.get(), name, nullptr, bytes, &size) != platform::WIN_SUCCESS || size != 4)
    return REG_RESULT_NO_VALUE;
  // Low byte first: 78 56 34 12 gives 0x12345678. The top byte is widened to uint32_t before the
  // shift, because as a promoted int it would reach the sign bit from 0x80 on.
  value = static_cast<uint32_t>(bytes[0] | (bytes[1] << 8) | (bytes[2] << 16) | (uint32_t{bytes[3]} << 24));
  return REG_RESULT_OK;
}

uint32_t regWriteDword(HKEY root, std::u16string_view subkey, std::u16string_view name, uint32_t value) {
  uint8_t bytes[4] = {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value >> 16),
                      static_cast<uint8_t>(value >> 24)};
  return writeValue(root, subkey, name, platform::REG_DWORD, bytes);
}

uint32_t regWriteString(HKEY root, std::u16string_view subkey, std::u16string_view name, std::u16string_view value) {
  std::vector<uint8_t> bytes;
  bytes.reserve(2 * value.size() + 2);
  for (char16_t c : value) {
    bytes.push_back(static_cast<uint8_t>(c));
    bytes.push_back(static_cast<uint8_t>(c >> 8));
  }
  bytes.push_back(0);
  bytes.push_back(0);
  return writeValue(root, subkey, name, platform::REG_SZ, bytes);
}

uint32_t regCreateKey(HKEY root, std::u16string_view subkey) {
  if (!root || subkey.empty()) return REG_RESULT_BAD_ARGUMENT;
  HKEY key = nullptr;
  bool created = false;
  // The create reports whether the key is new, so two processes creating the
  // same key at once cannot both see 0.
  if (platform::RegCreateKeyEx(root, subkey, platform::KEY_SET_VALUE, &key, &created) != platform::WIN_SUCCESS)
    return REG_RESULT_KEY_EXISTS;
  platform::RegCloseKey(key);
  return created ? REG_RESULT_OK : REG_RESULT_KEY_EXISTS;
}

// Any open error counts as absent, a refused access too, and nothing is logged here because SubKey
// is not used.
bool RegKeyExists(HKEY root, std::u16string_view subkey) {
  if (!root || subkey.empty()) return false;
  HKEY key = nullptr;
  if (platform::RegOpenKeyEx(root, subkey, platform::KEY_QUERY_VALUE, &key) != platform::WIN_SUCCESS) return false;
  platform::RegCloseKey(key);
  return true;
}

std::u16string getProductVersion() {
  std::u16string version(kDefaultProductVersion);
  HKEY key = nullptr;
  std::u16string path = productSubkey(kUpdateSubkey);
  // The 32-bit view is tried only when the default one fails; if neither opens, the default
  // version is returned.
  if (platform::RegOpenKeyEx(platform::HKEY_LOCAL_MACHINE, path, platform::KEY_QUERY_VALUE, &key) != 0 &&
      platform::RegOpenKeyEx(platform::HKEY_LOCAL_MACHINE, path, platform::KEY_WOW64_32KEY | platform::KEY_QUERY_VALUE,
                             &key) != 0)
    return version;
  std::u16string stored;
  // The empty subkey makes key itself the root, which SubKey leaves open, so it is closed here
  // afterwards. A stored empty string reads as success and replaces the default.
  if (regReadString(key, u"", kValueVersion, stored) == REG_RESULT_OK) version = stored;
  platform::RegCloseKey(key);
  return version;
}
