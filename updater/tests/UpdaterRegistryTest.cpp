// The "Update" key, multi-string values byte for byte, the registry search
// and the uninstall-entry look-up.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "MultiString.h"
#include "RegistrySearch.h"
#include "UpdateKey.h"
#include "common/Registry.h"
#include "platform/tests/TempRoot.h"

namespace {

using platform::HKEY_LOCAL_MACHINE;
const std::u16string kProductTitle = u"Tessory by Corvane Software (Preview)";
const std::u16string kKey = u"SOFTWARE\\Test";

// The characters as UTF-16 with the low byte first, whatever the host's byte order: u"A" becomes
// 41 00. No terminator is added, so callers include the NULs they want in the view.
std::vector<uint8_t> bytes(std::u16string_view chars) {
  std::vector<uint8_t> out;
  for (char16_t c : chars) {
    out.push_back(static_cast<uint8_t>(c));
    out.push_back(static_cast<uint8_t>(c >> 8));
  }
  return out;
}

// Reads a value without any string handling. The first query has no buffer and gives the size and,
// if asked for, the type; the second fills a buffer of that size. A failed step is reported but
// does not stop the helper.
std::vector<uint8_t> rawValue(std::u16string_view key, std::u16string_view name, uint32_t* type = nullptr) {
  HKEY k = nullptr;
  EXPECT_EQ(platform::RegOpenKeyEx(HKEY_LOCAL_MACHINE, key, platform::KEY_READ, &k), 0u);
  uint32_t size = 0;
  EXPECT_EQ(platform::RegQueryValueEx(k, name, type, nullptr, &size), 0u);
  std::vector<uint8_t> data(size);
  EXPECT_EQ(platform::RegQueryValueEx(k, name, nullptr, data.data(), &size), 0u);
  platform::RegCloseKey(k);
  return data;
}

// Stores the bytes as given, making the key when it is missing, so that tests can plant data the
// string writers would not produce. A failed ASSERT leaves this helper but not the test that
// called it.
void setRaw(std::u16string_view key, std::u16string_view name, uint32_t type, const std::vector<uint8_t>& data) {
  HKEY k = nullptr;
  ASSERT_EQ(platform::RegCreateKeyEx(HKEY_LOCAL_MACHINE, key, platform::KEY_ALL_ACCESS, &k), 0u);
  ASSERT_EQ(platform::RegSetValueEx(k, name, type, data), 0u);
  platform::RegCloseKey(k);
}

// gtest makes a new fixture, and with it a new TempRoot, for each test. The tests count on that:
// several expect keys to be missing that others write.
class UpdaterRegistry : public ::testing::Test {
 protected:
  TempRoot root;
};

TEST_F(UpdaterRegistry, MultiStringsByteForByte) {
  // Each string ends in a NUL and one more NUL ends the list: "1.2" and "2.0" take 4 + 4 + 1 = 9
  // characters. The lengths are spelled out because a view made from a plain literal would stop at
  // the first NUL. The literal is split after \0 because a digit following it directly would be
  // read as part of the octal escape.
  struct Case {
    std::vector<std::u16string> list;
    std::u16string_view stored;
  } cases[] = {
      {{u"1.2", u"2.0"}, std::u16string_view(u"1.2\0" u"2.0\0\0", 9)},
      {{u""}, std::u16string_view(u"\0\0", 2)},  // one empty string: 4 bytes
      {{u"a", u"", u"b"}, std::u16string_view(u"a\0\0b\0\0", 6)},
      {{u"\u00e9t\u00e9"}, std::u16string_view(u"\u00e9t\u00e9\0\0", 5)},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(writeMultiString(HKEY_LOCAL_MACHINE, kKey, u"List", c.list), 0u);
    uint32_t type = 0;
    EXPECT_EQ(rawValue(kKey, u"List", &type), bytes(c.stored));
    EXPECT_EQ(type, platform::REG_MULTI_SZ);
    std::vector<std::u16string> back;
    EXPECT_EQ(readMultiString(HKEY_LOCAL_MACHINE, kKey, u"List", back), 0u);
    EXPECT_EQ(back, c.list);
  }
}

TEST_F(UpdaterRegistry, MultiStringsWrittenByOtherTools) {
  // A string counts when something follows its NUL, if only the list's final NUL. In the last case
  // five bytes are cut to two characters, "A" and a NUL, so "A" is the unfinished last string and
  // is dropped as in the first case.
  struct Case {
    std::vector<uint8_t> data;
    std::vector<std::u16string> read;
  } cases[] = {
      {bytes(std::u16string_view(u"1.2\0" u"2.0\0", 8)), {u"1.2"}},  // no final NUL: the last string is lost
      {bytes(std::u16string_view(u"1.2\0" u"2.0", 7)), {u"1.2"}},
      {bytes(std::u16string_view(u"\0", 1)), {}},
      {{}, {}},
      {{0x41, 0x00, 0x00, 0x00, 0x42}, {}},  // an odd byte count is cut to whole characters
  };
  for (const Case& c : cases) {
    setRaw(kKey, u"Other", platform::REG_MULTI_SZ, c.data);
    // The old content shows that a successful read replaces the list, even when the result is
    // empty.
    std::vector<std::u16string> back = {u"stale"};
    EXPECT_EQ(readMultiString(HKEY_LOCAL_MACHINE, kKey, u"Other", back), 0u);
    EXPECT_EQ(back, c.read);
  }
}

TEST_F(UpdaterRegistry, MultiStringResultCodes) {
  // The codes told apart here: 4 for arguments that are refused (no root key, no value name,
  // nothing to write), 1 for a key that cannot be opened, 2 for a value missing from an existing
  // key.
  std::vector<std::u16string> list;
  EXPECT_EQ(readMultiString(nullptr, kKey, u"x", list), 4u);
  EXPECT_EQ(readMultiString(HKEY_LOCAL_MACHINE, kKey, u"", list), 4u);
  EXPECT_EQ(readMultiString(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Missing", u"x", list), 1u);
  EXPECT_EQ(writeMultiString(HKEY_LOCAL_MACHINE, kKey, u"x", {}), 4u);
  EXPECT_FALSE(RegKeyExists(HKEY_LOCAL_MACHINE, kKey));  // nothing written, no key made
  EXPECT_EQ(writeMultiString(HKEY_LOCAL_MACHINE, kKey, u"x", {u"1"}), 0u);
  EXPECT_EQ(readMultiString(HKEY_LOCAL_MACHINE, kKey, u"missing", list), 2u);
  HKEY key = nullptr;
  ASSERT_EQ(platform::RegOpenKeyEx(HKEY_LOCAL_MACHINE, kKey, platform::KEY_ALL_ACCESS, &key), 0u);
  EXPECT_EQ(readMultiString(key, u"", u"x", list), 0u);  // the root key itself
  EXPECT_EQ(list, std::vector<std::u16string>{u"1"});
  platform::RegCloseKey(key);
}

TEST_F(UpdaterRegistry, UpdateKeyValuesAndSkipping) {
  {
    // On an empty registry the key still opens, and the absent values read as no version, no
    // skipped versions and test mode off.
    UpdateKey key(kProductTitle);
    ASSERT_TRUE(key.isOpen());
    EXPECT_EQ(key.readInstalledVersion(), u"");
    EXPECT_TRUE(key.readSkippedVersions().empty());
    EXPECT_FALSE(key.readTestMode());
    addSkippedVersion(key, u"2.0");
    addSkippedVersion(key, u"2.1");
    // Skipping a version again changes nothing: the list keeps one "2.0", in its first place.
    addSkippedVersion(key, u"2.0");
    EXPECT_EQ(key.readSkippedVersions(), (std::vector<std::u16string>{u"2.0", u"2.1"}));
  }
  // The skipped versions are stored as one multi-string in the order they were added: 4 + 4 + 1 =
  // 9 characters.
  EXPECT_EQ(rawValue(UpdateKey::keyPath(kProductTitle), u"SkipThisVersion"),
            bytes(std::u16string_view(u"2.0\0" u"2.1\0\0", 9)));
  ASSERT_EQ(regWriteString(HKEY_LOCAL_MACHINE, UpdateKey::keyPath(kProductTitle), u"version", u"1.4.2"), 0u);
  // TestMode is a string value; "1" turns it on.
  ASSERT_EQ(regWriteString(HKEY_LOCAL_MACHINE, UpdateKey::keyPath(kProductTitle), u"TestMode", u"1"), 0u);
  UpdateKey key(kProductTitle);
  EXPECT_EQ(key.readInstalledVersion(), u"1.4.2");
  EXPECT_TRUE(key.readTestMode());
}

// A process that may not write the registry reads empty values and stores
// nothing, and never fails.
// The periodic check runs as the logged-on user: the values read, nothing is written.
TEST_F(UpdaterRegistry, WithoutRightsTheValuesReadAndNothingIsStored) {
  // Written while the process still has its rights, so that the child has a version to read.
  ASSERT_EQ(regWriteString(HKEY_LOCAL_MACHINE, UpdateKey::keyPath(kProductTitle), u"version", u"1.4.2"), 0u);
  if (geteuid() != 0) GTEST_SKIP() << "needs root to become another user";
  // Giving up root cannot be undone within the process, so a child does it and the test itself
  // stays root.
  pid_t child = fork();
  ASSERT_GE(child, 0);
  // An EXPECT failing in the child would not reach the parent's results, so the exit code carries
  // the outcome, with 10 to 14 naming the step that failed. _exit also skips destructors and exit
  // handlers, which would otherwise act on the parent's temporary root.
  if (child == 0) {
    // The group has to go first: after setuid the process no longer has the right to change it.
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(10);
    UpdateKey key(kProductTitle);
    if (!key.isOpen()) _exit(11);
    if (key.readInstalledVersion() != u"1.4.2" || key.readTestMode()) _exit(12);
    // The result is not looked at here; the parent checks afterwards that no value was stored.
    addSkippedVersion(key, u"2.0");
    HKEY write = nullptr;
    if (platform::RegOpenKeyEx(HKEY_LOCAL_MACHINE, UpdateKey::keyPath(kProductTitle), platform::KEY_SET_VALUE,
                               &write) != platform::WIN_ACCESS_DENIED)
      _exit(13);
    std::u16string version;  // reading alone still works
    if (regReadString(HKEY_LOCAL_MACHINE, UpdateKey::keyPath(kProductTitle), u"version", version) != 0 ||
        version != u"1.4.2")
      _exit(14);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  // False when a signal ended the child, in which case there is no exit code to compare.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // Checked as root, so a missing value means it was not stored rather than that it could not be
  // read.
  EXPECT_FALSE(regValueExists(HKEY_LOCAL_MACHINE, UpdateKey::keyPath(kProductTitle), u"SkipThisVersion"));
}

TEST(ContainsNoCase, Table) {
  // The result is the offset of the first match, or nullopt. An empty needle matches at 0, even in
  // an empty text. In "aaab" the attempt at 0 fails on its third character, and the search has to
  // start again at 1 to find "aab".
  EXPECT_EQ(containsNoCase(u"Hello World", u"WORLD"), size_t{6});
  EXPECT_EQ(containsNoCase(u"abc", u""), size_t{0});
  EXPECT_EQ(containsNoCase(u"", u""), size_t{0});
  EXPECT_EQ(containsNoCase(u"ab", u"abc"), std::nullopt);
  EXPECT_EQ(containsNoCase(u"\u00c9t\u00e9", u"\u00e9T\u00e9"), std::nullopt);  // only A-Z fold
  EXPECT_EQ(containsNoCase(u"aaab", u"AAB"), size_t{1});
}

// Values before subkeys, subkeys by name without case, values in creation order.
TEST_F(UpdaterRegistry, SearchOrderAndFlags) {
  // The creation order is chosen to differ from the expected one: beta is made before Alpha, yet
  // Alpha comes first in the results, while beta's values keep the order Zed, Alpha.
  setRaw(kKey + u"\\beta", u"Zed", platform::REG_SZ, bytes(std::u16string_view(u"has needle\0", 11)));
  setRaw(kKey + u"\\beta", u"Alpha", platform::REG_EXPAND_SZ, bytes(std::u16string_view(u"NEEDLE x\0", 9)));
  // Two of the strings contain the needle, but one match is expected for the value, holding the
  // first of them.
  setRaw(kKey + u"\\Alpha\\needle sub", u"m", platform::REG_MULTI_SZ,
         bytes(std::u16string_view(u"one\0two needle\0three needle\0\0", 30)));
  // These bytes spell the needle, but binary data is not searched, so no match is expected from
  // it.
  setRaw(kKey + u"\\Alpha", u"bin", platform::REG_BINARY, bytes(u"needle"));
  setRaw(kKey + u"\\Alpha", u"dword", platform::REG_DWORD, {1, 0, 0, 0});
  setRaw(kKey, u"needle value", platform::REG_SZ, bytes(std::u16string_view(u"\0", 1)));

  HKEY key = nullptr;
  ASSERT_EQ(platform::RegOpenKeyEx(HKEY_LOCAL_MACHINE, kKey, platform::KEY_READ, &key), 0u);
  std::vector<RegistryMatch> matches;
  // The flags choose where to look: 1 for key names, 2 for value names, 4 for data. A match's kind
  // is the flag that found it.
  searchRegistryKeys(key, u"", u"Needle", matches, 1 | 2 | 4);
  // Tuples let a single comparison cover the content, the order and the number of matches.
  std::vector<std::tuple<std::u16string, std::u16string, std::u16string, int>> got;
  for (const auto& m : matches) got.emplace_back(m.keyPath, m.valueName, m.data, m.kind);
  decltype(got) expected = {
      {u"", u"needle value", u"", 2},
      {u"Alpha\\needle sub", u"", u"", 1},
      {u"Alpha\\needle sub", u"m", u"two needle", 4},
      {u"beta", u"Zed", u"has needle", 4},
      {u"beta", u"Alpha", u"NEEDLE x", 4},
  };
  EXPECT_EQ(got, expected);

  matches.clear();
  // The given path is put in front of each reported key path. With flag 1 alone the value name and
  // data matches drop out, leaving the one key.
  searchRegistryKeys(key, u"pre", u"needle", matches, 1);
  ASSERT_EQ(matches.size(), 1u);
  EXPECT_EQ(matches[0].keyPath, u"pre\\Alpha\\needle sub");
  matches.clear();
  searchRegistryValues(key, u"here", u"needle", matches, 1);  // neither value flag: nothing
  EXPECT_TRUE(matches.empty());
  platform::RegCloseKey(key);
}

const std::u16string kUninstall = u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall";

std::u16string entryName(HKEY key) {
  std::u16string name;
  if (!key) return u"<none>";
  regReadString(key, u"", u"Marker", name);
  platform::RegCloseKey(key);
  return name;
}

// Adds an entry below the uninstall key. The sub path may have several levels, and the marker goes
// into the same key as the name, so that entryName can tell the entries apart.
void addEntry(const std::u16string& sub, const std::u16string& valueName, const std::u16string& displayName,
              const std::u16string& marker) {
  ASSERT_EQ(regWriteString(HKEY_LOCAL_MACHINE, kUninstall + u"\\" + sub, valueName, displayName), 0u);
  ASSERT_EQ(regWriteString(HKEY_LOCAL_MACHINE, kUninstall + u"\\" + sub, u"Marker", marker), 0u);
}

TEST_F(UpdaterRegistry, UninstallEntryNeedsTheWholeName) {
  EXPECT_EQ(entryName(findUninstallEntry(HKEY_LOCAL_MACHINE, kUninstall, u"DisplayName", kProductTitle)), u"<none>");
  // Found first in enumeration order, but only contains the title: another product.
  addEntry(u"{0A}", u"DisplayName", kProductTitle + u" Cleanup Tool", u"other");
  // The value name has to match in case as well, unlike the title it holds.
  addEntry(u"{0B}", u"displayname", kProductTitle, u"wrong value name");
  addEntry(u"{0C}", u"Comments", kProductTitle, u"comment");
  EXPECT_EQ(entryName(findUninstallEntry(HKEY_LOCAL_MACHINE, kUninstall, u"DisplayName", kProductTitle)), u"<none>");
  // Matches although it lies one level deeper and its letters differ in case. It also comes before
  // {2E}, so the look-up goes down into {1D} before moving on to the next key.
  addEntry(u"{1D}\\nested", u"DisplayName", u"TESSORY BY CORVANE software (preview)", u"ours");
  addEntry(u"{2E}", u"DisplayName", kProductTitle, u"second");
  EXPECT_EQ(entryName(findUninstallEntry(HKEY_LOCAL_MACHINE, kUninstall, u"DisplayName", kProductTitle)), u"ours");
  EXPECT_EQ(entryName(findUninstallEntry(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Nowhere", u"DisplayName", kProductTitle)),
            u"<none>");
}

}  // namespace

namespace {

// Root, acting for a user whose registry write fails, never falls back to the
// user's state folder: the user may have planted a link there to a folder of
// root's, which must be neither chmodded nor written, nor read through.
TEST_F(UpdaterRegistry, AsRootASkipNeverGoesThroughTheUsersStateFolder) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act for another user";
  namespace fs = std::filesystem;
  const fs::path state = fs::path(root.path()) / "user-state", rootOnly = fs::path(root.path()) / "root-only";
  fs::create_directory(state);
  fs::create_directory(rootOnly);
  // Sets the mode explicitly, since the one from create_directory depends on the umask; it is
  // compared again at the end.
  ASSERT_EQ(::chmod(rootOnly.c_str(), 0755), 0);
  // The state folder belongs to user 65534, who can then create the link in it.
  ASSERT_EQ(::chown(state.c_str(), 65534, 65534), 0);
  // A version that exists nowhere else: if it turned up in the skipped list, the list would have
  // been read through the link.
  std::ofstream(rootOnly / "updater-skipped-versions") << "3.0\n";
  // The link is made by that user rather than by root, so that it has the owner it would have in
  // real use.
  const std::string plant = "setpriv --reuid=65534 --regid=65534 --clear-groups ln -s " + rootOnly.string() + " " +
                            (state / "tessory").string();
  ASSERT_EQ(std::system(plant.c_str()), 0);
  // A registry root cannot write.
  fs::create_directories(fs::path(platform::registryDatabasePath()).parent_path());
  // Overwrites the registry's file with bytes that are not a database, since file permissions
  // alone would not stop root. It has to happen before the UpdateKey below is made.
  std::ofstream(platform::registryDatabasePath(), std::ios::binary) << std::string(8192, '\x5a');
  ::setenv("PKEXEC_UID", "65534", 1);
  ::setenv("XDG_STATE_HOME", state.c_str(), 1);

  UpdateKey key(kProductTitle);
  std::string why;
  // The failed write has to be reported, with a reason, instead of being stored somewhere else.
  EXPECT_FALSE(addSkippedVersion(key, u"2.0", &why));
  EXPECT_FALSE(why.empty());
  EXPECT_TRUE(skippedVersions(key).empty()) << "read through the link";
  struct stat info {};
  ASSERT_EQ(::stat(rootOnly.c_str(), &info), 0);
  // The mask keeps the permission bits and drops the file type that st_mode also holds.
  EXPECT_EQ(info.st_mode & 07777, 0755u);
  // One entry in each folder: the planted list here and the link itself in the state folder. A
  // second one would mean that the skip had written a file.
  EXPECT_EQ(std::distance(fs::directory_iterator(rootOnly), fs::directory_iterator()), 1);
  EXPECT_EQ(std::distance(fs::directory_iterator(state), fs::directory_iterator()), 1);
  ::unsetenv("XDG_STATE_HOME");
  ::unsetenv("PKEXEC_UID");
}

}  // namespace
