// Walking a registry key: subkeys by name without case, values in creation
// order, the key's counts and longest lengths, and the rights a handle has.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/Registry.h"
#include "platform/tests/TempRoot.h"

namespace {

using namespace platform;

// Each test gets a key of its own under a temporary root: SetUp creates it with full rights, the
// test fills it and walks it by raising an index until the call stops succeeding, and TearDown
// closes the handle while the root still exists. One test checks order, counts and lengths; the
// other opens the same data through handles with narrower rights, then from a child process that
// has given up root.
class RegistryEnum : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(RegCreateKeyEx(HKEY_LOCAL_MACHINE, u"SOFTWARE\\T", KEY_ALL_ACCESS, &key), 0u);
  }
  void TearDown() override {
    if (key) RegCloseKey(key);
  }
  void set(std::u16string_view name, std::vector<uint8_t> data, uint32_t type = REG_BINARY) {
    ASSERT_EQ(RegSetValueEx(key, name, type, data), 0u);
  }
  TempRoot root;
  HKEY key = nullptr;
};

TEST_F(RegistryEnum, SubkeysByNameValuesByCreation) {
  // Created out of order and in mixed case on purpose: sorted by plain code units, "Ab" and "C"
  // would come before "a".
  for (std::u16string_view sub : {u"b", u"C", u"a", u"\u00e4x", u"Ab"}) {
    HKEY k = nullptr;
    ASSERT_EQ(RegCreateKeyEx(key, sub, KEY_ALL_ACCESS, &k), 0u);
    RegCloseKey(k);
  }
  std::vector<std::u16string> names;
  std::u16string name;
  uint32_t i = 0;
  for (; RegEnumKeyEx(key, i, name) == WIN_SUCCESS; ++i) names.push_back(name);
  // The loop stops on any error, so this shows that it stopped at index 5 because the keys ran
  // out.
  EXPECT_EQ(RegEnumKeyEx(key, i, name), WIN_NO_MORE_ITEMS);
  EXPECT_EQ(names, (std::vector<std::u16string>{u"a", u"Ab", u"b", u"C", u"\u00e4x"}));

  set(u"zeta", {1});
  set(u"Alpha", {2, 3}, REG_MULTI_SZ);
  set(u"mid", {});
  set(u"ZETA", {9, 9, 9});  // a rewrite keeps the value's place and first name
  std::vector<std::u16string> values;
  std::vector<std::vector<uint8_t>> data;
  uint32_t type = 0;
  std::vector<uint8_t> bytes;
  for (i = 0; RegEnumValue(key, i, name, &type, &bytes) == WIN_SUCCESS; ++i) {
    values.push_back(name);
    data.push_back(bytes);
  }
  EXPECT_EQ(values, (std::vector<std::u16string>{u"zeta", u"Alpha", u"mid"}));
  EXPECT_EQ(data, (std::vector<std::vector<uint8_t>>{{9, 9, 9}, {2, 3}, {}}));
  EXPECT_EQ(RegEnumValue(key, 1, name, &type, nullptr), 0u);
  EXPECT_EQ(type, uint32_t{REG_MULTI_SZ});
  EXPECT_EQ(RegEnumValue(key, 3, name, nullptr, nullptr), WIN_NO_MORE_ITEMS);

  RegKeyInfo info;
  ASSERT_EQ(RegQueryInfoKey(key, info), 0u);
  EXPECT_EQ(info.subKeys, 5u);
  EXPECT_EQ(info.maxSubKeyLen, 2u);  // "Ab", "\u00e4x": two UTF-16 units each
  EXPECT_EQ(info.values, 3u);
  EXPECT_EQ(info.maxValueNameLen, 5u);
  // The longest data is zeta's after the rewrite, 3 bytes; before it, Alpha's 2 bytes were the
  // longest.
  EXPECT_EQ(info.maxValueLen, 3u);

  HKEY empty = nullptr;
  ASSERT_EQ(RegOpenKeyEx(key, u"a", KEY_READ, &empty), 0u);
  ASSERT_EQ(RegQueryInfoKey(empty, info), 0u);
  // info still held 5, 3 and 3 from the query before, so a zero sum shows that the call overwrites
  // old counts.
  EXPECT_EQ(info.subKeys + info.values + info.maxValueLen, 0u);
  RegCloseKey(empty);
}

TEST_F(RegistryEnum, HandleRights) {
  set(u"v", {1});
  HKEY query = nullptr;
  ASSERT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, u"SOFTWARE\\T", KEY_QUERY_VALUE, &query), 0u);
  std::u16string name;
  // The key has no subkeys, so this answer, not WIN_NO_MORE_ITEMS, shows that rights are checked
  // before the index.
  EXPECT_EQ(RegEnumKeyEx(query, 0, name), WIN_ACCESS_DENIED);
  EXPECT_EQ(RegEnumValue(query, 0, name, nullptr, nullptr), 0u);
  RegCloseKey(query);
  HKEY enumOnly = nullptr;
  ASSERT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, u"SOFTWARE", KEY_ENUMERATE_SUB_KEYS, &enumOnly), 0u);
  EXPECT_EQ(RegEnumKeyEx(enumOnly, 0, name), 0u);
  EXPECT_EQ(name, u"T");
  EXPECT_EQ(RegEnumValue(enumOnly, 0, name, nullptr, nullptr), WIN_ACCESS_DENIED);
  RegCloseKey(enumOnly);

  // A process that may not write the database is refused write rights at
  // open, and still reads.
  if (geteuid() != 0) GTEST_SKIP() << "needs root to become another user";
  // Giving up root cannot be undone, so a child does it. It leaves through _exit, which skips
  // root's destructor and so keeps the parent's folder; codes 10 to 14 name the step that failed.
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The group goes first: after setuid the process may no longer change it.
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(10);
    HKEY k = nullptr;
    if (RegOpenKeyEx(HKEY_LOCAL_MACHINE, u"SOFTWARE\\T", KEY_SET_VALUE, &k) != WIN_ACCESS_DENIED) _exit(11);
    if (RegOpenKeyEx(HKEY_LOCAL_MACHINE, u"SOFTWARE\\T", KEY_ALL_ACCESS, &k) != WIN_ACCESS_DENIED) _exit(12);
    if (RegOpenKeyEx(HKEY_LOCAL_MACHINE, u"SOFTWARE\\T", KEY_READ, &k) != 0) _exit(13);
    RegKeyInfo info;
    if (RegQueryInfoKey(k, info) != 0 || info.values != 1) _exit(14);
    RegCloseKey(k);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
