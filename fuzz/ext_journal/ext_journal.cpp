// Arbitrary bytes as the start of an ext volume (the rest reads as zeros):
// superblock and descriptor checks, bitmaps, the journal scan and replay on a
// writable copy, a root listing, a few allocations and the flush. The
// superblock and descriptor checksums are recomputed first so mutations reach
// the journal and the bitmaps.
//
// The replay must write nothing e2fsck's recovery would not: the log is
// walked here apart from the driver, as e2fsck walks it, and every block the
// mount changed (but the superblock, the group descriptors and the log's
// superblock, which the mount itself rewrites) must be a block a sound,
// committed transaction before any damaged one logs, with one of the contents
// logged for it, inside the volume and outside the log.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <set>
#include <vector>

#include "../common/ExtInput.h"
#include "extfs2/CExtFsFileSystem.h"
#include "extfs2/CExtSuperBlock.h"
#include "extfs2/ExtFormat.h"
#include "probe/CVolumeProbe.h"
#include "testhost/TestHost.h"
#include "unixfs/CEntryNumerator.h"
#include "unixfs/CFSObject.h"
#include "unixfs/CUnixInode.h"
#include "unixfs/Crc.h"
#include "unixfs/Endian.h"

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

// What e2fsck's recovery may write home: for each block, the contents the
// replayable transactions log for it. `logBlocks` are the log's own blocks.
struct Reference {
  std::set<u64> logBlocks;
  std::map<u64, std::vector<std::vector<u8>>> copies;
  u64 journalSuper = ~0ULL;
};

// The journal's blocks on the volume, as a read-only mount maps them; empty
// when they cannot all be mapped (the replay must then write nothing).
std::vector<u64> MapJournal(CExtSuperBlock* ext, const std::vector<u8>& bytes) {
  std::vector<u64> blocks;
  CUnixInode* inode = nullptr;
  const u8* sb = bytes.data() + kSuperBlockOffset;
  if (ext->GetInode(Sb32(sb, sbf::kJournalInum), &inode, false) != kOk) return blocks;
  const u32 bs = ext->BlockSize();
  u64 device = 0;
  u32 run = 0;
  if (inode->LoadBlocks(0, 1, &device, &run, false) == kOk && device != ~0ULL && (device + 1) * bs <= bytes.size()) {
    const u32 maxLen = LoadBe32(bytes.data() + device * bs + 0x10);
    for (u64 i = 0; i < maxLen && maxLen <= kMaxDevice / 1024;) {
      if (inode->LoadBlocks(i, static_cast<u32>(maxLen - i), &device, &run, false) != kOk || device == ~0ULL || !run) {
        blocks.clear();
        break;
      }
      for (u32 k = 0; k < run && i < maxLen; ++k, ++i) blocks.push_back(device + k);
    }
  }
  inode->Release();
  return blocks;
}

// The log walked as e2fsck's recovery walks it: from s_start, each block of
// the expected sequence; a transaction counts once its commit block is met
// with every checksum sound. The first damaged one ends the walk, and a
// damaged descriptor or revoke block in a transaction no older than the one
// before it means e2fsck replays nothing at all.
Reference Walk(const std::vector<u8>& bytes, const std::vector<u64>& log, u32 bs) {
  Reference ref;
  ref.logBlocks.insert(log.begin(), log.end());
  if (log.empty()) return ref;
  ref.journalSuper = log[0];
  const auto block = [&](u64 index) -> std::vector<u8> {
    std::vector<u8> b(bs, 0);
    if (index < log.size() && (log[index] + 1) * bs <= bytes.size())
      std::copy_n(bytes.begin() + static_cast<long>(log[index] * bs), bs, b.begin());
    return b;
  };
  const std::vector<u8> jsb = block(0);
  const u8* sb = bytes.data() + kSuperBlockOffset;
  const u32 maxLen = LoadBe32(jsb.data() + 0x10), first = LoadBe32(jsb.data() + 0x14);
  const u32 start = LoadBe32(jsb.data() + 0x1C), incompat = LoadBe32(jsb.data() + 0x28);
  if (!(Sb32(sb, sbf::kIncompat) & kIncompatRecover) || start == 0 || first == 0 || first >= maxLen ||
      maxLen > log.size() || start < first || start >= maxLen)
    return ref;
  const bool csum = incompat & 0x18, v3 = incompat & 0x10, wide = incompat & 0x2;
  const u32 tagBytes = v3 ? 16 : 8 + (wide ? 4 : 0) + (incompat & 0x8 ? 2 : 0), tail = csum ? 4 : 0;
  const u32 seed = Crc32c(0xFFFFFFFFu, jsb.data() + 0x30, 16);
  const auto sumWithout = [&](std::vector<u8> b, u32 at) {
    StoreBe32(b.data() + at, 0);
    return Crc32c(seed, b.data(), bs);
  };
  const auto next = [&](u64 at) { return at + 1 >= maxLen ? first : at + 1; };
  std::map<u64, std::vector<std::vector<u8>>> pending;
  bool damaged = false, blockDamaged = false;
  u64 lastTime = 0;
  u32 expected = LoadBe32(jsb.data() + 0x18);
  u64 at = start;
  for (u64 steps = 0; steps < maxLen; ++steps) {
    std::vector<u8> b = block(at);
    if (LoadBe32(b.data()) != 0xC03B3998 || LoadBe32(b.data() + 8) != expected) break;
    const u32 type = LoadBe32(b.data() + 4);
    if (type == 1 || type == 5) {
      if (csum && LoadBe32(b.data() + bs - 4) != sumWithout(b, bs - 4)) blockDamaged = true;
      at = next(at);
      if (type == 5) continue;
      for (u32 off = 12; off + tagBytes <= bs - tail;) {
        const u8* tag = b.data() + off;
        const u64 home = LoadBe32(tag) | (wide ? static_cast<u64>(LoadBe32(tag + 8)) << 32 : 0);
        std::vector<u8> data = block(at);
        u8 sequence[4];
        StoreBe32(sequence, expected);
        const u32 crc = Crc32c(Crc32c(seed, sequence, 4), data.data(), bs);
        if (csum && (v3 ? LoadBe32(tag + 12) != crc : LoadBe16(tag + 4) != static_cast<u16>(crc))) damaged = true;
        if (tag[7] & 1) StoreBe32(data.data(), 0xC03B3998);
        pending[home].push_back(std::move(data));
        at = next(at);
        off += tagBytes + ((tag[7] & 2) ? 0 : 16);
        if (tag[7] & 8) break;
      }
      continue;
    }
    if (type != 2) break;
    const u64 time = (static_cast<u64>(LoadBe32(b.data() + 48)) << 32) | LoadBe32(b.data() + 52);
    if (csum && LoadBe32(b.data() + 16) != sumWithout(b, 16)) damaged = true;
    if (blockDamaged) {
      if (time >= lastTime) ref.copies.clear();
      break;
    }
    if (damaged) break;
    for (auto& [home, list] : pending)
      for (auto& data : list) ref.copies[home].push_back(std::move(data));
    pending.clear();
    lastTime = time;
    ++expected;
    at = next(at);
  }
  return ref;
}

// Every block the mount changed is one the reference allows, with a logged content.
void CheckReplay(const std::vector<u8>& before, const std::vector<u8>& after, const Reference& ref, u32 bs) {
  const u8* sb = before.data() + kSuperBlockOffset;
  const u64 blocks = SbBlocksCount(sb);
  const u64 superBlock = kSuperBlockOffset / bs;
  const u64 gdtFirst = Sb32(sb, sbf::kFirstDataBlock) + 1ULL;
  const u64 groups = (blocks - Sb32(sb, sbf::kFirstDataBlock) + Sb32(sb, sbf::kBlocksPerGroup) - 1) /
                     Sb32(sb, sbf::kBlocksPerGroup);
  const u64 gdtBlocks = (groups * SbDescSize(sb) + bs - 1) / bs;
  for (u64 b = 0; (b + 1) * bs <= before.size() && (b + 1) * bs <= after.size(); ++b) {
    const u8* old = before.data() + b * bs;
    const u8* now = after.data() + b * bs;
    if (std::equal(old, old + bs, now)) continue;
    if (b == superBlock || (b >= gdtFirst && b < gdtFirst + gdtBlocks) || b == ref.journalSuper) continue;
    const auto it = ref.copies.find(b);
    bool logged = false;
    if (it != ref.copies.end())
      for (const auto& copy : it->second) logged = logged || std::equal(copy.begin(), copy.end(), now);
    // A block no sound transaction logs with these bytes, inside the log, or past the volume's end.
    if (!logged || ref.logBlocks.count(b) || b >= blocks) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < kSuperBlockOffset + kSuperBlockSize || size > kMaxInput) return 0;
  std::vector<u8> bytes(data, data + size);
  RepairChecksums(bytes);
  fuzzinput::PadToClaimedVolume(bytes, kMaxDevice);
  std::vector<u64> journal;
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
    const u32 bs = fs->Ext()->BlockSize();
    if (!writable && (Sb32(bytes.data() + kSuperBlockOffset, sbf::kCompat) & kCompatHasJournal))
      journal = MapJournal(fs->Ext(), bytes);
    if (writable) CheckReplay(bytes, device.Bytes(), Walk(bytes, journal, bs), bs);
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
