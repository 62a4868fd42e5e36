// lzo and zstd extents: files the kernel wrote with each method, the
// decoders' bounds, and damaged extents on a volume.
#include "BtrfsFixture.h"
#include "ExtentEncoder.h"
#include "btrfs/BtrCompress.h"
#include "btrfs/CBtrFsSuperBlock.h"
#include "btrfs/CBtrTree.h"
#include "unixfs/Endian.h"

using namespace TORV;
using namespace TORV::Btrfs;
using namespace btrfstest;

namespace {

const std::string kCompress = FixturePath("kernel-compress.img");

std::string Patched() {
  std::string expected = ImageText(262144);
  expected.replace(100000, 21, "PATCHED-IN-THE-MIDDLE");
  return expected;
}

std::string Boundary(u32 zeros) {
  return std::string(zeros, '\0') + Noise(4096 - zeros, zeros) + ImageText(131072 - 4096);
}

// The inode number of a file of the top-level tree.
u64 InodeOf(Volume& v, const std::string& path) {
  CFSObject* object = nullptr;
  if (OpenPath(v.fs, path, &object) != kOk) {
    ADD_FAILURE() << path;
    return 0;
  }
  FileInfo info{};
  EXPECT_EQ(object->GetObjectInfo(&info), kOk);
  object->Release();
  return info.id & kInodeMask;
}

// The first EXTENT_DATA item of a file of the top-level tree, as the live tree holds it.
FileExtent FirstExtent(Volume& v, const std::string& path, std::vector<u8>* itemData) {
  FileExtent e;
  BtrItem item;
  CBtrTree* tree = v.fs->Btr()->FsTree();
  if (tree->Search(BtrSearchKey{BtrKey{InodeOf(v, path), kExtentData, 0}, kSearchAny}, &item) != kOk) {
    ADD_FAILURE() << path << " has no extent";
    return e;
  }
  itemData->assign(item.data, item.data + item.size);
  EXPECT_EQ(DecodeFileExtent(itemData->data(), item.size, &e), kOk);
  e.inlineData = nullptr;  // points into the tree's node
  return e;
}

std::vector<u8> Bytes(const std::string& s) { return {s.begin(), s.end()}; }

}  // namespace

TEST(BtrfsCompress, FilesTheKernelCompressedReadAsWritten) {
  const std::string before = FileSha256(kCompress);
  Volume v(kCompress);
  ASSERT_EQ(v.Mount(), kOk);
  const struct {
    const char* name;
    std::string data;
    u8 type;  // of the first extent
    bool compressed;
  } files[] = {{"text.txt", ImageText(600000), kExtentRegular, true},
               {"inline.txt", ImageText(2000), kExtentInline, true},
               {"noise.bin", Noise(50000, 1), kExtentRegular, false},
               {"patched.txt", Patched(), kExtentRegular, true},
               {"boundary-37.bin", Boundary(37), kExtentRegular, true}};
  for (const char* dir : {"lzo", "zstd"}) {
    const u8 method = dir[0] == 'l' ? kCompressLzo : kCompressZstd;
    for (const auto& f : files) {
      const std::string path = std::string(dir) + "/" + f.name;
      SCOPED_TRACE(path);
      std::vector<u8> item;
      const FileExtent e = FirstExtent(v, path, &item);
      EXPECT_EQ(e.type, f.type);
      EXPECT_EQ(e.compression, f.compressed ? method : kCompressNone);
      CFSObject* file = nullptr;
      ASSERT_EQ(OpenPath(v.fs, path, &file), kOk);
      std::string data;
      // Pieces that are no divisor of a sector or an extent.
      EXPECT_EQ(ReadAll(file, &data, 4096 * 3 + 5), kOk);
      EXPECT_TRUE(data == f.data) << "differs from byte " << std::mismatch(data.begin(), data.end(), f.data.begin()).first - data.begin();
      // Across the first extent's end, and the last bytes of the file.
      for (const u64 at : {u64{131072 - 10}, u64{f.data.size() - 7}}) {
        if (at >= f.data.size()) continue;
        char piece[20] = {};
        u32 done = 0;
        ASSERT_EQ(static_cast<CFile*>(file)->Read(&at, &done, piece, sizeof piece), kOk);
        EXPECT_EQ(std::string(piece, done), f.data.substr(at, sizeof piece));
      }
      file->Release();
    }
  }
  EXPECT_FALSE(v.host.log.Contains("does not decode"));
  EXPECT_EQ(FileSha256(kCompress), before);
}

TEST(BtrfsCompress, LzoSegmentHeadersSkipThePaddingBeforeASectorEnd) {
  // The kernel wrote each file's first sector as a segment of 4088 - padding
  // bytes, so the second segment header sits at 4096 after 0 to 3 zero bytes.
  Volume v(kCompress);
  ASSERT_EQ(v.Mount(), kOk);
  for (const u32 zeros : {37u, 38u, 40u, 41u}) {
    const std::string path = "lzo/boundary-" + std::to_string(zeros) + ".bin";
    SCOPED_TRACE(path);
    std::vector<u8> item;
    const FileExtent e = FirstExtent(v, path, &item);
    ASSERT_EQ(e.compression, kCompressLzo);
    const std::vector<u8> stored = v.device.ReadRange(v.fs->Btr()->MapLogical(e.diskBytenr), 4100);
    const u32 first = LoadLe32(stored.data() + 4);
    const u32 padding = zeros == 37 ? 0 : zeros == 38 ? 1 : zeros == 40 ? 2 : 3;
    EXPECT_EQ(first, 4088 - padding);
    EXPECT_EQ(std::vector<u8>(stored.begin() + 8 + first, stored.begin() + 4096), std::vector<u8>(padding, 0));
    std::string data;
    ASSERT_EQ(ReadPath(v.fs, path, &data), kOk);
    EXPECT_TRUE(data == Boundary(zeros));
  }
}

TEST(BtrfsCompress, DecodersRoundTripAndStayInsideTheirOutput) {
  testhost::HeapMemory memory;
  const std::string text = ImageText(kMaxCompressedExtent);
  const std::string noise = Noise(kMaxCompressedExtent, 9);
  const struct {
    const char* what;
    std::string plain;
  } cases[] = {{"one byte", "x"},
               {"one sector less a byte", text.substr(0, 4095)},
               {"one sector", text.substr(0, 4096)},
               {"one sector and a byte", text.substr(0, 4097)},
               {"128 KiB of text", text},
               {"128 KiB of noise", noise},
               {"noise and text by turns", noise.substr(0, 5000) + text.substr(0, 7000) + noise.substr(9, 3000)}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::vector<u8> plain = Bytes(c.plain);
    const u32 n = static_cast<u32>(plain.size());
    for (const u32 sector : {4096u, 65536u}) {
      SCOPED_TRACE(sector);
      const std::vector<u8> stored = LzoExtent(plain, sector);
      std::vector<u8> out(n + 1, 0xEE);
      u32 produced = 0;
      ASSERT_EQ(DecodeLzoExtent(stored, sector, out.data(), n, &produced), kOk);
      EXPECT_EQ(produced, n);
      EXPECT_TRUE(std::equal(plain.begin(), plain.end(), out.begin()));
      EXPECT_EQ(out[n], 0xEE);
      // Stored as the kernel never stores it: a header across the sector end.
      if (const std::vector<u8> straddling = LzoExtent(plain, sector, false); straddling != stored) {
        EXPECT_EQ(DecodeLzoExtent(straddling, sector, out.data(), n, &produced), kErrCorrupt);
      }
      // One byte of room less than the data needs.
      EXPECT_EQ(DecodeLzoExtent(stored, sector, out.data(), n - 1, &produced), kErrCorrupt);
      EXPECT_EQ(out[n], 0xEE);
    }
    const std::vector<u8> frame = ZstdExtent(plain);
    std::vector<u8> padded = frame;
    padded.resize((frame.size() + 4095) / 4096 * 4096, 0);  // as a regular extent holds it
    std::vector<u8> out(n + 1, 0xEE);
    u32 produced = 0;
    ASSERT_EQ(DecodeZstdExtent(&memory, padded, out.data(), n, &produced), kOk);
    EXPECT_EQ(produced, n);
    EXPECT_TRUE(std::equal(plain.begin(), plain.end(), out.begin()));
    EXPECT_EQ(DecodeZstdExtent(&memory, frame, out.data(), n - 1, &produced), kErrCorrupt);
    EXPECT_EQ(out[n], 0xEE);
  }
}

TEST(BtrfsCompress, DamagedStoredFormsAreCorrupt) {
  testhost::HeapMemory memory;
  const std::vector<u8> plain = Bytes(ImageText(20000));
  const std::vector<u8> lzo = LzoExtent(plain);
  const u32 firstLength = LoadLe32(lzo.data() + 4);
  auto lzoWith = [&](u32 at, u32 value) {
    std::vector<u8> damaged = lzo;
    StoreLe32(damaged.data() + at, value);
    return damaged;
  };
  std::vector<u8> cut = lzo;
  cut.pop_back();
  const std::vector<u8> zstd = ZstdExtent(plain);
  std::vector<u8> zstdCut(zstd.begin(), zstd.end() - 3);
  std::vector<u8> zstdBadMagic = zstd;
  zstdBadMagic[0] ^= 0xFF;
  // A frame that asks for a 1 MiB window: nothing the kernel writes, and more memory than any extent needs.
  std::vector<u8> bigWindow(ZSTD_compressBound(1u << 20));
  {
    const std::vector<u8> big = Bytes(Noise(1u << 20, 3));
    ZSTD_CCtx* cctx = ZSTD_createCCtx();
    ZSTD_CCtx_setParameter(cctx, ZSTD_c_windowLog, 20);
    bigWindow.resize(ZSTD_compress2(cctx, bigWindow.data(), bigWindow.size(), big.data(), big.size()));
    ZSTD_freeCCtx(cctx);
  }
  const struct {
    const char* what;
    std::vector<u8> stored;
    bool zstd;
  } cases[] = {
      {"lzo: shorter than its length field", {0x10, 0}, false},
      {"lzo: total length beyond the stored bytes", cut, false},
      {"lzo: total length below its own field", lzoWith(0, 3), false},
      {"lzo: empty segment", lzoWith(4, 0), false},
      {"lzo: segment beyond the total length", lzoWith(4, static_cast<u32>(lzo.size())), false},
      {"lzo: segment longer than any sector can make", lzoWith(0, 0xFFFFFFFF), false},
      {"lzo: segment cut short", lzoWith(4, firstLength - 1), false},
      {"zstd: frame cut short", zstdCut, true},
      {"zstd: no frame magic", zstdBadMagic, true},
      {"zstd: zeros", std::vector<u8>(4096, 0), true},
      {"zstd: window beyond 128 KiB", bigWindow, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<u8> out(kMaxCompressedExtent);
    u32 produced = 1;
    const Status s = c.zstd ? DecodeZstdExtent(&memory, c.stored, out.data(), kMaxCompressedExtent, &produced)
                            : DecodeLzoExtent(c.stored, 4096, out.data(), kMaxCompressedExtent, &produced);
    EXPECT_EQ(s, kErrCorrupt);
    EXPECT_EQ(produced, 0u);
  }
  EXPECT_EQ(memory.Live(), 0);
  // The zstd decoder's own memory comes from the engine.
  u32 produced = 0;
  std::vector<u8> out(plain.size());
  memory.FailAfter(0);
  EXPECT_EQ(DecodeZstdExtent(&memory, zstd, out.data(), static_cast<u32>(out.size()), &produced), kErrNoMemory);
  memory.FailAfter(-1);
  EXPECT_EQ(DecodeZstdExtent(&memory, zstd, out.data(), static_cast<u32>(out.size()), &produced), kOk);
  EXPECT_GT(memory.TotalAllocs(), 0);
  EXPECT_EQ(memory.Live(), 0);
}

TEST(BtrfsCompress, DamagedExtentsOnTheVolumeAreRefused) {
  // Bytes of the stored extents change; the tree stays intact. The data
  // checksums catch every change of a regular extent, even one that still
  // decodes (a flipped literal byte); inline data is checked by its leaf's
  // checksum, which the patch renews, so the decoders must catch it.
  const std::string kChecksum = "Data checksum", kDecode = "does not decode";
  const struct {
    const char* path;
    u32 at;  // into the stored extent
    std::vector<u8> bytes;  // none: the byte there is inverted
    const std::string& logged;
  } cases[] = {{"lzo/text.txt", 0, {0xFF, 0xFF, 0xFF, 0x7F}, kChecksum},  // total length
               {"lzo/text.txt", 4, {0x00, 0x80, 0x00, 0x00}, kChecksum},  // first segment length
               {"lzo/boundary-37.bin", 200, {}, kChecksum},               // a literal byte
               {"zstd/text.txt", 0, {0x00, 0x00, 0x00, 0x00}, kChecksum},  // frame magic
               {"zstd/boundary-37.bin", 200, {}, kChecksum},
               {"lzo/inline.txt", 4, {0xFF, 0xFF, 0x00, 0x00}, kDecode},
               {"lzo/inline.txt", 0, {0x00, 0x10, 0x00, 0x00}, kDecode},
               {"zstd/inline.txt", 0, {0x00}, kDecode},
               {"zstd/inline.txt", 8, std::vector<u8>(40, 0xA5), kDecode}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " at " + std::to_string(c.at));
    Volume probe(kCompress);
    ASSERT_EQ(probe.Mount(), kOk);
    std::vector<u8> item;
    const FileExtent e = FirstExtent(probe, c.path, &item);
    ASSERT_NE(e.compression, kCompressNone);
    Volume v(kCompress);
    if (e.type == kExtentInline) {
      // The inline data lives in the leaf: patch every copy and give it a valid checksum.
      for (const ItemAt& i : LeavesWithKey(kCompress, kFsTreeId, BtrKey{InodeOf(probe, c.path), kExtentData, 0}))
        PatchNode(v.device, kCompress, i.node, i.offset + kExtentInlineHeader + c.at, c.bytes);
    } else {
      const u64 at = probe.fs->Btr()->MapLogical(e.diskBytenr) + c.at;
      std::vector<u8> bytes = c.bytes;
      if (bytes.empty()) bytes = {static_cast<u8>(~v.device.ReadRange(at, 1)[0])};
      v.device.Patch(at, bytes);
    }
    ASSERT_EQ(v.Mount(), kOk);
    std::string data;
    EXPECT_EQ(ReadPath(v.fs, c.path, &data), kErrCorrupt);
    EXPECT_TRUE(v.host.log.Contains(c.logged));
    EXPECT_LT(v.host.memory.Live(), 10000);
  }
}

TEST(BtrfsCompress, UnknownMethodsAreRefusedAsUnsupported) {
  Volume v(kCompress);
  ASSERT_EQ(v.Mount(), kOk);
  std::vector<u8> item;
  const FileExtent e = FirstExtent(v, "zstd/text.txt", &item);
  ASSERT_EQ(e.compression, kCompressZstd);
  Volume damaged(kCompress);
  for (const ItemAt& i : LeavesWithKey(kCompress, kFsTreeId, BtrKey{InodeOf(v, "zstd/text.txt"), kExtentData, 0}))
    PatchNode(damaged.device, kCompress, i.node, i.offset + 16, {4});  // compression
  ASSERT_EQ(damaged.Mount(), kOk);
  std::string data;
  EXPECT_EQ(ReadPath(damaged.fs, "zstd/text.txt", &data), kErrUnsupported);
  EXPECT_TRUE(damaged.host.log.Contains("compressed with method 4"));
}
