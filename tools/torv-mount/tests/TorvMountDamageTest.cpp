// torv-mount --rw over ext images with one byte of checksummed metadata
// changed (an inode, a folder block, an extent node, a group descriptor),
// with either ext driver. A change that needs the damaged block fails with
// EIO and leaves it as it was: e2fsck -fn still reports it, and once the
// byte is put back the volume is clean again and every file reads back
// through the kernel as it was made.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "platform/dokan/tests/FuseTestSupport.h"
#include "platform/tests/TempRoot.h"
#include "tools/torv-mount/tests/RwMount.h"

namespace {

namespace fs = std::filesystem;

// A file's bytes; "(unreadable)" when a read fails.
std::string ReadWhole(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY);
  if (fd < 0) return "(unreadable)";
  std::string data;
  char buffer[65536];
  ssize_t n = 0;
  while ((n = ::read(fd, buffer, sizeof buffer)) > 0) data.append(buffer, static_cast<size_t>(n));
  ::close(fd);
  return n < 0 ? "(unreadable)" : data;
}

void WriteBytes(const std::string& path, const std::string& data) { std::ofstream(path, std::ios::binary) << data; }

std::string Pattern(size_t size, char seed) {
  std::string data(size, '\0');
  for (size_t i = 0; i < size; ++i) data[i] = static_cast<char>(seed + i * 7 % 23);
  return data;
}

// The tree every image starts with: a file to damage, a folder with a few
// names, a file of many separate extents (an extent tree one level deep)
// and bystanders.
void MakeTree(const std::string& host) {
  fs::create_directories(host + "/d");
  fs::create_directories(host + "/p/empty");
  WriteBytes(host + "/victim", Pattern(3000, 'a'));
  for (int i = 0; i < 5; ++i) WriteBytes(host + "/d/f" + std::to_string(i), Pattern(100 + i, 'k'));
  WriteBytes(host + "/keep1", Pattern(20000, 'q'));
  WriteBytes(host + "/keep2", Pattern(7, 'x'));
  // Ten islands of data between holes: ten extents.
  const int fd = ::open((host + "/islands").c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
  for (int i = 0; i < 10; ++i) {
    const std::string island = Pattern(1024, static_cast<char>('A' + i));
    ASSERT_EQ(::pwrite(fd, island.data(), island.size(), static_cast<off_t>(i) * 65536), 1024);
  }
  ::close(fd);
}

u_int64_t Number(const std::string& text, const std::string& after) {
  const size_t at = text.find(after);
  if (at == std::string::npos) return 0;
  return std::strtoull(text.c_str() + at + after.size(), nullptr, 0);
}

u_int64_t BlockSize(const std::string& image) {
  int status = 0;
  return Number(Output("dumpe2fs -h '" + image + "' 2>/dev/null", &status), "Block size:");
}

// Byte offsets of the metadata to damage, found with debugfs.
u_int64_t InodeByte(const std::string& image, const std::string& path) {
  int status = 0;
  const std::string out = Output("debugfs -R 'imap " + path + "' '" + image + "' 2>/dev/null", &status);
  // "located at block B, offset 0xO": the access time's low byte.
  return Number(out, "located at block ") * BlockSize(image) + Number(out, "offset ") + 0x08;
}

u_int64_t FolderBlockByte(const std::string& image, const std::string& path) {
  int status = 0;
  const std::string out = Output("debugfs -R 'blocks " + path + "' '" + image + "' 2>/dev/null", &status);
  const u_int64_t bs = BlockSize(image);
  // Slack of the last entry, just before the checksum tail.
  return std::strtoull(out.c_str() + out.find_first_of("0123456789"), nullptr, 10) * bs + bs - 16;
}

u_int64_t ExtentNodeByte(const std::string& image, const std::string& path) {
  int status = 0;
  const std::string out = Output("debugfs -R 'ex " + path + "' '" + image + "' 2>/dev/null", &status);
  // The index entry of level 0 names the node: " 0/ 1   1/  1     0 -   576  1183   577".
  std::istringstream lines(out);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream words(line);
    std::vector<std::string> w;
    for (std::string word; words >> word;) w.push_back(word);
    if (w.size() < 8 || w[0] != "0/") continue;
    for (size_t i = 0; i + 2 < w.size(); ++i)
      if (w[i] == "-") return std::strtoull(w[i + 2].c_str(), nullptr, 10) * BlockSize(image) + 1000;
  }
  return 0;
}

u_int64_t DescriptorByte(const std::string& image) {
  const u_int64_t bs = BlockSize(image);
  // Group 0's descriptor: its exclude-bitmap field, unused by these layouts.
  return (bs == 1024 ? 2048 : bs) + 0x14;
}

// The first pointer of a file's indirect block, as a byte offset, with the
// bits that make it point at the inode-table block of the root folder.
u_int64_t PointerIntoInodeTable(const std::string& image, const std::string& path, uint32_t* change) {
  int status = 0;
  const std::string stat = Output("debugfs -R 'stat " + path + "' '" + image + "' 2>/dev/null", &status);
  const u_int64_t indirect = Number(stat, "(IND):");
  const std::string root = Output("debugfs -R 'imap <2>' '" + image + "' 2>/dev/null", &status);
  const uint32_t table = static_cast<uint32_t>(Number(root, "located at block "));
  const u_int64_t at = indirect * BlockSize(image);
  const int fd = ::open(image.c_str(), O_RDONLY);
  uint32_t old = 0;
  if (fd < 0 || ::pread(fd, &old, 4, static_cast<off_t>(at)) != 4) return 0;
  ::close(fd);
  *change = old ^ table;
  return indirect && table ? at : 0;
}

// Xors `mask` (little-endian, its non-zero low bytes) into the image at `at`.
void XorBytes(const std::string& image, u_int64_t at, uint32_t mask) {
  const int fd = ::open(image.c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  unsigned char bytes[4] = {};
  ASSERT_EQ(::pread(fd, bytes, 4, static_cast<off_t>(at)), 4);
  for (int i = 0; i < 4; ++i) bytes[i] ^= static_cast<unsigned char>(mask >> (8 * i));
  ASSERT_EQ(::pwrite(fd, bytes, 4, static_cast<off_t>(at)), 4);
  ::close(fd);
}

int Append(const std::string& path, size_t bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND);
  if (fd < 0) return errno;
  const std::string data(bytes, 'z');
  errno = 0;
  const ssize_t n = ::write(fd, data.data(), data.size());
  int result = n == static_cast<ssize_t>(bytes) ? 0 : (errno ? errno : EIO);
  if (::fsync(fd) != 0 && result == 0) result = errno;
  if (::close(fd) != 0 && result == 0) result = errno;
  return result;
}

int Overwrite(const std::string& path, off_t at, size_t bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY);
  if (fd < 0) return errno;
  const std::string data(bytes, 'o');
  errno = 0;
  const ssize_t n = ::pwrite(fd, data.data(), data.size(), at);
  int result = n == static_cast<ssize_t>(bytes) ? 0 : (errno ? errno : EIO);
  if (::fsync(fd) != 0 && result == 0) result = errno;
  if (::close(fd) != 0 && result == 0) result = errno;
  return result;
}

int CreateFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY, 0644);
  if (fd < 0) return errno;
  ::close(fd);
  return 0;
}

struct DamageCase {
  const char* name;
  const char* mkfs;
  bool legacy;
  // Where the damage goes; the bits it changes there (one byte by default).
  std::function<u_int64_t(const std::string& image, uint32_t* change)> where;
  const char* fsckSays;  // what e2fsck -fn reports about the damage
  // The change through the mount; its errno. Null: the driver refuses the mount.
  std::function<int(const std::string& mnt)> change;
};

}  // namespace

// Each layout is refused or served as its driver does today; the legacy
// driver serves no metadata_csum volume, and on a volume with descriptor
// checksums only the descriptors carry a checksum it can check.
TEST(TorvMountDamage, AChangeNeedingDamagedMetadataFailsAndLeavesTheDamage) {
  REQUIRE_FUSE();
  const char* csum = "-t ext4 -O metadata_csum";
  const char* uninit = "-t ext4 -O ^metadata_csum,^64bit,uninit_bg";
  const std::vector<DamageCase> cases = {
      {"inode, append", csum, false, [](const std::string& i, uint32_t*) { return InodeByte(i, "/victim"); },
       "checksum does not match inode", [](const std::string& m) { return Append(m + "/victim", 10); }},
      {"inode, rename", csum, false, [](const std::string& i, uint32_t*) { return InodeByte(i, "/victim"); },
       "checksum does not match inode",
       [](const std::string& m) { return ::rename((m + "/victim").c_str(), (m + "/moved").c_str()) ? errno : 0; }},
      // A rename over a name is refused before the name it would take is touched.
      {"inode, rename over a name", csum, false, [](const std::string& i, uint32_t*) { return InodeByte(i, "/victim"); },
       "checksum does not match inode",
       [](const std::string& m) { return ::rename((m + "/victim").c_str(), (m + "/keep2").c_str()) ? errno : 0; }},
      {"the folder's inode, rename over a name", csum, false,
       [](const std::string& i, uint32_t*) { return InodeByte(i, "/d"); }, "checksum does not match inode",
       [](const std::string& m) { return ::rename((m + "/d/f2").c_str(), (m + "/keep2").c_str()) ? errno : 0; }},
      // A folder whose own block (its "..") fails its checksum moves nowhere,
      // and the empty folder it was to replace stays.
      {"folder block, move over an empty folder", csum, false,
       [](const std::string& i, uint32_t*) { return FolderBlockByte(i, "/d"); }, "fails checksum",
       [](const std::string& m) { return ::rename((m + "/d").c_str(), (m + "/p/empty").c_str()) ? errno : 0; }},
      {"folder block, move to a new name", csum, false,
       [](const std::string& i, uint32_t*) { return FolderBlockByte(i, "/d"); }, "fails checksum",
       [](const std::string& m) { return ::rename((m + "/d").c_str(), (m + "/p/d").c_str()) ? errno : 0; }},
      {"folder block, create", csum, false, [](const std::string& i, uint32_t*) { return FolderBlockByte(i, "/d"); },
       "fails checksum", [](const std::string& m) { return CreateFile(m + "/d/new"); }},
      {"folder block, rename out", csum, false, [](const std::string& i, uint32_t*) { return FolderBlockByte(i, "/d"); },
       "fails checksum",
       [](const std::string& m) { return ::rename((m + "/d/f2").c_str(), (m + "/f2").c_str()) ? errno : 0; }},
      {"folder block, unlink", csum, false, [](const std::string& i, uint32_t*) { return FolderBlockByte(i, "/d"); },
       "fails checksum", [](const std::string& m) { return ::unlink((m + "/d/f2").c_str()) ? errno : 0; }},
      {"inode, unlink", csum, false, [](const std::string& i, uint32_t*) { return InodeByte(i, "/victim"); },
       "checksum does not match inode", [](const std::string& m) { return ::unlink((m + "/victim").c_str()) ? errno : 0; }},
      {"extent node, append", csum, false, [](const std::string& i, uint32_t*) { return ExtentNodeByte(i, "/islands"); },
       "checksum does not match extent", [](const std::string& m) { return Append(m + "/islands", 70000); }},
      {"extent node, truncate", csum, false, [](const std::string& i, uint32_t*) { return ExtentNodeByte(i, "/islands"); },
       "checksum does not match extent",
       [](const std::string& m) { return ::truncate((m + "/islands").c_str(), 1000) ? errno : 0; }},
      // Without checksums: a block pointer that leads into an inode table.
      {"indirect pointer into a table, overwrite", "-t ext3", false,
       [](const std::string& i, uint32_t* change) { return PointerIntoInodeTable(i, "/keep1", change); },
       "multiply-claimed", [](const std::string& m) { return Overwrite(m + "/keep1", 12 * 1024, 100); }},
      // The legacy driver writes no volume with a journal.
      {"indirect pointer into a table, legacy overwrite", "-t ext2", true,
       [](const std::string& i, uint32_t* change) { return PointerIntoInodeTable(i, "/keep1", change); },
       "multiply-claimed", [](const std::string& m) { return Overwrite(m + "/keep1", 12 * 1024, 100); }},
      // A descriptor that fails its checksum: neither driver takes the volume.
      {"descriptor, ext driver", uninit, false, [](const std::string& i, uint32_t*) { return DescriptorByte(i); },
       "descriptor checksums are invalid", nullptr},
      {"descriptor, legacy driver", uninit, true, [](const std::string& i, uint32_t*) { return DescriptorByte(i); },
       "descriptor checksums are invalid", nullptr},
  };
  TempRoot root;
  const std::string host = root.path() + "/host", mnt = root.path() + "/mnt", kernel = root.path() + "/kernel";
  fs::create_directories(mnt);
  fs::create_directories(kernel);
  MakeTree(host);
  for (const DamageCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string image = root.path() + "/volume.img";
    fs::remove(image);
    ASSERT_EQ(quiet(std::string("mke2fs -q -F -b 1024 ") + c.mkfs + " -d '" + host + "' '" + image + "' 16M"), 0);
    int status = 0;
    std::string report = Output("e2fsck -fn '" + image + "'", &status);
    ASSERT_EQ(status, 0) << report;
    uint32_t change = 0x5A;
    const u_int64_t at = c.where(image, &change);
    ASSERT_GT(at, 2048u);
    XorBytes(image, at, change);
    report = Output("e2fsck -fn '" + image + "'", &status);
    // (e2fsck -n answers 0 for a descriptor checksum it only reports.)
    ASSERT_NE(report.find(c.fsckSays), std::string::npos) << "byte " << at << " changed, yet\n" << report;
    {
      RwMount mount(image, mnt, c.legacy ? "legacy" : "ext", true, "ext", "/dev/null");
      if (!c.change) {
        EXPECT_FALSE(mount.mounted());
      } else {
        ASSERT_TRUE(mount.mounted());
        EXPECT_EQ(c.change(mnt), EIO);
        // Reading stays as it was.
        EXPECT_EQ(ReadWhole(mnt + "/keep2"), Pattern(7, 'x'));
      }
      mount.stop();
    }
    report = Output("e2fsck -fn '" + image + "'", &status);
    EXPECT_NE(report.find(c.fsckSays), std::string::npos) << report;
    // With the byte put back nothing else is left to find: the session
    // changed nothing else and rewrote nothing it could not trust.
    XorBytes(image, at, change);
    report = Output("e2fsck -fn '" + image + "'", &status);
    EXPECT_EQ(status, 0) << report;
    EXPECT_EQ(report.find(c.fsckSays), std::string::npos) << report;
    // Every file reads back as it was made, the one the change named too:
    // a refused change moves neither its bytes nor its size.
    auto same = [&](const std::string& seen) {
      std::string problems;
      for (const auto& entry : fs::recursive_directory_iterator(host)) {
        const std::string relative = fs::relative(entry.path(), host).string();
        if (entry.is_directory() && !fs::is_directory(seen + "/" + relative)) problems += relative + "/ is gone\n";
        if (!entry.is_regular_file()) continue;
        const std::string a = ReadWhole(entry.path()), b = ReadWhole(seen + "/" + relative);
        if (a != b) problems += relative + " differs\n";
      }
      return problems;
    };
    if (quiet("mount -o ro,loop '" + image + "' '" + kernel + "'") == 0) {
      EXPECT_EQ(same(kernel), "");
      quiet("umount '" + kernel + "'");
    } else {
      const std::string dump = root.path() + "/rdump";
      fs::remove_all(dump);
      fs::create_directories(dump);
      quiet("debugfs -R 'rdump / " + dump + "' '" + image + "'");
      EXPECT_EQ(same(dump), "");
    }
  }
}
