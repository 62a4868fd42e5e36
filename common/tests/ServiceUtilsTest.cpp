/*
 * Checks the ordering of GUIDs, the choice of a free drive letter, the conversion between UTF-8
 * and UTF-16, and the module directory. The drive letter tests share a fixture that points the
 * mount table path at a file written in a temporary root, so a letter can be made to look mounted
 * without mounting anything. One of them tries a real tmpfs instead and is skipped where mounting
 * fails. The conversion tests start from stale output values and compare accepted text with a
 * round trip through the platform converters.
 */
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "common/ServiceUtils.h"
#include "platform/DriveLetters.h"
#include "platform/Paths.h"
#include "platform/tests/TempRoot.h"
#include "platform/Unicode.h"

namespace {

TEST(GuidOrder, FieldsCompareAsUnsignedNumbersInOrder) {
  // Each field of base is small, so a changed copy is the larger one by exactly one field.
  const GUID base{1, 2, 3, {4, 5, 6, 7, 8, 9, 10, 11}};
  auto with = [&](auto change) {
    GUID g = base;
    change(g);
    return g;
  };
  // Apart from 0xFFFF in the unsigned sense, these values have their top bit set: a comparison
  // through signed types would read them as negative and put them below base.
  const GUID bigger[] = {
      with([](GUID& g) { g.Data1 = 0x80000000; }),
      with([](GUID& g) { g.Data2 = 0x8000; }),
      with([](GUID& g) { g.Data3 = 0xFFFF; }),
      with([](GUID& g) { g.Data4[0] = 0xFF; }),
      with([](GUID& g) { g.Data4[7] = 0x80; }),
  };
  for (const GUID& b : bigger) {
    EXPECT_TRUE(guidLess(base, b));
    EXPECT_FALSE(guidLess(b, base));
  }
  // An element must not be less than itself, or std::map could not recognise equal keys.
  EXPECT_FALSE(guidLess(base, base));
  // Data1 decides before Data2.
  EXPECT_TRUE(guidLess(GUID{1, 0xFFFF, 0, {}}, GUID{2, 0, 0, {}}));
  // The larger key is inserted first, so finding base at begin() shows that the map sorts by
  // guidLess and not by insertion.
  std::map<GUID, int, GuidLess> map{{bigger[0], 0}, {base, 1}};
  EXPECT_EQ(map.begin()->second, 1);
}

class DriveLetterTest : public ::testing::Test {
 protected:
  // The kernel lists mount points with symbolic links resolved, so the root is made canonical to
  // give the same spelling as a real mount table.
  void SetUp() override { drives = std::filesystem::canonical(root.path()).string() + "/media/tessory"; }
  // The table path is set through a free function and outlives the fixture; without this, later
  // tests would look for a file in a removed root.
  void TearDown() override { platform::setMountTablePath("/proc/self/mountinfo"); }
  // A mount table that lists the given letters' directories.
  void fakeMounts(const std::string& letters) {
    std::string table = root.path() + "/mountinfo";
    std::ofstream f(table);
    f << "22 1 0:21 / / rw,relatime shared:1 - ext4 /dev/vda rw\n";
    // One line per letter, in the mountinfo layout. The directories themselves need not exist for
    // the letter to count as mounted.
    for (char l : letters) f << "90 22 0:50 / " << drives << "/" << l << " ro,nosuid - fuse.apfs tessory ro\n";
    platform::setMountTablePath(table);
  }
  TempRoot root;
  std::string drives;
};

// Case is ignored: 'e' is taken because E is mounted, while 'z' is free. '[' is the character just
// after 'Z' and tests the upper bound.
TEST_F(DriveLetterTest, LettersOutsideDToZAndMountedOnesAreTaken) {
  fakeMounts("DE");
  struct Case {
    char16_t letter;
    bool free;
  } cases[] = {{u'A', false}, {u'C', false}, {u'D', false}, {u'e', false}, {u'F', true},
               {u'z', true},  {u'[', false}, {u'1', false}, {u' ', false}};
  for (const auto& c : cases) EXPECT_EQ(isDriveLetterFree(c.letter), c.free) << char(c.letter);
  EXPECT_EQ(findFreeDriveLetter(), u'F');

  // A file in place of the directory cannot take a mount.
  std::filesystem::create_directories(drives);
  // The stream does not create parent folders, hence the call before it. F is still absent from
  // the table here, so the file alone takes the letter and the search moves on to G.
  std::ofstream(drives + "/F") << "x";
  EXPECT_FALSE(isDriveLetterFree(u'F'));
  EXPECT_EQ(findFreeDriveLetter(), u'G');
}

TEST_F(DriveLetterTest, AllLettersTakenGivesASpace) {
  // These are the 23 letters from D to Z, which leaves the search no candidate.
  fakeMounts("DEFGHIJKLMNOPQRSTUVWXYZ");
  EXPECT_EQ(findFreeDriveLetter(), u' ');
}

TEST_F(DriveLetterTest, MountTableEscapesAreDecoded) {
  // The doubled backslash puts the four characters \040 into the text: octal 40 is 32, a space,
  // and octal 134 is 92, a backslash. The sample also covers a line with an optional field before
  // the dash and one without, lines too short to parse, and a last line with no newline.
  auto points = platform::parseMountInfo(
      "36 35 98:0 /mnt1 /mnt/with\\040space rw,noatime master:1 - ext3 /dev/root rw\n"
      "short line\n\n"
      "37 35 98:0 / /back\\134slash rw - ext3 /dev/root rw");
  ASSERT_EQ(points.size(), 2u);
  EXPECT_EQ(points[0], "/mnt/with space");
  EXPECT_EQ(points[1], "/back\\slash");
  auto entries = platform::parseMountInfoEntries("40 35 0:57 / /media/tessory/F rw - fuse.apfs tessory rw\n");
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].device, "0:57");
  EXPECT_EQ(entries[0].fsType, "fuse.apfs");
}

TEST_F(DriveLetterTest, ARealMountTakesTheLetter) {
  std::string dir = drives + "/K";
  std::filesystem::create_directories(dir);
  // Mounting needs privileges that a test run may lack, even as root in a container, so failure
  // skips the test.
  if (::geteuid() != 0 || ::mount("tessory-test", dir.c_str(), "tmpfs", 0, "size=64k") != 0)
    GTEST_SKIP() << "cannot mount a tmpfs here";
  EXPECT_FALSE(isDriveLetterFree(u'K'));
  ::umount2(dir.c_str(), MNT_DETACH);
  // The directory K still exists after the unmount, so an ordinary directory does not take a
  // letter.
  EXPECT_TRUE(isDriveLetterFree(u'K'));
}

TEST(TextConversion, Utf8AndUtf16) {
  std::u16string wide = u"old";
  size_t count = 99;
  EXPECT_TRUE(utf8ToWide("h\xC3\xA9llo \xF0\x9F\x98\x80", wide, count));
  EXPECT_EQ(wide, u"h\u00e9llo \U0001F600");
  // The count is in UTF-16 units: six for the text up to the space and two for the surrogate pair
  // make 8.
  EXPECT_EQ(count, 8u);

  // Empty input reports false, just as malformed input does, so a caller cannot tell them apart by
  // the result.
  EXPECT_FALSE(utf8ToWide("", wide, count));
  EXPECT_EQ(count, 0u);

  std::string narrow;
  EXPECT_TRUE(wideToUtf8(u"\u00e9\U0001F600", narrow, count));
  EXPECT_EQ(narrow, "\xC3\xA9\xF0\x9F\x98\x80");
  // Two bytes for U+00E9 and four for U+1F600.
  EXPECT_EQ(count, 6u);
  EXPECT_FALSE(wideToUtf8(u"", narrow, count));
}

// Malformed text is refused, not passed on with U+FFFD in it; the edges of
// every sequence length stay accepted.
TEST(TextConversion, MalformedUtf8IsRefused) {
  struct Case {
    const char* what;
    std::string bytes;
    bool wellFormed;
  };
  // Some literals are split, as in "a\x80" "b", because a hex escape would otherwise swallow the
  // following letter as another digit.
  const Case cases[] = {
      {"stray continuation byte", "a\x80" "b", false},
      {"continuation byte at the start", "\xBF", false},
      {"two-byte form cut short", "ab\xC3", false},
      {"three-byte form cut short", "\xE2\x82", false},
      {"four-byte form cut short", "\xF0\x9F\x98", false},
      {"lead byte followed by ASCII", "\xC3" "A", false},
      {"overlong slash (C0 AF)", "\xC0\xAF", false},
      {"overlong NUL (C0 80)", "\xC0\x80", false},
      {"overlong C1 form", "\xC1\xBF", false},
      {"overlong three-byte form", "\xE0\x80\xAF", false},
      {"overlong four-byte form", "\xF0\x8F\xBF\xBF", false},
      {"high surrogate D800 encoded", "\xED\xA0\x80", false},
      {"low surrogate DFFF encoded", "\xED\xBF\xBF", false},
      {"surrogate pair encoded as two sequences", "\xED\xA0\xBD\xED\xB8\x80", false},
      {"above U+10FFFF (F4 90)", "\xF4\x90\x80\x80", false},
      {"lead byte F5", "\xF5\x80\x80\x80", false},
      {"lead byte F8 (five-byte form)", "\xF8\x88\x80\x80\x80", false},
      {"byte FE", "\xFE", false},
      {"byte FF", "x\xFF", false},
      {"malformed after good text", "h\xC3\xA9llo\xE9", false},
      {"U+007F", "\x7F", true},
      {"U+0080", "\xC2\x80", true},
      {"U+07FF", "\xDF\xBF", true},
      {"U+0800", "\xE0\xA0\x80", true},
      {"U+D7FF", "\xED\x9F\xBF", true},
      {"U+E000", "\xEE\x80\x80", true},
      {"U+FFFD itself", "\xEF\xBF\xBD", true},
      {"U+10000", "\xF0\x90\x80\x80", true},
      {"U+10FFFF", "\xF4\x8F\xBF\xBF", true},
      {"embedded NUL", std::string("a\0b", 3), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::u16string wide = u"old";
    size_t count = 99;
    EXPECT_EQ(utf8ToWide(c.bytes, wide, count), c.wellFormed);
    if (c.wellFormed) {
      EXPECT_EQ(count, wide.size());
      EXPECT_GT(count, 0u);
      EXPECT_EQ(platform::utf16ToUtf8(wide), c.bytes);  // nothing replaced
    } else {
      // Refusal clears the old output too, and leaves no converted prefix even when good text came
      // before the bad byte.
      EXPECT_EQ(count, 0u);
      EXPECT_TRUE(wide.empty());
    }
  }
}

TEST(TextConversion, MalformedUtf16IsRefused) {
  // Together these units encode U+1F600: 0x10000 + (0x3D << 10) + 0x200.
  const char16_t high = 0xD83D, low = 0xDE00;
  struct Case {
    const char* what;
    std::u16string units;
    bool wellFormed;
  };
  const Case cases[] = {
      {"lone high surrogate", std::u16string{high}, false},
      {"lone low surrogate", std::u16string{low}, false},
      {"high surrogate then text", std::u16string{high, u'x'}, false},
      {"high surrogate at the end", std::u16string{u'x', high}, false},
      {"pair in the wrong order", std::u16string{low, high}, false},
      {"two high surrogates then a low one", std::u16string{high, high, low}, false},
      {"pair then a lone low surrogate", std::u16string{high, low, low}, false},
      {"pair", std::u16string{high, low}, true},
      {"U+FFFD itself", u"\uFFFD", true},
      {"U+FFFF", std::u16string{char16_t(0xFFFF)}, true},
      {"embedded NUL", std::u16string(u"a\0b", 3), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string narrow = "old";
    size_t count = 99;
    EXPECT_EQ(wideToUtf8(c.units, narrow, count), c.wellFormed);
    if (c.wellFormed) {
      EXPECT_EQ(count, narrow.size());
      EXPECT_EQ(platform::utf8ToUtf16(narrow), c.units);
    } else {
      EXPECT_EQ(count, 0u);
      EXPECT_TRUE(narrow.empty());
    }
  }
}

TEST(ModuleDirectory, IsTheTestProgramsFolder) {
  std::u16string dir = getModuleDirectory();
  ASSERT_FALSE(dir.empty());
  // The trailing slash is part of the result, so a file name can be appended directly, as the next
  // check does.
  EXPECT_EQ(dir.back(), u'/');
  EXPECT_TRUE(std::filesystem::exists(platform::utf16ToUtf8(dir) + "common_utils_tests"));
}

}  // namespace
