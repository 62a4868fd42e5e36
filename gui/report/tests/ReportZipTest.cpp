// The report zip against the two readers users have: Info-ZIP's unzip and
// Python's zipfile.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <random>

#include "ReportTestSupport.h"
#include "report/PackFilesToZip.h"

namespace {

using namespace report::test;

// Python's view of an archive: one line per entry, "name|size|method|Y-M-D h:m:s|sha256".
std::string pythonListing(const std::string& archive) {
  // testzip() reads the entries through and checks their CRCs, giving None when they are good. A
  // failed assert ends Python with a non-zero status, which the caller sees as a failed
  // expectation.
  std::string script =
      "import hashlib,sys,zipfile\n"
      "z=zipfile.ZipFile(sys.argv[1])\n"
      "assert z.testzip() is None\n"
      "for i in z.infolist():\n"
      "  print('%s|%d|%d|%04d-%02d-%02d %02d:%02d:%02d|%s'%((i.filename,i.file_size,i.compress_type)+i.date_time"
      "+(hashlib.sha256(z.read(i)).hexdigest(),)))\n";
  // The script stands in double quotes for the shell, so it may use single quotes but no double
  // quote, dollar sign or backquote. Joining stderr to the output puts a Python traceback into the
  // failure message.
  auto [status, output] = run("python3 -c \"" + script + "\" '" + archive + "' 2>&1");
  EXPECT_EQ(status, 0) << output;
  return output;
}

std::string sha256(const std::string& path) {
  // sha256sum prints the digest, then the file name. cut keeps the digest, and 64 characters leave
  // out the newline after it.
  return run("sha256sum '" + path + "' | cut -d' ' -f1").second.substr(0, 64);
}

// Sets a file's modification time to a local time with even seconds (ZIP keeps
// two-second steps) and gives that time as Python prints it.
std::string setLocalTime(const std::string& path, int year, int month, int day, int hour, int minute, int second) {
  // tm counts years from 1900 and months from 0, so 2024-02 is stored as 124 and 1.
  std::tm local{};
  local.tm_year = year - 1900;
  local.tm_mon = month - 1;
  local.tm_mday = day;
  local.tm_hour = hour;
  local.tm_min = minute;
  local.tm_sec = second;
  // With -1, mktime works out itself whether daylight saving applies on that date. A fixed 0 would
  // move summer times by an hour in zones that have it.
  local.tm_isdst = -1;
  // utimes takes the access time first and the modification time second; both get the same moment.
  timeval times[2] = {{std::mktime(&local), 0}, {std::mktime(&local), 0}};
  ::utimes(path.c_str(), times);
  char text[32];
  std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d", year, month, day, hour, minute, second);
  return text;
}

TEST(ReportZip, PacksFilesThatUnzipAndPythonReadBack) {
  TempDir dir;
  std::string random(200000, '\0');
  // The fixed seed gives the same bytes on each run. They hardly compress, while the run of 'a' in
  // notes.txt compresses very well, so deflate is tried at both ends.
  std::mt19937 generator(7);
  for (char& c : random) c = static_cast<char>(generator());
  const std::string text = dir.write("notes.txt", std::string(50000, 'a') + "end\n");
  const std::string binary = dir.write("dump.bin", random);
  const std::string empty = dir.write("empty.log", "");
  std::filesystem::create_directory(dir.path("folder"));
  // A leap day, and 58 seconds because an odd second would not survive the two-second steps.
  const std::string time = setLocalTime(text, 2024, 2, 29, 13, 45, 58);

  const std::string archive = dir.path("report.zip");
  // The missing file and the folder stand between real files: they must neither fail the call nor
  // stop the files after them from being packed.
  ASSERT_TRUE(PackFilesToZip(archive, {text, dir.path("missing.txt"), dir.path("folder"), binary, empty}, "", true));

  auto [status, output] = run("unzip -t '" + archive + "' 2>&1");
  EXPECT_EQ(status, 0) << output;
  EXPECT_EQ(fileMode(archive), 0600u);

  // Missing files and the folder leave no entry; names are the full paths
  // without their leading '/'; deflate (8) throughout.
  std::string relative = dir.root().substr(1);
  // 50004 is the 50000 letters plus the four bytes of "end" and its newline.
  std::string expected = relative + "/notes.txt|50004|8|" + time + "|" + sha256(text) + "\n";
  // notes.txt was passed first, so its line must open the listing; comparing the prefix also
  // checks that the order is kept.
  EXPECT_EQ(pythonListing(archive).substr(0, expected.size()), expected);
  std::string listing = pythonListing(archive);
  // No time was set for this file, so its line is checked in pieces around the time.
  EXPECT_NE(listing.find(relative + "/dump.bin|200000|8|"), std::string::npos) << listing;
  EXPECT_NE(listing.find(sha256(binary)), std::string::npos);
  EXPECT_NE(listing.find(relative + "/empty.log|0|8|"), std::string::npos);
  EXPECT_EQ(std::count(listing.begin(), listing.end(), '\n'), 3) << listing;
}

TEST(ReportZip, EmptyListsAndMissingFilesGiveAValidEmptyArchive) {
  TempDir dir;
  // Both rounds use the same archive name, so the second one also creates an archive where one
  // already exists.
  for (const std::vector<std::string>& files : {std::vector<std::string>{}, {dir.path("a"), dir.path("b")}}) {
    const std::string archive = dir.path("empty.zip");
    ASSERT_TRUE(PackFilesToZip(archive, files, "", true));
    EXPECT_EQ(pythonListing(archive), "");
  }
}

TEST(ReportZip, AddsToAnExistingArchiveAndRefusesAMissingOne) {
  TempDir dir;
  const std::string first = dir.write("first.txt", "one");
  const std::string second = dir.write("second.txt", "two");
  const std::string archive = dir.path("report.zip");
  // With the folder as base, the entry is named first.txt rather than by its full path. The last
  // argument chooses between creating an archive (true) and adding to an existing one (false).
  ASSERT_TRUE(PackFilesToZip(archive, {first}, dir.root(), true));
  ASSERT_TRUE(PackFilesToZip(archive, {second}, dir.root(), false));
  std::string listing = pythonListing(archive);
  // The ten characters are "first.txt" and the bar. The old entry must still be there, and still
  // come first, after the second call.
  EXPECT_EQ(listing.substr(0, 10), "first.txt|");
  EXPECT_NE(listing.find("\nsecond.txt|3|8|"), std::string::npos) << listing;

  // Adding needs an archive that exists: the call fails and must not leave a new file behind.
  EXPECT_FALSE(PackFilesToZip(dir.path("absent.zip"), {first}, "", false));
  EXPECT_FALSE(std::filesystem::exists(dir.path("absent.zip")));
  // A folder that does not exist cannot hold a new archive either.
  EXPECT_FALSE(PackFilesToZip(dir.path("no/such/report.zip"), {first}, "", true));
}

TEST(ReportZip, EntryNames) {
  // The base is cut off when the path lies below it, and leading separators of either kind go as
  // well. A base that does not match changes nothing else: /other/a.txt with base /var/lib gives
  // other/a.txt. A drive letter stays, and a path of slashes alone gives an empty name.
  struct Case {
    const char* path;
    const char* base;
    const char* name;
  } cases[] = {
      {"C:\\data\\logs\\a.txt", "C:\\data", "logs\\a.txt"},
      {"C:\\data\\logs\\a.txt", "", "C:\\data\\logs\\a.txt"},
      {"\\\\server\\share\\a.txt", "", "server\\share\\a.txt"},
      {"/var/lib/tessory/report/sys_info.txt", "", "var/lib/tessory/report/sys_info.txt"},
      {"/var/lib/tessory/report/sys_info.txt", "/var/lib/tessory", "report/sys_info.txt"},
      {"/other/a.txt", "/var/lib", "other/a.txt"},
      {"///", "", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(ZipEntryName(c.path, c.base), c.name) << c.path << " base " << c.base;
}

TEST(ReportZip, LargeFilesFromFourGigabytesLessOne) {
  TempDir dir;
  // Sparse files: their size costs no disk.
  struct Case {
    // 0xFFFFFFFF is the value a 32-bit ZIP size field reserves to say that the real size is in the
    // ZIP64 record. A file of exactly 4294967295 bytes is therefore large already, while one of
    // 4294967294 is not.
    off_t size;
    bool large;
  } cases[] = {{0, false}, {0xFFFFFFFEll, false}, {0xFFFFFFFFll, true}, {0x100000000ll, true}};
  for (const Case& c : cases) {
    const std::string path = dir.path("sparse-" + std::to_string(c.size));
    writeFile(path, "");
    // truncate needs an existing file, hence the empty one written first; it then extends that
    // file without writing data.
    ASSERT_EQ(::truncate(path.c_str(), c.size), 0);
    EXPECT_EQ(IsLargeFile(path), c.large) << c.size;
  }
  EXPECT_FALSE(IsLargeFile(dir.path("missing")));
}

}  // namespace
