// A volume's label and UUID set through the engine's SetVolumeInfo: what
// reaches the disk is judged by dumpe2fs (primary and backup superblock),
// blkid and e2fsck after the driver is released.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "extfs2/CExtFsFileSystem.h"
#include "testhost/FileBlockDevice.h"
#include "testhost/TestHost.h"
#include "unixfs/Encoding.h"
#include "ext2fs/tests/ResizeTestSupport.h"

using namespace TORV;
using resize_test::Sha;
using resize_test::Shell;

namespace {

struct Mounted {
  Mounted(const std::string& image, bool writable) : device(image, 0, writable) {
    fs = ExtFS2::CExtFsFileSystem::Create(&host.memory, &host.strings, &host.time, &host.log);
    api::IDeviceRWBlock* devices[] = {&device};
    status = fs->Init(devices, 1, 0, &flags);
  }
  ~Mounted() {
    if (fs) fs->Release();
  }
  testhost::Host host;
  testhost::FileBlockDevice device;
  CFileSystem* fs = nullptr;
  u32 flags = 0;
  Status status = kOk;
};

// One field of dumpe2fs -h, its value without the padding; extra options
// (such as a backup superblock) go before the image.
std::string Field(const std::string& image, const std::string& field, const std::string& options = "") {
  const std::string out = Shell("dumpe2fs -h " + options + " " + image + " 2>/dev/null");
  const size_t at = out.find("\n" + field + ":");
  if (at == std::string::npos) return "<none>";
  const size_t from = out.find_first_not_of(' ', at + field.size() + 2);
  return out.substr(from, out.find('\n', from) - from);
}

std::string Blkid(const std::string& image, const char* tag) {
  std::string out = Shell(std::string("blkid -p -o value -s ") + tag + " " + image);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// The label as UTF-16 units, ended by a zero unit.
std::vector<u16> Utf16(const std::u16string& text) {
  std::vector<u16> units(text.begin(), text.end());
  units.push_back(0);
  return units;
}

constexpr u8 kUuid[16] = {0x0b, 0x5e, 0x7c, 0x11, 0x22, 0x33, 0x44, 0x55,
                          0x66, 0x77, 0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd};
constexpr const char* kUuidText = "0b5e7c11-2233-4455-6677-8899aabbccdd";

}  // namespace

// A label up to 16 bytes, longer than the one there, and a new UUID reach the
// disk without any change of state: the primary superblock with its checksum,
// every backup copy, and the descriptor checksums the UUID seeds.
TEST(ExtVolumeInfo, LabelAndUuidReachEverySuperblockCopy) {
  struct Case {
    const char* mkfs;
    const char* backup;  // dumpe2fs options that read a backup copy
  };
  const Case cases[] = {
      {"-t ext2 -b 1024", "-o superblock=8193 -o blocksize=1024"},
      {"-t ext3 -b 4096", "-o superblock=32768 -o blocksize=4096"},
      {"-t ext4 -b 1024 -O ^metadata_csum,uninit_bg", "-o superblock=8193 -o blocksize=1024"},
      // The second of the two copies sits in the last group.
      {"-t ext4 -b 1024 -O sparse_super2,^metadata_csum", "-o superblock=155649 -o blocksize=1024"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mkfs);
    resize_test::Volume v("label", std::string("-L short ") + c.mkfs, "160M");
    v.Write("data", 200000);
    {
      Mounted m(v.image, true);
      ASSERT_EQ(m.status, kOk);
      ASSERT_EQ(m.fs->SetVolumeInfo(kUuid, 16, kEncodingUtf8, "sixteen-bytes-ab", 0), kOk);
      char name[32] = {};
      u8 id[16] = {};
      u32 idLength = 0;
      ASSERT_EQ(m.fs->GetVolumeInfo(nullptr, nullptr, nullptr, id, 16, &idLength, kEncodingUtf8, name, 32, nullptr,
                                    nullptr),
                kOk);
      EXPECT_STREQ(name, "sixteen-bytes-ab");
      EXPECT_EQ(std::memcmp(id, kUuid, 16), 0);
    }
    EXPECT_TRUE(v.Clean());
    EXPECT_EQ(Field(v.image, "Filesystem volume name"), "sixteen-bytes-ab");
    EXPECT_EQ(Field(v.image, "Filesystem UUID"), kUuidText);
    EXPECT_EQ(Blkid(v.image, "LABEL"), "sixteen-bytes-ab");
    EXPECT_EQ(Blkid(v.image, "UUID"), kUuidText);
    EXPECT_EQ(Field(v.image, "Filesystem volume name", c.backup), "sixteen-bytes-ab");
    EXPECT_EQ(Field(v.image, "Filesystem UUID", c.backup), kUuidText);
    // A shorter label leaves nothing of the longer one behind; a label alone
    // keeps the UUID.
    {
      Mounted m(v.image, true);
      ASSERT_EQ(m.status, kOk);
      ASSERT_EQ(m.fs->SetVolumeInfo(nullptr, 0, kEncodingUtf8, "b", 0), kOk);
    }
    EXPECT_TRUE(v.Clean());
    EXPECT_EQ(Blkid(v.image, "LABEL"), "b");
    EXPECT_EQ(Blkid(v.image, "UUID"), kUuidText);
    EXPECT_EQ(Field(v.image, "Filesystem volume name", c.backup), "b");
  }
}

// Labels are measured in UTF-8 bytes whatever encoding they arrive in; what
// does not fit, a short id, a read-only device and a UUID that would have to
// rewrite every checksum are refused with nothing written.
TEST(ExtVolumeInfo, RefusalsWriteNothing) {
  const std::vector<u16> fits = Utf16(u"Grüße-Volume");      // 14 bytes in UTF-8
  const std::vector<u16> tooWide = Utf16(u"ÄÖÜäöüßéèêà");    // 11 units, 22 bytes in UTF-8
  struct Case {
    const char* what;
    const char* mkfs;
    bool writable;
    const void* id;
    u32 idSize;
    u32 encoding;
    const void* name;
    Status status;
  };
  const Case cases[] = {
      {"17 bytes", "-t ext3", true, nullptr, 0, kEncodingUtf8, "seventeen-bytes-a", kErrNameTooLong},
      {"11 UTF-16 units of 22 bytes", "-t ext3", true, nullptr, 0, kEncodingUtf16, tooWide.data(), kErrNameTooLong},
      {"an unknown encoding", "-t ext3", true, nullptr, 0, 3, "x", kErrBadEncoding},
      {"an id shorter than a UUID", "-t ext3", true, kUuid, 8, 0, nullptr, kErrInvalidArgument},
      {"a read-only device", "-t ext3", false, nullptr, 0, kEncodingUtf8, "label", kErrReadOnly},
      {"a UUID that seeds every checksum", "-t ext4 -O metadata_csum,^metadata_csum_seed", true, kUuid, 16, 0,
       nullptr, kErrNotSupported},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    resize_test::Volume v("refuse", std::string("-L original ") + c.mkfs, "8M");
    const std::string sha = Sha(v.image);
    {
      Mounted m(v.image, c.writable);
      ASSERT_EQ(m.status, kOk);
      EXPECT_EQ(m.fs->SetVolumeInfo(c.id, c.idSize, c.encoding, c.name, 0), c.status);
    }
    EXPECT_EQ(Sha(v.image), sha);
  }
  // The same UTF-16 path with a label that fits, on a volume whose superblock
  // copies carry checksums.
  resize_test::Volume v("utf16", "-L original -t ext4 -b 1024 -O metadata_csum", "16M");
  {
    Mounted m(v.image, true);
    ASSERT_EQ(m.status, kOk);
    ASSERT_EQ(m.fs->SetVolumeInfo(nullptr, 0, kEncodingUtf16, fits.data(), 0), kOk);
  }
  EXPECT_TRUE(v.Clean());
  EXPECT_EQ(Blkid(v.image, "LABEL"), "Grüße-Volume");
  EXPECT_EQ(Field(v.image, "Filesystem volume name", "-o superblock=8193 -o blocksize=1024"), "Grüße-Volume");
}
