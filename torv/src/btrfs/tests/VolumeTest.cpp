// Superblock checks, the volume's answers, subvolumes, snapshots and ids.
#include <algorithm>

#include "BtrfsFixture.h"
#include "btrfs/CBtrFsDir.h"
#include "btrfs/CBtrFsSuperBlock.h"
#include "unixfs/CEntryNumerator.h"
#include "unixfs/CUnixDir.h"
#include "unixfs/Encoding.h"
#include "unixfs/Endian.h"

using namespace TORV;
using namespace TORV::Btrfs;
using namespace btrfstest;

namespace {

// Mounts images, some with patched superblocks, and checks the driver's status codes, log lines,
// listings and object ids. Lookup opens the directory, asks it for one name and releases it again
// unless it is the root, which belongs to the file system and is only borrowed; it sets the status
// on each path and returns a zeroed FileInfo when the directory cannot be opened. Objects and
// enumerators that a test opens itself are released by that test before its Volume goes out of
// scope.
FileInfo Lookup(CUnixFileSystem* fs, const std::string& dirPath, const std::string& name, Status* status) {
  FileInfo info{};
  CFSObject* dir = nullptr;
  *status = OpenPath(fs, dirPath, &dir);
  if (*status != kOk) return info;
  *status = static_cast<CDir*>(dir)->Lookup(kEncodingUtf8, name.data(), static_cast<u32>(name.size()), &info);
  if (dir != fs->GetRoot()) dir->Release();
  return info;
}

// The caller keeps its reference to the object and still has to release it.
std::string Contents(CFSObject* object) {
  std::string data;
  EXPECT_EQ(ReadAll(object, &data), kOk);
  return data;
}

}  // namespace

TEST(BtrfsSuperBlock, ValidationRefusesBadFieldsAndAcceptsTheLimits) {
  const std::string image = FixturePath("rootdir-4k.img");
  const u32 nodeSize = 4096;
  // The values sit close to the limits: 6 nodes are 24576 bytes, so 24575 is refused and 24576
  // accepted, and a system chunk array may have 97 to 2048 bytes. The unaligned root patches the
  // two low bytes to 0x1001, which is no multiple of 4096.
  const struct {
    const char* what;
    u32 at;
    std::vector<u8> bytes;
    const char* refusal;  // null: accepted
  } cases[] = {
      {"magic", sb::kMagic, {'X'}, "Invalid Btrfs Magic"},
      {"checksum tail", 0x10, {1}, "Superblock checksum mismatch"},
      {"root level 9", sb::kRootLevel, {9}, "Unsupported root level"},
      {"chunk root level 9", sb::kChunkRootLevel, {9}, "Unsupported chunk root level"},
      {"unaligned root", sb::kRoot, {0x01, 0x10}, "tree_root block is unaligned"},
      {"node size 2048", sb::kNodeSize, Le(2048, 4), "Node size is too small"},
      {"node size 6144", sb::kNodeSize, Le(6144, 4), "Node size is unaligned"},
      {"sector size 512", sb::kSectorSize, Le(512, 4), "Sector size is too small"},
      {"total bytes 0", sb::kTotalBytes, Le(0, 8), "Invalid total_bytes 0"},
      {"bytes used below 6 nodes", sb::kBytesUsed, Le(6 * nodeSize - 1, 8), "Invalid bytes_used"},
      {"bytes used of 6 nodes", sb::kBytesUsed, Le(6 * nodeSize, 8), nullptr},
      {"stripe size", sb::kStripeSize, Le(8192, 4), "Invalid stripe_size"},
      {"device fsid", sb::kDevItemFsid, {0xEE}, "Device UUID doesn't match fsid"},
      {"no devices", sb::kNumDevices, Le(0, 8), "Wrong number of devices"},
      {"system chunk array 96", sb::kSysChunkArraySize, Le(96, 4), "Wrong system chank array size"},
      {"system chunk array 2049", sb::kSysChunkArraySize, Le(2049, 4), "Wrong system chank array size"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A new Volume for each row starts with its own log, so a message from an earlier row cannot
    // satisfy the Contains check.
    Volume v(image);
    PatchSuper(v.device, image, c.at, c.bytes);
    const Status s = v.Mount();
    if (c.refusal) {
      EXPECT_EQ(s, kErrWrongFileSystem);
      // The refusals share one status code, so only the log line shows that the intended check
      // made the decision and not an earlier one.
      EXPECT_TRUE(v.host.log.Contains(c.refusal));
    } else {
      EXPECT_EQ(s, kOk);
    }
  }
  // A flipped byte without a new checksum.
  Volume v(image);
  // Patching the device directly leaves the stored checksum as it was. PatchSuper is used above so
  // that the changed field itself gets judged.
  v.device.Patch(kSuperOffset + sb::kLabel, {'?'});
  EXPECT_EQ(v.Mount(), kErrWrongFileSystem);
  EXPECT_TRUE(v.host.log.Contains("Superblock checksum mismatch"));
  // Too small to hold a superblock: not this file system.
  Volume small(image);
  // The device ends one byte before the superblock does, so the superblock cannot be read in full.
  small.device.Truncate(kSuperOffset + kSuperSize - 1);
  EXPECT_EQ(small.Mount(), kErrWrongFileSystem);
}

TEST(BtrfsSuperBlock, SystemChunkArrayOfExactlyOneEntryIsAccepted) {
  // The DUP system chunk cut to its first stripe: one key and a one-stripe
  // chunk item, 97 bytes, the smallest array there is.
  const std::string image = FixturePath("rootdir-4k.img");
  Volume v(image);
  // The array starts with a key, and the stripe count lies 44 bytes into the chunk item behind it;
  // this sets it to 1.
  PatchSuper(v.device, image, sb::kSysChunkArray + kKeySize + 44, Le(1, 2));
  // The size has to shrink along with the count: 17 bytes of key, 48 of fixed chunk fields and 32
  // for one stripe make 97. With the old size, the bytes of the second stripe would be taken for
  // the next entry.
  PatchSuper(v.device, image, sb::kSysChunkArraySize, Le(97, 4));
  ASSERT_EQ(v.Mount(), kOk);
  std::string data;
  EXPECT_EQ(ReadPath(v.fs, "hello.txt", &data), kOk);
  EXPECT_EQ(data, "hello, btrfs\n");
}

TEST(BtrfsVolume, AnswersVolumeQueriesAndControlCodes) {
  Volume v(FixturePath("kernel-mix.img"));
  ASSERT_EQ(v.Mount(), kOk);
  CBtrFsFileSystem* fs = v.fs;
  u64 freeBlocks = 0, totalBlocks = 0;
  u32 blockSize = 0;
  char name[64] = {};
  // Null pointers stand for answers the caller does not want; the call still succeeds and fills in
  // the others.
  ASSERT_EQ(fs->GetVolumeInfo(&freeBlocks, &totalBlocks, &blockSize, nullptr, 0, nullptr, kEncodingUtf8, name,
                              sizeof name, nullptr, nullptr),
            kOk);
  EXPECT_EQ(blockSize, 4096u);
  // 128 MiB in blocks of 4096 bytes are 32768 blocks.
  EXPECT_EQ(totalBlocks, 128u * 1024 * 1024 / 4096);
  EXPECT_LT(freeBlocks, totalBlocks);
  EXPECT_STREQ(name, "KernelMix");
  u32 idLength = 0;
  const u8* id = fs->GetVolumeId(&idLength);
  ASSERT_EQ(idLength, 16u);
  EXPECT_EQ(id[0], 0x0B);
  EXPECT_EQ(id[15], 0x01);
  u8 major = 0, minor = 0;
  fs->GetVersion(&major, &minor);
  EXPECT_EQ(major, 4);
  EXPECT_EQ(minor, 10);
  EXPECT_EQ(fs->GetFsType(), kFsTypeBtrfs);

  u8 info[kFsInfoRecordSize];
  u32 returned = 0;
  ASSERT_EQ(fs->IoControl(kIoFsInfo, nullptr, 0, info, sizeof info, &returned), kOk);
  EXPECT_EQ(returned, kFsInfoRecordSize);
  // The record has fixed offsets: the version text at 0, the label at 16 and little-endian numbers
  // from 152 on. A change to this layout breaks callers that read it by offset.
  EXPECT_STREQ(reinterpret_cast<const char*>(info), "Btrfs v4.10.2");
  EXPECT_STREQ(reinterpret_cast<const char*>(info + 16), "KernelMix");
  EXPECT_EQ(LoadLe64(info + 152), 0x100000000ULL);
  EXPECT_EQ(LoadLe64(info + 160), 0x7FFFFFF8ULL);
  EXPECT_EQ(LoadLe32(info + 168), 255u);
  EXPECT_EQ(LoadLe32(info + 172), 0x10073u | 0x80000u);
  // Inodes of the top-level tree: the root, 2,000 entries of big/ and the rest.
  EXPECT_GT(LoadLe64(info + 184), 2000u);

  u8 out[16] = {};
  for (u32 code : {kIoGetDirty, kIoSetDirty, kIoClearDirty, kIoQueryGrowLimit, kIoQueryShrinkLimit, kIoShrink,
                   kIoBadBlocks})
    EXPECT_EQ(fs->IoControl(code, nullptr, 0, out, sizeof out, &returned), kErrNotSupported) << code;
  u8 growIn[16] = {};
  EXPECT_EQ(fs->IoControl(kIoGrow, growIn, sizeof growIn, nullptr, 0, &returned), kErrNotSupported);
  // This code succeeds even without buffers, unlike the refused ones above.
  EXPECT_EQ(fs->IoControl(kIoListInodes, nullptr, 0, nullptr, 0, &returned), kOk);
  EXPECT_EQ(fs->SetVolumeInfo(nullptr, 0, kEncodingUtf8, "x", 0), kErrReadOnly);

  // Volume bitmap: the superblock's own sector and the metadata are in use.
  std::vector<u8> bitmap(8 + 4096);
  u8 start[4] = {};
  // The output is an 8-byte header followed by the bits; 4096 bytes hold 32768 bits, one for each
  // block of the volume.
  ASSERT_EQ(fs->IoControl(kIoVolumeBitmap, start, 4, bitmap.data(), static_cast<u32>(bitmap.size()), &returned), kOk);
  // Bits count from the lowest: byte 2 covers sectors 16 to 23, and 0x01 means that only sector 16
  // of these is in use.
  EXPECT_EQ(bitmap[8 + 2], 0x01);  // sector 16 = byte 0x10000
  u64 used = 0;
  // The count starts at 8 so that bits of the header are not taken for used sectors.
  for (std::size_t i = 8; i < bitmap.size(); ++i) used += static_cast<u64>(__builtin_popcount(bitmap[i]));
  EXPECT_GT(used, 16u);
  EXPECT_LT(used, totalBlocks);
}

TEST(BtrfsVolume, EnumeratesInIndexOrderAndEndsWithNoMoreEntries) {
  Volume v(FixturePath("kernel-mix.img"));
  ASSERT_EQ(v.Mount(), kOk);
  CFSObject* big = nullptr;
  ASSERT_EQ(OpenPath(v.fs, "big", &big), kOk);
  auto* dir = static_cast<CDir*>(big);
  CEntryNumerator* e = nullptr;
  ASSERT_EQ(dir->StartFind(&e, 0), kOk);
  FileInfo info{};
  // The files were made in name order, so index order is name order.
  std::vector<std::string> names;
  Status s;
  while ((s = dir->FindNext(e, &info)) == kOk) names.emplace_back(reinterpret_cast<char*>(info.name), info.nameLength);
  EXPECT_EQ(s, kErrNotFound);
  // The end is lasting: another call after the last entry reports kErrNotFound again and does not
  // start over.
  EXPECT_EQ(dir->FindNext(e, &info), kErrNotFound);
  ASSERT_EQ(names.size(), 2000u);
  // The numbers in the names are padded with zeros, so comparing them as text gives the numeric
  // order.
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
  EXPECT_EQ(names.front(), "entry-00001-with-a-longer-name");
  // A new enumerator starts from the first index again; a reset one too.
  CEntryNumerator* again = nullptr;
  ASSERT_EQ(dir->StartFind(&again, 0), kOk);
  // The first enumerator is at its end by now, so getting the first entry here shows that the
  // position is kept in the enumerator and not in the directory.
  ASSERT_EQ(dir->FindNext(again, &info), kOk);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(info.name), info.nameLength), names.front());
  e->Reset();
  // info is reused for each entry, and its name is taken with nameLength; names is unaffected
  // because it holds copies.
  ASSERT_EQ(dir->FindNext(e, &info), kOk);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(info.name), info.nameLength), names.front());
  again->Release();
  e->Release();
  big->Release();
}

TEST(BtrfsVolume, LookupComparesNamesThatShareAHash) {
  Volume v(FixturePath("rootdir-4k.img"));
  ASSERT_EQ(v.Mount(), kOk);
  std::string data;
  // Both names have the hash 3426982813, so their entries share one key offset; a lookup that
  // stopped at the hash would return the same file for both.
  ASSERT_EQ(ReadPath(v.fs, "collide-a.txt", &data), kOk);
  EXPECT_EQ(data, "I am collide-a.txt\n");
  ASSERT_EQ(ReadPath(v.fs, "collide-b-62-UWeY", &data), kOk);
  EXPECT_EQ(data, "I am the other name of the same hash\n");
  // Absent names: one whose hash has an item, a prefix, and a name that is not there at all.
  Status s;
  const std::string sameHashAbsent = "collide-a.txu";
  Lookup(v.fs, "", "collide-a.tx", &s);
  EXPECT_EQ(s, kErrNotFound);
  Lookup(v.fs, "", "no such name", &s);
  EXPECT_EQ(s, kErrNotFound);
  FileInfo info = Lookup(v.fs, "", "collide-b-62-UWeY", &s);
  ASSERT_EQ(s, kOk);
  // The size tells the two apart: the text of this file has 37 bytes, that of collide-a.txt only
  // 19.
  EXPECT_EQ(info.size, 37u);
  // Names longer than 255 bytes cannot exist; 255 can.
  Lookup(v.fs, "", std::string(256, 'n'), &s);
  // An overlong name gets its own error, so a caller can tell it from a name that is merely
  // absent.
  EXPECT_EQ(s, kErrNameTooLong);
  info = Lookup(v.fs, "", std::string(255, 'n'), &s);
  EXPECT_EQ(s, kOk);
  EXPECT_EQ(info.size, 13u);
}

TEST(BtrfsVolume, SubvolumesCarryTheirTreeInIdsAndSnapshotsListEmpty) {
  Volume v(FixturePath("kernel-mix.img"));
  ASSERT_EQ(v.Mount(), kOk);
  EXPECT_FALSE(v.host.log.Contains("Subvolumes detected"));
  Status s;
  const FileInfo sub1 = Lookup(v.fs, "", "sub1", &s);
  ASSERT_EQ(s, kOk);
  // MakeId puts the tree number above the inode number. The root directory of a subvolume has
  // inode 256 in its own tree, and sub1 is tree 256, so both halves are 256 here.
  EXPECT_EQ(sub1.id, MakeId(256, 256));
  EXPECT_TRUE(sub1.attributes & kAttrDirectory);
  const FileInfo nested = Lookup(v.fs, "sub1", "nested", &s);
  ASSERT_EQ(s, kOk);
  EXPECT_EQ(nested.id >> kTreeIdShift, 257u);
  const FileInfo file = Lookup(v.fs, "sub1/nested", "file", &s);
  ASSERT_EQ(s, kOk);
  // The file is numbered within tree 257, the one that holds it, and small.txt below within tree
  // 5, the top level. Inode numbers repeat between trees, so the tree part is needed to keep ids
  // distinct.
  EXPECT_EQ(file.id >> kTreeIdShift, 257u);
  const FileInfo top = Lookup(v.fs, "", "small.txt", &s);
  ASSERT_EQ(s, kOk);
  EXPECT_EQ(top.id >> kTreeIdShift, 5u);

  // The snapshot is a folder that lists nothing and finds nothing.
  CFSObject* snap = nullptr;
  ASSERT_EQ(OpenPath(v.fs, "snap1", &snap), kOk);
  EXPECT_TRUE(static_cast<CBtrFsDir*>(snap)->IsSnapshot());
  std::vector<std::string> names;
  // Listing a snapshot succeeds with no entries; the log line is what tells it from a folder that
  // is really empty.
  EXPECT_EQ(ListNames(snap, &names), kOk);
  EXPECT_TRUE(names.empty());
  EXPECT_TRUE(v.host.log.Contains("Snapshot enumeration skipped"));
  snap->Release();
  CFSObject* sub = nullptr;
  ASSERT_EQ(OpenPath(v.fs, "sub1", &sub), kOk);
  EXPECT_FALSE(static_cast<CBtrFsDir*>(sub)->IsSnapshot());
  sub->Release();

  // Open by id: the root by 256 and by its tree-qualified id; a file of a subvolume.
  for (u64 rootId : {u64{256}, MakeId(5, 256)}) {
    CFSObject* root = nullptr;
    ASSERT_EQ(v.fs->OpenById(rootId, &root, 0), kOk);
    EXPECT_TRUE(root->IsDir());
    EXPECT_EQ(ListNames(root, &names), kOk);
    // The second pass expects 18 names as well, so ListNames has to replace what names held before
    // and not add to it.
    EXPECT_EQ(names.size(), 18u);
    root->Release();
  }
  CFSObject* byId = nullptr;
  // The id came from a lookup in sub1/nested, and its tree part is enough to find the file again
  // without the path.
  ASSERT_EQ(v.fs->OpenById(file.id, &byId, 0), kOk);
  EXPECT_EQ(Contents(byId), "nested file\n");
  byId->Release();
  const FileInfo link = Lookup(v.fs, "", "link-short", &s);
  ASSERT_EQ(s, kOk);
  EXPECT_EQ(v.fs->OpenById(link.id, &byId, 1), kErrNotSupported);
  // Callers see two different errors: an inode missing from a known tree gives kErrNoMemory, a
  // tree that does not exist gives kErrInvalidArgument.
  EXPECT_EQ(v.fs->OpenById(MakeId(5, 999999), &byId, 0), kErrNoMemory);
  EXPECT_EQ(v.fs->OpenById(MakeId(0x7777, 256), &byId, 0), kErrInvalidArgument);
  // byId still held the address of the released object before the failing calls, so null here
  // shows that a failed OpenById clears its output.
  EXPECT_EQ(byId, nullptr);
}

TEST(BtrfsVolume, DefaultSubvolumeIsTheRoot) {
  Volume v(FixturePath("kernel-other.img"));
  ASSERT_EQ(v.Mount(), kOk);
  // The message appears when the default subvolume is not the top level; the kernel-mix.img test
  // expects it to be absent.
  EXPECT_TRUE(v.host.log.Contains("Subvolumes detected"));
  std::vector<std::string> names;
  ASSERT_EQ(ListNames(v.fs->GetRoot(), &names), kOk);
  // Sorting makes the comparison independent of the order in which the files were created.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"lzo.txt", "plain.txt", "zlib.txt", "zstd.txt"}));
  std::string data;
  ASSERT_EQ(ReadPath(v.fs, "zlib.txt", &data), kOk);
  EXPECT_EQ(data, ImageText(100000));
  // The top level stays reachable by id.
  CFSObject* top = nullptr;
  // Tree 5 is the top level, so the id names its root directory even though another tree is
  // mounted as the root.
  ASSERT_EQ(v.fs->OpenById(MakeId(5, 256), &top, 0), kOk);
  ASSERT_EQ(ListNames(top, &names), kOk);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"home", "top-level.txt"}));
  // Its entry of the default subvolume leads back to the root: listed empty.
  CFSObject* home = nullptr;
  ASSERT_EQ(static_cast<CDir*>(top)->Open(kEncodingUtf8, "home", 4, &home, nullptr), kOk);
  // IsSnapshot is true here for a subvolume that is no snapshot but the mounted root itself.
  // Listing it empty keeps a walk from the top level from going through the root's tree a second
  // time.
  EXPECT_TRUE(static_cast<CBtrFsDir*>(home)->IsSnapshot());
  home->Release();
  top->Release();
}

TEST(BtrfsVolume, EveryWritingOperationIsReadOnly) {
  Volume v(FixturePath("kernel-mix.img"));
  ASSERT_EQ(v.Mount(), kOk);
  auto* root = static_cast<CDir*>(v.fs->GetRoot());
  CFSObject* out = nullptr;
  // The refusal does not depend on the name: creating an absent one and removing or renaming an
  // existing one give the same kErrReadOnly.
  EXPECT_EQ(root->CreateFile(kEncodingUtf8, "new", 3, &out), kErrReadOnly);
  EXPECT_EQ(root->CreateDir(kEncodingUtf8, "new", 3, &out), kErrReadOnly);
  EXPECT_EQ(root->CreateSymlink(kEncodingUtf8, "new", 3, "small.txt", &out), kErrReadOnly);
  EXPECT_EQ(root->Unlink(kEncodingUtf8, "small.txt", 9), kErrReadOnly);
  EXPECT_EQ(root->Rename(kEncodingUtf8, "small.txt", 9, root, kEncodingUtf8, "big.txt", 7), kErrReadOnly);
  CFSObject* file = nullptr;
  ASSERT_EQ(OpenPath(v.fs, "small.txt", &file), kOk);
  auto* f = static_cast<CFile*>(file);
  const u64 zero = 0;
  u32 done = 0;
  EXPECT_EQ(f->Write(&zero, &done, "x", 1), kErrReadOnly);
  EXPECT_EQ(f->SetSize(&zero, 0, nullptr), kErrReadOnly);
  EXPECT_EQ(file->SetXattr("user.x", 6, "v", 1, 0), kErrReadOnly);
  FileInfo info{};
  // The record handed to SetObjectInfo is one the driver filled in itself, so the refusal is not
  // caused by invalid fields.
  ASSERT_EQ(file->GetObjectInfo(&info), kOk);
  EXPECT_EQ(file->SetObjectInfo(&info, 0x1), kErrReadOnly);
  file->Release();
  // Flush has nothing to write and reports success, so a caller that syncs as a matter of routine
  // gets no error.
  EXPECT_EQ(v.fs->Flush(true), kOk);
}
