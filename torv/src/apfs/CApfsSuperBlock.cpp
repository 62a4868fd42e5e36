/*
 * Mounts an APFS container read-only and serves the inodes of one volume at a time. Init goes from
 * block 0 to the newest complete checkpoint, then to its map, the container object map, the
 * volumes and last the space manager; each step uses what the one before it left in the members. A
 * damaged volume is recorded in its slot's entry and does not stop the mount. After Init, Serve
 * selects a slot, and LoadInode answers only for that slot. The checkpoint search shares
 * m_scratch, so a block found there must be copied before the next read.
 */
#include "apfs/CApfsSuperBlock.h"

#include <cstdio>
#include <cstring>

#include "apfs/CApfsInode.h"
#include "unixfs/Endian.h"
#include "unixfs/Log.h"

namespace TORV::apfs {

namespace {
// Subtracting 1 flips the lowest set bit and those below it, so the AND is zero only if there was
// a single set bit: 4096 & 4095 is 0, while 6144 & 6143 is 4096. Zero is excluded separately.
constexpr bool IsPowerOfTwo(u32 v) { return v && (v & (v - 1)) == 0; }
}  // namespace

CApfsSuperBlock::CApfsSuperBlock(api::IMemoryManager* memory, api::ILog* log, u32 blockCacheLimit)
    : CUnixSuperBlock(memory, log, blockCacheLimit), m_objectMap(this) {}

// The space manager and the volumes were built with a pointer to this container, so they are
// destroyed first, while it is still whole.
CApfsSuperBlock::~CApfsSuperBlock() {
  delete m_spaceManager;
  FreeVolumes();
  for (u8* p : {m_block0, m_current, m_scratch, m_mapCopy})
    if (p) m_memory->Free(p);
}

// Returns the slots to their state before a mount. Each entry gets its slot number back because
// RefuseSlot and the listings read it from the entry; a zero volume count makes Volume answer null
// for every index.
void CApfsSuperBlock::FreeVolumes() {
  for (CApfsVolume*& v : m_volumes) {
    delete v;
    v = nullptr;
  }
  for (u32 i = 0; i < kVolumeIdSlots; ++i) {
    m_entries[i] = VolumeEntry{};
    m_entries[i].slot = i;
  }
  m_volumeCount = 0;
  m_servedSlot = 0;
}

// Null also stands for a slot inside the range that is empty or was left out, so callers must test
// the result even for an index below the volume count.
CApfsVolume* CApfsSuperBlock::Volume(u32 index) const {
  return index < m_volumeCount ? m_volumes[index] : nullptr;
}

// An index out of range yields a shared default entry, so the returned reference is valid for any
// slot number.
const VolumeEntry& CApfsSuperBlock::Entry(u32 slot) const {
  static const VolumeEntry kNone{};
  return slot < kVolumeIdSlots ? m_entries[slot] : kNone;
}

// The result of Open is not returned; Describe is called after it so that the slot's entry
// reflects the outcome.
void CApfsSuperBlock::OpenAllVolumes() {
  for (u32 i = 0; i < m_volumeCount; ++i)
    if (CApfsVolume* v = m_volumes[i]; v && v->State() == VolumeState::kReadable) {
      v->Open();
      v->Describe(&m_entries[i]);
    }
}

// The choice is made on a copy in which volumes waiting for a secret are marked readable. The real
// entries keep their state, since nothing is unlocked until Serve is called.
int CApfsSuperBlock::ChooseDefault() const {
  if (!m_secret || !m_secret->bytes) return DefaultSlot(m_entries, m_volumeCount);
  // A secret was given for a volume: one that waits for it counts as readable.
  VolumeEntry view[kVolumeIdSlots];
  for (u32 i = 0; i < m_volumeCount; ++i) {
    view[i] = m_entries[i];
    if (const CApfsVolume* v = m_volumes[i]; v && v->WantsSecret()) view[i].state = VolumeState::kReadable;
  }
  return DefaultSlot(view, m_volumeCount);
}

// Unlocks the volume if it waits for a secret, opens it and makes it the served one. The entry is
// held by reference, so each Describe changes what the later tests in this method see: a volume
// that unlocks successfully can go on to be opened in the same call. On failure m_servedSlot keeps
// its former value.
Status CApfsSuperBlock::Serve(u32 slot) {
  const VolumeEntry& entry = Entry(slot);
  if (entry.state == VolumeState::kAbsent) {
    TORV_ERROR(m_log, kErrNotFound, "volume slot %u names no volume", slot);
    return kErrNotFound;
  }
  if (CApfsVolume* v = Volume(slot); v && v->WantsSecret() && m_secret && m_secret->bytes) {
    const Status s = v->Unlock(m_secret);
    v->Describe(&m_entries[slot]);
    // Only a lack of memory ends the call here, as it says nothing about the volume. Other
    // failures go on to the final test, which reports the status and reason from the entry.
    if (s == kErrNoMemory) return TORV_FAIL(m_log, s);
  }
  if (CApfsVolume* v = Volume(slot); v && entry.state == VolumeState::kReadable) {
    const Status s = v->Open();
    v->Describe(&m_entries[slot]);
    if (s == kErrNoMemory) return TORV_FAIL(m_log, s);
  }
  if (entry.state != VolumeState::kReadable || !Volume(slot) || !Volume(slot)->IsOpen()) {
    TORV_ERROR(m_log, entry.status, "volume %u%s%s%s is not served: %s", slot, entry.hasSuper ? " '" : "",
               entry.name, entry.hasSuper ? "'" : "", entry.reason);
    // An entry can still carry kOk although its volume is not open; the substitute keeps a refusal
    // from being returned as success.
    return entry.status != kOk ? entry.status : kErrCorrupt;
  }
  m_servedSlot = slot;
  TORV_TRACE(m_log, kLogParams, "Serving volume %u '%s'", slot, entry.name);
  return kOk;
}

// Checks both block 0 and the checkpoint candidates. Init clears m_blockSize first, so block 0 may
// state any permitted size, while each later candidate must repeat that size. A wrong magic is not
// logged, since it may only mean that the device holds another file system.
Status CApfsSuperBlock::CheckSuper(const ContainerSuper& sb, bool logFailures) {
  if (sb.magic != kNxMagic) return kErrWrongFileSystem;
  if (sb.header.type != kObjContainerSuper) {
    if (logFailures) TORV_TRACE(m_log, kLogError, "block type of superblock is %x, should be %x", sb.header.type, 1u);
    return kErrCorrupt;
  }
  // Blocks are 4 KiB to 64 KiB.
  if (!IsPowerOfTwo(sb.blockSize) || sb.blockSize < kMinBlockSize || sb.blockSize > kMaxBlockSize ||
      (m_blockSize && sb.blockSize != m_blockSize)) {
    if (logFailures) TORV_TRACE(m_log, kLogError, "block size should be power of 2 an not zero");
    return kErrCorrupt;
  }
  // This limit lets any block number inside the container be multiplied by the block size without
  // overflowing 64 bits. With 4096-byte blocks the largest accepted count is 2^52 - 1.
  if (sb.blockCount == 0 || sb.blockCount > ~0ULL / sb.blockSize) {
    if (logFailures) TORV_TRACE(m_log, kLogError, "Invalid total blocks %llu", static_cast<unsigned long long>(sb.blockCount));
    return kErrCorrupt;
  }
  if (sb.maxVolumes == 0 || sb.maxVolumes > kMaxVolumesLimit) {
    if (logFailures) TORV_TRACE(m_log, kLogError, "Max number of subvolumes must be between 1 to %d", kMaxVolumesLimit);
    return kErrWrongFileSystem;
  }
  return kOk;
}

void CApfsSuperBlock::Dump(const char* title, const ContainerSuper& sb) {
  const u32 magic = sb.magic;
  TORV_TRACE(m_log, kLogParams, "%s", title);
  TORV_TRACE(m_log, kLogParams, "Magic [NXSB]      : %c%c%c%c", static_cast<char>(magic), static_cast<char>(magic >> 8),
             static_cast<char>(magic >> 16), static_cast<char>(magic >> 24));
  TORV_TRACE(m_log, kLogParams, "Checkpoint id     : 0x%llx", static_cast<unsigned long long>(sb.header.xid));
  TORV_TRACE(m_log, kLogParams, "Total blocks      : 0x%llx, %s", static_cast<unsigned long long>(sb.blockCount),
             m_device && m_device->IsReadOnly() ? "ro" : "rw");
  TORV_TRACE(m_log, kLogParams, "BlockSize         : 0x%x", sb.blockSize);
  TORV_TRACE(m_log, kLogParams, "Base block        : 0x%llx", static_cast<unsigned long long>(sb.descBase));
  TORV_TRACE(m_log, kLogParams, "CSB desc block    : 0x%llx", static_cast<unsigned long long>(sb.descBase + sb.descIndex));
  TORV_TRACE(m_log, kLogParams, "Volume root block : 0x%llx", static_cast<unsigned long long>(sb.objectMapOid));
  TORV_TRACE(m_log, kLogParams, "=====================================");
}

// A single block is copied out of the block obtained through GetBlock, while longer runs go
// straight to ReadBlocks. No checksum is tested here, so metadata objects should be read with
// ReadObject; the space manager uses this method for raw bitmap blocks. The buffer must hold count
// whole blocks.
Status CApfsSuperBlock::ReadBlock(u64 block, void* buffer, u32 count) {
  if (!buffer) return TORV_FAIL(m_log, kErrInvalidArgument);
  if (count > 1) return ReadBlocks(block, buffer, count);
  CUnixBlockRef ref;
  if (Status s = GetBlock(block, &ref, false, 0); s != kOk) return TORV_FAIL(m_log, s);
  m_memory->Copy(buffer, ref.GetData(), m_blockSize);
  return kOk;
}

Status CApfsSuperBlock::ReadObject(u64 block, void* buffer) {
  if (!buffer) return TORV_FAIL(m_log, kErrInvalidArgument);
  CUnixBlockRef ref;
  if (Status s = GetBlock(block, &ref, false, 0); s != kOk) return TORV_FAIL(m_log, s);
  // The checksum is tested before the copy, so the caller's buffer stays untouched when the object
  // is damaged.
  if (!CachedChecksumMatches(ref.Get(), {ref.GetData(), ref.GetSize()})) {
    TORV_ERROR(m_log, kErrCorrupt, "object 0x%llx in block 0x%llx has a bad checksum",
               static_cast<unsigned long long>(LoadLe64(ref.GetData() + 8)), static_cast<unsigned long long>(block));
    return kErrCorrupt;
  }
  m_memory->Copy(buffer, ref.GetData(), m_blockSize);
  return kOk;
}

// Reads the block at `index` of the descriptor area as a superblock candidate:
// valid when it passes the superblock checks, its checksum matches and it
// names itself as the last block of its checkpoint.
Status CApfsSuperBlock::ReadCandidate(u32 index, ContainerSuper* out, bool* valid) {
  *valid = false;
  const u64 block = m_block0Super.descBase + index;
  if (Status s = ReadBlocks(block, m_scratch, 1); s != kOk) return TORV_FAIL(m_log, s);
  // A block that is no usable superblock is an ordinary result: the answer is kOk with *valid
  // false, and only a failed read gives an error. *out may already have been filled in by then, so
  // callers must look at *valid first.
  if (!DecodeContainerSuper({m_scratch, m_blockSize}, out) || CheckSuper(*out, false) != kOk) return kOk;
  if (kVerifyChecksums && !ChecksumMatches({m_scratch, m_blockSize})) {
    TORV_TRACE(m_log, kLogError, "checkpoint superblock in block 0x%llx has a bad checksum",
               static_cast<unsigned long long>(block));
    return kOk;
  }
  // The area is a ring, so a checkpoint can wrap around its end. In an area of 8 blocks, one with
  // index 6 and length 4 has its maps in blocks 6, 7 and 0 and its superblock at (6 + 4 - 1) % 8 =
  // 1. A candidate found anywhere else is refused.
  const u32 area = m_block0Super.descBlocks;
  *valid = out->descBase == m_block0Super.descBase && out->descBlocks == area && out->descIndex < area &&
           out->descLength >= 2 && out->descLength <= area &&
           (static_cast<u64>(out->descIndex) + out->descLength - 1) % area == index;
  return kOk;
}

// Fallback when the checkpoint named by block 0 is unusable: the valid
// superblock with the greatest transaction id anywhere in the area.
Status CApfsSuperBlock::ScanForNewest(bool* found) {
  *found = false;
  u64 bestXid = 0;
  for (u32 i = 0; i < m_block0Super.descBlocks; ++i) {
    ContainerSuper candidate{};
    bool valid = false;
    if (Status s = ReadCandidate(i, &candidate, &valid); s != kOk) return s;
    // Testing *found first lets a candidate be accepted even if its transaction id is 0. Of two
    // equal ids the first one found stays.
    if (valid && (!*found || candidate.header.xid > bestXid)) {
      *found = true;
      bestXid = candidate.header.xid;
      m_container = candidate;
      // ReadCandidate leaves the raw block in m_scratch, and the next pass overwrites it, so the
      // copy that belongs to m_container is taken now.
      m_memory->Copy(m_current, m_scratch, m_blockSize);
    }
  }
  return kOk;
}

// Starts from the checkpoint that block 0 names, falls back to a scan of the area, and then walks
// forward to the last checkpoint that is complete. On success m_container holds the decoded
// superblock and m_current its raw bytes.
Status CApfsSuperBlock::FindNewestCheckpoint() {
  const ContainerSuper& b0 = m_block0Super;
  const u32 area = b0.descBlocks;
  if (b0.descIsTree) {
    TORV_ERROR(m_log, kErrNotSupported, "checkpoint descriptor area kept in a tree is not supported");
    return kErrNotSupported;
  }
  // The base is compared with the block count before the two are subtracted, so the subtraction
  // cannot wrap. The later modulo operations and block sums rely on these limits.
  if (area == 0 || b0.descBase == 0 || b0.descBase >= b0.blockCount || area > b0.blockCount - b0.descBase ||
      b0.descIndex >= area || b0.descLength < 2 || b0.descLength > area || b0.descNext >= area) {
    TORV_ERROR(m_log, kErrCorrupt, "checkpoint descriptor area (base 0x%llx, %u blocks, index %u, length %u) is invalid",
               static_cast<unsigned long long>(b0.descBase), area, b0.descIndex, b0.descLength);
    return kErrCorrupt;
  }
  // Announce the area to the device.
  const u64 offset = b0.descBase * m_blockSize;
  // The hint passes no buffer and its length is 32 bits wide, so the size is computed in 64 bits
  // and capped: 65536 blocks of 64 KiB would be 2^32 bytes and are announced as 0xFFFFFFFF.
  if (Status s = m_device->Read(&offset, nullptr, static_cast<u32>(static_cast<u64>(m_blockSize) * area > 0xFFFFFFFFu
                                                                       ? 0xFFFFFFFFu
                                                                       : static_cast<u64>(m_blockSize) * area),
                                api::IDeviceRWBlock::kReadHint);
      s != kOk)
    return TORV_FAIL(m_log, s);

  // The superblock is the last block of a checkpoint, which may hold several map blocks.
  u32 index = static_cast<u32>((static_cast<u64>(b0.descIndex) + b0.descLength - 1) % area);
  bool valid = false;
  if (Status s = ReadCandidate(index, &m_container, &valid); s != kOk) return s;
  if (valid) m_memory->Copy(m_current, m_scratch, m_blockSize);
  // If block 0 has a bad checksum, the index it gave is not relied on even when it led to a valid
  // superblock, and the whole area is searched. When the first candidate was refused, m_container
  // may hold its fields; a successful scan replaces them.
  if (!valid || !m_block0Valid) {
    TORV_TRACE(m_log, kLogError, "checkpoint named by block 0 is not valid; searching the descriptor area");
    bool found = false;
    if (Status s = ScanForNewest(&found); s != kOk) return s;
    if (!found) {
      TORV_ERROR(m_log, kErrCorrupt, "no valid checkpoint superblock in the descriptor area");
      return kErrCorrupt;
    }
  }
  // Follow the checkpoints written after this one. Transaction ids must rise,
  // and no walk is longer than the area.
  for (u32 steps = 0; steps < area; ++steps) {
    const u32 start = m_container.descNext;
    if (start >= area) break;
    // Skip the map blocks of the next checkpoint (same transaction id) to its superblock.
    u32 at = start;
    u32 maps = 0;
    bool complete = false;
    // Counting the map blocks limits this loop to one trip around the ring, even if no block
    // carries the flag for the last map.
    while (maps < area) {
      const u64 block = b0.descBase + at;
      if (Status s = ReadBlocks(block, m_scratch, 1); s != kOk) return TORV_FAIL(m_log, s);
      CheckpointMapHeader map{};
      if (!DecodeCheckpointMap({m_scratch, m_blockSize}, &map) || map.header.type != kObjCheckpointMap ||
          map.header.xid != m_container.nextXid || (kVerifyChecksums && !ChecksumMatches({m_scratch, m_blockSize})))
        break;
      ++maps;
      at = (at + 1) % area;
      if (map.flags & 1) {  // last map block of its checkpoint
        complete = true;
        break;
      }
    }
    // A checkpoint whose maps are incomplete was not fully written or has been partly overwritten.
    // The walk stops, and the checkpoint accepted before it remains the newest.
    if (!complete || maps == 0) break;
    ContainerSuper next{};
    if (Status s = ReadCandidate(at, &next, &valid); s != kOk) return s;
    // The superblock must belong to the maps just passed: it has to name the same starting block
    // and carry the transaction id its predecessor announced. The rising id also prevents the walk
    // from going around the ring into older checkpoints.
    if (!valid || next.descIndex != start || next.header.xid != m_container.nextXid ||
        next.header.xid <= m_container.header.xid)
      break;
    m_container = next;
    m_memory->Copy(m_current, m_scratch, m_blockSize);
  }
  const u32 superIndex = static_cast<u32>((static_cast<u64>(m_container.descIndex) + m_container.descLength - 1) % area);
  m_mapBlock = b0.descBase + m_container.descIndex;
  m_superBlockBlock = b0.descBase + superIndex;
  return kOk;
}

// Leaves in m_mapCopy the map block at which the loop stopped; Init hands that block to the space
// manager, so this must run first.
Status CApfsSuperBlock::CheckMapBlock() {
  if (!m_mapCopy && !(m_mapCopy = static_cast<u8*>(m_memory->Alloc(m_blockSize, 0))))
    return TORV_FAIL(m_log, kErrNoMemory);
  // The map may span several blocks before the superblock; keep the one naming the space manager.
  const u32 area = m_block0Super.descBlocks;
  // The length counts the superblock too, so a checkpoint of length 4 has 3 map blocks.
  const u32 mapBlocks = m_container.descLength > 1 ? m_container.descLength - 1 : 1;
  for (u32 k = 0; k < mapBlocks && k < area; ++k) {
    const u64 block = m_block0Super.descBase + (static_cast<u64>(m_container.descIndex) + k) % area;
    if (Status s = ReadObject(block, m_mapCopy); s != kOk) return TORV_FAIL(m_log, s);
    CheckpointMapHeader map{};
    // A map block names its own block number as its object id, which exposes a block that was
    // written for another place even though its checksum is right.
    if (!DecodeCheckpointMap({m_mapCopy, m_blockSize}, &map) || map.header.oid != block ||
        map.header.xid != m_container.header.xid || map.header.type != kObjCheckpointMap) {
      TORV_ERROR(m_log, kErrCorrupt, "Wrong block header in checkpoint superblock description");
      return kErrCorrupt;
    }
    // The search also ends at the last map block when the space manager was not found. That case
    // is reported later, by the space manager's Init.
    if ((map.flags & 1) || CApfsSpaceManager::FindInMap(m_mapCopy, m_blockSize) != 0) break;
  }
  return kOk;
}

namespace {

void RefuseSlot(api::ILog* log, VolumeEntry* entry, Status status, const char* reason) {
  entry->state = VolumeState::kDamaged;
  entry->status = status;
  std::snprintf(entry->reason, sizeof entry->reason, "%s", reason);
  TORV_ERROR(log, status, "volume %u is left out: %s", entry->slot, reason);
}

}  // namespace

// Fills in one entry for each slot that names a volume. A volume that cannot be used is described
// in its entry and the walk goes on; only a lack of memory fails the mount. The object map must be
// open already, because the superblocks are found through it.
Status CApfsSuperBlock::LoadVolumes() {
  // Every slot of the id array is walked: a deleted volume leaves a hole and
  // later slots still name volumes. Slots past the container's stated limit
  // are listed as damaged and never loaded, since a writer that honours the
  // limit cannot have put a volume there.
  const u32 limit = m_container.maxVolumes < kVolumeIdSlots ? m_container.maxVolumes : kVolumeIdSlots;
  u32 present = 0;
  for (u32 i = 0; i < kVolumeIdSlots; ++i) {
    const u64 oid = m_container.volumeOids[i];
    VolumeEntry& entry = m_entries[i];
    if (oid == 0) continue;
    ++present;
    // This is the last used slot plus one, not the number of volumes: ids in slots 0 and 2 only
    // give 3, while the count for the log is 2.
    m_volumeCount = static_cast<u16>(i + 1);
    if (i >= limit) {
      char reason[kVolumeReasonBytes];
      std::snprintf(reason, sizeof reason, "slot is past the container's limit of %u volumes", limit);
      RefuseSlot(m_log, &entry, kErrCorrupt, reason);
      continue;
    }
    OmapValue v{};
    if (Status s = m_objectMap.LookupObject(oid, &v); s != kOk) {
      RefuseSlot(m_log, &entry, s, "superblock is not in the container object map");
      continue;
    }
    if (v.flags != 0 || v.size != m_blockSize) {
      RefuseSlot(m_log, &entry, kErrWrongFileSystem, "superblock mapping has flags or a size the container does not use");
      continue;
    }
    auto* volume = new (m_memory) CApfsVolume(this, i);
    if (!volume) return TORV_FAIL(m_log, kErrNoMemory);
    // The volume is stored before it is loaded, so that FreeVolumes can still release it if Load
    // runs out of memory.
    m_volumes[i] = volume;
    if (Status s = volume->Load(v.address); s == kErrNoMemory) return TORV_FAIL(m_log, s);
    volume->Describe(&entry);
    // Without a superblock the object is of no use, but the entry filled in just above keeps the
    // reason for the listing.
    if (!volume->HasSuperBlock()) {
      delete volume;
      m_volumes[i] = nullptr;
    }
  }
  TORV_TRACE(m_log, kLogParams, "Apfs container has %u volumes", present);
  return kOk;
}

// Can be called again for a re-mount, so it first discards the volumes and the served view of the
// previous one. m_initialised becomes true only at the very end, which makes ReadBitmap refuse to
// work after a failed mount.
Status CApfsSuperBlock::Init(api::IDeviceRWBlock* device, api::IStringManager* strings, api::ITime* time, u32*) {
  if (!device) return TORV_FAIL(m_log, kErrInvalidArgument);
  m_device = device;
  m_strings = strings;
  m_time = time;
  m_initialised = false;
  m_readOnly = true;  // nothing ever writes to the device
  m_servedView = nullptr;
  FreeVolumes();
  // Zero means that the size is not known yet, which makes CheckSuper accept the size block 0
  // states.
  m_blockSize = 0;
  if (!m_block0 && !(m_block0 = static_cast<u8*>(m_memory->Alloc(kBlock0Bytes, 0)))) return TORV_FAIL(m_log, kErrNoMemory);
  if (Status s = ReadBytes(0, m_block0, kBlock0Bytes); s != kOk) return TORV_FAIL(m_log, s);
  DecodeContainerSuper({m_block0, kBlock0Bytes}, &m_block0Super);
  TORV_TRACE(m_log, kLogParams, "Parameters of APFS->le:");
  Dump("=== Main superblock header ======", m_block0Super);
  if (Status s = CheckSuper(m_block0Super, true); s != kOk) return s == kErrWrongFileSystem ? s : TORV_FAIL(m_log, s);
  const u32 blockSize = m_block0Super.blockSize;
  // Buffers are sized for the largest block once, so a re-mount can reuse them.
  for (u8** p : {&m_current, &m_scratch})
    if (!*p && !(*p = static_cast<u8*>(m_memory->Alloc(kMaxBlockSize, 0)))) return TORV_FAIL(m_log, kErrNoMemory);
  m_blockSize = blockSize;
  // Unlike the two buffers above, the map copy is allocated for the actual block size, which may
  // be different on this mount. CheckMapBlock allocates it again.
  if (m_mapCopy) {
    m_memory->Free(m_mapCopy);
    m_mapCopy = nullptr;
  }
  // Block 0 as a whole, for its checksum.
  if (Status s = ReadBlocks(0, m_scratch, 1); s != kOk) return TORV_FAIL(m_log, s);
  // A bad checksum in block 0 does not end the mount; it makes FindNewestCheckpoint search the
  // whole descriptor area.
  m_block0Valid = !kVerifyChecksums || ChecksumMatches({m_scratch, m_blockSize});
  if (!m_block0Valid) TORV_TRACE(m_log, kLogError, "container superblock in block 0 has a bad checksum");

  if (Status s = FindNewestCheckpoint(); s != kOk) return s;
  Dump("=== Last checkpoint superblock header ======", m_container);
  if (Status s = CheckMapBlock(); s != kOk) return s;
  if (Status s = m_objectMap.OpenTree(m_container.objectMapOid, true, nullptr); s != kOk) return TORV_FAIL(m_log, s);
  if (Status s = LoadVolumes(); s != kOk) return s;
  if (!m_spaceManager && !(m_spaceManager = new (m_memory) CApfsSpaceManager(this))) return TORV_FAIL(m_log, kErrNoMemory);
  if (Status s = m_spaceManager->Init(m_mapCopy); s != kOk) return TORV_FAIL(m_log, s);
  m_initialised = true;
  return kOk;
}

u64 CApfsSuperBlock::GetFreeBlocks() {
  // The container's block count minus what its volumes report as allocated:
  // the container's own metadata (checkpoint areas, space manager, container
  // object map) is not subtracted, and snapshots are ignored.
  u64 used = 0;
  for (u32 i = 0; i < m_volumeCount; ++i)
    if (const CApfsVolume* v = m_volumes[i]; v && v->HasSuperBlock())
      used = v->AllocatedBlocks() > ~0ULL - used ? ~0ULL : used + v->AllocatedBlocks();
  // With 1000 blocks and volumes using 300 and 250, the answer is 450. If the volumes claim more
  // than the container holds, it is 0 and the subtraction does not wrap.
  return used >= m_container.blockCount ? 0 : m_container.blockCount - used;
}

Status CApfsSuperBlock::ReadBitmap(void* dst, u32 byteOffset, u32 bytes) {
  if (!m_initialised || !m_spaceManager) return TORV_FAIL(m_log, kErrNotSupported);
  return m_spaceManager->ReadBitmap(dst, byteOffset, bytes);
}

// Counts files and directories of the served view if one is set, otherwise of the served volume;
// with neither the answer is 0.
u64 CApfsSuperBlock::GetTotalObjects() {
  const CApfsVolume* v = m_servedView ? m_servedView : ServedVolume();
  return v ? v->Super().fileCount + v->Super().directoryCount : 0;
}

// The top 8 bits of the id are the volume slot, so 0x0200000000000010 belongs to slot 2. The id
// also names a view: the live volume, the snapshots folder or one snapshot. *out is set only on
// success.
Status CApfsSuperBlock::LoadInode(u64 id, bool, CUnixInode** out) {
  // Only the presented volume's inodes are reached: an id naming another slot
  // must not read that volume's trees behind the caller's back.
  const u32 slot = static_cast<u32>(id >> 56);
  CApfsVolume* volume = slot == m_servedSlot ? Volume(slot) : nullptr;
  if (!volume || !volume->IsOpen()) return TORV_FAIL(m_log, kErrNotFound);
  // A snapshot's inodes are read through its view, opened when first reached.
  const u16 view = ViewOf(id);
  if (view != kLiveView && view != kSnapshotsFolderView) {
    // The records must be read before SnapshotCount is consulted. Snapshot views count from 1
    // while OpenSnapshot counts from 0, so view 1 opens snapshot 0, and with two snapshots view 3
    // is refused.
    volume->ReadSnapshotRecords();
    if (view > volume->SnapshotCount()) return TORV_FAIL(m_log, kErrNotFound);
    CApfsVolume* snapshot = nullptr;
    if (Status s = volume->OpenSnapshot(view - 1u, &snapshot); s != kOk) return TORV_FAIL(m_log, s);
    volume = snapshot;
  }
  auto* inode = new (m_memory) CApfsInode(this, volume, id);
  if (!inode) return TORV_FAIL(m_log, kErrNoMemory);
  if (Status s = view == kSnapshotsFolderView ? inode->LoadSnapshotsFolder() : inode->Load(); s != kOk) {
    inode->Destroy();
    return TORV_FAIL(m_log, s);
  }
  *out = inode;
  return kOk;
}

}  // namespace TORV::apfs
