/*
 * Checks the two request bodies by reading them to the end through one helper and comparing the
 * bytes. A body is built, asked for its size, read in pieces until a result other than kCopied,
 * and may then be rewound and read again. The file body wraps a real file in a multipart header
 * and trailer, so its tests use a temporary folder and also cover a file that is missing, too
 * large or cut short.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "backoffice/src/BackOfficeError.h"
#include "backoffice/src/HttpFileBody.h"
#include "backoffice/src/HttpMemoryBody.h"
#include "backoffice/tests/CapturedLog.h"
#include "backoffice/tests/TempDir.h"

namespace backoffice {
namespace {

using Api = SystemApi;

// Reads a body to its end in pieces of `capacity`; the last result is kept.
std::string Drain(HttpBody& body, size_t capacity, int& last) {
  std::string out;
  std::vector<char> buffer(capacity);
  // The guard ends the loop for a body that keeps answering kCopied; `last` then stays kCopied,
  // which fails a caller's check for kExhausted.
  for (int guard = 0; guard < 100000; ++guard) {
    size_t copied = 0;
    last = body.Read(buffer.data(), capacity, copied);
    if (last != HttpBody::kCopied) {
      EXPECT_EQ(copied, 0u);
      break;
    }
    out.append(buffer.data(), copied);
  }
  return out;
}

TEST(BackOfficeHttpBody, MemoryBodyInPieces) {
  HttpMemoryBody empty("");
  int last = -1;
  EXPECT_EQ(empty.Size(), 0u);
  EXPECT_EQ(Drain(empty, 16, last), "");
  EXPECT_EQ(last, HttpBody::kExhausted);

  HttpMemoryBody body("hello, world");
  // Twelve bytes through a 5-byte buffer take at least three reads, so the body has to keep its
  // position between calls.
  EXPECT_EQ(Drain(body, 5, last), "hello, world");
  EXPECT_EQ(last, HttpBody::kExhausted);
  EXPECT_EQ(body.Size(), 12u);
  ASSERT_TRUE(body.Rewind());
  EXPECT_EQ(Drain(body, 100, last), "hello, world");
}

TEST(BackOfficeHttpBody, FileBodyIsHeaderFileTrailerByteForByte) {
  test::TempDir dir;
  std::string path = dir.write("ten.bin", "0123456789");
  HttpFileBody body(path, "B", "report.zip");
  const std::string header =
      "\r\n--B\r\nContent-Disposition: form-data; name=\"file\"; filename=\"report.zip\"\r\n"
      "Content-Type: application/zip\r\nContent-Transfer-Encoding: binary\r\n\r\n";
  const std::string trailer = "\r\n--B--\r\n";
  // Two bytes of line end, five of "--B--" and two more of line end.
  EXPECT_EQ(trailer.size(), 9u);
  EXPECT_EQ(body.Size(), header.size() + 10 + 9);
  int last = -1;
  // One byte at a time puts a read boundary at each join of header, file and trailer; the 7-byte
  // pass below lets a piece span a join.
  EXPECT_EQ(Drain(body, 1, last), header + "0123456789" + trailer);
  EXPECT_EQ(last, HttpBody::kExhausted);
  ASSERT_TRUE(body.Rewind());
  EXPECT_EQ(Drain(body, 7, last), header + "0123456789" + trailer);
}

TEST(BackOfficeHttpBody, FileThatCannotBeOpenedGivesAnEmptyBody) {
  test::TempDir dir;
  test::CapturedLog log;
  HttpFileBody body(dir.path("missing.zip"), "B", "report.zip");
  EXPECT_EQ(body.Size(), 0u);
  int last = -1;
  EXPECT_EQ(Drain(body, 8, last), "");
  EXPECT_EQ(last, HttpBody::kExhausted);
  EXPECT_EQ(log.codes(), std::vector<int32_t>{BackOfficeError::kCannotOpenFile});
}

TEST(BackOfficeHttpBody, FileTooLargeForA32BitBodyGivesAnEmptyBody) {
  test::TempDir dir;
  const std::string path = dir.path("huge.zip");
  Api::Handle file = Api::FileOpen(path, Api::kAccessWrite, 0, Api::kCreateAlways, 0);
  ASSERT_NE(file, Api::kInvalidHandle);
  // The file's 4294967285 bytes fit in 32 bits by themselves, but with the 9-byte trailer and a
  // header of over 100 bytes the total does not.
  ASSERT_EQ(Api::FileSetSize(file, 4294967295ull - 10), 0);  // sparse: nothing is written
  Api::FileClose(file);
  test::CapturedLog log;
  HttpFileBody body(path, "B", "report.zip");
  EXPECT_EQ(body.Size(), 0u);
  EXPECT_EQ(log.codes(), std::vector<int32_t>{BackOfficeError::kCannotGetFileSize});
}

TEST(BackOfficeHttpBody, FileThatShrankEndsTheBodyWithAFailure) {
  test::TempDir dir;
  std::string path = dir.write("shrinks.bin", std::string(100, 'x'));
  HttpFileBody body(path, "B", "report.zip");
  // The body was built when the file had 100 bytes; now 2 are left. The temporary stream closes at
  // the end of this statement, so the cut is on file before the read.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << "xy";
  int last = -1;
  std::string got = Drain(body, 1000, last);
  // kFailed, not kExhausted, lets the reader tell a cut body from a complete one.
  EXPECT_EQ(last, HttpBody::kFailed);
  EXPECT_LT(got.size(), body.Size());
}

}  // namespace
}  // namespace backoffice
