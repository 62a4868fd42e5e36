// Name translation, FUSE paths as Windows paths, NTSTATUS to errno, mount points.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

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

// A path whose every name reaches the volume as the bytes it is, or the errno
// of the first name no volume takes. Bytes outside UTF-8, and characters the
// Windows side reads as others, cross as escaped bytes.
TEST(FusePaths, ExactPathsCarryEveryNamesBytes) {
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
      {"/ok/bad\xFF/x", 0, u"\\ok\\bad\xDCFF\\x"},
      {"/cut\xC3", 0, u"\\cut\xDCC3"},
      {"/caf\xE9", 0, u"\\caf\xDCE9"},
      {"/" + std::string(255, 'n'), 0, u"\\" + std::u16string(255, u'n')},
      {"/" + std::string(256, 'n'), -ENAMETOOLONG, u""},
      {"/pua\xEF\x80\xAB", 0, u"\\pua\xDCEF\xDC80\xDCAB"},  // U+F02B, not the ':' it stands for
      {"/end\xEF\x80\xA8", 0, u"\\end\xDCEF\xDC80\xDCA8"},  // a last U+F028, not a space
      {"/mid\xEF\x80\xA8x", 0, u"\\mid\xDCEF\xDC80\xDCA8x"},
      {"/emoji\xF0\x9F\x98\x80", 0, u"\\emoji\xD83D\xDE00"},
      {"/surrogate\xED\xB3\xA9", 0, u"\\surrogate\xDCED\xDCB3\xDCA9"},  // an encoded U+DCE9 is three bytes
  };
  for (const Case& c : cases) {
    std::u16string out = u"junk";
    EXPECT_EQ(toExactWindowsPath(c.path.c_str(), &out), c.error) << c.path;
    if (c.error != 0) continue;
    EXPECT_EQ(out, c.windows) << c.path;
    // Every name comes back as the bytes it was.
    std::string back;
    for (size_t at = 1; at < out.size();) {
      const size_t next = std::min(out.find(u'\\', at), out.size());
      back += "/" + fromWindowsName(std::u16string_view(out).substr(at, next - at));
      at = next + 1;
    }
    EXPECT_EQ(back.empty() ? "/" : back, c.path) << c.path;
  }
}

// No two names share a Windows form, so none is shown or opened for another:
// the character a private-use one stands for, the escape of a byte and the
// character whose bytes were escaped all stay apart.
TEST(FusePaths, NoTwoNamesShareAForm) {
  const std::string names[] = {"a\x01", "a\xEF\x80\x81", "a:", "a\xEF\x80\xAB", "a.", "a\xEF\x80\xA9",
                               "a ", "a\xEF\x80\xA8", "caf\xE9", "caf\xC3\xA9", "caf\xEF\xBF\xBD", "b\xEF\x80\xA2",
                               "x\xED\xB3\xA9", "x\xE9"};
  std::vector<std::u16string> forms;
  for (const std::string& name : names) {
    forms.push_back(toWindowsNameBytes(name));
    EXPECT_EQ(fromWindowsName(forms.back()), name);
  }
  for (size_t i = 0; i < forms.size(); ++i)
    for (size_t j = i + 1; j < forms.size(); ++j) EXPECT_NE(forms[i], forms[j]) << i << " " << j;
  // The Windows side's own names keep their meaning.
  EXPECT_EQ(fromWindowsName(u"a\xF001"), "a\x01");
  EXPECT_EQ(fromWindowsName(u"name\xF028"), "name ");
  EXPECT_EQ(fromWindowsName(u"caf\u00E9"), "caf\xC3\xA9");
  EXPECT_EQ(fromWindowsName(u"lone\xD800"), "lone\xEF\xBF\xBD");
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
