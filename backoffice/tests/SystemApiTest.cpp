/*
 * Checks the system layer against the real file system, clock and text conversion. Calls return 0
 * or a negative error code, except that opening gives a handle or kInvalidHandle, and most
 * failures are also reported to the log, which CapturedLog collects. The file tests therefore
 * check both the result and the list of reported codes, since some failures are meant to be
 * silent. Each handle is closed before the file is opened again in a way that would conflict with
 * it.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <ctime>

#include "backoffice/src/BackOfficeError.h"
#include "backoffice/src/SystemApi.h"
#include "backoffice/tests/CapturedLog.h"
#include "backoffice/tests/TempDir.h"

namespace backoffice {
namespace {

namespace E = BackOfficeError;
using Api = SystemApi;

TEST(BackOfficeSystemApi, OpenReportsByDisposition) {
  test::TempDir dir;
  test::CapturedLog log;
  std::string existing = dir.write("a.bin", "abc");
  EXPECT_EQ(Api::FileOpen(dir.path("missing"), Api::kAccessRead, Api::kShareRead, Api::kOpenExisting, 0),
            Api::kInvalidHandle);
  EXPECT_EQ(Api::FileOpen(existing, Api::kAccessWrite, Api::kShareRead, Api::kCreateNew, 0), Api::kInvalidHandle);
  // The disposition picks the code: kOpenExisting on a missing file reports a failed open,
  // kCreateNew on an existing one a failed creation.
  EXPECT_EQ(log.codes(), (std::vector<int32_t>{E::kCannotOpenFile, E::kCannotCreateFile}));
  EXPECT_EQ(log.errors()[0].text, "Can not open a file");
  EXPECT_EQ(log.errors()[1].text, "Can not create a file");

  // Empty and malformed paths fail without a report.
  log.errors().clear();
  EXPECT_EQ(Api::FileOpen("", Api::kAccessRead, Api::kShareRead, Api::kOpenExisting, 0), Api::kInvalidHandle);
  // 0xC3 starts a two-byte UTF-8 character but "(" cannot continue it. kOpenAlways would create a
  // missing file, so the failure comes from the name.
  EXPECT_EQ(Api::FileOpen(dir.path("bad\xC3("), Api::kAccessRead, Api::kShareRead, Api::kOpenAlways, 0),
            Api::kInvalidHandle);
  EXPECT_TRUE(log.errors().empty());
}

TEST(BackOfficeSystemApi, WriteSeekReadAndSizeOnOneFile) {
  test::TempDir dir;
  Api::Handle file = Api::FileOpen(dir.path("f"), Api::kAccessReadWrite, 0, Api::kCreateAlways, 0);
  ASSERT_NE(file, Api::kInvalidHandle);
  uint32_t written = 0;
  ASSERT_EQ(Api::FileWrite(file, "0123456789", 10, &written), 0);
  EXPECT_EQ(written, 10u);
  char buffer[8] = {};
  uint32_t got = 0;
  // Origin 1 counts from the end, 2 from the current position.
  ASSERT_EQ(Api::FileSeek(file, -3, Api::kSeekEnd), 0);
  // Three before the end of ten bytes is offset 7, so this reads "78" and leaves the position at
  // 9.
  ASSERT_EQ(Api::FileRead(file, buffer, 2, &got), 0);
  EXPECT_EQ(std::string(buffer, got), "78");
  // From 9 back five is offset 4, so the next three bytes are "456".
  ASSERT_EQ(Api::FileSeek(file, -5, Api::kSeekCurrent), 0);
  ASSERT_EQ(Api::FileRead(file, buffer, 3, &got), 0);
  EXPECT_EQ(std::string(buffer, got), "456");
  ASSERT_EQ(Api::FileSeek(file, 0, Api::kSeekBegin), 0);
  ASSERT_EQ(Api::FileRead(file, buffer, 1, &got), 0);
  EXPECT_EQ(std::string(buffer, got), "0");

  test::CapturedLog log;
  // Origins run from 0 to 2; 3 is refused and is the one report expected in the log at the end.
  EXPECT_EQ(Api::FileSeek(file, 0, 3), E::kBadParameters);
  // Cuts the ten bytes to four, which the size read next must show.
  ASSERT_EQ(Api::FileSetSize(file, 4), 0);
  uint32_t size = 0;
  ASSERT_EQ(Api::FileSize(file, size), 0);
  EXPECT_EQ(size, 4u);
  EXPECT_EQ(Api::FileFlush(file), 0);
  Api::FileClose(file);
  EXPECT_EQ(log.codes(), std::vector<int32_t>{E::kBadParameters});
}

TEST(BackOfficeSystemApi, InvalidHandleFailsCleanlyWithItsCode) {
  test::CapturedLog log;
  uint32_t size = 0;
  char byte = 0;
  EXPECT_EQ(Api::FileSize(Api::kInvalidHandle, size), E::kCannotGetFileSize);
  // The count pointer may be null here, as the handle is refused with the usual code.
  EXPECT_EQ(Api::FileRead(Api::kInvalidHandle, &byte, 1, nullptr), E::kCannotReadFile);
  EXPECT_EQ(Api::FileWrite(Api::kInvalidHandle, &byte, 1, nullptr), E::kCannotWriteFile);
  EXPECT_EQ(Api::FileSeek(Api::kInvalidHandle, 0, 0), E::kCannotSeekFile);
  EXPECT_EQ(Api::FileSetSize(Api::kInvalidHandle, 0), E::kCannotSetFileSize);
  EXPECT_EQ(Api::FileFlush(Api::kInvalidHandle), E::kCannotFlushFile);
  EXPECT_EQ(Api::FileLock(Api::kInvalidHandle, 0, 1, true), E::kCannotLockFile);
  EXPECT_EQ(Api::FileUnlock(Api::kInvalidHandle, 0, 1), E::kCannotUnlockFile);
  // Closing an invalid handle adds no report: the eight calls above account for all eight.
  Api::FileClose(Api::kInvalidHandle);
  EXPECT_EQ(log.errors().size(), 8u);
  // Deleting an empty path counts as success, while a path that does not exist is an error.
  EXPECT_EQ(Api::FileDelete(""), 0);
  EXPECT_EQ(Api::FileDelete("/nonexistent/backoffice-file"), E::kCannotDeleteFile);
  EXPECT_EQ(Api::FillBytes(nullptr, 4, 0), E::kBadParameters);
  EXPECT_EQ(Api::CurrentTime(nullptr), E::kBadParameters);
}

TEST(BackOfficeSystemApi, SizeIsTheLow32Bits) {
  test::TempDir dir;
  struct Case {
    uint64_t length;
    uint32_t reported;
  };
  // 4294967303 less 4294967296 leaves 7. The call still returns 0, so a caller cannot tell such a
  // file from one of 7 bytes by this value.
  for (Case c : {Case{4294967295ull, 4294967295u}, Case{4294967296ull + 7, 7u}}) {
    Api::Handle file = Api::FileOpen(dir.path("sparse"), Api::kAccessReadWrite, 0, Api::kCreateAlways, 0);
    ASSERT_NE(file, Api::kInvalidHandle);
    // Setting the length writes no data, so the 4 GiB file costs little on a file system with
    // sparse files.
    ASSERT_EQ(Api::FileSetSize(file, c.length), 0);
    uint32_t size = 0;
    EXPECT_EQ(Api::FileSize(file, size), 0);
    EXPECT_EQ(size, c.reported);
    Api::FileClose(file);
  }
}

TEST(BackOfficeSystemApi, SharingKeepsOutConflictingOpeners) {
  test::TempDir dir;
  std::string path = dir.write("shared", "x");
  test::CapturedLog log;
  Api::Handle reader = Api::FileOpen(path, Api::kAccessRead, Api::kShareRead, Api::kOpenExisting, 0);
  ASSERT_NE(reader, Api::kInvalidHandle);
  // Both openers read and both share reading, so neither stands in the other's way.
  Api::Handle second = Api::FileOpen(path, Api::kAccessRead, Api::kShareRead, Api::kOpenExisting, 0);
  EXPECT_NE(second, Api::kInvalidHandle);
  // A writer that does not let others write cannot join readers that do not share writing.
  EXPECT_EQ(Api::FileOpen(path, Api::kAccessWrite, Api::kShareRead, Api::kOpenExisting, 0), Api::kInvalidHandle);
  Api::FileClose(second);
  // Both readers must be gone before the next open, which shares nothing.
  Api::FileClose(reader);
  Api::Handle alone = Api::FileOpen(path, Api::kAccessReadWrite, 0, Api::kOpenExisting, 0);
  ASSERT_NE(alone, Api::kInvalidHandle);
  // What the first opener shares decides: the newcomer offers to share everything and is still
  // kept out.
  EXPECT_EQ(Api::FileOpen(path, Api::kAccessRead, Api::kShareBoth, Api::kOpenExisting, 0), Api::kInvalidHandle);
  // The file holds one byte, so this also shows that a lock may reach past the end.
  EXPECT_EQ(Api::FileLock(alone, 0, 10, true), 0);
  EXPECT_EQ(Api::FileUnlock(alone, 0, 10), 0);
  Api::FileClose(alone);

  // A stream is kept as a separate file named after the main one with a colon and the stream's
  // name, as the access check below shows.
  Api::Handle stream = Api::FileOpenStream(path, "auth", Api::kAccessWrite, 0, Api::kCreateAlways, 0);
  EXPECT_NE(stream, Api::kInvalidHandle);
  Api::FileClose(stream);
  EXPECT_EQ(::access((path + ":auth").c_str(), F_OK), 0);
  // An empty stream name is refused and does not fall back to the main file.
  EXPECT_EQ(Api::FileOpenStream(path, "", Api::kAccessRead, 0, Api::kOpenExisting, 0), Api::kInvalidHandle);
}

TEST(BackOfficeSystemApi, ClockAndDate) {
  int64_t now = 0;
  ASSERT_EQ(Api::CurrentTime(&now), 0);
  // The two clocks are read one after the other, so a second may turn between them; hence the
  // tolerance.
  EXPECT_NEAR(static_cast<double>(now), static_cast<double>(std::time(nullptr)), 2.0);
  EXPECT_EQ(unix_api::FormatDate(1709640000), "2024-03-05");  // 2024-03-05 12:00 UTC
  std::string today;
  EXPECT_EQ(Api::CurrentDate(today), 0);
  // Only the length of YYYY-MM-DD is checked, since the day itself changes from run to run.
  EXPECT_EQ(today.size(), 10u);
  char bytes[4];
  EXPECT_EQ(Api::FillBytes(bytes, sizeof bytes, 0xAB), 0);
  // Where plain char is signed the byte reads as -85, so it is cast before the comparison with
  // 171.
  EXPECT_EQ(static_cast<unsigned char>(bytes[3]), 0xAB);
}

TEST(BackOfficeSystemApi, TextConversionOneUnitPerCharacter) {
  std::u16string wide;
  // Six bytes become three units: one byte for A, two for U+00E9 and three for U+20AC.
  ASSERT_EQ(Api::Utf8ToUtf16("A\xC3\xA9\xE2\x82\xAC", wide), 0);
  EXPECT_EQ(wide, u"A\u00E9\u20AC");
  std::string narrow;
  ASSERT_EQ(Api::Utf16ToUtf8(wide, narrow), 0);
  EXPECT_EQ(narrow, "A\xC3\xA9\xE2\x82\xAC");

  // Refused, out text untouched: malformed bytes, overlong forms, encoded
  // surrogates, code points above U+FFFF, lone surrogate units.
  for (const char* bad : {"\xC3", "\xC0\xAF", "\xED\xA0\x80", "\xF0\x9F\x98\x80", "\xFF"}) {
    // Set afresh for each input, so that a partial result from any of them would show.
    std::u16string out = u"keep";
    EXPECT_EQ(Api::Utf8ToUtf16(bad, out), E::kInternal) << bad;
    EXPECT_EQ(out, u"keep");
  }
  std::string out = "keep";
  // 0xD83D is the first half of a surrogate pair and means nothing without the second.
  EXPECT_EQ(Api::Utf16ToUtf8(std::u16string(1, u'\xD83D'), out), E::kInternal);
  EXPECT_EQ(out, "keep");
}

}  // namespace
}  // namespace backoffice
