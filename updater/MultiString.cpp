/*
 * Reads and writes lists of strings as registry multi-string values. In the stored form each
 * string's UTF-16 characters, low byte first, end with a NUL, and one more NUL closes the list.
 * Reading opens the subkey, asks for the size, fetches the data and splits it; writing creates the
 * subkey, joins the strings and stores them. An empty subkey means the root key itself is used.
 */
#include "MultiString.h"

namespace {

// Closes the opened subkey on every return path. The root is only passed through by get() and
// never stored, so the caller's key stays open.
class OpenedKey {
 public:
  ~OpenedKey() {
    if (m_key) platform::RegCloseKey(m_key);
  }
  HKEY* out() { return &m_key; }
  HKEY get(HKEY root) const { return m_key ? m_key : root; }

 private:
  HKEY m_key = nullptr;
};

uint32_t openResult(uint32_t err) {
  if (err == platform::WIN_SUCCESS) return REG_RESULT_OK;
  return err == platform::WIN_FILE_NOT_FOUND ? REG_RESULT_NO_KEY : REG_RESULT_OPEN_FAILED;
}

}  // namespace

std::vector<std::u16string> splitMultiString(const std::vector<uint8_t>& data) {
  std::vector<std::u16string> strings;
  const size_t chars = data.size() / 2;
  std::u16string current;
  // Stops before the last character, the NUL that closes the list: "a", NUL, "b", NUL, NUL is five
  // characters and yields "a" and "b". Writing the test as i + 1 avoids a wrap when there are no
  // characters.
  for (size_t i = 0; i + 1 < chars; ++i) {
    char16_t c = static_cast<char16_t>(data[2 * i] | (data[2 * i + 1] << 8));
    if (c == 0) {
      strings.push_back(std::move(current));
      // A moved-from string has unspecified contents, so it is cleared before reuse.
      current.clear();
    } else {
      current += c;
    }
  }
  return strings;
}

// The inverse of splitMultiString: "a" and "b" become five characters, ten bytes. An empty string
// inside the list survives the round trip, because the split does not stop at a double NUL.
std::vector<uint8_t> joinMultiString(const std::vector<std::u16string>& strings) {
  std::vector<uint8_t> data;
  auto put = [&](char16_t c) {
    data.push_back(static_cast<uint8_t>(c));
    data.push_back(static_cast<uint8_t>(c >> 8));
  };
  for (const std::u16string& s : strings) {
    for (char16_t c : s) put(c);
    put(0);
  }
  put(0);
  return data;
}

uint32_t readMultiString(HKEY root, std::u16string_view subKey, std::u16string_view valueName,
                         std::vector<std::u16string>& strings) {
  if (!root || valueName.empty()) return REG_RESULT_BAD_ARGUMENT;
  OpenedKey sub;
  if (!subKey.empty()) {
    // The test relies on REG_RESULT_OK being zero: any other result leaves at once.
    if (uint32_t r = openResult(platform::RegOpenKeyEx(root, subKey, platform::KEY_QUERY_VALUE, sub.out()))) return r;
  }
  HKEY key = sub.get(root);
  uint32_t size = 0;
  // This first call passes no buffer and only learns the size in bytes.
  if (platform::RegQueryValueEx(key, valueName, nullptr, nullptr, &size) != platform::WIN_SUCCESS)
    return REG_RESULT_NO_VALUE;
  // Whole characters, and room for two more, as a reader that ends the data
  // with its own NUL needs.
  std::vector<uint8_t> data(size / 2 * 2 + 4, 0);
  uint32_t got = static_cast<uint32_t>(data.size());
  if (platform::RegQueryValueEx(key, valueName, nullptr, data.data(), &got) != platform::WIN_SUCCESS)
    return REG_RESULT_NO_VALUE;
  // The split looks only at the value's own characters; the buffer's spare
  // room stays NUL, so nothing runs past the data whatever it holds.
  data.resize(got / 2 * 2);
  // The caller's list is replaced only here, so it is unchanged after any error.
  strings = splitMultiString(data);
  return REG_RESULT_OK;
}

uint32_t writeMultiString(HKEY root, std::u16string_view subKey, std::u16string_view valueName,
                          const std::vector<std::u16string>& strings) {
  // An empty list is refused, so a value holding nothing but the closing NUL is never written.
  if (!root || valueName.empty() || strings.empty()) return REG_RESULT_BAD_ARGUMENT;
  OpenedKey sub;
  if (!subKey.empty()) {
    if (uint32_t r = openResult(platform::RegCreateKeyEx(root, subKey, platform::KEY_SET_VALUE, sub.out()))) return r;
  }
  std::vector<uint8_t> data = joinMultiString(strings);
  if (platform::RegSetValueEx(sub.get(root), valueName, platform::REG_MULTI_SZ, data) != platform::WIN_SUCCESS)
    return REG_RESULT_WRITE_FAILED;
  return REG_RESULT_OK;
}
