// A container of more than 2^32 blocks: a small image grown, in memory, into
// a device of over 16 TiB whose space manager covers every block through
// chunk-address blocks.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <map>
#include <string>
#include <vector>

#include "ApfsFixture.h"
#include "Sha256.h"
#include "apfs/ApfsFormat.h"
#include "apfs/CApfsSpaceManager.h"
#include "testhost/OpenedPath.h"
#include "unixfs/CEntryNumerator.h"
#include "unixfs/Endian.h"

using namespace apfstest;
using namespace TORV;
using namespace TORV::apfs;

namespace {

// A read-only device of any claimed size that keeps only the blocks written
// to it; the rest read as zeros.
class SparseDevice : public api::IDeviceRWBlock {
 public:
  explicit SparseDevice(u64 size) : m_size(size) {}
  void SetSize(u64 size) { m_size = size; }
  // Adds a zeroed block if there is none yet. A std::map never moves its elements, so a returned
  // reference stays valid while further blocks are added; the test holds one to the space manager
  // throughout.
  std::array<u8, kBlock>& Block(u64 index) {
    auto [it, added] = m_blocks.try_emplace(index);
    if (added) it->second.fill(0);
    return it->second;
  }
  std::map<u64, std::array<u8, kBlock>>& Blocks() { return m_blocks; }
  bool IsReadOnly() override { return true; }
  u32 GetSectorSize() override { return 512; }
  u64 GetSize() override { return m_size; }
  u32 Read(const u64* offset, void* buffer, u32 bytes, u32 flags) override {
    // A hint succeeds without touching the buffer.
    if (flags & kReadHint) return 0;
    // The length is compared with what remains after the offset, because adding the two could
    // overflow.
    if (*offset > m_size || bytes > m_size - *offset) return 0xA0001001;
    auto* out = static_cast<u8*>(buffer);
    // Copies piece by piece up to each block boundary: 200 bytes at offset 4000 are 96 from block
    // 0 and 104 from block 1.
    for (u64 at = *offset, end = *offset + bytes; at < end;) {
      const u64 index = at / kBlock;
      const u32 within = static_cast<u32>(at % kBlock);
      const u32 n = static_cast<u32>(std::min<u64>(kBlock - within, end - at));
      // A lookup with find, not Block(), so that reading a hole does not store a block for it.
      const auto it = m_blocks.find(index);
      if (it == m_blocks.end())
        std::fill_n(out, n, u8{0});
      else
        std::copy_n(it->second.data() + within, n, out);
      out += n;
      at += n;
    }
    return 0;
  }
  u32 Write(const u64*, const void*, u32, u32) override { return 0xA0001020; }
  u32 Flush(u32) override { return 0; }
  u32 IoControl(u32, const void*, u32, void*, u32, u32* returned) override {
    if (returned) *returned = 0;
    return 0xA0001002;
  }
  void Release() override {}

 private:
  u64 m_size;
  std::map<u64, std::array<u8, kBlock>> m_blocks;
};

// The checksum lives in the block's first eight bytes, so this has to come after the last change
// to the block; a later edit would leave it stale.
void Reseal(std::array<u8, kBlock>& block) { StoreLe64(block.data(), ObjectChecksum(block)); }

std::vector<std::string> RootNames(CFileSystem* fs) {
  CDir* root = fs->GetRoot();
  CEntryNumerator* e = nullptr;
  EXPECT_EQ(root->StartFind(&e, kEnumNamesOnly), kOk);
  std::vector<std::string> out;
  FileInfo info{};
  while (e && root->FindNext(e, &info) == kOk) out.emplace_back(reinterpret_cast<const char*>(info.name), info.nameLength);
  if (e) e->Release();
  // Sorted, so that two mounts can be compared whatever order the enumerator returns.
  std::sort(out.begin(), out.end());
  return out;
}

// Hashes what a single read of up to 64 KiB returns, so it suits only files that fit in that. If
// the file cannot be opened, the result is empty and the size is left as it was.
std::string FileSha(CFileSystem* fs, const std::string& name, u64* size) {
  testhost::OpenedPath o(fs, name);
  EXPECT_EQ(o.status, kOk) << name;
  if (o.status != kOk) return {};
  std::vector<u8> bytes(1 << 16);
  u64 position = 0;
  u32 done = 0;
  EXPECT_EQ(o.File()->Read(&position, &done, bytes.data(), static_cast<u32>(bytes.size())), kOk) << name;
  *size = done;
  apfsls::Sha256 sha;
  sha.Update(bytes.data(), done);
  return sha.HexDigest();
}

// Space-manager fields (the main device's record from 0x30).
constexpr u32 kSmChunksPerCib = 0x28, kSmCibsPerCab = 0x2C, kSmBlockCount = 0x30, kSmChunkCount = 0x38,
              kSmCibCount = 0x40, kSmCabCount = 0x44, kSmFreeCount = 0x48, kSmAddressOffset = 0x50;
// A bitmap block holds one bit for each block of its chunk: 8 * 4096 = 32768 blocks, or 128 MiB.
constexpr u32 kBlocksPerChunk = 8 * kBlock;
constexpr u32 kNxBlockCount = 0x28;

}  // namespace

// Takes totals, free counts and names from the small image as a baseline, rebuilds its space
// manager for the larger size, and expects the same names with exactly the added blocks more free.
// The last part shrinks the device under an unchanged container.
TEST(ApfsLargeContainer, MoreThanTwoToThe32BlocksMountListReadAndCountFreeSpace) {
  const std::string image = FixtureImage("compressed");
  // What the engine reads of the image as it is.
  u64 total0 = 0, volumeFree0 = 0, bitmapFree0 = 0, smBlock = 0;
  std::vector<std::string> names0;
  {
    Mount m(image);
    ASSERT_EQ(m.Open(), kOk);
    total0 = m.Container()->GetTotalBlocks();
    u64 total = 0;
    ASSERT_EQ(m.fs->GetVolumeInfo(&volumeFree0, &total, nullptr, nullptr, 0, nullptr, 1, nullptr, 0, nullptr, nullptr),
              kOk);
    bitmapFree0 = m.Container()->SpaceManager()->FreeBits();
    const auto map = m.device.ReadRange(m.Container()->CheckpointMapBlock() * kBlock, kBlock);
    smBlock = CApfsSpaceManager::FindInMap(map.data(), kBlock);
    names0 = RootNames(m.fs);
  }
  ASSERT_NE(smBlock, 0u);

  // Past 2^32 blocks, with a last chunk that is only partly there.
  const u64 total = (1ULL << 32) + 32 * kBlocksPerChunk + 1234;
  SparseDevice device(total * kBlock);
  {
    // Only the image's data ranges: it is a sparse file of mostly holes.
    const int fd = open(image.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    // lseek returns -1 once no data follows, which ends the loop.
    for (off_t data = lseek(fd, 0, SEEK_DATA); data >= 0; data = lseek(fd, data, SEEK_DATA)) {
      const off_t hole = lseek(fd, data, SEEK_HOLE);
      // A data range may begin inside a block, so the start is rounded down to read whole blocks
      // only.
      for (data -= data % kBlock; data < hole; data += kBlock) {
        std::array<u8, kBlock> block{};
        ASSERT_EQ(pread(fd, block.data(), kBlock, data), static_cast<ssize_t>(kBlock));
        // Zero blocks are left out, as the device reads absent blocks as zeros anyway.
        if (std::any_of(block.begin(), block.end(), [](u8 x) { return x != 0; })) device.Block(data / kBlock) = block;
      }
    }
    close(fd);
  }
  // Every container superblock (block 0 and the checkpoints) states the new count.
  for (auto& [index, block] : device.Blocks()) {
    if (index >= total0 || LoadLe32(block.data() + 0x20) != kNxMagic) continue;
    StoreLe64(block.data() + kNxBlockCount, total);
    Reseal(block);
  }

  auto& sm = device.Block(smBlock);
  const u32 chunksPerCib = LoadLe32(sm.data() + kSmChunksPerCib);
  const u32 cibsPerCab = LoadLe32(sm.data() + kSmCibsPerCab);
  const u32 addressOffset = LoadLe32(sm.data() + kSmAddressOffset);
  // Without chunk-address blocks, the address list names the chunk-information blocks directly,
  // which the loop below relies on.
  ASSERT_EQ(LoadLe32(sm.data() + kSmCabCount), 0u);
  ASSERT_GT(chunksPerCib, 0u);
  ASSERT_GT(cibsPerCab, 0u);
  // The image's chunk records, from its chunk-information blocks.
  const u64 chunks0 = LoadLe64(sm.data() + kSmChunkCount);
  std::vector<std::array<u8, 32>> chunks;
  std::array<u8, kBlock> cibTemplate{};
  for (u32 c = 0; c < LoadLe32(sm.data() + kSmCibCount); ++c) {
    const auto& cib = device.Block(LoadLe64(sm.data() + addressOffset + 8 * c));
    // The last one copied serves as template for new blocks, supplying the header fields that are
    // not overwritten.
    cibTemplate = cib;
    for (u32 i = 0; i < LoadLe32(cib.data() + 0x24) && chunks.size() < chunks0; ++i) {
      chunks.emplace_back();
      std::copy_n(cib.data() + 0x28 + 32 * i, 32, chunks.back().data());
    }
  }
  ASSERT_EQ(chunks.size(), chunks0);

  // New structures go past the image's end.
  u64 next = total0 + 16;
  // The image's last chunk now runs to its full size: the added blocks are free.
  {
    auto& last = chunks.back();
    const u32 blocks = LoadLe32(last.data() + 16), freeBlocks = LoadLe32(last.data() + 20);
    const u64 oldBitmap = LoadLe64(last.data() + 24);
    std::array<u8, kBlock> bitmap{};
    // A set bit is a used block. Only a partly used chunk has its bitmap read; for a full or an
    // empty one the free count alone tells what every bit is.
    if (freeBlocks == 0)
      bitmap.fill(0xFF);
    else if (freeBlocks != blocks)
      bitmap = device.Block(oldBitmap);
    // Frees the bits past the old end and keeps those below it. If the chunk had 5000 blocks,
    // clearing starts at bit 0 of byte 625.
    for (u32 bit = blocks; bit < kBlocksPerChunk; ++bit) bitmap[bit / 8] &= static_cast<u8>(~(1u << (bit % 8)));
    device.Block(next) = bitmap;
    StoreLe32(last.data() + 16, kBlocksPerChunk);
    StoreLe32(last.data() + 20, freeBlocks + (kBlocksPerChunk - blocks));
    // The bitmap goes to a new block and the record is pointed at it. It is raw bits without an
    // object header, so it is not resealed.
    StoreLe64(last.data() + 24, next++);
  }
  // Rounded up: 131072 chunks for 2^32 blocks, 32 more, and one for the remaining 1234 blocks,
  // 131105 in all.
  const u64 chunkCount = (total + kBlocksPerChunk - 1) / kBlocksPerChunk;
  for (u64 c = chunks.size(); c < chunkCount; ++c) {
    // Only the first eight bytes survive from the copied record; address, counts and bitmap are
    // all replaced.
    std::array<u8, 32> info = chunks.back();
    const u64 blocks = std::min<u64>(kBlocksPerChunk, total - c * kBlocksPerChunk);
    StoreLe64(info.data() + 8, c * kBlocksPerChunk);
    StoreLe32(info.data() + 16, static_cast<u32>(blocks));
    StoreLe32(info.data() + 20, static_cast<u32>(blocks));
    // Address 0 means no bitmap: the chunk is wholly free, as its equal block and free counts say.
    StoreLe64(info.data() + 24, 0);
    chunks.push_back(info);
  }
  const u32 cibCount = static_cast<u32>((chunkCount + chunksPerCib - 1) / chunksPerCib);
  const u32 cabCount = (cibCount + cibsPerCab - 1) / cibsPerCab;
  // At least two chunk-address blocks, so that the engine has to go on from one to the next.
  ASSERT_GT(cabCount, 1u);
  std::vector<u64> cibs;
  for (u32 c = 0; c < cibCount; ++c) {
    auto& cib = device.Block(next);
    cib = cibTemplate;
    // The object id of these blocks is their own block number, so each copy of the template needs
    // a new one.
    StoreLe64(cib.data() + 8, next);
    // The last block takes only the chunks left over. The index is widened to 64 bits before the
    // multiplication.
    const u32 n = static_cast<u32>(std::min<u64>(chunksPerCib, chunkCount - u64{c} * chunksPerCib));
    StoreLe32(cib.data() + 0x20, c);
    StoreLe32(cib.data() + 0x24, n);
    // Clears the template's records, which would otherwise remain behind a shorter list.
    std::fill(cib.begin() + 0x28, cib.end(), u8{0});
    for (u32 i = 0; i < n; ++i) std::copy_n(chunks[u64{c} * chunksPerCib + i].data(), 32, cib.data() + 0x28 + 32 * i);
    Reseal(cib);
    cibs.push_back(next++);
  }
  // The old list named chunk-information blocks; from here on its slots hold the addresses of
  // chunk-address blocks.
  std::fill(sm.begin() + addressOffset, sm.end(), u8{0});
  for (u32 a = 0; a < cabCount; ++a) {
    auto& cab = device.Block(next);
    cab = cibTemplate;
    StoreLe64(cab.data() + 8, next);
    // Only the low 16 bits, the object type, are replaced; the storage flags above them stay as in
    // the template.
    StoreLe32(cab.data() + 0x18, (LoadLe32(cibTemplate.data() + 0x18) & 0xFFFF0000u) | 8);  // chunk-address block
    const u32 n = std::min(cibsPerCab, cibCount - a * cibsPerCab);
    StoreLe32(cab.data() + 0x20, a);
    StoreLe32(cab.data() + 0x24, n);
    std::fill(cab.begin() + 0x28, cab.end(), u8{0});
    for (u32 i = 0; i < n; ++i) StoreLe64(cab.data() + 0x28 + 8 * i, cibs[u64{a} * cibsPerCab + i]);
    Reseal(cab);
    StoreLe64(sm.data() + addressOffset + 8 * a, next++);
  }
  const u64 added = total - total0;
  StoreLe64(sm.data() + kSmBlockCount, total);
  StoreLe64(sm.data() + kSmChunkCount, chunkCount);
  StoreLe32(sm.data() + kSmCibCount, cibCount);
  StoreLe32(sm.data() + kSmCabCount, cabCount);
  // Built from the free bits counted in the image's bitmaps, since the recorded count is compared
  // with the bitmaps after mounting. The blocks holding the new structures stay marked free, so
  // nothing is subtracted for them.
  StoreLe64(sm.data() + kSmFreeCount, bitmapFree0 + added);
  // Last, after the address list and all counts have been written.
  Reseal(sm);

  testhost::Host host;
  CApfsFileSystem* fs = CApfsFileSystem::Create(&host.memory, &host.strings, &host.time, &host.log);
  ASSERT_NE(fs, nullptr);
  api::IDeviceRWBlock* devices[] = {&device};
  u32 flags = 7;
  const Status mounted = fs->Init(devices, 1, 0x40000000, &flags);
  if (mounted != kOk) {
    // The engine's log goes into the test output first, as the status alone does not say which
    // check failed.
    for (const std::string& line : host.log.Lines()) ADD_FAILURE() << line;
    fs->Release();
    FAIL() << "mount: " << std::hex << mounted;
  }
  auto* container = static_cast<CApfsSuperBlock*>(fs->SuperBlock());
  EXPECT_EQ(container->GetTotalBlocks(), total);
  // The volumes' allocations are what they were; every added block is free.
  u64 volumeFree = 0, volumeTotal = 0;
  ASSERT_EQ(fs->GetVolumeInfo(&volumeFree, &volumeTotal, nullptr, nullptr, 0, nullptr, 1, nullptr, 0, nullptr, nullptr),
            kOk);
  EXPECT_EQ(volumeTotal, total);
  EXPECT_EQ(volumeFree, volumeFree0 + added);
  CApfsSpaceManager* spaceManager = container->SpaceManager();
  EXPECT_EQ(spaceManager->TotalBits(), total);
  EXPECT_EQ(spaceManager->FreeBits(), bitmapFree0 + added);
  EXPECT_EQ(spaceManager->FreeBits(), spaceManager->RecordedFreeBlocks());
  // The longest free run, from the image's free tail to the end, is longer than 32 bits count.
  ASSERT_GT(spaceManager->ExtentCount(), 0u);
  const CDiskBitmap::Extent longest = spaceManager->ExtentByLength(0);
  // Longer than the added blocks alone, so the run has to begin inside the original image and
  // cross its old end without a break.
  EXPECT_GT(longest.length, added);
  EXPECT_GT(longest.length, 0xFFFFFFFFull);
  EXPECT_EQ(longest.start + longest.length, total);
  EXPECT_EQ(spaceManager->LongestSeen(), longest.length);
  EXPECT_EQ(RootNames(fs), names0);
  u64 size = 0;
  EXPECT_EQ(FileSha(fs, "plain.txt", &size), "3af325ce50a9455e70d9cec3b7271e5c316422441f6a3911316509b7aa18c10e");
  EXPECT_EQ(size, 45u);
  // 12388 bytes are three full blocks and 100 bytes, so this read also covers a partial last
  // block.
  EXPECT_EQ(FileSha(fs, "z3-multiblock", &size), "d3ce93d38a0a9e13b0ec52952d31b11c61e926fdcc8544d84c494887303f0949");
  EXPECT_EQ(size, 12388u);
  fs->Release();

  // A device one block short of the count: the count is not believed.
  device.SetSize(total * kBlock - kBlock);
  fs = CApfsFileSystem::Create(&host.memory, &host.strings, &host.time, &host.log);
  ASSERT_NE(fs, nullptr);
  EXPECT_EQ(fs->Init(devices, 1, 0x40000000, &flags), kErrCorrupt);
  EXPECT_TRUE(host.log.Contains("larger than its device"));
  fs->Release();
  // Both file systems share this host, so the count also covers what the failed mount allocated.
  // It holds only after both are released.
  EXPECT_EQ(host.memory.Live(), 0) << "engine memory leaked";
}
