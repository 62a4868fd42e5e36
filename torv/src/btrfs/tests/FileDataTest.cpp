// File data from every kind of extent, maps of file ranges and xattrs.
#include "BtrfsFixture.h"
#include "btrfs/CBtrFsSuperBlock.h"
#include "unixfs/CUnixDir.h"
#include "unixfs/Encoding.h"
#include "unixfs/Endian.h"

using namespace TORV;
using namespace TORV::Btrfs;
using namespace btrfstest;

namespace {

// Checks reads, offset maps and extended attributes of known files against contents built in the
// tests. SetUp mounts the image the tests share through v; Open resolves a path and keeps the
// reference, and ReadAt makes one Read call and cuts the result to the byte count the driver
// reported. TearDown releases what was opened while v is still alive, since members are destroyed
// only after it has run. A second Volume local to a test is gone by then, so its objects must not
// end up in opened.
class BtrfsFileData : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(v.Mount(), kOk); }
  // The returned pointer is borrowed: opened holds the reference until TearDown, so callers must
  // not release it. The cast does not check the type, which lets a symlink be opened through here
  // too.
  CFile* Open(const std::string& path) {
    CFSObject* object = nullptr;
    EXPECT_EQ(OpenPath(v.fs, path, &object), kOk) << path;
    opened.push_back(object);
    return static_cast<CFile*>(object);
  }
  void TearDown() override {
    for (CFSObject* o : opened)
      if (o) o->Release();
  }
  // Bytes [position, position + n) through one Read.
  std::string ReadAt(CFile* f, u64 position, u32 n, Status* status = nullptr) {
    // The 0x55 filler differs from the zeros of a hole, so bytes that are counted in done but
    // never written show up as a mismatch.
    std::string buffer(n, '\x55');
    u32 done = 0;
    const Status s = f->Read(&position, &done, buffer.data(), n);
    if (status) *status = s;
    else EXPECT_EQ(s, kOk);
    return buffer.substr(0, done);
  }
  Volume v{FixturePath("kernel-mix.img")};
  std::vector<CFSObject*> opened;
};

std::string Text(std::size_t n) { return ImageText(n); }

TEST_F(BtrfsFileData, InlineFileFromAnyPosition) {
  CFile* f = Open("small.txt");
  EXPECT_EQ(ReadAt(f, 0, 100), "small inline file\n");
  EXPECT_EQ(ReadAt(f, 6, 6), "inline");
  // Offset 17 is the last of 18 bytes, so ten requested bytes come back as one. At 18 and far
  // beyond, Read succeeds with a count of 0 instead of failing.
  EXPECT_EQ(ReadAt(f, 17, 10), "\n");
  EXPECT_EQ(ReadAt(f, 18, 10), "");
  EXPECT_EQ(ReadAt(f, 1000, 10), "");
  // A request longer than the rest of the file leaves a zero byte after the data.
  std::string buffer(32, '\x55');
  u32 done = 0;
  const u64 position = 0;
  ASSERT_EQ(f->Read(&position, &done, buffer.data(), 32), kOk);
  EXPECT_EQ(done, 18u);
  EXPECT_EQ(buffer[18], '\0');
  EXPECT_EQ(buffer[19], '\x55');
}

TEST_F(BtrfsFileData, HolesWithoutItemsReadAsZeros) {
  // sparse.bin: 1 MiB with 28 bytes written at 400000, no hole items.
  CFile* sparse = Open("sparse.bin");
  const std::string marker = "data in the middle of a hole";
  std::string expected(20000, '\0');
  // The read starts at 390000, so the marker at 400000 lands at index 10000 of the 20000 bytes.
  expected.replace(400000 - 390000, marker.size(), marker);
  EXPECT_EQ(ReadAt(sparse, 390000, 20000), expected);  // from the hole into the extent
  EXPECT_EQ(ReadAt(sparse, 0, 4096), std::string(4096, '\0'));
  EXPECT_EQ(ReadAt(sparse, 1048576 - 100, 200), std::string(100, '\0'));  // the hole at the end
  std::string whole;
  // A step of 65553 bytes is no multiple of 4096, so the later reads start at unaligned offsets
  // and the joins between them are checked as well.
  ASSERT_EQ(ReadAll(sparse, &whole, 65536 + 17), kOk);
  ASSERT_EQ(whole.size(), 1048576u);
  EXPECT_EQ(whole.substr(400000, marker.size()), marker);
  EXPECT_EQ(whole.find_first_not_of('\0'), 400000u);
  // tail-hole.bin: 10,000 bytes of data, then zeros up to 100,000.
  CFile* tail = Open("tail-hole.bin");
  EXPECT_EQ(ReadAt(tail, 90000, 20000), std::string(10000, '\0'));
  // The data ends at 10000, inside the sector from 8192 to 12288, so the ten bytes kept here lie
  // past the data but still in its last sector.
  EXPECT_EQ(ReadAt(tail, 9990, 20).substr(10), std::string(10, '\0'));
}

TEST_F(BtrfsFileData, ZlibExtentsInflateAndSharedExtentsKeepTheirOffset) {
  std::string data;
  ASSERT_EQ(ReadAll(Open("text-zlib.txt"), &data, 100000), kOk);
  EXPECT_EQ(data, Text(300000));
  // patched.txt: one compressed extent is referenced twice around a 4 KiB
  // overwrite, the second time from an offset inside it.
  std::string expected = Text(262144);
  expected.replace(100000, 21, "PATCHED-IN-THE-MIDDLE");
  CFile* patched = Open("patched.txt");
  ASSERT_EQ(ReadAll(patched, &data, 4096 * 3 + 5), kOk);
  EXPECT_EQ(data, expected);
  EXPECT_EQ(ReadAt(patched, 99990, 40), expected.substr(99990, 40));
  // The overwritten sector runs from 98304 to 102400, so this read begins at the second reference
  // and comes out wrong if that reference's offset into the decompressed data is ignored.
  EXPECT_EQ(ReadAt(patched, 102400, 30000), expected.substr(102400, 30000));
}

TEST_F(BtrfsFileData, PreallocatedExtentsReadAsZeros) {
  EXPECT_EQ(ReadAt(Open("prealloc.bin"), 0, 65536), std::string(65536, '\0'));
  std::string expected(131072, '\0');
  // Only the part around 70000 was written; the rest is still preallocated and has to read as
  // zeros, whatever the device holds there.
  expected.replace(70000, 31, "written into preallocated space");
  std::string data;
  ASSERT_EQ(ReadAll(Open("prealloc-part.bin"), &data), kOk);
  EXPECT_EQ(data, expected);
}

TEST_F(BtrfsFileData, LzoAndZstdExtentsOfASubvolumeDecode) {
  // ReadPath hands back only the bytes, so no object of this local volume is left in opened when
  // it goes out of scope.
  Volume other(FixturePath("kernel-other.img"));
  ASSERT_EQ(other.Mount(), kOk);
  for (const char* name : {"lzo.txt", "zstd.txt"}) {
    std::string data;
    EXPECT_EQ(ReadPath(other.fs, name, &data), kOk) << name;
    EXPECT_EQ(data, Text(100000)) << name;
  }
}

TEST_F(BtrfsFileData, MapsFileOffsetsToTheDevice) {
  CFile* random = Open("random.bin");
  MapInfo map{};
  const u64 vbo = 12345, bytes = 1000;
  // A byte count limits the map: 1000 bytes fit into the extent, so the length is 1000. The count
  // of 0 used below sets no limit, and the length becomes 200704 - 12345 = 188359.
  ASSERT_EQ(random->GetMap(&vbo, &bytes, 0, &map), kOk);
  EXPECT_EQ(map.length, 1000u);
  ASSERT_NE(map.deviceOffset, kMapHole);
  // The device bytes there are the file's bytes there.
  const std::vector<u8> device = v.device.ReadRange(map.deviceOffset, 64);
  EXPECT_EQ(std::string(device.begin(), device.end()), ReadAt(random, 12345, 64));
  const u64 all = 0;
  ASSERT_EQ(random->GetMap(&vbo, &all, 0, &map), kOk);
  EXPECT_EQ(map.length, 200704u - 12345u);  // to the extent's end

  u8 in[28] = {};
  // The control code takes the object pointer itself at the start of its input. opened.back() is
  // random.bin only as long as no other Open comes before this line.
  std::memcpy(in, &opened.back(), sizeof(CFSObject*));
  StoreLe32(in + 20, 0);
  u8 out[64] = {};
  u32 returned = 0;
  ASSERT_EQ(v.fs->IoControl(kIoRetrievalPointers, in, sizeof in, out, sizeof out, &returned), kOk);
  EXPECT_EQ(LoadLe32(out), 1u);
  EXPECT_EQ(LoadLe32(out + 8), 200704u / 4096);
  // The extent starts at file offset 0, so taking 12345 off the mapped offset gives its first
  // device byte. map must still hold the result of the GetMap above; the calls below overwrite it.
  EXPECT_EQ(static_cast<u64>(LoadLe32(out + 12)) * 4096, map.deviceOffset - 12345);

  const u64 zero = 0;
  EXPECT_EQ(Open("small.txt")->GetMap(&zero, &all, 0, &map), kOk);
  // GetMap succeeds here although there is no device range to use, and deviceOffset then holds a
  // marker instead: one for inline data, one for compressed extents, one for holes and
  // preallocated space. Callers have to test for these before treating the value as an offset.
  EXPECT_EQ(map.deviceOffset, kMapForbidden);
  EXPECT_EQ(Open("text-zlib.txt")->GetMap(&zero, &all, 0, &map), kOk);
  EXPECT_EQ(map.deviceOffset, kMapCompressed);
  EXPECT_EQ(Open("prealloc.bin")->GetMap(&zero, &all, 0, &map), kOk);
  EXPECT_EQ(map.deviceOffset, kMapHole);
  EXPECT_EQ(Open("sparse.bin")->GetMap(&zero, &all, 0, &map), kOk);  // a hole before the first item
  EXPECT_EQ(map.length, 0u);
  EXPECT_EQ(random->GetMap(&zero, &all, kMapAllocate, &map), kErrNotSupported);
  EXPECT_EQ(Open("link-short")->GetMap(&zero, &all, 0, &map), kErrWrongType);
}

TEST_F(BtrfsFileData, XattrsListAndRead) {
  CFile* small = Open("small.txt");
  u32 total = 0;
  ASSERT_EQ(small->EnumXattr(nullptr, 0, &total), kOk);
  // With a null buffer the call reports the size needed. The names count with their zero bytes: 9
  // + 11 = 20.
  EXPECT_EQ(total, sizeof "user.big" + sizeof "user.color");
  std::vector<char> names(total);
  ASSERT_EQ(small->EnumXattr(names.data(), total, &total), kOk);
  const std::string listed(names.begin(), names.end());
  EXPECT_NE(listed.find(std::string("user.big\0", 9)), std::string::npos);
  EXPECT_NE(listed.find(std::string("user.color\0", 11)), std::string::npos);
  // A buffer that holds only the first name.
  const u32 firstLength = static_cast<u32>(std::strlen(names.data())) + 1;
  // Either order of the names works: the buffer is 11 or 13 bytes long, enough for one name but
  // not for the 20 bytes of both.
  EXPECT_EQ(small->EnumXattr(names.data(), firstLength + 2, &total), kErrMoreData);
  EXPECT_GT(total, firstLength);

  char value[2000];
  u32 length = 0;
  ASSERT_EQ(small->GetXattr("user.color", 10, value, sizeof value, &length), kOk);
  EXPECT_EQ(std::string(value, length), "blue");
  ASSERT_EQ(small->GetXattr("user.big", 8, value, sizeof value, &length), kOk);
  EXPECT_EQ(std::string(value, length), std::string(1500, 'x'));
  // Too small a buffer fails but still reports the full 1500 bytes, and a null buffer of size 0
  // gets the same length with kOk, so a caller can size its buffer and ask again.
  EXPECT_EQ(small->GetXattr("user.big", 8, value, 100, &length), kErrMoreData);
  EXPECT_EQ(length, 1500u);
  EXPECT_EQ(small->GetXattr("user.big", 8, nullptr, 0, &length), kOk);
  EXPECT_EQ(length, 1500u);
  EXPECT_EQ(small->GetXattr("user.absent", 11, value, sizeof value, &length), kErrKeyNotFound);
  EXPECT_EQ(small->GetXattr("user.colour", 11, value, sizeof value, &length), kErrKeyNotFound);
  EXPECT_EQ(small->GetXattr(nullptr, 0, value, sizeof value, &length), kErrInvalidArgument);

  FileInfo info{};
  ASSERT_EQ(small->GetObjectInfo(&info), kOk);
  EXPECT_TRUE(info.attributes & kAttrHasXattrs);
  EXPECT_TRUE(info.attributes & kAttrDriverFlag);  // first extent inline
  EXPECT_TRUE(info.attributes & kAttrInodeRecord);
  EXPECT_EQ(info.size, 18u);
  EXPECT_EQ(info.mode, 0100644);
  ASSERT_EQ(Open("random.bin")->GetObjectInfo(&info), kOk);
  EXPECT_FALSE(info.attributes & (kAttrHasXattrs | kAttrDriverFlag));
  EXPECT_EQ(info.allocatedSize, 200704u);
  ASSERT_EQ(Open("link-short")->GetObjectInfo(&info), kOk);
  EXPECT_TRUE(info.attributes & kAttrSymlink);
  ASSERT_EQ(Open("fifo")->GetObjectInfo(&info), kOk);
  EXPECT_TRUE(info.attributes & kAttrSpecial);
  ASSERT_EQ(v.fs->GetRoot()->GetObjectInfo(&info), kOk);
  EXPECT_EQ(info.attributes & 0x4000016u, 0x4000016u);
  // The root reports the bare inode number 256, without a tree id in the upper bits.
  EXPECT_EQ(info.id, 256u);
}

}  // namespace
