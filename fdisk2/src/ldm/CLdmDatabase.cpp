/*
 * Builds the object model of one LDM disk group from a disk's copy of its database and writes
 * changes back to the disks in m_disks. Load reads the table of contents, the VMDB area and its
 * VBLK records, then links the objects by ID; Finish pairs disk records with disk headers and adds
 * free space. The raw area stays in m_area and objects remember their slots in it, so Write can
 * patch records in place and send the whole area out.
 */
#include "CLdmDatabase.h"

#include <cstring>

#include "LdmLog.h"

#undef LDM_SOURCE
#define LDM_SOURCE "fdisk2/ldm/CLdmDatabase r1"

namespace fdisk {

namespace {

template <class T>
void DeleteAll(LdmPtrArray<T>& list) {
  for (T* object : list) delete object;
  list.Reset();
}

template <class T>
bool HasDuplicateIds(const LdmPtrArray<T>& list) {
  for (u32 i = 0; i < list.Count(); ++i)
    for (u32 j = i + 1; j < list.Count(); ++j)
      if (list[i]->m_objectId == list[j]->m_objectId) return true;
  return false;
}

// Null means that no record has the ID. The first match is the only one, because Link refuses
// duplicates before it looks anything up.
template <class T>
T* FindById(const LdmPtrArray<T>& list, u64 id) {
  for (T* object : list)
    if (object->m_objectId == id) return object;
  return nullptr;
}

unsigned long long Ull(u64 v) { return static_cast<unsigned long long>(v); }
}  // namespace

// One table serves both ReadVmdb and Write. No row carries an offset, so the order of the rows
// fixes where a field lies on disk. The rows point into this header, and the caller's array needs
// room for twelve rows plus one for each committed and pending counter.
u32 LdmVmdbHeader::Rows(LdmFieldRow* rows) {
  u32 n = 0;
  rows[n++] = {kLdmBytes, 4, 4, magic};
  rows[n++] = {kLdmU32, 4, 4, &lastSequence};
  rows[n++] = {kLdmU32, 4, 4, &vblkSize};
  rows[n++] = {kLdmU32, 4, 4, &firstOffset};
  rows[n++] = {kLdmU16, 2, 2, &updateStatus};
  rows[n++] = {kLdmU16, 2, 2, &versionMajor};
  rows[n++] = {kLdmU16, 2, 2, &versionMinor};
  rows[n++] = {kLdmBytes, 31, 31, groupName};
  rows[n++] = {kLdmBytes, 64, 64, groupGuidText};
  rows[n++] = {kLdmU64, 8, 8, &committedSequence};
  rows[n++] = {kLdmU64, 8, 8, &pendingSequence};
  for (u32& c : committed) rows[n++] = {kLdmU32, 4, 4, &c};
  for (u32& c : pending) rows[n++] = {kLdmU32, 4, 4, &c};
  rows[n++] = {kLdmU64, 8, 8, &value};
  return n;
}

CLdmDatabase::CLdmDatabase(api::IMemoryManager* memory, void* log) : m_memory(memory), m_log(log) {
  m_disks.Init(memory);
  m_volumes.Init(memory);
  m_plexes.Init(memory);
  m_partitions.Init(memory);
  m_diskRecords.Init(memory);
  m_groups.Init(memory);
  m_freeBlocks.Init(memory);
}

// These lists own their objects, disk headers included; the lists and pointers inside the objects
// only borrow them.
CLdmDatabase::~CLdmDatabase() {
  DeleteAll(m_volumes);
  DeleteAll(m_plexes);
  DeleteAll(m_partitions);
  DeleteAll(m_diskRecords);
  DeleteAll(m_groups);
  DeleteAll(m_freeBlocks);
  DeleteAll(m_disks);
  m_memory->Free(m_tocSector);
  m_memory->Free(m_area);
}

// Meant for a fresh database, since records are only appended. The header joins m_disks in the
// last step, so after an earlier failure the destructor does not delete it.
Status CLdmDatabase::Load(CLdmDiskHeader* disk) {
  Status s = ReadToc(disk);
  if (!s) s = ReadVmdb(disk);
  if (!s) s = ReadRecords();
  if (!s) s = Link();
  if (s) return s;
  if (!m_disks.Push(disk)) return LDM_FAIL(ldm::kNoMemory);
  return ldm::kOk;
}

// Takes the first of three consecutive sectors with the TOCBLOCK signature, without comparing
// sequence numbers. A sector lacking it is passed over, but a read error ends the search.
Status CLdmDatabase::ReadToc(CLdmDiskHeader* disk) {
  const u32 sectorBytes = disk->SectorSize();
  m_tocSector = static_cast<u8*>(m_memory->Alloc(sectorBytes, 0));
  if (!m_tocSector) return LDM_FAIL(ldm::kNoMemory);
  const u64 configStart = disk->m_header.configStart;
  for (u64 i = 0; i < 3; ++i) {
    // Stops before the shift could lose high bits: with 512-byte sectors the last sector allowed
    // is 2^55 - 1.
    if (configStart + i > (~0ULL >> disk->m_shift)) break;
    u64 offset = (configStart + i) << disk->m_shift;
    Status s = disk->m_device->Read(&offset, m_tocSector, sectorBytes, 0);
    if (s) return LDM_FAIL(s);
    if (std::memcmp(m_tocSector, "TOCBLOCK", 8) != 0) continue;
    m_toc.sequence = TORV::LoadBe64(m_tocSector + 0x0C);
    m_toc.vmdbStart = TORV::LoadBe64(m_tocSector + 0x2E);
    m_toc.vmdbSize = TORV::LoadBe64(m_tocSector + 0x36);
    m_toc.logStart = TORV::LoadBe64(m_tocSector + 0x50);
    m_toc.logSize = TORV::LoadBe64(m_tocSector + 0x58);
    return ldm::kOk;
  }
  return LDM_FAIL(ldm::kNoToc);
}

Status CLdmDatabase::ReadVmdb(CLdmDiskHeader* disk) {
  const LdmPrivateHeader& ph = disk->m_header;
  // The VMDB area lies inside the configuration area, which lies on the disk.
  u64 deviceSectors = disk->m_device->GetSize() >> disk->m_shift;
  // Each start is checked before it is subtracted, so nothing wraps around. The last test makes
  // the byte count fit 32 bits: a shift of 9 admits at most 8388607 sectors.
  if (m_toc.vmdbStart > ph.configSize || m_toc.vmdbSize > ph.configSize - m_toc.vmdbStart ||
      ph.configStart > deviceSectors || ph.configSize > deviceSectors - ph.configStart ||
      m_toc.vmdbSize > (0xFFFFFFFFULL >> disk->m_shift))
    return LDM_FAIL(ldm::kInvalid);
  u64 bytes = m_toc.vmdbSize << disk->m_shift;
  if (bytes < 512) return LDM_FAIL(ldm::kNoVmdb);
  m_areaSize = static_cast<u32>(bytes);
  m_area = static_cast<u8*>(m_memory->Alloc(m_areaSize, 0));
  if (!m_area) return LDM_FAIL(ldm::kNoMemory);
  disk->m_vmdbSector = ph.configStart + m_toc.vmdbStart;
  u64 offset = disk->m_vmdbSector << disk->m_shift;
  Status s = disk->m_device->Read(&offset, m_area, m_areaSize, 0);
  if (s) return LDM_FAIL(s);
  if (std::memcmp(m_area, "VMDB", 4) != 0) return LDM_FAIL(ldm::kNoVmdb);
  LdmFieldRow rows[32];
  u32 n = m_vmdb.Rows(rows);
  if (DecodeLdmFields(rows, n, m_area, m_areaSize, m_memory, nullptr))
    return LDM_FAIL(ldm::kNoVmdb);
  m_vblkSize = m_vmdb.vblkSize;
  // A slot must hold at least its own header.
  if (m_vblkSize < ldm::kSlotHeaderSize || m_vmdb.firstOffset > m_areaSize)
    return LDM_FAIL(ldm::kInvalid);
  // Drops a partial slot at the end: an area of 1048576 bytes, a first offset of 512 and slots of
  // 128 bytes give 8188 slots.
  m_slotCount = (m_areaSize - m_vmdb.firstOffset) / m_vblkSize;
  return ldm::kOk;
}

// Counts the used slots before parsing any, since ParseRecord looks for fragments on both sides of
// a record and needs the final m_usedSlots as its limit.
Status CLdmDatabase::ReadRecords() {
  m_usedSlots = 0;
  for (u32 i = 0; i < m_slotCount; ++i) {
    const u8* slot = m_area + m_vmdb.firstOffset + static_cast<u64>(i) * m_vblkSize;
    if (TORV::LoadBe32(slot) == 0) break;
    if (std::memcmp(slot, "VBLK", 4) != 0) return LDM_FAIL(ldm::kBadRecord);
    ++m_usedSlots;
  }
  for (u32 i = 0; i < m_usedSlots; ++i) {
    Status s = ParseRecord(i);
    if (s) return s;
  }
  return ldm::kOk;
}

// Builds an object from a record's first slot, joining further slots when the data does not fit.
// Until a list accepts the object it belongs to this method, which deletes it on error.
Status CLdmDatabase::ParseRecord(u32 index) {
  const u32 first = m_vmdb.firstOffset;
  const u32 slotOffset = first + index * m_vblkSize;
  const u8* slot = m_area + slotOffset;
  const u32 record = TORV::LoadBe32(slot + 0x08);
  const u16 fragment = TORV::LoadBe16(slot + 0x0C);
  const u16 fragments = TORV::LoadBe16(slot + 0x0E);
  // Cleared slots have record number 0, and later fragments are collected with their first one, so
  // both are passed over as success.
  if (record == 0 || fragment != 0 || fragments == 0) return ldm::kOk;
  const u8 type = slot[0x13];
  CLdmObject* object = nullptr;
  switch (type) {
    case ldm::kTypePlex: object = new (m_memory) CLdmPlex(m_memory, this); break;
    case ldm::kTypePartition: object = new (m_memory) CLdmPartition(m_memory, this); break;
    case ldm::kTypeDisk3: case ldm::kTypeDisk4: object = new (m_memory) CLdmDisk(m_memory, this); break;
    case ldm::kTypeGroup3: case ldm::kTypeGroup4: object = new (m_memory) CLdmGroup(m_memory, this); break;
    case ldm::kTypeVolume: object = new (m_memory) CLdmVolume(m_memory, this); break;
    default:
      LdmPrintf("Unknown type 0x%X", type);
      return ldm::kOk;
  }
  if (!object) return ldm::kOk;
  object->m_slotOffset = slotOffset;
  const u32 length = TORV::LoadBe32(slot + 0x14);
  const u32 inSlot = m_vblkSize - ldm::kSlotHeaderSize;
  const u8* data = slot + ldm::kSlotHeaderSize;
  u8* assembled = nullptr;
  Status s = ldm::kOk;
  if (length > inSlot) {
    // Continued in further slots; never read past what the fragments hold.
    const u32 perFragment = m_vblkSize - ldm::kFragmentHeaderSize;
    // The first slot holds inSlot bytes and each further one perFragment: with 100 and 110 bytes,
    // three fragments hold 320.
    const u64 capacity = inSlot + static_cast<u64>(fragments - 1) * perFragment;
    if (fragments == 1 || length > capacity) {
      s = ldm::kBadRecord;
    } else if (fragments - 1u > m_usedSlots) {
      s = ldm::kFragmentMissing;
    } else {
      // Sized by capacity and not by length, because each fragment is copied whole, padding
      // included.
      assembled = static_cast<u8*>(m_memory->Alloc(static_cast<u32>(capacity), 0));
      object->m_fragmentSlots =
          static_cast<u32*>(m_memory->Alloc((fragments - 1u) * sizeof(u32), 0));
      if (!assembled || !object->m_fragmentSlots) s = ldm::kNoMemory;
    }
    if (!s) {
      object->m_fragmentCount = fragments;
      std::memcpy(assembled, data, inSlot);
      for (u32 k = 1; k < fragments && !s; ++k) {
        // Search outwards from the first slot: next, previous, after, before...
        bool found = false;
        // From slot 5 the order is 6, 4, 7, 3, which finds neighbouring fragments at once.
        // Starting at distance 1 leaves out the first slot itself.
        for (u32 d = 1; d <= m_usedSlots && !found; ++d) {
          for (int side = 0; side < 2 && !found; ++side) {
            i64 j = side == 0 ? static_cast<i64>(index) + d : static_cast<i64>(index) - d;
            if (j < 0 || j >= static_cast<i64>(m_usedSlots)) continue;
            const u32 off = first + static_cast<u32>(j) * m_vblkSize;
            const u8* other = m_area + off;
            if (TORV::LoadBe32(other + 0x08) == record && TORV::LoadBe16(other + 0x0C) == k) {
              std::memcpy(assembled + inSlot + (k - 1) * perFragment,
                          other + ldm::kFragmentHeaderSize, perFragment);
              object->m_fragmentSlots[k - 1] = off;
              found = true;
            }
          }
        }
        if (!found) s = ldm::kFragmentMissing;
      }
      data = assembled;
    }
  }
  // Parse has to copy what it keeps, because an assembled buffer is freed right after.
  if (!s) s = object->Parse(data, length, slot, nullptr);
  m_memory->Free(assembled);
  if (!s) {
    bool added = false;
    switch (type) {
      case ldm::kTypePlex: added = m_plexes.Push(static_cast<CLdmPlex*>(object)); break;
      case ldm::kTypePartition: added = m_partitions.Push(static_cast<CLdmPartition*>(object)); break;
      case ldm::kTypeDisk3: case ldm::kTypeDisk4:
        added = m_diskRecords.Push(static_cast<CLdmDisk*>(object));
        break;
      case ldm::kTypeGroup3: case ldm::kTypeGroup4:
        added = m_groups.Push(static_cast<CLdmGroup*>(object));
        break;
      default: added = m_volumes.Push(static_cast<CLdmVolume*>(object)); break;
    }
    if (!added) s = ldm::kNoMemory;
  }
  if (s) {
    delete object;
    return LDM_FAIL(s);
  }
  return ldm::kOk;
}

// Turns stored IDs into pointers. Exactly one group record is required, and duplicate IDs are
// refused first because they would make the lookups ambiguous.
Status CLdmDatabase::Link() {
  if (m_groups.Count() == 0) return LDM_FAIL(ldm::kNoGroup);
  if (m_groups.Count() > 1) return LDM_FAIL(ldm::kManyGroups);
  m_group = m_groups[0];
  if (HasDuplicateIds(m_volumes) || HasDuplicateIds(m_plexes) || HasDuplicateIds(m_partitions) ||
      HasDuplicateIds(m_diskRecords))
    return LDM_FAIL(ldm::kLinkedTwice);
  // Volumes in object-ID order.
  for (u32 i = 1; i < m_volumes.Count(); ++i)
    for (u32 j = i; j > 0 && m_volumes[j - 1]->m_objectId > m_volumes[j]->m_objectId; --j) {
      // Moves a volume down one place at a time: IDs 7, 3, 5 become 3, 7, 5 and then 3, 5, 7.
      // SameGroup relies on this order.
      CLdmVolume* v = m_volumes[j];
      m_volumes.RemoveAt(j);
      if (!m_volumes.Insert(j - 1, v)) return LDM_FAIL(ldm::kNoMemory);
    }
  for (CLdmVolume* volume : m_volumes) volume->m_group = m_group;
  for (CLdmPlex* plex : m_plexes) {
    CLdmVolume* volume = FindById(m_volumes, plex->m_parentVolumeId);
    // A plex without its volume stays in m_plexes unlinked and is no error; partitions without a
    // plex or disk record are tolerated likewise.
    if (!volume) continue;
    plex->m_volume = volume;
    if (!volume->m_plexes.Push(plex)) return LDM_FAIL(ldm::kNoMemory);
  }
  for (CLdmPartition* part : m_partitions) {
    part->m_disk = FindById(m_diskRecords, part->m_diskId);
    CLdmPlex* plex = FindById(m_plexes, part->m_parentPlexId);
    if (!plex) continue;
    part->m_plex = plex;
    // Sorts by column, then by volume offset; equal ones keep record order. The pairs (0, 0), (1,
    // 0), (0, 2048) end up as (0, 0), (0, 2048), (1, 0).
    u32 pos = 0;
    LdmPtrArray<CLdmPartition>& list = plex->m_partitions;
    while (pos < list.Count() &&
           (list[pos]->m_column < part->m_column ||
            (list[pos]->m_column == part->m_column &&
             list[pos]->m_volumeOffset <= part->m_volumeOffset)))
      ++pos;
    if (!list.Insert(pos, part)) return LDM_FAIL(ldm::kNoMemory);
  }
  for (CLdmPlex* plex : m_plexes) plex->Layout();
  return ldm::kOk;
}

// Tells whether two copies describe the same group. Update status, the committed and pending
// sequence numbers and the last header value are not compared. Volumes and partitions match by
// position thanks to the sorting in Link, plexes by the order of their records.
bool CLdmDatabase::SameGroup(const CLdmDatabase& other) const {
  const LdmVmdbHeader& a = m_vmdb;
  const LdmVmdbHeader& b = other.m_vmdb;
  if (a.lastSequence != b.lastSequence || a.vblkSize != b.vblkSize ||
      a.firstOffset != b.firstOffset || a.versionMajor != b.versionMajor ||
      a.versionMinor != b.versionMinor || std::memcmp(a.groupName, b.groupName, 31) != 0 ||
      std::memcmp(a.groupGuidText, b.groupGuidText, 64) != 0 ||
      std::memcmp(a.committed, b.committed, sizeof(a.committed)) != 0 ||
      std::memcmp(a.pending, b.pending, sizeof(a.pending)) != 0)
    return false;
  if (!m_group || !other.m_group || !LdmGuidEqual(m_group->m_guid, other.m_group->m_guid))
    return false;
  if (m_volumes.Count() != other.m_volumes.Count()) return false;
  for (u32 v = 0; v < m_volumes.Count(); ++v) {
    const CLdmVolume* va = m_volumes[v];
    const CLdmVolume* vb = other.m_volumes[v];
    if (va->m_plexes.Count() != vb->m_plexes.Count()) return false;
    for (u32 p = 0; p < va->m_plexes.Count(); ++p) {
      const CLdmPlex* pa = va->m_plexes[p];
      const CLdmPlex* pb = vb->m_plexes[p];
      if (pa->m_partitions.Count() != pb->m_partitions.Count()) return false;
      for (u32 q = 0; q < pa->m_partitions.Count(); ++q) {
        const CLdmPartition* qa = pa->m_partitions[q];
        const CLdmPartition* qb = pb->m_partitions[q];
        // A partition without a disk record compares as the zero GUID.
        LdmGuid ga{}, gb{};
        if (qa->m_disk) ga = qa->m_disk->m_guid;
        if (qb->m_disk) gb = qb->m_disk->m_guid;
        if (!LdmGuidEqual(ga, gb) || qa->m_start != qb->m_start || qa->m_size != qb->m_size ||
            qa->m_volumeOffset != qb->m_volumeOffset)
          return false;
      }
    }
  }
  return true;
}

// Runs once, after m_disks is complete, because a header that already has its record counts as
// linked twice. Pairing comes first, as AddFreeSpace takes the disk's size from the header;
// MatchRetained comes last, as it searches the partition lists that AddFreeSpace fills.
Status CLdmDatabase::Finish() {
  bool allFound = true;
  for (CLdmDisk* record : m_diskRecords) {
    CLdmDiskHeader* match = nullptr;
    for (CLdmDiskHeader* header : m_disks) {
      if (!LdmGuidEqual(header->m_header.diskGuid, record->m_guid)) continue;
      // Catches two headers for one record as well as two records for one header.
      if (match || header->m_disk) return LDM_FAIL(ldm::kLinkedTwice);
      match = header;
    }
    if (match) {
      match->m_disk = record;
      record->m_header = match;
    } else {
      allFound = false;
    }
  }
  m_groupState = allFound ? 1 : 3;
  for (CLdmDisk* record : m_diskRecords) {
    Status s = AddFreeSpace(record);
    if (s) return s;
  }
  for (CLdmDiskHeader* header : m_disks) MatchRetained(header);
  return ldm::kOk;
}

// Marks LDM partitions that also have an entry in the disk's own partition table. To qualify, a
// partition must begin at the entry's byte offset and at offset 0 of its volume, in a simple plex.
void CLdmDatabase::MatchRetained(CLdmDiskHeader* h) {
  CLdmDisk* disk = h->m_disk;
  if (!disk || !h->m_table || (!h->m_mbrStyle && !h->m_gpt)) return;
  const u64 ldmStart = h->m_header.logicalDiskStart << h->m_shift;
  u32 ldmPartitions = 0;
  // Free blocks are in the same list and must not count: a differing length is accepted below only
  // when the disk has a single LDM partition.
  for (const CLdmPartition* part : disk->m_partitions) ldmPartitions += part->IsFree() ? 0 : 1;
  u32 retained = 0;
  for (u32 i = 0; i < h->m_tableCount; ++i) {
    const LdmTableEntry& e = h->m_table[i];
    if (!e.used) continue;
    if (e.offset + e.length <= ldmStart) {
      if (!h->m_gpt)
        LdmPrintf("Mbr partition %u [%llx + %llx) is out of LDM. Treat as retained", e.number,
                  Ull(e.offset), Ull(e.length));
      continue;
    }
    for (CLdmPartition* part : disk->m_partitions) {
      if (part->IsFree() || part->m_retained || !part->m_plex) continue;
      // Starts count 512-byte units whatever the sector size: with ldmStart at 32256, a start of
      // 2048 lies at 32256 + 1048576 = 1080832.
      if (ldmStart + part->m_start * 512 != e.offset) continue;
      if (ldmPartitions > 1 && part->m_size * 512 != e.length) continue;
      if (part->m_volumeOffset != 0 || part->m_plex->Layout() != ldm::kLayoutSimple) continue;
      if (h->m_gpt) {
        // On GPT the entry must also appear in the MBR view with the same offset and length.
        // Otherwise the break gives up on this entry, not on the disk.
        bool inMbr = false;
        for (u32 k = 0; k < h->m_mbrViewCount; ++k) {
          const LdmTableEntry& m = h->m_mbrView[k];
          inMbr = inMbr || (m.used && m.offset == e.offset && m.length == e.length);
        }
        if (!inMbr) {
          LdmPrintf("Partition %u [%llx + %llx) is not retained 'cause no MBR slots found", e.number,
                    Ull(e.offset), Ull(e.length));
          break;
        }
        part->m_gptPartitionGuid = e.partitionGuid;
      } else {
        part->m_bootIndicator = e.bootIndicator;
      }
      part->m_retained = true;
      // An index into h->m_table, which is why the table is freed below only when nothing was
      // retained.
      part->m_retainedIndex = i;
      part->m_retainedNumber = e.number;
      LdmPrintf("Partition %u [%llx + %llx) looks like retained", e.number, Ull(e.offset), Ull(e.length));
      ++retained;
      break;
    }
  }
  h->m_hasRetained = retained > 0;
  if (!retained) {
    m_memory->Free(h->m_table);
    h->m_table = nullptr;
    h->m_tableCount = 0;
  }
  LdmPrintf("Retained %u partitions", retained);
}

// Rebuilds the disk's list in order of start and fills the gaps with free blocks. Deleted
// partitions are left out, so their room counts as free. Blocks from an earlier run must be
// deleted beforehand, as RebuildFreeSpace does.
Status CLdmDatabase::AddFreeSpace(CLdmDisk* disk) {
  LdmPtrArray<CLdmPartition>& list = disk->m_partitions;
  list.Clear();
  for (CLdmPartition* part : m_partitions) {
    if (part->m_disk != disk || part->m_deleted) continue;
    u32 pos = 0;
    while (pos < list.Count() && list[pos]->m_start < part->m_start) ++pos;
    if (!list.Insert(pos, part)) return LDM_FAIL(ldm::kNoMemory);
  }
  auto addFree = [&](u32 pos, u64 start, u64 size) -> bool {
    auto* block = new (m_memory) CLdmPartition(m_memory, this);
    if (!block) return false;
    block->m_free = true;
    block->m_disk = disk;
    block->m_start = start;
    block->m_size = size;
    if (!m_freeBlocks.Push(block)) {
      delete block;
      return false;
    }
    // m_freeBlocks owns the block by now, so a failed insert must not delete it.
    return list.Insert(pos, block);
  };
  u64 pos = 0;
  for (u32 i = 0; i < list.Count(); ++i) {
    CLdmPartition* part = list[i];
    // pos is the highest end seen so far. With partitions of 1000 units at 0 and 5000, the gap
    // before the second is 5000 - 1000 = 4000 units, listed if it exceeds kFreeGapUnits.
    if (part->m_start > pos && part->m_start - pos > ldm::kFreeGapUnits) {
      if (!addFree(i, pos, part->m_start - pos)) return LDM_FAIL(ldm::kNoMemory);
      // The insertion moved the partition to i + 1; without this step the loop would visit it
      // again.
      ++i;
    }
    u64 end = part->m_start + part->m_size;
    if (end > pos) pos = end;
  }
  // Without a header the disk's size is unknown, so no room after the last partition is listed.
  if (disk->m_header) {
    const CLdmDiskHeader* h = disk->m_header;
    // Turns sectors into 512-byte units: 1000 sectors of 4096 bytes give 8000. A byte count that
    // would overflow is capped.
    u64 end = h->m_header.logicalDiskSize > (~0ULL >> h->m_shift)
                  ? ~0ULL >> 9
                  : (h->m_header.logicalDiskSize << h->m_shift) >> 9;
    if (end > pos && end - pos >= ldm::kFreeGapUnits)
      if (!addFree(list.Count(), pos, end - pos)) return LDM_FAIL(ldm::kNoMemory);
  }
  return ldm::kOk;
}

// The disk's list still points at the blocks deleted here until AddFreeSpace clears it, so nothing
// may read it in between.
Status CLdmDatabase::RebuildFreeSpace(CLdmDisk* disk) {
  for (u32 i = m_freeBlocks.Count(); i-- > 0;) {
    CLdmPartition* block = m_freeBlocks[i];
    if (block->m_disk != disk) continue;
    m_freeBlocks.RemoveAt(i);
    delete block;
  }
  return AddFreeSpace(disk);
}

// Meant to run after Finish, which sets the group state, the retained marks and the header links
// printed here.
void CLdmDatabase::LogLayout() const {
  LdmPrintf("============ LDM layout ==================================");
  LdmPrintf("Parsed %u disk groups from %u", 1u, m_groups.Count());
  LdmPrintf("Parsed %u volumes, %u plexes, %u partitions, %u disks", m_volumes.Count(),
            m_plexes.Count(), m_partitions.Count(), m_diskRecords.Count());
  LdmPrintf("TOC %d:", 0);
  LdmPrintf("  Sequence  : 0x%llx", Ull(m_toc.sequence));
  LdmPrintf("  VmdbStart : 0x%llx, VmdbSize : 0x%llx", Ull(m_toc.vmdbStart), Ull(m_toc.vmdbSize));
  LdmPrintf("  LogStart  : 0x%llx, LogSize  : 0x%llx", Ull(m_toc.logStart), Ull(m_toc.logSize));
  LdmPrintf("VMDB DATABASE HEADER:");
  LdmPrintf("  LastSeq %u, VblkSize %u, FirstOffset %u, Version %u.%u", m_vmdb.lastSequence,
            m_vmdb.vblkSize, m_vmdb.firstOffset, m_vmdb.versionMajor, m_vmdb.versionMinor);
  if (m_group) LdmPrintf("DiskGroup \"%s\"", m_group->m_name);
  for (const CLdmVolume* v : m_volumes) {
    u64 size = v->m_size < 0 ? 0 : static_cast<u64>(v->m_size);
    char guid[37];
    LdmGuidToText(v->m_guid, guid);
    // Sizes are in 512-byte blocks: 4194304 of them print as 2048 MB and 2 GB.
    LdmPrintf("  Volume \"%s\"%s size 0x%llX (512 blocks), (%llu MB, %llu GB)  GUID: %s",
              v->m_name, v->m_plexes.Count() > 1 ? " - Mirrored" : "", Ull(size),
              Ull(size >> 11), Ull(size >> 21), guid);
    for (CLdmPlex* p : v->m_plexes) {
      static const char* kWords[] = {"Invalid", "Simple", "Spanned", "Striped", "Raid", "Unknown"};
      u32 layout = p->Layout();
      const char* word = layout == ldm::kLayoutEmpty     ? kWords[0]
                         : layout == ldm::kLayoutSimple  ? kWords[1]
                         : layout == ldm::kLayoutSpanned ? kWords[2]
                         : layout == ldm::kLayoutStriped ? kWords[3]
                         : layout == ldm::kLayoutRaid5   ? kWords[4]
                                                         : kWords[5];
      LdmPrintf("    Plex \"%s\" %s", p->m_name, word);
      for (const CLdmPartition* q : p->m_partitions)
        LdmPrintf("      Partition \"%s\" column %u offset 0x%llx start 0x%llx size 0x%llx%s %s",
                  q->m_name, q->m_column, Ull(q->m_volumeOffset), Ull(q->m_start),
                  Ull(q->m_size), q->m_retained ? " retained" : "",
                  q->m_disk ? q->m_disk->m_name : "!!No disk!!");
    }
  }
  for (const CLdmDisk* d : m_diskRecords) {
    if (!d->m_header) continue;
    LdmPrintf("Disk \"%s\" (disk %u)", d->m_name, d->m_header->m_index);
    LdmPrintf("PartEntry#   StartingOffSet   PartitionLength   PartName   PlexName    VolName");
    u32 i = 0;
    for (const CLdmPartition* q : d->m_partitions) {
      const char* plex = q->m_plex ? q->m_plex->m_name : "";
      const char* vol = q->m_plex && q->m_plex->m_volume ? q->m_plex->m_volume->m_name : "";
      LdmPrintf("  %7u  %16llX  %16llX  %s  %s  %s%s", i++, Ull(q->m_start), Ull(q->m_size),
                q->m_free ? "free" : q->m_name, plex, vol, q->m_retained ? " retained" : "");
    }
  }
  LdmPrintf("Group State: %s", m_groupState == 1 ? "OK" : "Not connected");
}

// A dry run for Write: it encodes changed records only to learn their length and leaves m_area
// alone. Slot offsets of deleted records are checked too, because ClearSlots writes through them.
Status CLdmDatabase::CheckFits() {
  auto check = [&](CLdmObject* object) -> Status {
    const u32 first = object->m_slotOffset;
    if (first > m_areaSize || m_vblkSize > m_areaSize - first) return ldm::kInvalid;
    for (u32 k = 1; k < object->m_fragmentCount; ++k) {
      u32 off = object->m_fragmentSlots[k - 1];
      if (off > m_areaSize || m_vblkSize > m_areaSize - off) return ldm::kInvalid;
    }
    if (object->m_deleted || !object->m_changed) return ldm::kOk;
    u32 length = 0;
    Status s = object->Encode(&length);
    if (s) return s;
    // Counts only the slots the record already occupies, since Write does not assign new ones.
    u64 capacity = (m_vblkSize - ldm::kSlotHeaderSize) +
                   static_cast<u64>(object->m_fragmentCount - 1) *
                       (m_vblkSize - ldm::kFragmentHeaderSize);
    return length > capacity ? ldm::kInvalid : ldm::kOk;
  };
  Status s = ldm::kOk;
  for (CLdmVolume* o : m_volumes) if (!s) s = check(o);
  for (CLdmPlex* o : m_plexes) if (!s) s = check(o);
  for (CLdmPartition* o : m_partitions) if (!s) s = check(o);
  for (CLdmDisk* o : m_diskRecords) if (!s) s = check(o);
  return s;
}

// Keeps the first eight bytes, so the VBLK signature remains and ReadRecords does not take the
// slot for the end of the used part. The zeroed record number at offset 8 makes ParseRecord pass
// over it.
void CLdmDatabase::ClearSlots(CLdmObject* object) {
  std::memset(m_area + object->m_slotOffset + 8, 0, m_vblkSize - 8);
  for (u32 k = 1; k < object->m_fragmentCount; ++k)
    std::memset(m_area + object->m_fragmentSlots[k - 1] + 8, 0, m_vblkSize - 8);
}

// Needs a record that was just encoded and whose length CheckFits has accepted.
void CLdmDatabase::StoreRecord(CLdmObject* object, u32 length) {
  u8* slot = m_area + object->m_slotOffset;
  const u8* data = object->Buffer();
  TORV::StoreBe32(slot + 0x14, length);
  u32 room = m_vblkSize - ldm::kSlotHeaderSize;
  // With room for 100 bytes here and 110 in each further slot, 250 bytes split into 100, 110 and
  // 40. Zeroing each data area first removes what a longer old record left.
  u32 n = length < room ? length : room;
  std::memset(slot + ldm::kSlotHeaderSize, 0, room);
  std::memcpy(slot + ldm::kSlotHeaderSize, data, n);
  u32 done = n;
  for (u32 k = 1; k < object->m_fragmentCount; ++k) {
    u8* other = m_area + object->m_fragmentSlots[k - 1];
    room = m_vblkSize - ldm::kFragmentHeaderSize;
    n = length - done < room ? length - done : room;
    std::memset(other + ldm::kFragmentHeaderSize, 0, room);
    std::memcpy(other + ldm::kFragmentHeaderSize, data + done, n);
    done += n;
  }
  // Cleared before the disks are written. If a device write fails, the record is still in m_area,
  // which the next Write sends whole.
  object->m_changed = false;
}

// Runs after ClearSlots, which still needs the slot offsets of these objects. Before an object is
// deleted it leaves its parents' lists, and children that survive it lose their link to it. The
// loops run backwards because RemoveAt shifts later elements down.
void CLdmDatabase::DropDeleted() {
  for (u32 i = m_partitions.Count(); i-- > 0;) {
    CLdmPartition* part = m_partitions[i];
    if (!part->m_deleted) continue;
    if (part->m_plex) part->m_plex->m_partitions.Remove(part);
    if (part->m_disk) part->m_disk->m_partitions.Remove(part);
    m_partitions.RemoveAt(i);
    delete part;
  }
  for (u32 i = m_plexes.Count(); i-- > 0;) {
    CLdmPlex* plex = m_plexes[i];
    if (!plex->m_deleted) continue;
    for (CLdmPartition* part : plex->m_partitions) part->m_plex = nullptr;
    if (plex->m_volume) plex->m_volume->m_plexes.Remove(plex);
    m_plexes.RemoveAt(i);
    delete plex;
  }
  for (u32 i = m_volumes.Count(); i-- > 0;) {
    CLdmVolume* volume = m_volumes[i];
    if (!volume->m_deleted) continue;
    for (CLdmPlex* plex : volume->m_plexes) plex->m_volume = nullptr;
    m_volumes.RemoveAt(i);
    delete volume;
  }
  m_vmdb.committed[0] = m_vmdb.pending[0] = m_volumes.Count();
  m_vmdb.committed[1] = m_vmdb.pending[1] = m_plexes.Count();
  m_vmdb.committed[2] = m_vmdb.pending[2] = m_partitions.Count();
}

Status CLdmDatabase::Write() {
  // Nothing is touched unless every changed record fits its slots.
  Status s = CheckFits();
  if (s) return LDM_FAIL(s);
  bool deleted = false;
  // Deleted objects are only noted here, since removing them would change the lists that the loops
  // below walk.
  auto apply = [&](CLdmObject* object) {
    if (object->m_deleted) {
      ClearSlots(object);
      deleted = true;
    } else if (object->m_changed) {
      u32 length = 0;
      if (object->Encode(&length) == 0) StoreRecord(object, length);
    }
  };
  for (CLdmVolume* o : m_volumes) apply(o);
  for (CLdmPlex* o : m_plexes) apply(o);
  for (CLdmPartition* o : m_partitions) apply(o);
  for (CLdmDisk* o : m_diskRecords) apply(o);
  // Has to precede the header encoding, which carries the counters set there.
  if (deleted) DropDeleted();
  LdmFieldRow rows[32];
  u32 n = m_vmdb.Rows(rows);
  std::memcpy(m_vmdb.magic, "VMDB", 4);
  s = EncodeLdmFields(rows, n, m_area, m_areaSize, nullptr);
  if (s) return LDM_FAIL(s);
  Status result = ldm::kOk;
  // A failing disk does not keep the others from getting the new area; the first error is the one
  // returned.
  for (CLdmDiskHeader* disk : m_disks) {
    u64 offset = disk->m_vmdbSector << disk->m_shift;
    Status w = disk->m_device->Write(&offset, m_area, m_areaSize, 0);
    if (w && !result) result = w;
  }
  if (result) return LDM_FAIL(result);
  return ldm::kOk;
}

}  // namespace fdisk
