// The volume: refused features, volume information, the inode cache, the
// volume bitmap, block maps of holes, attributes, and refusal of every write.
#include <gtest/gtest.h>

#include <cstring>

#include "XfsFixture.h"
#include "unixfs/CUnixDir.h"
#include "unixfs/CUnixFile.h"
#include "unixfs/Encoding.h"
#include "unixfs/Endian.h"

using namespace TORV;
using namespace xfstest;

namespace {

// Mounts fixture images and checks the volume through its public calls: status and flags from
// Open, volume information, control codes, the inode cache, block maps, links, attributes and
// lookups by id. Tests that need an unusual inode find its offset with a probe mount, then patch a
// second mount's device before Open, so the driver meets the changed bytes from the start.
// Expected values come from the decoded superblock and group headers where these hold them, and
// otherwise from what the images are known to contain. Objects taken with OpenFile go back through
// CloseFile, while those from GetInode, Inode and OpenById are released directly.
TEST(XfsVolume, RefusedFeaturesGiveAStatusAndTheOutFlag) {
  struct Case {
    const char* image;
    Status status;
    u32 flags;
    const char* line;
  } cases[] = {
      {"p5-bigtime", kErrWrongFileSystem, Xfs::kInitFlagUnsupportedFeatures, "Unsupported incompatible features: 0x8"},
      {"p5-1k", kErrNotSupported, Xfs::kInitFlagUnsupportedFeatures, "Directory blocks of 4 file-system blocks"},
      {"p5-inobtcount", kOk, Xfs::kInitFlagReadOnlySupport, "RO mode activated"},
  };
  // The flags are compared on success as well: the last image opens, yet still reports that it can
  // only be used read-only. The first two share a flag and differ in status, so both values are
  // needed to tell the cases apart.
  for (const Case& c : cases) {
    Mount m(ProtoImage(c.image));
    EXPECT_EQ(m.Open(), c.status) << c.image;
    EXPECT_EQ(m.flags, c.flags) << c.image;
    EXPECT_TRUE(m.host.log.Contains(c.line)) << c.image;
  }
}

TEST(XfsVolume, ReportsItsInformation) {
  // The superblock's label field holds 12 bytes, so the 13 letters of "p5-inobtcount" come back as
  // "p5-inobtcoun".
  struct Case {
    const char* image;
    const char* label;
    u8 version;
  } cases[] = {{"p5", "p5", 5}, {"p5-inobtcount", "p5-inobtcoun", 5}, {"p4", "p4", 4}};
  for (const Case& c : cases) {
    Mount m(ProtoImage(c.image));
    ASSERT_EQ(m.Open(), kOk) << c.image;
    const Xfs::SuperBlockInfo& sb = m.Volume()->Info();
    u64 freeBlocks = 0, totalBlocks = 0;
    u32 blockSize = 0, idLength = 0;
    u8 id[16] = {};
    char name[64] = {};
    ASSERT_EQ(m.fs->GetVolumeInfo(&freeBlocks, &totalBlocks, &blockSize, id, sizeof id, &idLength, kEncodingUtf8, name,
                                  sizeof name, nullptr, nullptr),
              kOk);
    EXPECT_EQ(totalBlocks, sb.dblocks);
    EXPECT_EQ(freeBlocks, sb.fdblocks);
    EXPECT_EQ(blockSize, 4096u);
    EXPECT_EQ(idLength, 16u);
    EXPECT_EQ(std::memcmp(id, sb.uuid, 16), 0);
    EXPECT_STREQ(name, c.label);
    // The minor version starts at 9 so that the expected 0 has to be written by the call.
    u8 major = 0, minor = 9;
    m.fs->GetVersion(&major, &minor);
    EXPECT_EQ(major, c.version);
    EXPECT_EQ(minor, 0);
    u8 record[kFsInfoRecordSize] = {};
    u32 returned = 0;
    ASSERT_EQ(m.fs->IoControl(kIoFsInfo, nullptr, 0, record, sizeof record, &returned), kOk);
    EXPECT_STREQ(reinterpret_cast<const char*>(record), "xfs");
    EXPECT_EQ(LoadLe32(record + 168), 256u);
    EXPECT_EQ(LoadLe32(record + 172), 0x80003u);
    EXPECT_EQ(LoadLe64(record + 184), sb.icount);
    u8 type[4] = {};
    ASSERT_EQ(m.fs->IoControl(kIoFsType, nullptr, 0, type, sizeof type, &returned), kOk);
    EXPECT_EQ(LoadLe32(type), kFsTypeXfs);
    // Both buffers are given and have room, so the refusal does not come from a missing argument.
    for (u32 code : {kIoQueryGrowLimit, kIoGrow, kIoQueryShrinkLimit, kIoShrink, kIoBadBlocks}) {
      u8 in[16] = {}, out[16] = {};
      EXPECT_EQ(m.fs->IoControl(code, in, sizeof in, out, sizeof out, &returned), kErrNotSupported) << code;
    }
  }
}

// Every write is refused, and the image keeps its bytes.
TEST(XfsVolume, RefusesEveryWrite) {
  const std::string image = KernelImage("k4k");
  const std::string before = Sha256(image);
  {
    Mount m(image);
    ASSERT_EQ(m.Open(), kOk);
    CUnixDir* root = m.fs->Root();
    CFSObject* object = nullptr;
    // An existing file is used so that the refusals below cannot be mistaken for a failed lookup.
    ASSERT_EQ(root->OpenFile(kEncodingUtf8, "sparse", 6, &object, nullptr), kOk);
    auto* file = static_cast<CFile*>(object);
    const u64 at = 0;
    u32 done = 0;
    EXPECT_EQ(file->Write(&at, &done, "x", 1), kErrReadOnly);
    const u64 size = 1;
    EXPECT_EQ(file->SetSize(&size, 0, nullptr), kErrReadOnly);
    EXPECT_EQ(file->SetXattr("user.x", 6, "1", 1, 0), kErrReadOnly);
    MapInfo map{};
    // It is the allocate flag that makes this a write; the same call with flags 0 succeeds in the
    // hole test below.
    EXPECT_EQ(file->GetMap(&at, &size, kMapAllocate, &map), kErrReadOnly);
    root->CloseFile(object);
    // The object was closed just above, so its pointer can serve as the output here; the refused
    // creations leave nothing to close.
    EXPECT_EQ(root->CreateFile(kEncodingUtf8, "new", 3, &object), kErrReadOnly);
    EXPECT_EQ(root->CreateDir(kEncodingUtf8, "new", 3, &object), kErrReadOnly);
    EXPECT_EQ(root->CreateSymlink(kEncodingUtf8, "new", 3, "t", &object), kErrReadOnly);
    EXPECT_EQ(root->Unlink(kEncodingUtf8, "sparse", 6), kErrReadOnly);
    EXPECT_EQ(root->Rename(kEncodingUtf8, "sparse", 6, root, kEncodingUtf8, "other", 5), kErrReadOnly);
    EXPECT_EQ(m.fs->SetVolumeInfo(nullptr, 0, kEncodingUtf8, "label", 0), kErrReadOnly);
    u32 returned = 0;
    EXPECT_EQ(m.fs->IoControl(kIoSetDirty, nullptr, 0, nullptr, 0, &returned), kErrReadOnly);
    EXPECT_TRUE(m.fs->IsReadOnly());
  }
  EXPECT_EQ(Sha256(image), before);
}

TEST(XfsVolume, CachedInodesAreSharedNotReadAgain) {
  Mount m(KernelImage("k4k"));
  ASSERT_EQ(m.Open(), kOk);
  const u64 root = m.Volume()->Info().rootIno;
  CUnixInode* a = nullptr;
  CUnixInode* b = nullptr;
  ASSERT_EQ(m.Volume()->GetInode(root, &a, false), kOk);
  // The count is taken after the first GetInode, so any device read by the second one would show
  // as a difference.
  const long reads = m.device.Reads();
  ASSERT_EQ(m.Volume()->GetInode(root, &b, true), kOk);
  EXPECT_EQ(a, b);
  EXPECT_EQ(m.device.Reads(), reads);
  // The other two references are the ones taken through a and b, which the releases below give
  // back.
  EXPECT_EQ(a->RefCount(), 3u);  // the root directory holds one
  EXPECT_TRUE(m.host.log.Contains("fCreate flag ignored"));
  a->Release();
  b->Release();
}

// The bitmap's clear bits are the free extents of every group's free-space tree.
TEST(XfsVolume, VolumeBitmapClearsTheFreeExtents) {
  for (const char* image : {"p5", "p4"}) {
    Mount m(ProtoImage(image));
    ASSERT_EQ(m.Open(), kOk);
    const u64 total = m.Volume()->Info().dblocks;
    // The output is an 8-byte header followed by one bit per block, rounded up to whole bytes: 100
    // blocks need 8 + 13 = 21 bytes.
    std::vector<u8> out(8 + (total + 7) / 8);
    // The input is the first block wanted, as a little-endian 32-bit number; zero asks for the
    // bitmap from the start.
    u8 in[4] = {};
    u32 returned = 0;
    ASSERT_EQ(m.fs->IoControl(kIoVolumeBitmap, in, sizeof in, out.data(), static_cast<u32>(out.size()), &returned), kOk);
    u64 clear = 0;
    // Bits run from the lowest in each byte and a set bit means in use. Block 10 is bit 2 of the
    // second bitmap byte, out[9].
    for (u64 bit = 0; bit < total; ++bit) clear += !(out[8 + bit / 8] & (1u << (bit % 8)));
    u64 free = 0;
    // The free count kept in each group's header is an independent total to hold the bitmap
    // against.
    for (u32 g = 0; g < m.Volume()->GroupCount(); ++g) free += m.Volume()->Group(g).Agf().freeBlocks;
    EXPECT_EQ(clear, free) << image;
    EXPECT_TRUE(out[8] & 1) << "block 0 holds the superblock";
    // A window in the middle agrees with the whole.
    const u32 start = static_cast<u32>(total / 2) & ~7u;
    StoreLe32(in, start);
    // Room for 64 bitmap bytes covers 512 blocks, fewer than remain after the start. The call then
    // reports more data but must still fill the part that fits.
    std::vector<u8> window(8 + 64);
    EXPECT_EQ(m.fs->IoControl(kIoVolumeBitmap, in, sizeof in, window.data(), static_cast<u32>(window.size()), &returned),
              kErrMoreData);
    EXPECT_EQ(std::memcmp(window.data() + 8, out.data() + 8 + start / 8, 64), 0);
  }
}

TEST(XfsVolume, HolesAndUnwrittenExtentsMapAsHolesAndReadAsZeros) {
  Mount m(KernelImage("k4k"));
  ASSERT_EQ(m.Open(), kOk);
  CUnixDir* root = m.fs->Root();
  // The file "prealloc" has written data only around offset 50000; the space on both sides is
  // allocated but unwritten, and has to look the same to a caller as the true holes of "sparse".
  struct Case {
    const char* name;
    u64 offset;
    bool hole;
  } cases[] = {{"sparse", 0, false},       {"sparse", 100000, true}, {"sparse", 300000, false},
               {"sparse", 800000, true},   {"prealloc", 0, true},    {"prealloc", 50000, false},
               {"prealloc", 150000, true}};
  for (const Case& c : cases) {
    CFSObject* object = nullptr;
    ASSERT_EQ(root->OpenFile(kEncodingUtf8, c.name, static_cast<u32>(std::strlen(c.name)), &object, nullptr), kOk);
    auto* file = static_cast<CFile*>(object);
    const u64 bytes = 100;
    MapInfo map{};
    ASSERT_EQ(file->GetMap(&c.offset, &bytes, 0, &map), kOk);
    EXPECT_EQ(map.deviceOffset == kMapHole, c.hole) << c.name << " " << c.offset;
    // The buffer is left unset, so the zeros expected for a hole must come from Read, which also
    // has to count them as bytes read.
    u8 data[100];
    u32 done = 0;
    ASSERT_EQ(file->Read(&c.offset, &done, data, sizeof data), kOk);
    EXPECT_EQ(done, sizeof data);
    if (c.hole) {
      EXPECT_EQ(std::count(data, data + sizeof data, 0), 100) << c.name << " " << c.offset;
    }
    root->CloseFile(object);
  }
}

TEST(XfsVolume, LinksReadFromAnOffsetGiveTheTargetsTail) {
  Mount m(KernelImage("k4k"));
  ASSERT_EQ(m.Open(), kOk);
  CUnixDir* root = m.fs->Root();
  for (const char* name : {"link-short", "link-long"}) {
    CFSObject* object = nullptr;
    ASSERT_EQ(root->OpenFile(kEncodingUtf8, name, static_cast<u32>(std::strlen(name)), &object, nullptr), kOk);
    auto* file = static_cast<CFile*>(object);
    std::vector<char> whole(2048);
    u32 length = 0;
    ASSERT_EQ(file->ReadLink(whole.data(), static_cast<u32>(whole.size()), &length), kOk);
    // Also keeps the unsigned subtraction below from wrapping on a short target.
    ASSERT_GT(length, 10u);
    const u64 at = length - 10;
    char tail[32] = {};
    u32 done = 0;
    // The buffer is larger than what is left, so the read must stop at the end of the target: with
    // a length of 40 it starts at 30 and returns 10 bytes.
    ASSERT_EQ(file->Read(&at, &done, tail, sizeof tail), kOk);
    EXPECT_EQ(std::string(tail, done), std::string(whole.data() + length - 10, 10)) << name;
    root->CloseFile(object);
  }
}

TEST(XfsVolume, AttributesOfTheSameNameInTwoNamespacesStayApart) {
  // The two "small" attributes differ in length, 10 against 7, so returning the one from the wrong
  // namespace is noticed. The 5000-byte values are longer than a 4096-byte block.
  struct Case {
    const char* image;
    const char* file;
    const char* name;
    u32 length;
  } cases[] = {
      {"p4", "attrs", "user.small", 10},          {"p4", "attrs", "trusted.small", 7},
      {"p5", "attrs", "user.small", 10},          {"p5", "attrs", "trusted.small", 7},
      {"p5", "attrs-remote", "user.remote", 5000}, {"p4", "attrs-remote", "user.remote", 5000},
  };
  for (const Case& c : cases) {
    Mount m(ProtoImage(c.image));
    ASSERT_EQ(m.Open(), kOk);
    CFSObject* object = nullptr;
    ASSERT_EQ(m.fs->Root()->OpenFile(kEncodingUtf8, c.file, static_cast<u32>(std::strlen(c.file)), &object, nullptr), kOk);
    const u32 nameLength = static_cast<u32>(std::strlen(c.name));
    u32 length = 0;
    // With no buffer the call succeeds and gives only the length, which lets a caller size the
    // buffer first.
    EXPECT_EQ(object->GetXattr(c.name, nameLength, nullptr, 0, &length), kOk);
    EXPECT_EQ(length, c.length) << c.image << " " << c.name;
    std::vector<u8> value(c.length);
    // One byte too few is an error, not a shortened value; the next call, with exactly the right
    // size, succeeds.
    EXPECT_EQ(object->GetXattr(c.name, nameLength, value.data(), c.length - 1, &length), kErrMoreData);
    EXPECT_EQ(object->GetXattr(c.name, nameLength, value.data(), c.length, &length), kOk);
    EXPECT_EQ(std::count(value.begin(), value.end(), 'v'), static_cast<long>(c.length));
    // A name without a namespace prefix is an invalid argument, while a well-formed name that the
    // file does not have is simply not found.
    EXPECT_EQ(object->GetXattr("nodot", 5, value.data(), c.length, &length), kErrInvalidArgument);
    EXPECT_EQ(object->GetXattr("security.small", 14, value.data(), c.length, &length), kErrNotFound);
    m.fs->Root()->CloseFile(object);
  }
}

TEST(XfsVolume, AnInodeWithoutAttributesListsNone) {
  Mount m(ProtoImage("p5"));
  ASSERT_EQ(m.Open(), kOk);
  CFSObject* object = nullptr;
  ASSERT_EQ(m.fs->Root()->OpenFile(kEncodingUtf8, "hello", 5, &object, nullptr), kOk);
  // Starts at a value other than zero, so the call has to store the empty result itself.
  u32 total = 7;
  char names[16];
  EXPECT_EQ(object->EnumXattr(names, sizeof names, &total), kOk);
  EXPECT_EQ(total, 0u);
  u32 length = 0;
  EXPECT_EQ(object->GetXattr("user.x", 6, names, sizeof names, &length), kErrNotFound);
  m.fs->Root()->CloseFile(object);
}

// Inode times count signed seconds from 1970: 0xFFFFFFFF is a second before.
TEST(XfsVolume, TimesBefore1970AreNegativeSeconds) {
  struct Case {
    u32 seconds;
    i64 unixSeconds;
  } cases[] = {{0xFFFFFFFFu, -1}, {0x80000000u, -2147483648LL}, {0x7FFFFFFFu, 2147483647LL}, {1600000000u, 1600000000LL}};
  u64 at = 0;
  {
    Mount probe(ProtoImage("p5"));
    ASSERT_EQ(probe.Open(), kOk);
    Xfs::CXfsInode* inode = probe.Inode("hello");
    ASSERT_NE(inode, nullptr);
    // The offset stays valid after the probe is gone, because the mounts below open the same
    // image.
    at = probe.InodeOffset(inode->GetId());
    inode->Release();
  }
  for (const Case& c : cases) {
    Mount m(ProtoImage("p5"));
    // Inode fields are big-endian, so the highest byte goes first.
    const std::vector<u8> be = {static_cast<u8>(c.seconds >> 24), static_cast<u8>(c.seconds >> 16),
                                static_cast<u8>(c.seconds >> 8), static_cast<u8>(c.seconds)};
    m.device.Patch(at + 40, be);  // mtime seconds
    ASSERT_EQ(m.Open(), kOk);
    FileInfo info{};
    ASSERT_EQ(m.fs->Root()->Lookup(kEncodingUtf8, "hello", 5, &info), kOk);
    // File times count 100-nanosecond steps from 1601. For 0xFFFFFFFF that is (-1 + 11644473600) *
    // 10000000; reading the field as unsigned would land in 2106 instead. Even the lowest value,
    // -2147483648, gives a positive sum, so the cast to unsigned loses nothing.
    EXPECT_EQ(info.modificationTime, static_cast<u64>(c.unixSeconds + kSecondsFrom1601To1970) * 10000000ULL) << c.seconds;
  }
}

// A realtime file's extents address a device this driver is not given: its
// data are refused, never read from the data device.
TEST(XfsVolume, RealtimeFilesAreRefusedNotReadFromTheDataDevice) {
  u64 flags = 0;
  {
    Mount probe(KernelImage("k4k"));
    ASSERT_EQ(probe.Open(), kOk);
    Xfs::CXfsInode* inode = probe.Inode("sparse");
    ASSERT_NE(inode, nullptr);
    // The inode's 16-bit flags field lies 90 bytes into it.
    flags = probe.InodeOffset(inode->GetId()) + 90;
    inode->Release();
  }
  Mount m(KernelImage("k4k"));
  // Big-endian 0x0001 sets the realtime bit, the lowest one, and clears the other flags in the
  // field.
  m.device.Patch(flags, {0x00, 0x01});
  ASSERT_EQ(m.Open(), kOk);
  CFSObject* object = nullptr;
  ASSERT_EQ(m.fs->Root()->OpenFile(kEncodingUtf8, "sparse", 6, &object, nullptr), kOk);
  const u64 at = 0;
  u8 data[16];
  u32 done = 0;
  // Opening the file still works; the refusal comes when its data are read, with no bytes counted
  // and the reason logged.
  EXPECT_EQ(static_cast<CFile*>(object)->Read(&at, &done, data, sizeof data), kErrNotSupported);
  EXPECT_EQ(done, 0u);
  EXPECT_TRUE(m.host.log.Contains("realtime device"));
  m.fs->Root()->CloseFile(object);
}

TEST(XfsVolume, OpensObjectsById) {
  Mount m(KernelImage("k4k"));
  ASSERT_EQ(m.Open(), kOk);
  CFSObject* object = nullptr;
  ASSERT_EQ(m.fs->OpenById(m.Volume()->Info().rootIno, &object, 0), kOk);
  EXPECT_TRUE(object->IsDir());
  object->Release();
  FileInfo info{};
  ASSERT_EQ(m.fs->Root()->Lookup(kEncodingUtf8, "sparse", 6, &info), kOk);
  // The id reported by Lookup is what OpenById takes, so the two have to agree on its meaning.
  ASSERT_EQ(m.fs->OpenById(info.id, &object, 0), kOk);
  EXPECT_FALSE(object->IsDir());
  object->Release();
  // A number far outside the volume is reported as corruption, not as a missing file.
  EXPECT_EQ(m.fs->OpenById(1ULL << 60, &object, 0), kErrCorrupt);
}

}  // namespace
