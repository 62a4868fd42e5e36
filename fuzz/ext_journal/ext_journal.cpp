// Arbitrary bytes as the start of an ext volume (the rest reads as zeros):
// superblock and descriptor checks, bitmaps, the journal scan and replay on a
// writable copy, a root listing, a few allocations and the flush. The
// superblock and descriptor checksums are recomputed first so mutations reach
// the journal and the bitmaps.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "extfs2/CExtFsFileSystem.h"
#include "extfs2/CExtSuperBlock.h"
#include "extfs2/ExtFormat.h"
#include "probe/CVolumeProbe.h"
#include "testhost/TestHost.h"
#include "unixfs/CEntryNumerator.h"
#include "unixfs/CFSObject.h"

using namespace TORV;
using namespace TORV::ExtFS2;

namespace {

constexpr std::size_t kMaxInput = 4 << 20;
constexpr u64 kMaxDevice = 8 << 20;

void RepairChecksums(std::vector<u8>& bytes) {
  u8* sb = bytes.data() + kSuperBlockOffset;
  const u32 logBlock = Sb32(sb, sbf::kLogBlockSize);
  const u32 bpg = Sb32(sb, sbf::kBlocksPerGroup);
  if (logBlock <= kMaxLogBlockSize && bpg) {
    const u32 bs = 1024u << logBlock;
    const u32 dsz = SbDescSize(sb);
    const u64 blocks = SbBlocksCount(sb);
    const u32 first = Sb32(sb, sbf::kFirstDataBlock);
    const u32 seed = (Sb32(sb, sbf::kRoCompat) & kRoCompatMetadataCsum) ? MetadataSeed(sb) : 0;
    if (dsz <= bs && blocks > first && blocks < (1ULL << 32)) {
      const u64 groups = (blocks - first + bpg - 1) / bpg;
      const u64 table = (first + 1ULL) * bs;
      for (u64 g = 0; g < groups && table + (g + 1) * dsz <= bytes.size(); ++g) {
        u8* desc = bytes.data() + table + g * dsz;
        StoreLe16(desc + 0x1E, DescriptorChecksum(sb, seed, static_cast<u32>(g), desc, dsz));
      }
    }
  }
  if (Sb32(sb, sbf::kRoCompat) & kRoCompatMetadataCsum) StoreLe32(sb + sbf::kChecksum, SuperBlockChecksum(sb));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < kSuperBlockOffset + kSuperBlockSize || size > kMaxInput) return 0;
  std::vector<u8> bytes(data, data + size);
  RepairChecksums(bytes);
  const u8* sb = bytes.data() + kSuperBlockOffset;
  const u32 logBlock = Sb32(sb, sbf::kLogBlockSize);
  u64 claimed = logBlock <= kMaxLogBlockSize ? SbBlocksCount(sb) << (10 + logBlock) : 0;
  if (claimed > kMaxDevice) claimed = kMaxDevice;
  if (claimed > bytes.size()) bytes.resize(claimed, 0);
  for (const bool writable : {false, true}) {
    testhost::MemBlockDevice device(bytes, 512, !writable);
    testhost::Host host;
    const api::PlatformRecord record = host.Record();
    CVolumeProbe probe;
    probe.Init(&host.memory, &record);
    api::IDeviceRWBlock* devices[] = {&device};
    u32 type = 0, flags = 0;
    if (probe.Mount(devices, &host.time, &host.log, &type, &flags, kFsTypeExt2, 0) != kOk) continue;
    auto* fs = static_cast<CExtFsFileSystem*>(probe.GetFileSystem());
    CEntryNumerator* e = nullptr;
    if (fs->GetRoot()->StartFind(&e, 0) == kOk) {
      FileInfo info{};
      for (int i = 0; i < 256 && fs->GetRoot()->FindNext(e, &info) == kOk; ++i) {
      }
      e->Release();
    }
    if (writable) {
      CExtSuperBlock* ext = fs->Ext();
      u64 first = 0;
      u32 got = 0;
      if (ext->AllocBlocks(9, &first, &got, 0) == kOk) ext->FreeBlocks(first, got);
      u32 inode = 0;
      if (ext->AllocInode(&inode) == kOk) ext->FreeInodeNumber(inode);
      fs->Flush(true);
    }
    probe.Close();
  }
  return 0;
}
