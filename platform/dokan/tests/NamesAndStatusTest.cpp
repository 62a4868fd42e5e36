// Name translation, FUSE paths as Windows paths, NTSTATUS to errno, mount points.
#include <gtest/gtest.h>

#include <cerrno>

#include "../../tests/TempRoot.h"
#include "../unix/FuseVolume.h"
#include "platform/NameTranslation.h"
#include "platform/Unicode.h"
#include "platform/dokan/Dokan.h"
#include "platform/dokan/NtStatus.h"

namespace {

using namespace platform;
using namespace platform::dokan;

TEST(NameTranslation, ForbiddenCharactersRoundTrip) {
  const std::vector<std::pair<char16_t, char16_t>> table = {
      {0x01, 0xF001}, {0x1F, 0xF01F}, {u'"', 0xF020}, {u'*', 0xF021}, {u'/', 0xF022}, {u'<', 0xF023},
      {u'>', 0xF024}, {u'?', 0xF025}, {u'\\', 0xF026}, {u'|', 0xF027}, {u':', 0xF02B}, {u'a', u'a'},
      {0xF028, 0xF028}, {0x00E9, 0x00E9}};
  for (auto [engine, windows] : table) {
    EXPECT_EQ(toWindowsNameChar(engine), windows) << int(engine);
    EXPECT_EQ(toEngineNameChar(windows), engine) << int(windows);
  }
  // A Windows ':' names a '/' of the engine; only U+F02B is a ':'.
  EXPECT_EQ(toEngineNameChar(u':'), u'/');
}

TEST(NameTranslation, TrailingSpaceAndDot) {
  EXPECT_EQ(toWindowsName(u"report."), u"report\xF029");
  EXPECT_EQ(toWindowsName(u"name "), u"name\xF028");
  EXPECT_EQ(toWindowsName(u"a.."), u"a.\xF029");
  EXPECT_EQ(toWindowsName(u" a.b"), u" a.b");
  EXPECT_EQ(toWindowsName(u""), u"");
  for (std::u16string name : {u"report.", u"name ", u"a:b?", u"x\x01.", u"plain"}) {
    EXPECT_EQ(toEngineName(toWindowsName(name)), name);
  }
}

TEST(FusePaths, BecomeWindowsPathsNameByName) {
  EXPECT_EQ(toWindowsPath("/"), u"\\");
  EXPECT_EQ(toWindowsPath(""), u"\\");
  EXPECT_EQ(toWindowsPath("/a/b"), u"\\a\\b");
  EXPECT_EQ(toWindowsPath("/a:b/c\\d?/e*"), u"\\a\xF02B" u"b\\c\xF026" u"d\xF025\\e\xF021");
  EXPECT_EQ(toWindowsPath("/dir./x "), u"\\dir\xF029\\x\xF028");
  EXPECT_EQ(toWindowsPath("/caf\xC3\xA9"), u"\\caf\u00E9");
}

// A path whose every name reaches the volume as it is, or the errno of the
// first name that cannot.
TEST(FusePaths, ExactPathsRefuseNamesThatWouldChange) {
  struct Case {
    std::string path;
    int error;
    std::u16string windows;
  };
  const Case cases[] = {
      {"/", 0, u"\\"},
      {"/a:b/c\\d?/e*", 0, u"\\a\xF02B" u"b\\c\xF026" u"d\xF025\\e\xF021"},
      {"/dir./x \t\n", 0, u"\\dir\xF029\\x \xF009\xF00A"},
      {"/caf\xC3\xA9", 0, u"\\caf\u00E9"},
      {"/ok/bad\xFF/x", -EILSEQ, u""},
      {"/cut\xC3", -EILSEQ, u""},
      {"/" + std::string(255, 'n'), 0, u"\\" + std::u16string(255, u'n')},
      {"/" + std::string(256, 'n'), -ENAMETOOLONG, u""},
      {"/pua\xEF\x80\xAB", -EINVAL, u""},      // U+F02B would come back as ':'
      {"/end\xEF\x80\xA8", -EINVAL, u""},      // a last U+F028 would come back as ' '
      {"/mid\xEF\x80\xA8x", 0, u"\\mid\xF028x"},  // only a last one stands for a space
  };
  for (const Case& c : cases) {
    std::u16string out = u"junk";
    EXPECT_EQ(toExactWindowsPath(c.path.c_str(), &out), c.error) << c.path;
    if (c.error == 0) {
      EXPECT_EQ(out, c.windows) << c.path;
    }
  }
}

TEST(NtStatus, MapsToErrno) {
  const std::vector<std::pair<uint32_t, int>> table = {
      {STATUS_SUCCESS, 0},
      {0x00000103, 0},  // STATUS_PENDING: not an error
      {STATUS_MEDIA_WRITE_PROTECTED, EROFS},
      {STATUS_OBJECT_NAME_NOT_FOUND, ENOENT},
      {STATUS_OBJECT_PATH_NOT_FOUND, ENOENT},
      {STATUS_NOT_A_DIRECTORY, ENOTDIR},
      {STATUS_FILE_IS_A_DIRECTORY, EISDIR},
      {STATUS_ACCESS_DENIED, EACCES},
      {STATUS_NAME_TOO_LONG, ENAMETOOLONG},
      {STATUS_DIRECTORY_NOT_EMPTY, ENOTEMPTY},
      {STATUS_SHARING_VIOLATION, EBUSY},
      {STATUS_INSUFFICIENT_RESOURCES, ENOMEM},
      {STATUS_OBJECT_NAME_COLLISION, EEXIST},
      {STATUS_INVALID_PARAMETER, EINVAL},
      {STATUS_NOT_IMPLEMENTED, EIO},  // ENOSYS would switch requests off for the whole mount
      {STATUS_BUFFER_OVERFLOW, EIO},
      {0xC0000185, EIO},  // STATUS_IO_DEVICE_ERROR
      {0xC000007F, ENOSPC},  // STATUS_DISK_FULL
      {0xA0001020, EIO},  // an engine status that was not mapped
  };
  for (auto [status, error] : table) EXPECT_EQ(ntStatusToErrno(status), error) << std::hex << status;
}

TEST(MountPoints, NameLinuxDirectories) {
  TempRoot root;
  std::string drives = root.path() + "/media/tessory";
  EXPECT_EQ(mountPointDirectory(u"T:\\"), drives + "/T");
  EXPECT_EQ(mountPointDirectory(u"t:"), drives + "/T");
  EXPECT_EQ(mountPointDirectory(u"T"), drives + "/T");
  EXPECT_EQ(mountPointDirectory(u"T:\\vol\\a\\"), drives + "/T/vol/a");
  EXPECT_EQ(mountPointDirectory(u"/mnt/x/"), "/mnt/x");
  for (const char16_t* bad : {u"", u"1:", u"T:x", u"T:\\..\\y", u"/mnt/../etc", u"/", u"relative"}) {
    EXPECT_EQ(mountPointDirectory(bad), "") << utf16ToUtf8(bad);
  }
  EXPECT_EQ(mountPointDirectory(nullptr), "");
}

}  // namespace
