// The volume wrapper over the APFS driver, on a container made by macOS.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "VolumeFixture.h"
#include "testhost/FileBlockDevice.h"
#include "testhost/SharedFixture.h"
#include "platform/Unicode.h"

namespace {

const std::string kImage = std::string(TESSORY_SHARED_DIR) + "/fixtures/apfs/macos-2022-single-volume.raw";
const std::string kListing = std::string(TESSORY_SHARED_DIR) + "/fixtures/apfs/macos-2022-single-volume.expected.txt";

std::vector<std::uint8_t> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Hashes through the sha256sum command on a temporary file. Any failure on the way gives an empty
// string, which then fails the comparison with the expected hash.
std::string sha256(const std::string& bytes) {
  char name[] = "/tmp/tessory-sha-XXXXXX";
  const int fd = mkstemp(name);
  if (fd < 0) return {};
  const bool written = ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
  ::close(fd);
  std::string hash;
  if (std::FILE* pipe = written ? popen(("sha256sum " + std::string(name)).c_str(), "r") : nullptr) {
    char line[128] = {};
    // The command prints 64 hex digits followed by the file name; only the digits are kept.
    if (std::fgets(line, sizeof line, pipe)) hash.assign(line, 64);
    pclose(pipe);
  }
  unlink(name);
  return hash;
}

struct Entry {
  char type = 0;    // 'f', 'd' or 'l'
  std::uint64_t size = 0;
  std::int64_t mtimeNanos = 0;
  std::string sha;  // files only
};

// The tree as another reader saw it: relative path -> entry (the root left out).
std::map<std::string, Entry> expectedTree() {
  std::ifstream in(kListing);
  std::map<std::string, Entry> tree;
  bool inSection = false;
  for (std::string line; std::getline(in, line);) {
    // Each "## " heading switches the section on or off, so rows of other sections in the same
    // listing are ignored.
    if (line.rfind("## ", 0) == 0) inSection = line.find("tree as read through apfs-fuse") != std::string::npos;
    // A row counts only when it starts with one type letter and a space, which also drops the
    // headings and blank lines.
    if (!inSection || line.size() < 2 || line[1] != ' ' || std::string("fdl").find(line[0]) == std::string::npos)
      continue;
    std::istringstream fields(line);
    std::string type, mode, links, size, mtime, content, path;
    fields >> type >> mode >> links >> size >> mtime >> content >> path;
    if (path == ".") continue;
    Entry entry;
    entry.type = type[0];
    // A "-" marks a value the listing does not give; the field then keeps its zero, and stoull is
    // not called on text it would throw on.
    if (size != "-") entry.size = std::stoull(size);
    if (mtime != "-") entry.mtimeNanos = std::stoll(mtime);
    if (entry.type == 'f') entry.sha = content;
    tree[path] = entry;
  }
  return tree;
}

// Mounts an in-memory copy of the image for each test and afterwards proves that nothing was
// written to it. The untouched copy in original is what the device's bytes are compared with, so
// tests must not alter it.
class ApfsVolumeTest : public VolumeTest {
 protected:
  void SetUp() override {
    VolumeTest::SetUp();
    SKIP_WITHOUT_SHARED_FIXTURE(kImage);
    original = readFile(kImage);
    ASSERT_EQ(original.size(), 4153344u) << kImage;
    // A writable device: the APFS mount must stay read-only by itself.
    device = std::make_unique<testhost::MemBlockDevice>(original, 512, false);
    volume = CTorvVolume::mount(&host.memory, &host.strings, &host.time, &host.log, device.get(),
                                CTorvVolume::kFsTypeApfs, ugm, false, &initFlags);
    ASSERT_NE(volume, nullptr);
  }
  // Runs even when SetUp skipped or failed, hence the null checks. The volume was mounted on a
  // plain pointer to the device, so it is unmounted and deleted before the device is examined;
  // this way writes made while unmounting are counted too.
  void TearDown() override {
    if (volume) {
      EXPECT_EQ(volume->unmount(), STATUS_SUCCESS);
    }
    delete volume;
    volume = nullptr;
    if (device) {  // none when SetUp stopped early
      EXPECT_EQ(device->Writes(), 0);
      EXPECT_EQ(device->Flushes(), 0);
      EXPECT_TRUE(device->Bytes() == original) << "the image changed";
    }
    VolumeTest::TearDown();
  }

  // Entries of a directory by engine name, "." and ".." left out.
  std::map<std::string, FindData> ListPath(const std::string& path) {
    std::map<std::string, FindData> out;
    CTorvObject* dir = Open(platform::utf8ToUtf16(path));
    // A directory that does not open gives the same empty map as an empty directory. The tree test
    // notices the difference because its count of listed entries then falls short.
    if (!dir) return out;
    for (const FindData& data : List(dir)) {
      const std::string name = platform::utf16ToUtf8(data.cFileName);
      if (name != "." && name != "..") out[name] = data;
    }
    volume->close(dir);
    return out;
  }

  std::vector<std::uint8_t> original;
};

TEST_F(ApfsVolumeTest, MountsReadOnlyWithTheContainersIdentity) {
  EXPECT_TRUE(volume->isReadOnly());
  EXPECT_EQ(initFlags, 0u);
  VolumeInformation info;
  ASSERT_EQ(volume->getVolumeInfo(&info), STATUS_SUCCESS);
  EXPECT_EQ(info.volumeName, u"apfs_test");
  EXPECT_EQ(info.fileSystemName, u"apfs");
  EXPECT_EQ(info.blockSize, 4096u);
  // 4153344 / 4096 is 1014 blocks, so the volume reports the size of the whole image.
  EXPECT_EQ(info.totalBlocks, 4153344u / 4096);
  EXPECT_LT(info.freeBlocks, info.totalBlocks);
  // The first four UUID bytes, d0 8a 9f a0, read as a little-endian number give 0xA09F8AD0.
  EXPECT_EQ(info.serialNumber, 0xA09F8AD0u);  // container UUID d08a9fa0-...
  CTorvObject* created = nullptr;
  // The device accepts writes, so this refusal has to come from the mount itself.
  EXPECT_EQ(volume->create(volume->root(), u"x", ugm, &created), STATUS_MEDIA_WRITE_PROTECTED);
}

// Compares in both directions: each listed entry must be in the expected tree, and the final count
// shows that no expected entry was left out. File contents are then checked by hash.
TEST_F(ApfsVolumeTest, TreeMatchesAnotherReader) {
  const auto tree = expectedTree();
  // Without this, a missing or unparsed listing would give an empty tree and leave almost nothing
  // to compare.
  ASSERT_GE(tree.size(), 10u) << kListing;

  // Every directory lists exactly the expected names, with sizes and modification times.
  std::map<std::string, std::map<std::string, FindData>> listings;
  // The root is stored under the empty string because the expected paths are relative: its entry
  // "a" stays "a", while "b" in directory "a" becomes "a/b".
  listings[""] = ListPath("/");
  for (const auto& [path, entry] : tree)
    if (entry.type == 'd') listings[path] = ListPath("/" + path);
  std::size_t listed = 0;
  for (const auto& [dirPath, entries] : listings) {
    for (const auto& [name, data] : entries) {
      const std::string path = dirPath.empty() ? name : dirPath + "/" + name;
      auto it = tree.find(path);
      ASSERT_NE(it, tree.end()) << "unexpected entry " << path;
      ++listed;
      const Entry& entry = it->second;
      EXPECT_EQ((data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0, entry.type == 'd') << path;
      EXPECT_EQ((data.dwFileAttributes & FILE_ATTRIBUTE_HIDDEN) != 0, name[0] == '.') << path;
      if (entry.type == 'f') {
        EXPECT_EQ(data.fileSize(), entry.size) << path;
      }
      const std::uint64_t seconds = static_cast<std::uint64_t>(entry.mtimeNanos / 1000000000);
      // Windows counts from 1601, which is 11644473600 seconds before the Unix epoch, in units of
      // 100 ns. One second after the epoch is therefore 116444736010000000. The fraction of a
      // second was dropped above, so the listed time must be a whole second.
      EXPECT_EQ(data.ftLastWriteTime.value(), (seconds + 11644473600ULL) * 10000000ULL) << "modification time of " << path;
    }
  }
  // Paths are unique on both sides and each listed one was found in the tree, so equal counts mean
  // equal sets.
  EXPECT_EQ(listed, tree.size());

  // Every path opens; every file reads back whole and in odd pieces.
  for (const auto& [path, entry] : tree) {
    CTorvObject* object = Open(platform::utf8ToUtf16("/" + path));
    ASSERT_NE(object, nullptr) << path;
    EXPECT_EQ(object->isDir(), entry.type == 'd') << path;
    if (entry.type == 'f') {
      // Ten bytes more than the file holds: a 100-byte file is asked for 110 and must report 100.
      // The buffer is cut to that count before hashing, or the spare zeroes would change the hash.
      std::string whole(entry.size + 10, '\0');
      std::uint32_t done = 0;
      ASSERT_EQ(volume->read(object, 0, whole.data(), static_cast<std::uint32_t>(whole.size()), &done), STATUS_SUCCESS);
      EXPECT_EQ(done, entry.size) << "a read past the end is clamped: " << path;
      whole.resize(done);
      EXPECT_EQ(sha256(whole), entry.sha) << path;
      // One byte less and one more than the 4096-byte block make reads drift across block borders.
      // With 4095, the second read covers bytes 4095 to 8189 and crosses the border at 4096.
      for (std::uint32_t piece : {1u, 4095u, 4097u}) {
        std::string assembled, buffer(piece, '\0');
        // Ends only on a successful read of zero bytes, so reading exactly at the end of the file
        // is tested as well.
        for (std::uint64_t offset = 0;; offset += done) {
          ASSERT_EQ(volume->read(object, offset, buffer.data(), piece, &done), STATUS_SUCCESS);
          if (done == 0) break;
          assembled.append(buffer, 0, done);
        }
        EXPECT_EQ(sha256(assembled), entry.sha) << path << " in pieces of " << piece;
      }
      // Set to a nonzero value first, so the check below proves that the read itself stored the 0.
      done = 1;
      char tail[8];
      EXPECT_EQ(volume->read(object, entry.size + 4096, tail, sizeof tail, &done), STATUS_SUCCESS);
      EXPECT_EQ(done, 0u);
    }
    EXPECT_EQ(volume->close(object), STATUS_SUCCESS);
  }
  // After all the closes one object may remain cached; a higher number means that some object or
  // pinned ancestor was not let go.
  EXPECT_EQ(volume->cachedObjects(), 1u);
}

// Separates two failures: a missing folder on the way yields no object, while a missing last
// component yields its parent and the name that was not found.
TEST_F(ApfsVolumeTest, MissingComponents) {
  CTorvObject* object = nullptr;
  std::u16string last;
  EXPECT_EQ(volume->lookup(u"/a_directory/missing/x", &object, &last), STATUS_OBJECT_PATH_NOT_FOUND);
  EXPECT_EQ(object, nullptr);
  EXPECT_EQ(volume->lookup(u"/no_such_file", &object, &last), STATUS_OBJECT_NAME_NOT_FOUND);
  EXPECT_EQ(object, volume->root());
  EXPECT_EQ(last, u"no_such_file");
  // The parent handed back by the failed lookup carries a reference, so it must be closed like an
  // opened object.
  volume->close(object);
  EXPECT_EQ(volume->cachedObjects(), 1u);
}

// Files of an image written by another implementation: 16 extents written
// out of order, holes at the head, middle and tail, an unaligned end. Whole
// reads and reads in odd pieces (crossing every block, extent and hole end)
// give the expected bytes; a read past the end is clamped.
TEST(ApfsVolumeFixtureImage, ReadsAcrossExtentAndHoleEnds) {
  const std::string image = std::string(TESSORY_APFS_FIXTURES_DIR) + "/basic.img";
  std::map<std::string, Entry> want;
  std::ifstream listing(std::string(TESSORY_SOURCE_DIR) + "/tools/apfs-fixtures/expected/basic.tree");
  for (std::string line; std::getline(listing, line);) {
    std::istringstream fields(line);
    std::string type, mode, links, size, mtime, content, path;
    fields >> type >> mode >> links >> size >> mtime >> content >> path;
    // The size is parsed only for the chosen files. The modification time is not compared in this
    // test and is left 0.
    if (type == "f" && (path == "frag8m.bin" || path.rfind("sparse-", 0) == 0)) want[path] = {'f', std::stoull(size), 0, content};
  }
  // Guards against a missing or changed listing, with which the loop below could pass without
  // checking every intended file.
  ASSERT_EQ(want.size(), 6u);
  testhost::Host host;
  testhost::FileBlockDevice device(image);
  ASSERT_TRUE(device.IsOpen()) << image;
  std::uint32_t initFlags = 0;
  CTorvVolume* volume = CTorvVolume::mount(&host.memory, &host.strings, &host.time, &host.log, &device,
                                           CTorvVolume::kFsTypeApfs, UgmRecord{0, 0, 0444}, true, &initFlags);
  ASSERT_NE(volume, nullptr);
  for (const auto& [path, entry] : want) {
    SCOPED_TRACE(path);
    CTorvObject* object = nullptr;
    ASSERT_EQ(volume->lookup(platform::utf8ToUtf16("/" + path), &object), STATUS_SUCCESS);
    std::string whole(entry.size + 10, '\0');
    std::uint32_t done = 0;
    ASSERT_EQ(volume->read(object, 0, whole.data(), static_cast<std::uint32_t>(whole.size()), &done), STATUS_SUCCESS);
    EXPECT_EQ(done, entry.size);
    whole.resize(done);
    EXPECT_EQ(sha256(whole), entry.sha);
    for (std::uint32_t piece : {4095u, 4097u}) {
      std::string buffer(piece, '\0');
      bool same = true;
      // The whole read has already been checked by its hash, so pieces are compared with it
      // directly. The loop stops at the first difference or at the file's end.
      for (std::uint64_t offset = 0; offset < entry.size && same; offset += done) {
        ASSERT_EQ(volume->read(object, offset, buffer.data(), piece, &done), STATUS_SUCCESS);
        // A read that delivers nothing before the end would leave the offset unchanged and repeat
        // forever.
        ASSERT_GT(done, 0u);
        same = whole.compare(offset, done, buffer, 0, done) == 0;
      }
      EXPECT_TRUE(same) << "pieces of " << piece;
    }
    EXPECT_EQ(volume->close(object), STATUS_SUCCESS);
  }
  EXPECT_EQ(volume->unmount(), STATUS_SUCCESS);
  delete volume;
}

}  // namespace
