/*
 * Writes a list of files into a ZIP archive through minizip, one entry after another, with one
 * copy buffer for all of them. PackFilesToZip opens the archive, and for each regular file takes
 * the time, entry name and ZIP64 choice from the helpers before it copies the data. A failed entry
 * stops the loop, but the archive is still closed, because closing writes its directory.
 */
#include "report/PackFilesToZip.h"

#include <zip.h>

#include <cstdio>
#include <ctime>
#include <memory>
#include <optional>

#include "platform/PathFacts.h"
#include "platform/PrivateFile.h"

namespace {

constexpr size_t kCopyBufferSize = 16384;

// unique_ptr does not call its deleter for a null pointer, so a failed fopen never reaches fclose.
struct FileCloser {
  void operator()(FILE* file) const { std::fclose(file); }
};
using FilePtr = std::unique_ptr<FILE, FileCloser>;

// The file's modification time as local time; all zero when either step fails.
void GetZipFileTime(const std::string& path, tm_zip& date) {
  // Cleared first, so both early returns leave zeros rather than old values.
  date = tm_zip{};
  platform::PathFacts facts = platform::inspectPath(path, true);
  if (!facts.exists) return;
  std::optional<std::tm> converted = platform::localTime(facts.modified);
  if (!converted) return;
  const std::tm& local = *converted;
  date.tm_sec = static_cast<uInt>(local.tm_sec);
  date.tm_min = static_cast<uInt>(local.tm_min);
  date.tm_hour = static_cast<uInt>(local.tm_hour);
  date.tm_mday = static_cast<uInt>(local.tm_mday);
  date.tm_mon = static_cast<uInt>(local.tm_mon);
  date.tm_year = static_cast<uInt>(local.tm_year);
}

}  // namespace

// With base "/tmp/r/" the path "/tmp/r/logs/a.txt" becomes "logs/a.txt". A path that does not
// start with the base keeps its folders and loses just the leading separators; one made of
// separators alone gives an empty name.
std::string ZipEntryName(const std::string& path, const std::string& basePath) {
  std::string name = path;
  if (!basePath.empty() && name.compare(0, basePath.size(), basePath) == 0) name.erase(0, basePath.size());
  size_t start = name.find_first_not_of("\\/");
  return start == std::string::npos ? std::string() : name.substr(start);
}

// 0xFFFFFFFF itself counts as large, because ZIP's 32-bit size fields reserve that value to mean
// that the size is in the ZIP64 record.
bool IsLargeFile(const std::string& path) {
  FilePtr file(std::fopen(path.c_str(), "rb"));
  if (!file) return false;
  std::optional<uint64_t> end = platform::streamLength(file.get());
  return end && *end >= 0xFFFFFFFFull;
}

bool PackFilesToZip(const std::string& archivePath, const std::vector<std::string>& files,
                    const std::string& basePath, bool createNew) {
  // With nothrow, a failed allocation gives null and a false result instead of an exception.
  std::unique_ptr<char[]> buffer(new (std::nothrow) char[kCopyBufferSize]);
  if (!buffer) return false;
  if (createNew) {
    // minizip would create the archive with the default mode; the report
    // holds logs and the user's files, so it is made private first.
    int fd = platform::createPrivateFile(archivePath);
    if (fd < 0) return false;
    // minizip opens the archive by its path, so this descriptor is not needed further.
    platform::closeDescriptor(fd);
  }
  zipFile zip = zipOpen64(archivePath.c_str(), createNew ? APPEND_STATUS_CREATE : APPEND_STATUS_ADDINZIP);
  if (!zip) return false;

  bool ok = true;
  int entryResult = ZIP_OK;
  for (const std::string& path : files) {
    if (entryResult != ZIP_OK) break;
    FilePtr input(std::fopen(path.c_str(), "rb"));
    // fopen opens folders too: only regular files become entries.
    if (!input || !platform::isRegularFile(input.get())) continue;

    zip_fileinfo info{};
    GetZipFileTime(path, info.tmz_date);
    const std::string name = ZipEntryName(path, basePath);
    // Negative window bits select raw deflate without a zlib header, the form ZIP entries use. The
    // last argument has to be settled now, before the size is known from the copy.
    int err = zipOpenNewFileInZip3_64(zip, name.c_str(), &info, nullptr, 0, nullptr, 0, nullptr, Z_DEFLATED, 9, 0,
                                      -MAX_WBITS, DEF_MEM_LEVEL, Z_DEFAULT_STRATEGY, nullptr, 0,
                                      IsLargeFile(path) ? 1 : 0);
    if (err != ZIP_OK) {
      entryResult = -1;
      ok = false;
      continue;
    }
    size_t count = 0;
    // A file of 20000 bytes is read as 16384, 3616 and 0; the zero ends the loop. An empty file
    // still gets an entry.
    do {
      count = std::fread(buffer.get(), 1, kCopyBufferSize, input.get());
      // A short read without end of file is a read error: the result turns false, but the entry is
      // closed and later files are still packed.
      if (count < kCopyBufferSize && !std::feof(input.get())) ok = false;
      if (count > 0 && zipWriteInFileInZip(zip, buffer.get(), static_cast<unsigned>(count)) < 0) {
        err = -1;
        ok = false;
      }
    } while (err == ZIP_OK && count > 0);
    input.reset();
    // After a write error the entry is not closed here; the -1 ends the outer loop at its next
    // check.
    entryResult = err < 0 ? -1 : zipCloseFileInZip(zip);
    if (entryResult != ZIP_OK) ok = false;
  }
  if (zipClose(zip, nullptr) != ZIP_OK) ok = false;
  return ok;
}
