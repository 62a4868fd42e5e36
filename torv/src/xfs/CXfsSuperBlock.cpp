/*
 * Opens a volume from its 512-byte superblock: the bytes are decoded, traced, checked for identity
 * and features, checked for geometry, and then used to size and load the group table. The bitmap
 * is built last, and from then on the volume counts as initialised. Inode and block lookups split
 * a number into a group and a block within it, and turn the pair into one linear block number.
 * They rely on the geometry checks having passed and on the count of groups loaded so far. Nothing
 * is written to the device.
 */
#include "xfs/CXfsSuperBlock.h"

#include <new>

#include "unixfs/Log.h"
#include "xfs/CXfsInode.h"

namespace TORV::Xfs {

namespace {
// These limits allow blocks of 512 to 65536 bytes and inodes of 256 to 2048 bytes. They also keep
// the shifts in CheckGeometry within 32 bits.
constexpr u32 kMinBlockLog = 9;
constexpr u32 kMaxBlockLog = 16;
constexpr u32 kMinInodeLog = 8;
constexpr u32 kMaxInodeLog = 11;
// With 31 as the largest value, 1u << agBlkLog still fits a u32.
constexpr u32 kMaxAgBlockLog = 31;
constexpr u32 kMaxGroups = 1u << 24;
constexpr u32 kMinGroupBlocks = 64;
}  // namespace

CXfsSuperBlock::CXfsSuperBlock(api::IMemoryManager* memory, api::ILog* log) : CUnixSuperBlock(memory, log) {
  m_readOnly = true;
}

CXfsSuperBlock::~CXfsSuperBlock() {
  // The cached inodes go first: they may still refer to the groups.
  CUnixSuperBlock::Flush();
  // The bitmap was built by placement new in memory from m_memory, so its destructor is called by
  // hand before the memory goes back. Both pointers may still be null when Init stopped early.
  if (m_bitmap) {
    m_bitmap->~CXfsBitmap();
    m_memory->Free(m_bitmap);
  }
  if (m_groups) m_memory->Free(m_groups);
}

Status CXfsSuperBlock::Flush() {
  CUnixSuperBlock::Flush();
  m_dirty = false;
  return kOk;
}

Status CXfsSuperBlock::Init(api::IDeviceRWBlock* device, api::IStringManager* strings, api::ITime* time,
                            u32* outFlags) {
  return InitCopy(device, strings, time, outFlags, 0, false);
}

// Each failure returns at once, and whatever was allocated by then stays in the members for the
// destructor to free. Bits are only added to outFlags, so its starting value is the caller's to
// set; it may be null.
Status CXfsSuperBlock::InitCopy(api::IDeviceRWBlock* device, api::IStringManager* strings, api::ITime* time,
                                u32* outFlags, u32 copyIndex, bool notSupportedForCopies) {
  if (!device || !strings || !time) return TORV_FAIL(m_log, kErrInvalidArgument);
  TORV_TRACE(m_log, kLogStep, "CXfsSuperBlock::Init");
  if (m_initialised) return TORV_FAIL(m_log, kErrInvalidArgument);
  m_device = device;
  m_strings = strings;
  m_time = time;
  m_sectorSize = device->GetSectorSize();
  if (m_sectorSize == 0) return TORV_FAIL(m_log, kErrInvalidArgument);
  if (copyIndex != 0) return notSupportedForCopies ? kErrNotSupported : TORV_FAIL(m_log, kErrInvalidArgument);
  u8 raw[kSuperBytes];
  u64 offset = 0;
  if (Status s = device->Read(&offset, raw, kSuperBytes, 0); s != kOk) {
    TORV_ERROR(m_log, s, "Cannot read the superblock");
    return s;
  }
  // Decoding checks nothing, so every field below is raw until its own check has passed.
  m_info = DecodeSuperBlock(std::span<const u8, kSuperBytes>(raw, kSuperBytes));
  const u32 computed = m_info.IsV5() ? SuperBlockChecksum(std::span<const u8, kSuperBytes>(raw, kSuperBytes)) : 0;
  TraceParameters();

  // The magic is tested before all other fields, since they mean nothing on a foreign volume. This
  // case is traced as a step, not logged as an error.
  if (m_info.magic != kSuperMagic) {
    TORV_TRACE(m_log, kLogStep, "Invalid Magic Number");
    return kErrWrongFileSystem;
  }
  if (m_info.inProgress) {
    TORV_ERROR(m_log, kErrCorrupt, "mkfs in progress. Can't init fs");
    return kErrCorrupt;
  }
  // The version is the low four bits of versionNum, so 0xB4A6 gives 6 and is refused.
  if (m_info.Version() > kMaxSuperVersion) {
    TORV_TRACE(m_log, kLogError, "Superblock version is %u, supported verison is %u", m_info.Version(),
               kMaxSuperVersion);
    return kErrWrongFileSystem;
  }
  if (m_info.IsV5()) {
    // A checksum mismatch is only logged and the mount goes on. A stored value of 0 skips the
    // comparison.
    if (m_info.crc != 0 && m_info.crc != computed)
      TORV_TRACE(m_log, kLogError, "Invalid crc32c for superblock: on-disk value = %x, should be %x", m_info.crc,
                 computed);
    // An unknown incompatible bit stops the mount: with 0x7 known, a field of 0x9 leaves 0x8 and
    // is refused.
    if (const u32 unknown = m_info.incompat & ~kIncompatKnown) {
      TORV_ERROR(m_log, kErrWrongFileSystem, "Unsupported incompatible features: 0x%x", unknown);
      if (outFlags) *outFlags |= kInitFlagUnsupportedFeatures;
      return kErrWrongFileSystem;
    }
    // Unknown read-only-compatible bits do not stop the mount, because this driver never writes;
    // they are reported through outFlags.
    if (const u32 unknown = m_info.roCompat & ~kRoCompatKnown) {
      TORV_TRACE(m_log, kLogError, "Fs is readonly because 0x%x flag present in m_super->s_feature_ro_compat",
                 unknown);
      TORV_TRACE(m_log, kLogError, "RO mode activated");
      if (outFlags) *outFlags |= kInitFlagReadOnlySupport;
    }
  }
  if (Status s = CheckGeometry(); s != kOk) return s;
  // The shift in the message is capped at 16 because the field is a byte, and shifting a 32-bit
  // value by 32 or more is undefined.
  if (m_info.dirBlkLog != 0) {
    // Directory blocks larger than one file-system block are not read.
    TORV_ERROR(m_log, kErrNotSupported, "Directory blocks of %u file-system blocks are not supported",
               1u << (m_info.dirBlkLog > 16 ? 16 : m_info.dirBlkLog));
    if (outFlags) *outFlags |= kInitFlagUnsupportedFeatures;
    return kErrNotSupported;
  }
  // CheckGeometry may have replaced m_sectorSize with the volume's own value, so this division
  // must follow it. The sector size is then known not to exceed the block size, which makes the
  // result at least 1.
  m_blockSize = m_info.blockSize;
  m_sectorsPerBlock = m_blockSize / m_sectorSize;

  m_groups = static_cast<CXfsGroup*>(m_memory->Alloc(m_info.agCount * static_cast<u32>(sizeof(CXfsGroup)),
                                                     api::IMemoryManager::kAllocZeroed));
  if (!m_groups) return TORV_FAIL(m_log, kErrNoMemory);
  // m_groupCount rises only after a group has loaded, so LocateInode and LinearBlock refuse
  // numbers in groups not yet read.
  for (u32 g = 0; g < m_info.agCount; ++g) {
    new (&m_groups[g]) CXfsGroup();
    if (Status s = m_groups[g].Load(this, g); s != kOk) return TORV_FAIL(m_log, s);
    m_groupCount = g + 1;
  }
  void* place = m_memory->Alloc(sizeof(CXfsBitmap), 0);
  if (!place) return TORV_FAIL(m_log, kErrNoMemory);
  m_bitmap = new (place) CXfsBitmap(this);
  // Set last, so that a failed Init never leaves the volume marked as ready. A second call after
  // success is refused above.
  m_initialised = true;
  return kOk;
}

// The order matters: the sizes and their logs are proved first, and later tests shift and multiply
// by them.
Status CXfsSuperBlock::CheckGeometry() {
  const SuperBlockInfo& i = m_info;
  auto fail = [&](const char* text) {
    TORV_ERROR(m_log, kErrCorrupt, "%s", text);
    return kErrCorrupt;
  };
  // The size and its log are stored separately and must agree: a log of 9 needs a size of 512, and
  // a size of 300 matches no log.
  if (i.inodeLog < kMinInodeLog || i.inodeLog > kMaxInodeLog || i.inodeSize != (1u << i.inodeLog))
    return fail("Incorrect inode size");
  if (i.blockLog < kMinBlockLog || i.blockLog > kMaxBlockLog || i.blockSize != (1u << i.blockLog))
    return fail("Incorrect block size");
  // A device whose sector size differs is accepted if the volume's own is a power of two, at least
  // 512 and no larger than a block. The volume's value is used from here on.
  if (i.sectSize != m_sectorSize) {
    TORV_TRACE(m_log, kLogError, "rwblock sector size = %x and fs sector size = %x are differ", m_sectorSize,
               i.sectSize);
    if (i.sectSize < 512 || (i.sectSize & (i.sectSize - 1)) || i.sectSize > i.blockSize)
      return fail("Incorrect sector size");
    m_sectorSize = i.sectSize;
  }
  if (m_sectorSize > i.blockSize) return fail("Incorrect sector size");
  if (i.agCount == 0 || i.agCount > kMaxGroups) return fail("Incorrect number of allocation groups");
  // A group must fit the bits set aside for a block number within it; otherwise its last blocks
  // could not be addressed.
  if (i.agBlkLog > kMaxAgBlockLog || i.agBlocks == 0 || i.agBlocks > (1u << i.agBlkLog))
    return fail("Incorrect number of blocks per allocation groups");
  // For 4096-byte blocks and 512-byte inodes the log must be 12 - 9 = 3 and the count 8, as 8 *
  // 512 = 4096.
  if (static_cast<u32>(i.inoPerBlock) * i.inodeSize != i.blockSize || i.inodeLog > i.blockLog ||
      i.inoPerBlockLog != i.blockLog - i.inodeLog || i.inoPerBlock < (1u << i.inoPerBlockLog))
    return fail("Incorrect inode or block size");
  // The groups must tile the volume, and the volume fit its device: the
  // group table is sized from these numbers.
  if (i.inoPerBlockLog + i.agBlkLog >= 64 || i.agBlocks < kMinGroupBlocks || i.dblocks > static_cast<u64>(i.agCount) * i.agBlocks ||
      static_cast<u64>(i.agCount - 1) * i.agBlocks >= i.dblocks)
    return fail("Incorrect number of blocks");
  // A device that reports size 0 skips this test. Dividing the device size, instead of multiplying
  // the block count, avoids a 64-bit overflow.
  const u64 deviceBytes = m_device->GetSize();
  if (deviceBytes && i.dblocks > deviceBytes / i.blockSize) {
    TORV_ERROR(m_log, kErrCorrupt, "Volume of 0x%llx blocks on a device of 0x%llx bytes",
               static_cast<unsigned long long>(i.dblocks), static_cast<unsigned long long>(deviceBytes));
    return kErrCorrupt;
  }
  return kOk;
}

// Runs before the fields are checked, so it may only print them: dividing or shifting by one here
// could fail on a damaged volume.
void CXfsSuperBlock::TraceParameters() {
  if (!m_log) return;
  const SuperBlockInfo& i = m_info;
  TORV_TRACE(m_log, kLogParams, "=== Parameters of xfs =========");
  TORV_TRACE(m_log, kLogParams, "Bytes                : 0x%llx, %s", static_cast<unsigned long long>(m_device->GetSize()),
             m_device->IsReadOnly() ? "ro" : "rw");
  TORV_TRACE(m_log, kLogParams, "Magic [0x58465342]   : 0x%x", i.magic);
  TORV_TRACE(m_log, kLogParams, "Superblock version   : %d", static_cast<int>(i.Version()));
  TORV_TRACE(m_log, kLogParams, "Block size           : 0x%x", i.blockSize);
  TORV_TRACE(m_log, kLogParams, "Blocks count         : 0x%llx", static_cast<unsigned long long>(i.dblocks));
  TORV_TRACE(m_log, kLogParams, "Free Blocks count    : 0x%llx", static_cast<unsigned long long>(i.fdblocks));
  TORV_TRACE(m_log, kLogParams, "Inode size           : 0x%x", i.inodeSize);
  TORV_TRACE(m_log, kLogParams, "Inodes count         : 0x%llx", static_cast<unsigned long long>(i.icount));
  TORV_TRACE(m_log, kLogParams, "Free Inodes count    : 0x%llx", static_cast<unsigned long long>(i.ifree));
  TORV_TRACE(m_log, kLogParams, "Number of groups     : 0x%x", i.agCount);
  TORV_TRACE(m_log, kLogParams, "Blocks per group     : 0x%x", i.agBlocks);
  TORV_TRACE(m_log, kLogParams, "Feature flags        : 0x%x 0x%x", i.versionNum,
             (i.versionNum & kVersionMoreBits) ? i.features2 : 0u);
  if (i.Version() > 4)
    TORV_TRACE(m_log, kLogParams, "FS features          : compat=0x%x ro_compat=0x%x incompat=0x%x log_incompat=0x%x",
               i.compat, i.roCompat, i.incompat, i.logIncompat);
  TORV_TRACE(m_log, kLogParams, "==================================");
}

// The bitmap exists only once Init has succeeded; earlier calls get kErrInvalidArgument.
Status CXfsSuperBlock::ReadBitmap(void* dst, u32 byteOffset, u32 bytes) {
  if (!m_bitmap) return TORV_FAIL(m_log, kErrInvalidArgument);
  return m_bitmap->Read(static_cast<u8*>(dst), byteOffset, bytes);
}

// An inode number holds, from the top, the group, the block in the group and the slot in the
// block. With 3 slot bits, 10 block bits, 1000 blocks per group and 512-byte inodes, 16427 is
// group 2, block 5, slot 3: linear block 2005, offset 1536.
Status CXfsSuperBlock::LocateInode(u64 ino, u64* block, u32* offset) const {
  const u32 shift = m_info.inoPerBlockLog + m_info.agBlkLog;
  const u64 agno = ino >> shift;
  const u64 agbno = (ino >> m_info.inoPerBlockLog) & ((1ULL << m_info.agBlkLog) - 1);
  // When agBlocks is not a power of two the block field can hold numbers past the group's end, so
  // it is tested as well as the group.
  if (agno >= m_groupCount || agbno >= m_info.agBlocks) {
    TORV_ERROR(m_log, kErrCorrupt, "Inode %llx lies outside the allocation groups", static_cast<unsigned long long>(ino));
    return kErrCorrupt;
  }
  *block = agno * m_info.agBlocks + agbno;
  *offset = static_cast<u32>((ino & ((1ULL << m_info.inoPerBlockLog) - 1)) << m_info.inodeLog);
  return kOk;
}

// Block numbers have gaps between groups where linear ones have none: with 10 block bits and 1000
// blocks per group, 1024 is group 1, block 0, which is linear block 1000. On false, linear is left
// untouched.
bool CXfsSuperBlock::LinearBlock(u64 fsBlock, u64* linear) const {
  const u64 agno = fsBlock >> m_info.agBlkLog;
  const u64 agbno = fsBlock & ((1ULL << m_info.agBlkLog) - 1);
  if (agno >= m_groupCount || agbno >= m_info.agBlocks) return false;
  *linear = agno * m_info.agBlocks + agbno;
  return true;
}

Status CXfsSuperBlock::LoadInode(u64 id, bool create, CUnixInode** out) {
  *out = nullptr;
  auto* inode = new (m_memory) CXfsInode(this, id);
  if (!inode) return TORV_FAIL(m_log, kErrNoMemory);
  // An inode that fails to load is destroyed here and out stays null, so the caller has nothing to
  // release.
  if (Status s = inode->Load(create); s != kOk) {
    inode->Destroy();
    return s;
  }
  *out = inode;
  return kOk;
}

}  // namespace TORV::Xfs
