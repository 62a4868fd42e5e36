/*
 * Mounts an ext volume and owns its superblock, group descriptors, block and inode bitmaps and
 * journal while it is in use. InitExt leads the mount: Load checks the geometry, InitBitmaps
 * prepares the system zone and the bitmaps, RunJournal replays or rejects the log, and
 * StartJournalling opens the way for changes. Allocation and release then work on the bitmaps and
 * mark copies in memory as dirty, which Flush writes out in a fixed order. While a transaction is
 * running, freed blocks are held back and are not at once available again. Doubts about the
 * volume's state mostly end in a read-only mount rather than a failed one.
 */
#include "extfs2/CExtSuperBlock.h"

#include <algorithm>
#include <cstring>

#include "extfs2/CExtFsInode.h"
#include "extfs2/CJRunningTransaction.h"
#include "extfs2/CJTransaction.h"
#include "extfs2/CJournal.h"
#include "unixfs/CUnixBlock.h"
#include "unixfs/Log.h"

namespace TORV::ExtFS2 {

namespace {
// The clock counts in units of 100 nanoseconds, ten million to the second.
constexpr u64 kUnitsPerSecond = 10000000ULL;

// Logs the reason and hands the status back, so a failed check can log and return in one
// statement.
Status Refuse(api::ILog* log, Status status, const char* text) {
  TORV_TRACE(log, kLogError, "%s", text);
  return status;
}
}  // namespace

CExtSuperBlock::CExtSuperBlock(api::IMemoryManager* memory, api::ILog* log) : CUnixSuperBlock(memory, log) {}

// The order matters: Flush hands the pending changes to the journal while it still runs,
// StopJournalling then closes it, and after that the journal object and the buffers can go. A
// failure is logged and the teardown goes on, since a destructor cannot report it.
CExtSuperBlock::~CExtSuperBlock() {
  TORV_TRACE(m_log, kLogOp, "CExtSuperBlock::~CExtSuperBlock");
  if (Status s = Flush(); s != kOk) TORV_TRACE(m_log, kLogError, "Flushing of superblock returned error");
  if (Status s = StopJournalling(); s != kOk)
    TORV_TRACE(m_log, kLogError, "The journal could not be closed cleanly (0x%x): the next mount replays it", s);
  m_initialised = false;
  if (m_journal) delete m_journal;
  m_journal = nullptr;
  // The base destructor flushes again; nothing of ours may be written by then.
  m_superDirty = m_descDirty = false;
  if (m_super) m_memory->Free(m_super);
  if (m_desc) m_memory->Free(m_desc);
  if (m_zone) m_memory->Free(m_zone);
  if (m_descOnDisk) m_memory->Free(m_descOnDisk);
  if (m_editorBuffers) m_memory->Free(m_editorBuffers);
  m_super = m_desc = m_descOnDisk = m_editorBuffers = nullptr;
}

// Hands out the one spare buffer of four blocks, or allocates another when it is in use. The
// caller owns the result until it passes it to GiveEditorBuffers, must expect null when memory
// runs out, and finds old or undefined content in it.
u8* CExtSuperBlock::TakeEditorBuffers() {
  u8* buffers = m_editorBuffers;
  m_editorBuffers = nullptr;
  return buffers ? buffers : static_cast<u8*>(m_memory->Alloc(4 * BlockSize(), 0));
}

void CExtSuperBlock::GiveEditorBuffers(u8* buffers) {
  // Editors may nest (a folder's child checked while the folder is open for
  // an edit): the first one back is kept, any other freed.
  if (!m_editorBuffers)
    m_editorBuffers = buffers;
  else if (buffers)
    m_memory->Free(buffers);
}

// Turns the clock's count from 1601 into Unix seconds. Without a clock, or with one set before
// 1970, the result is 0, which ReleaseInode has to replace where zero has a meaning of its own.
u32 CExtSuperBlock::NowUnix() const {
  if (!m_time) return 0;
  const u64 units = m_time->Now();
  const u64 seconds = units / kUnitsPerSecond;
  return seconds < static_cast<u64>(kSecondsFrom1601To1970) ? 0 : static_cast<u32>(seconds - kSecondsFrom1601To1970);
}

// Keeps the clock's own units but raises earlier times to the start of 1970, so that subtracting
// the 1970 offset from the result cannot go below zero.
u64 CExtSuperBlock::NowUnits() const {
  constexpr u64 k1970 = static_cast<u64>(kSecondsFrom1601To1970) * kUnitsPerSecond;
  const u64 units = m_time ? m_time->Now() : 0;
  return units < k1970 ? k1970 : units;
}

// ---- load ----

Status CExtSuperBlock::Load() {
  // The buffer is kept between calls, because RunJournal loads again after a replay. The
  // superblock is read straight into it, so after a failed check it holds the rejected content,
  // while the geometry members are assigned once the checks have passed.
  if (!m_super) m_super = static_cast<u8*>(m_memory->Alloc(kSuperBlockSize, api::IMemoryManager::kAllocZeroed));
  if (!m_super) return TORV_FAIL(m_log, kErrNoMemory);
  const u64 deviceSize = m_device->GetSize();
  if (deviceSize < kSuperBlockOffset + kSuperBlockSize) return Refuse(m_log, kErrWrongFileSystem, "Device is too small for ext");
  if (Status s = ReadBytes(kSuperBlockOffset, m_super, kSuperBlockSize); s != kOk) return TORV_FAIL(m_log, s);
  const u8* sb = m_super;
  m_ext4 = IsExt4(sb);
  const u32 logBlock = Sb32(sb, sbf::kLogBlockSize);
  TORV_TRACE(m_log, kLogParams, "=== Parameters of EXTFS->le ======");
  TORV_TRACE(m_log, kLogParams, "Bytes                : 0x%llx, %s", static_cast<unsigned long long>(deviceSize),
             m_device->IsReadOnly() ? "ro" : "rw");
  TORV_TRACE(m_log, kLogParams, "Magic [0xef53]       : 0x%x", Sb16(sb, sbf::kMagic));
  TORV_TRACE(m_log, kLogParams, "Revision level [1.0] : %d.%d", Sb32(sb, sbf::kRevLevel), Sb16(sb, sbf::kMinorRev));
  TORV_TRACE(m_log, kLogParams, "State                : 0x%x", Sb16(sb, sbf::kState));
  TORV_TRACE(m_log, kLogParams, "Block size           : 0x%x", logBlock <= kMaxLogBlockSize ? 1024u << logBlock : 0u);
  TORV_TRACE(m_log, kLogParams, "Blocks count         : 0x%x", Sb32(sb, sbf::kBlocksCountLo));
  TORV_TRACE(m_log, kLogParams, "Free Blocks count    : 0x%x", Sb32(sb, sbf::kFreeBlocksLo));
  TORV_TRACE(m_log, kLogParams, "Inode size           : 0x%x", Sb16(sb, sbf::kInodeSize));
  TORV_TRACE(m_log, kLogParams, "Inodes count         : 0x%x", Sb32(sb, sbf::kInodesCount));
  TORV_TRACE(m_log, kLogParams, "Free Inodes count    : 0x%x", Sb32(sb, sbf::kFreeInodes));
  TORV_TRACE(m_log, kLogParams, "FS features          : compat=0x%x ro_compat=0x%x incompat=0x%x", Sb32(sb, sbf::kCompat),
             Sb32(sb, sbf::kRoCompat), Sb32(sb, sbf::kIncompat));
  TORV_TRACE(m_log, kLogParams, "==================================");

  if (Sb16(sb, sbf::kMagic) != kExtMagic) return Refuse(m_log, kErrWrongFileSystem, "Invalid Magic Number");
  const u32 revision = Sb32(sb, sbf::kRevLevel);
  if (revision >= 2) return Refuse(m_log, kErrWrongFileSystem, "Ext revision is too hight to use");
  if (revision == 0) return Refuse(m_log, kErrWrongFileSystem, "Ext revision 0 is not supported");
  if (u32 os = Sb32(sb, sbf::kCreatorOs); os != 0) {
    TORV_TRACE(m_log, kLogError, "Not linux fs, creator_os = 0x%x", os);
    return kErrWrongFileSystem;
  }
  // Bounds the shift on the next line; the trace above makes the same test before it shifts.
  if (logBlock > kMaxLogBlockSize) return Refuse(m_log, kErrWrongFileSystem, "Block size is invalid");
  const u32 bs = 1024u << logBlock;
  const u32 isz = Sb16(sb, sbf::kInodeSize);
  // An inode needs at least 128 bytes and must divide the block evenly, so that none crosses a
  // block boundary.
  if (isz <= 127 || isz > bs || bs % isz) return Refuse(m_log, kErrWrongFileSystem, "Inode size is invalid");
  const u32 ipg = Sb32(sb, sbf::kInodesPerGroup);
  if (ipg == 0) return Refuse(m_log, kErrWrongFileSystem, "Inode number of INODES per group is invalid");
  if (u32 unknown = Sb32(sb, sbf::kIncompat) & ~kIncompatAccepted) {
    TORV_TRACE(m_log, kLogError, "Unsupported incompatible features: 0x%x", unknown);
    // The unknown feature bits travel to the caller through outFlags, cut to the low 20 bits so
    // that they stay clear of the flag bits above.
    m_unsupported = kOutUnsupported | (unknown & 0xFFFFF);
    return kErrWrongFileSystem;
  }
  const u64 blocks = SbBlocksCount(sb);
  // Later code keeps block numbers and bitmap sizes in 32 bits, as in FindBlocks and InitBitmaps,
  // and relies on this limit.
  if (blocks >> 32) return Refuse(m_log, kErrWrongFileSystem, "64 bit filesystem with blocks count > 2^32 not supported");
  if (Sb32(sb, sbf::kRoCompat) & kRoCompatBigalloc) {
    m_unsupported = kOutUnsupported | kOutBigalloc;
    return Refuse(m_log, kErrWrongFileSystem, "Bigalloc feature isn't supported");
  }
  // Rounds the inode table up to whole blocks: 8192 inodes of 256 bytes in blocks of 4096 take
  // 512. The limit for these sizes is 65536 - 16 = 65520 blocks.
  const u64 inodeBlocks = (static_cast<u64>(isz) * ipg + bs - 1) / bs;
  if (inodeBlocks > 65536u - bs / isz) {
    TORV_TRACE(m_log, kLogError, "Bad inode_blocks_per_group: 0x%llx", static_cast<unsigned long long>(inodeBlocks));
    return kErrWrongFileSystem;
  }
  // Geometry.
  const u32 dsz = SbDescSize(sb);
  const u32 bpg = Sb32(sb, sbf::kBlocksPerGroup);
  const u32 firstData = Sb32(sb, sbf::kFirstDataBlock);
  if (dsz > bs) {
    TORV_TRACE(m_log, kLogError, "Bad blocks_per_group: 0x%x", bpg);
    return kErrWrongFileSystem;
  }
  // Descriptors larger than 32 bytes must be a power of two from 64 up, so that a whole number of
  // them fills a block.
  if (dsz > 32 && (dsz < 64 || (dsz & (dsz - 1)))) {
    TORV_ERROR(m_log, kErrCorrupt, "Bad descriptor size: 0x%x", dsz);
    return kErrCorrupt;
  }
  const u32 logCluster = Sb32(sb, sbf::kLogClusterSize);
  // The ratio is 1 when cluster and block size are equal, and also when the stored value is out of
  // range; the bound of 16 keeps the shift small.
  const u64 clusterRatio = logCluster >= logBlock && logCluster - logBlock < 16 ? 1ULL << (logCluster - logBlock) : 1;
  if (bpg == 0 || bpg > clusterRatio * 65528u || blocks <= firstData) {
    TORV_TRACE(m_log, kLogError, "Bad blocks_per_group: 0x%x", bpg);
    return kErrWrongFileSystem;
  }
  // Whole bytes per group keep a group's bits from ending in the middle of a bitmap byte; the
  // inode count is held to the same rule.
  if (bpg % 8) {
    TORV_ERROR(m_log, kErrCorrupt, "Bad blocks_per_group value (not a multiple of 8): %#x", bpg);
    return kErrCorrupt;
  }
  if (ipg % 8) {
    TORV_ERROR(m_log, kErrCorrupt, "Bad inodes_per_group value (not a multiple of 8): %#x", ipg);
    return kErrCorrupt;
  }
  // One group's bitmap must fit in one block.
  if (bpg > bs * 8u || ipg > bs * 8u) {
    TORV_ERROR(m_log, kErrCorrupt, "Group bitmaps do not fit a block: %#x blocks, %#x inodes per group", bpg, ipg);
    return kErrCorrupt;
  }
  // Rounds up, so a short last group counts too: 100000 blocks from block 0 with 32768 per group
  // make 4 groups. The inode count must then be exactly 4 times the inodes per group.
  const u64 groups = (blocks - firstData + bpg - 1) / bpg;
  if (static_cast<u64>(ipg) * groups != Sb32(sb, sbf::kInodesCount)) {
    TORV_TRACE(m_log, kLogError, "Bad blocks_per_group: 0x%x", bpg);
    return kErrWrongFileSystem;
  }
  const u32 perBlock = bs / dsz;
  // With 4096-byte blocks and 64-byte descriptors, 64 fit in a block, so 130 groups need 3 blocks.
  // The checks that follow keep the table inside the volume and its byte size within a 32-bit
  // allocation.
  const u64 descBlocks = (groups + perBlock - 1) / perBlock;
  if (firstData + 1 + descBlocks > blocks || descBlocks * bs > deviceSize || descBlocks * bs > 0x7FFFFFFFu) {
    TORV_ERROR(m_log, kErrCorrupt, "Descriptor table of %llu blocks does not fit the volume",
               static_cast<unsigned long long>(descBlocks));
    return kErrCorrupt;
  }
  if (HasMetadataCsum() && Sb32(sb, sbf::kChecksum) != SuperBlockChecksum(sb)) {
    TORV_ERROR(m_log, kErrCorrupt, "Superblock checksum 0x%x does not match 0x%x", Sb32(sb, sbf::kChecksum),
               SuperBlockChecksum(sb));
    return kErrCorrupt;
  }
  m_blockSize = bs;
  m_inodeSize = isz;
  m_descSize = dsz;
  m_blocksPerGroup = bpg;
  m_groups = static_cast<u32>(groups);
  m_inodeTableBlocks = static_cast<u32>(inodeBlocks);
  m_seed = HasMetadataCsum() ? MetadataSeed(sb) : 0;
  const u32 bytes = static_cast<u32>(descBlocks * bs);
  // On a reload the old tables are reused if their size is unchanged. The comparison needs the
  // previous m_descBytes, so that member is updated after both tables were dealt with.
  if (m_desc && m_descBytes != bytes) {
    m_memory->Free(m_desc);
    m_desc = nullptr;
  }
  if (m_descOnDisk && m_descBytes != bytes) {
    m_memory->Free(m_descOnDisk);
    m_descOnDisk = nullptr;
  }
  if (!m_desc) m_desc = static_cast<u8*>(m_memory->Alloc(bytes, api::IMemoryManager::kAllocZeroed));
  if (!m_desc) return TORV_FAIL(m_log, kErrNoMemory);
  if (!m_descOnDisk) m_descOnDisk = static_cast<u8*>(m_memory->Alloc(bytes, api::IMemoryManager::kAllocZeroed));
  if (!m_descOnDisk) return TORV_FAIL(m_log, kErrNoMemory);
  m_descBytes = bytes;
  m_descBlocks = static_cast<u32>(descBlocks);
  if (Status s = ReadBytes((firstData + 1ULL) * bs, m_desc, bytes); s != kOk) return TORV_FAIL(m_log, s);
  // This second copy records what the device holds; Flush compares against it to find the
  // descriptor blocks that changed.
  m_memory->Copy(m_descOnDisk, m_desc, bytes);
  return ValidateDescriptors();
}

// Checks the group descriptors before other code follows the block numbers in them. It needs the
// geometry that Load has just set, and the first bad group fails the mount.
Status CExtSuperBlock::ValidateDescriptors() {
  const u64 blocks = BlocksCount();
  const u32 firstData = FirstDataBlock();
  for (u32 g = 0; g < m_groups; ++g) {
    const GroupDesc d = Desc(g);
    const u64 bb = d.BlockBitmap(), ib = d.InodeBitmap(), it = d.InodeTable();
    // The inode table's start is tested against the block count before the subtraction, which
    // could otherwise wrap below zero. The free counters may not exceed what a group can hold.
    if (bb == ib || ib == it || bb >= blocks || ib >= blocks || bb <= firstData || ib <= firstData || it <= firstData ||
        it > blocks || m_inodeTableBlocks > blocks - it || d.FreeBlocks() > m_blocksPerGroup ||
        d.FreeInodes() > InodesPerGroup()) {
      TORV_ERROR(m_log, kErrWrongFileSystem,
                 "Group %u: block bitmap %llx, inode bitmap %llx, inode table %llx, free blocks %u, free inodes %u", g,
                 static_cast<unsigned long long>(bb), static_cast<unsigned long long>(ib),
                 static_cast<unsigned long long>(it), d.FreeBlocks(), d.FreeInodes());
      return kErrWrongFileSystem;
    }
    const u16 want = DescriptorChecksum(m_super, m_seed, g, d.Bytes(), m_descSize);
    // The checksum is compared when either descriptor checksum feature is set; without one the
    // stored field means nothing.
    if ((Sb32(m_super, sbf::kRoCompat) & (kRoCompatMetadataCsum | kRoCompatGdtCsum)) && d.Checksum() != want) {
      TORV_ERROR(m_log, kErrCorrupt, "Group %u: descriptor checksum 0x%x, computed 0x%x", g, d.Checksum(), want);
      return kErrCorrupt;
    }
  }
  return kOk;
}

// Collects the blocks that hold the volume's own structures into sorted ranges that neither
// overlap nor touch, the form InSystemZone searches. It runs again after a replay, because the
// descriptors may then name other blocks.
Status CExtSuperBlock::BuildSystemZone() {
  constexpr u32 kReservedGdtBlocks = 0xCE;
  if (m_zone) m_memory->Free(m_zone);
  m_zone = nullptr;
  m_zoneRanges = 0;
  // A group adds at most four ranges: its superblock copy with the tables, two bitmaps and the
  // inode table. This bounds n, which the add helper does not check.
  const u64 most = 4ull * m_groups;
  if (most * sizeof(ZoneRange) > 0xFFFFFFFFull) return TORV_FAIL(m_log, kErrNoMemory);
  m_zone = static_cast<ZoneRange*>(m_memory->Alloc(static_cast<u32>(most * sizeof(ZoneRange)), 0));
  if (!m_zone) return TORV_FAIL(m_log, kErrNoMemory);
  u32 n = 0;
  auto add = [&](u64 start, u64 length) {
    if (length == 0) return;
    m_zone[n++] = ZoneRange{start, start + length};
  };
  // Groups with a superblock copy start with that block, followed by the descriptor table and the
  // blocks reserved for its growth.
  const u64 superAndTables = 1ull + m_descBlocks + LoadLe16(m_super + kReservedGdtBlocks);
  for (u32 g = 0; g < m_groups; ++g) {
    const GroupDesc d = Desc(g);
    if (GroupHasSuperCopy(m_super, g)) add(FirstDataBlock() + static_cast<u64>(g) * m_blocksPerGroup, superAndTables);
    add(d.BlockBitmap(), 1);
    add(d.InodeBitmap(), 1);
    add(d.InodeTable(), m_inodeTableBlocks);
  }
  std::sort(m_zone, m_zone + n, [](const ZoneRange& a, const ZoneRange& b) { return a.start < b.start; });
  // Joins ranges in place. The end is exclusive, so touching ranges join as well: 0 to 10, 10 to
  // 11 and 11 to 523 become 0 to 523.
  u32 merged = 0;
  for (u32 i = 0; i < n; ++i) {
    if (merged && m_zone[i].start <= m_zone[merged - 1].end)
      m_zone[merged - 1].end = std::max(m_zone[merged - 1].end, m_zone[i].end);
    else
      m_zone[merged++] = m_zone[i];
  }
  m_zoneRanges = merged;
  return kOk;
}

// Tells whether a run of blocks meets a system range, by binary search over the merged list. With
// ranges 0 to 523 and 32768 to 33291, a run of 100 from 600 finds the second range, which starts
// beyond 700, so the answer is false. An empty run meets nothing.
bool CExtSuperBlock::InSystemZone(u64 first, u64 count) const {
  if (count == 0) return false;
  // The first range that ends after `first` is the only one that may meet it.
  u32 low = 0, high = m_zoneRanges;
  while (low < high) {
    const u32 middle = low + (high - low) / 2;
    if (m_zone[middle].end <= first)
      low = middle + 1;
    else
      high = middle;
  }
  return low < m_zoneRanges && m_zone[low].start < first + count;
}

// Sets up the system zone and both bitmaps from the superblock and descriptors in memory, so it
// must follow each successful Load.
Status CExtSuperBlock::InitBitmaps() {
  if (Status s = BuildSystemZone(); s != kOk) return s;
  if (Status s = m_inodeBitmap.Init(this, InodesCount(), InodesPerGroup(), CExtBitmap::kInodes); s != kOk)
    return TORV_FAIL(m_log, s);
  // Bit 0 of the block bitmap is the first data block, not block 0, so the blocks before it are
  // not counted.
  const u64 bits = BlocksCount() - FirstDataBlock();
  if (Status s = m_blockBitmap.Init(this, static_cast<u32>(bits), m_blocksPerGroup, CExtBitmap::kBlocks); s != kOk)
    return TORV_FAIL(m_log, s);
  return kOk;
}

// ---- init ----

Status CExtSuperBlock::Init(api::IDeviceRWBlock* device, api::IStringManager* strings, api::ITime* time, u32* outFlags) {
  return InitExt(device, strings, time, outFlags, true);
}

// Runs the whole mount. Flags are added to outFlags, which may be null, so the caller has to clear
// it beforehand. Success does not mean that the volume can be written: several branches set
// m_readOnly and carry on.
Status CExtSuperBlock::InitExt(api::IDeviceRWBlock* device, api::IStringManager* strings, api::ITime* time,
                               u32* outFlags, bool replayAllowed) {
  u32 localFlags = 0;
  if (!outFlags) outFlags = &localFlags;
  // The device is tested before StopJournalling, so a call with a null device leaves an existing
  // mount as it was.
  if (!device) return TORV_FAIL(m_log, kErrInvalidArgument);
  // Mounted again over the same object: what the log holds goes home first.
  if (Status s = StopJournalling(); s != kOk) return TORV_FAIL(m_log, s);
  m_initialised = false;
  m_device = device;
  m_strings = strings;
  m_time = time;
  m_unsupported = 0;
  if (Status s = Load(); s != kOk) {
    *outFlags |= m_unsupported;
    TORV_TRACE(m_log, kLogError, "Superblock initialization failed");
    return s;
  }
  // Multiple-mount protection asks a writer to keep a sequence in its block
  // going and to check for another host's at mount; this driver does
  // neither, so it must not write such a volume (reading it is harmless).
  if ((Sb32(m_super, sbf::kIncompat) & kIncompatMmp) && !m_device->IsReadOnly()) {
    TORV_ERROR(m_log, kErrNotSupported,
               "The volume has multiple-mount protection (MMP): it is served read-only, never written");
    *outFlags |= kOutUnsupported | kIncompatMmp;
    return kErrNotSupported;
  }
  if (Status s = InitBitmaps(); s != kOk) return TORV_FAIL(m_log, s);
  const u32 compat = Sb32(m_super, sbf::kCompat);
  if (compat & kCompatResizeInode)
    TORV_TRACE(m_log, kLogParams, "ExtFS: Resize inode feature is set. BlockSize = %x, s_first_data_block = %x", m_blockSize,
               FirstDataBlock());
  // Unknown features of this class forbid writing but not reading. The journal is not opened then,
  // so a pending replay stays undone.
  if (u32 other = Sb32(m_super, sbf::kRoCompat) & ~kRoCompatWritable) {
    *outFlags |= kOutReadOnlySupport;
    TORV_TRACE(m_log, kLogError, "Fs is readonly because 0x%x flag present in m_super->s_feature_ro_compat", other);
    TORV_TRACE(m_log, kLogError, "RO mode activated");
    m_readOnly = true;
  } else if (compat & kCompatHasJournal) {
    if (!m_device->IsReadOnly()) {
      if (Status s = RunJournal(outFlags, replayAllowed); s != kOk) return s;
    } else if (Sb32(m_super, sbf::kIncompat) & kIncompatRecover) {
      // Nothing may be written: the volume is seen as it stands, without the log.
      TORV_TRACE(m_log, kLogError, "Replaying journal required, but the device is read-only");
      *outFlags |= kOutReplayNotAllowed;
    }
  }
  // A writable journal makes the state flag unimportant here, since the log brings the volume to a
  // consistent state. Without one, the flag is the remaining sign that the last writer finished.
  if (!IsReadOnly() && !(m_journal && m_journal->Writable()) && !StateClean()) {
    // Written in place without a journal, a volume that was not unmounted
    // cleanly may hold half-made changes that only e2fsck finds; writing on
    // would build on them.
    const u16 state = Sb16(m_super, sbf::kState);
    TORV_TRACE(m_log, kLogError, "The volume %s: check it with e2fsck before writing to it; it is served read-only",
               !(state & kStateErrors) ? "was not unmounted cleanly"
               : (state & kStateClean) ? "has errors"
                                       : "has errors and was not unmounted cleanly");
    *outFlags |= kOutReadOnlySupport;
    m_readOnly = true;
  }
  if (HasMetadataCsum()) TORV_TRACE(m_log, kLogParams, "File system has the 'metadata_csum' feature");
  // Flush skips bitmaps and descriptors until this is set. It is set before journalling starts and
  // before the orphan work, which changes them.
  m_initialised = true;
  if (Status s = StartJournalling(); s != kOk) return s;
  if (m_running && Sb32(m_super, sbf::kLastOrphan)) {
    // A kill (of this driver or the kernel) left work on the orphan list:
    // a release cut into steps, a file unlinked while open. It is done now;
    // what cannot be stays listed for e2fsck.
    TORV_TRACE(m_log, kLogStep, "The orphan list is not empty: finishing its work");
    // A failure here is logged and the mount still succeeds, since the unfinished entries stay on
    // the list.
    if (Status s = RunOrphans(); s != kOk) TORV_TRACE(m_log, kLogError, "The orphan list's work failed (0x%x)", s);
  }
  return kOk;
}

// Opens the journal and acts on what its Init reports: replay it, carry out small repairs, or give
// it up. Most failures leave a read-only volume and return success; errors are returned when a
// reload, a recount or the journal's superblock write fails, or when replay is not allowed but the
// journal is not ready.
Status CExtSuperBlock::RunJournal(u32* outFlags, bool replayAllowed) {
  const u64 began = m_time ? m_time->Now() : 0;
  if (m_journal) delete m_journal;
  m_journal = new (m_memory) CJournal(m_memory);
  if (!m_journal) return TORV_FAIL(m_log, kErrNoMemory);
  u32 actions = 0;
  const Status g = m_journal->Init(this, &actions);
  const bool recoverSet = Sb32(m_super, sbf::kIncompat) & kIncompatRecover;
  // With replay forbidden, the requested actions are not carried out either: a journal in order is
  // accepted and anything else fails the mount.
  if (!replayAllowed) {
    if (g == kOk) return kOk;
    if (g == CJournal::kNeedsReplay) {
      TORV_TRACE(m_log, kLogError, "Replaying journal required, but not enabled");
      *outFlags |= kOutReplayNotAllowed;
    } else {
      TORV_TRACE(m_log, kLogError, "Error on journal initializing! Err = %x", g);
      *outFlags |= kOutRecoverPending;
    }
    return kErrWrongFileSystem;
  }
  bool recount = false;
  if (g == CJournal::kNeedsReplay) {
    TORV_TRACE(m_log, kLogStep, "Begin recovering from journal...");
    if (Status r = m_journal->Recover(); r == kOk) {
      // The replay may have rewritten the superblock, the descriptors and the bitmaps.
      if (Status s = Load(); s != kOk) return TORV_FAIL(m_log, s);
      if (Status s = InitBitmaps(); s != kOk) return TORV_FAIL(m_log, s);
      // The flag is cleared after the reload, which would otherwise bring it back from the device.
      // Only the copy in memory changes here; Flush writes it later.
      StoreLe32(m_super + sbf::kIncompat, Sb32(m_super, sbf::kIncompat) & ~kIncompatRecover);
      m_superDirty = true;
      recount = true;
    } else {
      // The log stays for e2fsck; what a replay wrote before stopping (the
      // transactions before a damaged one) is read as the volume now stands.
      TORV_ERROR(m_log, r, "Journal replay failed: the volume stays read-only");
      *outFlags |= kOutRecoverPending | kOutReadOnlySupport;
      m_readOnly = true;
      // What was loaded before the replay may no longer match the device, so it is read again even
      // though the replay failed.
      if (Status s = Load(); s != kOk) return TORV_FAIL(m_log, s);
      if (Status s = InitBitmaps(); s != kOk) return TORV_FAIL(m_log, s);
    }
  } else if (g != kOk) {
    // A change written around a journal that cannot be trusted (or read)
    // would be lost or undone by the next replay: the volume is only read.
    delete m_journal;
    // Later tests of m_journal then see that there is none, and the destructor does not delete it
    // twice.
    m_journal = nullptr;
    TORV_ERROR(m_log, g, "The journal cannot be used (see above): the volume is served read-only%s",
               recoverSet ? ", without the replay it needs" : "");
    *outFlags |= kOutRecoverPending | kOutReadOnlySupport;
    m_readOnly = true;
  } else {
    if (actions & CJournal::kActionClearRecover) {
      StoreLe32(m_super + sbf::kIncompat, Sb32(m_super, sbf::kIncompat) & ~kIncompatRecover);
      m_superDirty = true;
    }
    if (actions & CJournal::kActionWriteSuper) {
      if (Status s = m_journal->WriteSuperBlock(); s != kOk) return TORV_FAIL(m_log, s);
    }
    // Any requested action is a reason to count again, even without a replay.
    recount = actions != 0;
  }
  if (recount) {
    if (Status s = Recount(); s != kOk) return TORV_FAIL(m_log, s);
  }
  // A journal that was given up is null here and one whose replay failed has already set
  // m_readOnly, so this concerns a usable journal that cannot be extended.
  if (m_journal && !m_readOnly && !m_journal->Writable()) {
    // Written in place, a change would be undone by the replay of a log this driver cannot extend.
    TORV_ERROR(m_log, kErrNotSupported,
               "The journal keeps version-1 checksums, which this driver does not write: the volume is served read-only");
    *outFlags |= kOutReadOnlySupport;
    m_readOnly = true;
  }
  const u64 elapsed = m_time ? m_time->Now() - began : 0;
  // Units to milliseconds: 25000000 units give 2500. Without a clock the time shows as 0.
  TORV_TRACE(m_log, kLogStep, "Journal recovering time is %d msec", static_cast<int>(elapsed * 1000 / kUnitsPerSecond));
  return kOk;
}

// Rebuilds the free counters of the groups and of the superblock from the bitmaps. These counters
// are sums of bits kept elsewhere, so the bitmaps decide when the two disagree.
Status CExtSuperBlock::Recount() {
  if (Status s = m_blockBitmap.Recount(); s != kOk) return TORV_FAIL(m_log, s);
  if (Status s = m_inodeBitmap.Recount(); s != kOk) return TORV_FAIL(m_log, s);
  const u32 ipg = InodesPerGroup();
  u64 freeBlocks = 0, freeInodes = 0;
  for (u32 g = 0; g < m_groups; ++g) {
    GroupDesc d = Desc(g);
    const u32 blocksFree = m_blockBitmap.Window().WindowFree(g);
    const u32 inodesFree = m_inodeBitmap.Window().WindowFree(g);
    d.SetFreeBlocks(blocksFree);
    d.SetFreeInodes(inodesFree);
    if (m_ext4 && !(d.Flags() & kGroupInodeUninit)) {
      // Never-used inodes end after the last used one; lowered only when an inode in use lies among them.
      const u32 lastUsed = m_inodeBitmap.LastUsedInGroup(g);
      // The value ~0u means that no inode of the group is in use. With 8192 inodes per group and
      // bit 99 the last one used, 8092 are unused behind it: a stored 8150 is lowered to that,
      // while a stored 8000 stays.
      const u32 unused = lastUsed == ~0u ? ipg : ipg - (lastUsed + 1);
      if (d.ItableUnused() > unused) d.SetItableUnused(unused > inodesFree ? 0 : unused);
    }
    // Has to follow the counter changes, as the checksum covers the descriptor's bytes.
    UpdateDescChecksum(g);
    freeBlocks += blocksFree;
    freeInodes += inodesFree;
  }
  StoreLe32(m_super + sbf::kFreeInodes, static_cast<u32>(freeInodes));
  SbSetFreeBlocks(m_super, freeBlocks);
  m_superDirty = m_descDirty = true;
  return kOk;
}

// ---- flush ----

Status CExtSuperBlock::Flush() {
  // Before a superblock is loaded, or on a read-only volume, nothing of this class may be written,
  // so the base class alone does its part.
  if (!m_super || IsReadOnly()) return CUnixSuperBlock::Flush();
  // Directory blocks are written at once and never wait here, so everything a
  // new entry needs (its inode, the bitmaps, the descriptors with their unused
  // counts) is written by this flush before the entry: the directory code calls
  // it ahead of each directory write. A crash between two of these writes
  // leaves at most leaked blocks, wrong counters or an unlinked inode not yet
  // released, which e2fsck mends without dropping an entry. With a journal
  // these writes only reach the running transaction; Commit makes them one
  // change on the disk.
  Status bitmaps = kOk;
  if (m_initialised) {
    // Bitmaps first: they go into cached blocks that the base flush then writes.
    if (Status s = m_blockBitmap.Flush(); s != kOk) bitmaps = TORV_FAIL(m_log, s);
    if (Status s = m_inodeBitmap.Flush(); s != kOk && bitmaps == kOk) bitmaps = TORV_FAIL(m_log, s);
  }
  if (Status s = CUnixSuperBlock::Flush(); s != kOk) return TORV_FAIL(m_log, s);
  if (bitmaps != kOk) return bitmaps;
  if (m_initialised && m_descDirty) {
    const u64 first = FirstDataBlock() + 1ULL;
    for (u32 b = 0; b < m_descBlocks; ++b) {
      const u64 at = static_cast<u64>(b) * m_blockSize;
      // Blocks equal to the copy of the device's state are skipped, so a change to one group costs
      // one block write and not the whole table.
      if (std::memcmp(m_desc + at, m_descOnDisk + at, m_blockSize) == 0) continue;
      if (Status s = WriteBlocks(first + b, m_desc + at, 1); s != kOk) return TORV_FAIL(m_log, s);
      // Updated after a successful write, so a block that failed still differs and is tried again
      // by the next flush.
      m_memory->Copy(m_descOnDisk + at, m_desc + at, m_blockSize);
    }
    m_descDirty = false;
  }
  if (m_superDirty) {
    // The write time goes in before the checksum, which covers it. The superblock is written last,
    // after the structures its counters describe.
    StoreLe32(m_super + sbf::kWtime, NowUnix());
    if (HasMetadataCsum()) StoreLe32(m_super + sbf::kChecksum, SuperBlockChecksum(m_super));
    if (Status s = WriteSuperCopy(kSuperBlockOffset, m_super); s != kOk) return s;
    m_superDirty = false;
  }
  return kOk;
}

// Writes one superblock image at a byte offset, for the main copy and for the backups. The
// checksum must already be in the bytes passed in.
Status CExtSuperBlock::WriteSuperCopy(u64 offset, const u8* bytes) {
  if (m_running) {
    // The block that holds the copy is logged like any other.
    const u64 holder = offset / m_blockSize;
    u8* block = static_cast<u8*>(m_memory->Alloc(m_blockSize, 0));
    if (!block) return TORV_FAIL(m_log, kErrNoMemory);
    Status s = ReadBlocks(holder, block, 1);
    if (s == kOk) {
      m_memory->Copy(block + (offset - holder * m_blockSize), bytes, kSuperBlockSize);
      s = WriteBlocks(holder, block, 1);
    }
    m_memory->Free(block);
    return s == kOk ? kOk : TORV_FAIL(m_log, s);
  }
  if (Status s = OrderWrite(false, offset / m_blockSize, 1); s != kOk) return TORV_FAIL(m_log, s);
  u64 at = offset;
  if (Status s = m_device->Write(&at, bytes, kSuperBlockSize, 0); s != kOk) return TORV_FAIL(m_log, s);
  // A cached copy of the block that holds the superblock follows the write.
  const u64 holder = offset / m_blockSize;
  ICacheable* item = nullptr;
  m_blocks.Find(holder, &item);
  // The id is compared because Find may yield an item other than the one asked for. Without this
  // update a later write of the cached block would put the old superblock back.
  if (item && item->CacheId() == holder) {
    auto* cached = static_cast<CUnixBlock*>(item);
    const u64 within = offset - holder * m_blockSize;
    if (within + kSuperBlockSize <= cached->Size()) m_memory->Copy(cached->Data() + within, bytes, kSuperBlockSize);
  }
  return kOk;
}

// Sets the volume's UUID, its label or both, 16 bytes each; a null pointer leaves that part alone.
// The backups are written here, the main superblock is only changed in memory and waits for Flush.
Status CExtSuperBlock::SetIdentity(const u8* uuid, const u8* label) {
  if (!m_super || !m_initialised) return TORV_FAIL(m_log, kErrInvalidArgument);
  if (IsReadOnly()) return TORV_FAIL(m_log, kErrReadOnly);
  const bool newUuid = uuid && !std::equal(uuid, uuid + 16, m_super + sbf::kUuid);
  // A stored seed lets the UUID change freely. Without it, metadata checksums across the volume
  // would stop matching. Passing the present UUID again is not a change and gets through.
  if (newUuid && HasMetadataCsum() && !(Sb32(m_super, sbf::kIncompat) & kIncompatCsumSeed))
    return TORV_FAIL(m_log, Refuse(m_log, kErrNotSupported,
                                   "SetIdentity: the UUID seeds every metadata checksum and no seed is stored"));
  auto patch = [&](u8* sb) {
    if (uuid) m_memory->Copy(sb + sbf::kUuid, uuid, 16);
    if (label) m_memory->Copy(sb + sbf::kVolumeName, label, 16);
  };
  // The backups name the same volume: e2fsck and a mount from a backup would
  // otherwise bring the old identity back.
  u8 copy[kSuperBlockSize];
  for (u32 group = 1; group < m_groups; ++group) {
    if (!GroupHasSuperCopy(m_super, group)) continue;
    // A backup starts at the first byte of its group, without the 1024-byte offset of the main
    // copy. Group 1 with 8192 blocks per group, first data block 1 and blocks of 1024 bytes gives
    // 8193 * 1024 = 8389632.
    const u64 offset = (static_cast<u64>(group) * m_blocksPerGroup + FirstDataBlock()) * m_blockSize;
    if (Status s = ReadBytes(offset, copy, kSuperBlockSize); s != kOk) return TORV_FAIL(m_log, s);
    if (Sb16(copy, sbf::kMagic) != kExtMagic) {
      TORV_TRACE(m_log, kLogError, "SetIdentity: no superblock copy in group %u", group);
      continue;
    }
    // The copy read from the device is patched, not replaced by the main superblock, so its other
    // fields keep their own values.
    patch(copy);
    if (HasMetadataCsum()) StoreLe32(copy + sbf::kChecksum, SuperBlockChecksum(copy));
    if (Status s = WriteSuperCopy(offset, copy); s != kOk) return s;
  }
  // Comes before the descriptor checksums, which are computed from the UUID in m_super.
  patch(m_super);
  // Without metadata checksums the descriptor checksum is seeded by the UUID itself.
  if (newUuid && !HasMetadataCsum() && (Sb32(m_super, sbf::kRoCompat) & kRoCompatGdtCsum))
    for (u32 group = 0; group < m_groups; ++group) UpdateDescChecksum(group);
  m_superDirty = true;
  return kOk;
}

// ---- counters ----

u64 CExtSuperBlock::GetFreeBlocks() {
  // Blocks held until their release is committed are free to whoever asks how much is.
  return (m_super ? SbFreeBlocks(m_super) : 0) + (m_running ? m_running->HeldFreedBlocks() : 0);
}
u64 CExtSuperBlock::GetTotalBlocks() { return m_super ? BlocksCount() : 0; }
u64 CExtSuperBlock::GetTotalObjects() { return m_super ? InodesCount() : 0; }
u64 CExtSuperBlock::GetFreeObjects() { return m_super ? Sb32(m_super, sbf::kFreeInodes) : 0; }

// Call after each change to a descriptor. Besides the checksum it sets the dirty mark, without
// which Flush would not look at the table at all.
void CExtSuperBlock::UpdateDescChecksum(u32 group) {
  if (group >= m_groups) return;
  GroupDesc d = Desc(group);
  d.SetChecksum(DescriptorChecksum(m_super, m_seed, group, d.Bytes(), m_descSize));
  m_descDirty = true;
}

// Reads a counter by its kind: 1 free blocks, 2 free inodes, 3 directories, 4 unused inodes. The
// result is signed so that -1 can report a bad group or kind. SetDescCounter uses the same
// numbers.
i64 CExtSuperBlock::DescCounter(u32 group, u32 kind) const {
  if (group >= m_groups) return -1;
  const GroupDesc d = Desc(group);
  switch (kind) {
    case 1: return d.FreeBlocks();
    case 2: return d.FreeInodes();
    case 3: return d.UsedDirs();
    case 4: return d.ItableUnused();
    default: return -1;
  }
}

Status CExtSuperBlock::SetDescCounter(u32 group, u32 kind, u32 value) {
  if (group >= m_groups) return TORV_FAIL(m_log, kErrInvalidArgument);
  GroupDesc d = Desc(group);
  switch (kind) {
    case 1: d.SetFreeBlocks(value); break;
    case 2: d.SetFreeInodes(value); break;
    case 3: d.SetUsedDirs(value); break;
    case 4: d.SetItableUnused(value); break;
    default: return TORV_FAIL(m_log, kErrInvalidArgument);
  }
  UpdateDescChecksum(group);
  return kOk;
}

// Counts a directory in or out of the group its inode belongs to. Inode numbers start at 1, so
// with 8192 per group inode 8192 is still in group 0 and 8193 in group 1.
void CExtSuperBlock::AdjustUsedDirs(u32 inode, bool add) {
  if (inode == 0 || inode > InodesCount()) return;
  const u32 group = (inode - 1) / InodesPerGroup();
  GroupDesc d = Desc(group);
  const u32 dirs = d.UsedDirs();
  // Stops at zero, since a counter that was already too low would otherwise wrap to a huge value.
  d.SetUsedDirs(add ? dirs + 1 : (dirs ? dirs - 1 : 0));
  UpdateDescChecksum(group);
}

Status CExtSuperBlock::ReadBitmap(void* dst, u32 byteOffset, u32 bytes) {
  if (!m_initialised) return TORV_FAIL(m_log, kErrInvalidArgument);
  return m_blockBitmap.ReadBytes(static_cast<u8*>(dst), byteOffset, bytes);
}

// ---- allocation ----

Status CExtSuperBlock::AllocInode(u32* number) {
  // Takes an inode number, trying the one after the last allocation before searching from the
  // start. It marks the bitmap only; filling in the inode is left to the caller.
  if (!number) return TORV_FAIL(m_log, kErrInvalidArgument);
  if (IsReadOnly()) return TORV_FAIL(m_log, kErrReadOnly);
  const u32 count = InodesCount();
  u32 chosen;
  const u32 h = m_inodeHint;
  // The hint is the last number handed out, which as a bit index means the inode after it: after
  // inode 15, bit 15 is tested and inode 16 chosen. Bits up to 10 are not taken by this shortcut.
  if (h > 10 && count > 1 && h < count - 1 && m_inodeBitmap.IsFree(h)) {
    chosen = h + 1;  // bit h is inode h + 1
  } else {
    chosen = m_inodeBitmap.FirstFree() + 1;
  }
  if (chosen > count) return TORV_FAIL(m_log, kErrNoSpace);
  // A free bit among the reserved inodes means that the bitmap is wrong, so this is reported as
  // corruption and the number is not handed out.
  if (chosen < kFirstUsableInode) return TORV_FAIL(m_log, kErrCorrupt);
  if (Status s = m_inodeBitmap.MarkUsed(chosen, 1); s != kOk) return TORV_FAIL(m_log, s);
  m_inodeHint = chosen;
  *number = chosen;
  return kOk;
}

// Finds and marks a run of blocks, which may be shorter than asked for: the caller must read got
// and call again for the rest. On a full volume the held blocks are released and the search is
// repeated once.
Status CExtSuperBlock::AllocBlocks(u32 count, u64* first, u32* got, u64 goal) {
  Status s = FindBlocks(count, first, got, goal);
  if (s == kErrNoSpace && m_running && m_running->HeldFreedBlocks()) {
    // Full but for blocks freed since the last commit: rather than fail,
    // they are handed out at once, as a volume without a journal would.
    TORV_TRACE(m_log, kLogError, "Volume full: %llu blocks freed since the last commit are used before it",
               static_cast<unsigned long long>(m_running->HeldFreedBlocks()));
    ReleaseHeld();
    s = FindBlocks(count, first, got, goal);
  }
  return s;
}

Status CExtSuperBlock::FindBlocks(u32 count, u64* first, u32* got, u64 goal) {
  // The search has two stages: a run of the wanted length near the goal, then a smaller piece that
  // is grown. The chosen run is marked used before it is returned.
  if (!first || !got || count == 0) return TORV_FAIL(m_log, kErrInvalidArgument);
  if (IsReadOnly()) return TORV_FAIL(m_log, kErrReadOnly);
  *first = 0;
  *got = 0;
  // A goal of zero means no preference, and the search continues where the last allocation ended.
  // A goal past the end falls back to block 0.
  if (goal == 0) goal = m_blockGoal;
  if (goal >= BlocksCount()) goal = 0;
  const u32 base = FirstDataBlock();
  const u32 g32 = static_cast<u32>(goal);
  u32 start = 0, length = 0;
  if (count < m_blocksPerGroup) {
    const u32 r = m_blockBitmap.FindFree(count, g32, 0, &start);
    if (r) length = r < count ? r : count;
  }
  if (!length) {
    const u32 c = count < m_blocksPerGroup ? count : m_blocksPerGroup;
    // Picks the largest power of 16 not above the wanted count. For 100 blocks this is 16, since
    // 256 would be too many.
    u32 e = 1;
    while (e * 16 <= c) e *= 16;
    u32 found = 0;
    const u32 r = m_blockBitmap.FindFree(e, g32, 0, &found);
    // Fewer blocks than the piece size were found, so this run is taken as it is.
    if (r && r < e) {
      start = found;
      length = r;
    } else if (r) {
      start = found;
      length = e;
      CWndBitmap& window = m_blockBitmap.Window();
      // Grows the run as long as the blocks right behind it are free. For 100 wanted blocks,
      // pieces of 16 bring it from 16 to 112, and the cut below makes it 100.
      while (e > 1 && length <= c) {
        const u32 end = start - base + length;
        if (end >= window.TotalBits()) break;
        u32 at = 0;
        const u32 more = window.FindFree(e, end, end + e, CWndBitmap::kNoWrap, &at);
        if (more == e && at == end) {
          length += e;
          continue;
        }
        if (more && at == end) {
          length += more;
          break;
        }
        // Nothing of this size follows directly, so a piece 16 times smaller is tried; the growth
        // ends when the size reaches 1.
        e /= 16;
      }
      if (length > c) length = c;
    }
  }
  // Tells an error during the search from a full volume, so that AllocBlocks does not take a
  // failed read as a reason to release held blocks.
  if (Status s = m_blockBitmap.Window().SearchError(); !length && s != kOk) return TORV_FAIL(m_log, s);
  if (!length) return TORV_FAIL(m_log, kErrNoSpace);
  if (Status s = m_blockBitmap.MarkUsed(start - base, length); s != kOk) return TORV_FAIL(m_log, s);
  m_blockGoal = static_cast<u64>(start) + length;
  *first = start;
  *got = length;
  return kOk;
}

Status CExtSuperBlock::FreeBlocks(u64 first, u64 count) { return FreeBlocksDrop(first, count, false); }

// Gives a run of blocks back. With dropCached, cached copies are discarded too, which metadata
// blocks need; the caller must have released its own references by then.
Status CExtSuperBlock::FreeBlocksDrop(u64 first, u64 count, bool dropCached) {
  if (IsReadOnly()) return TORV_FAIL(m_log, kErrReadOnly);
  // The count is compared with the blocks left after first, because first + count could overflow.
  if (count == 0 || first < FirstDataBlock() || first >= BlocksCount() || count > BlocksCount() - first)
    return TORV_FAIL(m_log, kErrInvalidArgument);
  if (m_running) {
    // What the block held no longer matters; what the log holds of it must not come back.
    m_running->Forget(first, count);
    if (Status s = m_running->Revoke(first, count); s != kOk) return TORV_FAIL(m_log, s);
  }
  if (dropCached) {
    // A freed metadata block must not be written back later over its next owner.
    for (u64 b = first; b < first + count; ++b) {
      ICacheable* item = nullptr;
      m_blocks.Find(b, &item);
      if (!item || item->CacheId() != b) continue;
      // A block someone still holds cannot be dropped from the cache. All blocks are tested before
      // DropBlocks removes the first.
      if (static_cast<CUnixBlock*>(item)->RefCount() != 0) return TORV_FAIL(m_log, kErrInvalidArgument);
    }
    DropBlocks(first, count);
  }
  if (m_running) {
    // The bitmap keeps these blocks as used until ReleaseHeld, so they are not given to a new
    // owner while the transaction that frees them may still be lost. GetFreeBlocks adds them back
    // to the total.
    if (Status s = m_running->HoldFreed(first, count); s != kOk) return TORV_FAIL(m_log, s);
    return kOk;
  }
  return m_blockBitmap.ReleaseAbsolute(first, static_cast<u32>(count));
}

// Moves the held blocks into the free bitmap. AllocBlocks calls it when the volume is full.
void CExtSuperBlock::ReleaseHeld() {
  if (!m_running) return;
  for (u32 i = 0; i < m_running->HeldRuns(); ++i) {
    u64 first = 0, count = 0;
    m_running->HeldRunAt(i, &first, &count);
    // A group that cannot take the release back keeps the blocks: leaked, not lost.
    for (u64 done = 0; done < count;) {
      // ReleaseAbsolute takes a 32-bit length, so long runs are split: 0x80000010 blocks become
      // one part of 0x80000000 and one of 0x10.
      const u32 part = count - done > 0x80000000u ? 0x80000000u : static_cast<u32>(count - done);
      if (Status s = m_blockBitmap.ReleaseAbsolute(first + done, part); s != kOk)
        TORV_ERROR(m_log, s, "Blocks 0x%llx+%u could not be released", static_cast<unsigned long long>(first + done),
                   part);
      done += part;
    }
  }
  // The list is emptied after the loop, which still reads its runs, and also when a release
  // failed; otherwise a later call would free the same blocks twice.
  m_running->ForgetHeld();
}

// Refuses the reserved inodes at the start of the table as well as numbers past its end.
Status CExtSuperBlock::FreeInodeNumber(u32 number) {
  if (IsReadOnly()) return TORV_FAIL(m_log, kErrReadOnly);
  if (number < kFirstUsableInode || number > InodesCount()) return TORV_FAIL(m_log, kErrInvalidArgument);
  return m_inodeBitmap.Release(number, 1);
}

// Checks the bitmaps of the groups a run touches, so a caller can find out before its first change
// whether a release would be refused. Without metadata checksums there is nothing to compare. A
// bad start also returns kOk, as FreeBlocksDrop rejects it later.
Status CExtSuperBlock::TrustBlockBitmaps(u64 first, u64 count) {
  if (!HasMetadataCsum() || count == 0 || first < FirstDataBlock() || first >= BlocksCount()) return kOk;
  // The last block is clamped to the volume's end. A run of 16 from block 32760, with 32768 blocks
  // per group from block 0, ends at 32775 and so touches groups 0 and 1.
  const u64 last = count > BlocksCount() - first ? BlocksCount() - 1 : first + count - 1;
  for (u64 g = (first - FirstDataBlock()) / m_blocksPerGroup; g <= (last - FirstDataBlock()) / m_blocksPerGroup; ++g)
    if (Status s = m_blockBitmap.TrustGroup(static_cast<u32>(g)); s != kOk) return s;
  return kOk;
}

// Does the same for the one group that holds the inode's bit; numbers outside the volume have no
// bitmap to check and pass.
Status CExtSuperBlock::TrustInodeBitmap(u64 inode) {
  if (inode == 0 || inode > InodesCount()) return kOk;
  return m_inodeBitmap.TrustGroup(static_cast<u32>((inode - 1) / InodesPerGroup()));
}

// Deletes an inode at once, or puts it on the orphan list when its release is too large for one
// transaction. A kOk may therefore mean that the work is still to be done.
Status CExtSuperBlock::DeleteInode(CExtFsInode* inode) {
  if (!inode || inode->IsDeleted()) return TORV_FAIL(m_log, kErrInvalidArgument);
  if (IsReadOnly()) return TORV_FAIL(m_log, kErrReadOnly);
  // The inode is already marked to go with its last release and is still used elsewhere, so
  // nothing happens yet.
  if (inode->DeleteOnRelease() && inode->RefCount() > 1) return kOk;
  const u64 number = inode->GetId();
  if (number < kFirstUsableInode || number > InodesCount()) return TORV_FAIL(m_log, kErrInvalidArgument);
  // Everything the deletion changes is checked before its first change.
  if (Status s = inode->TrustDelete(); s != kOk) return s;
  if (ReleasesInSteps()) {
    u64* steps = nullptr;
    u32 count = 0;
    if (Status s = inode->ReleaseSteps(0, StepCredits(), &steps, &count); s != kOk) return TORV_FAIL(m_log, s);
    // Only the number of steps matters here, so the list of positions is freed right away.
    if (steps) m_memory->Free(steps);
    // More than one transaction takes: released in steps from the orphan
    // list, at the end of the change; outside of one (a last close), now.
    if (count) {
      if (Status s = AddOrphan(inode); s != kOk) return s;
      // Inside a change the orphan work waits, because it needs transactions of its own.
      return m_changeDepth == 0 ? RunOrphans() : kOk;
    }
  }
  return ReleaseInode(inode);
}

// Releases everything an inode owns, and its number last. The caller must have made DeleteInode's
// checks, since a failure halfway leaves the earlier steps done.
Status CExtSuperBlock::ReleaseInode(CExtFsInode* inode) {
  const u64 number = inode->GetId();
  if (Status s = inode->Truncate(0); s != kOk) return TORV_FAIL(m_log, s);
  if (Status s = inode->DropXattrBlock(); s != kOk) return TORV_FAIL(m_log, s);
  u8* raw = inode->MutableRaw();
  // Clears the link count and both halves of the size, so the stored inode no longer describes a
  // file.
  StoreLe16(raw + 0x1A, 0);
  StoreLe32(raw + 0x04, 0);
  StoreLe32(raw + 0x6C, 0);
  if (LoadLe32(raw + 0x14) == 0) {
    const u32 now = NowUnix();
    StoreLe32(raw + 0x14, now ? now : 1);  // a deleted inode needs a deletion time
  }
  inode->MarkDirty();
  // The cleared inode is stored before its number is freed, so the number does not become
  // available while the old content is still in place.
  if (Status s = inode->Store(); s != kOk) return TORV_FAIL(m_log, s);
  if (Status s = FreeInodeNumber(static_cast<u32>(number)); s != kOk) return TORV_FAIL(m_log, s);
  // Marked deleted before it leaves the inode cache, so code that still holds the object can tell.
  // The trace below uses the number copied at the start.
  inode->MarkDeleted();
  RemoveInode(inode);
  TORV_TRACE(m_log, kLogOp, "Inode %llu deleted", static_cast<unsigned long long>(number));
  return kOk;
}

// Makes the ext inode object for the base class, either new or read from the volume. On failure
// the output pointer is left unchanged.
Status CExtSuperBlock::LoadInode(u64 id, bool create, CUnixInode** out) {
  CExtFsInode* inode = nullptr;
  if (Status s = create ? CExtFsInode::Create(this, id, &inode) : CExtFsInode::Load(this, id, &inode); s != kOk)
    return s;
  *out = inode;
  return kOk;
}

}  // namespace TORV::ExtFS2
