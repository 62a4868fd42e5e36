/*
 * Groups the disks handed in by the caller into one database per disk group, and offers operations
 * on the result. Loading takes each disk through its private header and its own database copy,
 * merges copies of the same group, and calls Finish only when all disks have been seen. The set
 * owns its databases and the headers of disks whose database failed to load. Deletion marks
 * objects and leaves the change on disk to the database's Write.
 */
#include "CLdmSet.h"

#include <cstring>
#include <utility>

#include "LdmLog.h"

#undef LDM_SOURCE
#define LDM_SOURCE "fdisk2/ldm/CLdmSet r1"

namespace fdisk {

CLdmSet::~CLdmSet() {
  for (CLdmDatabase* db : m_databases) delete db;
  for (CLdmDiskHeader* disk : m_withoutDatabase) delete disk;
}

void FreeLdmSet(CLdmSet* set) { delete set; }

Status LoadLdmDatabaseFromSources(const LdmDiskSource* sources, u32 count,
                                  api::IMemoryManager* memory, void* log, CLdmSet** out) {
  if (!sources || !memory || !out) return LDM_FAIL(ldm::kInvalid);
  *out = nullptr;
  // No sources is a success with a null set, so callers must check *out as well as the status.
  if (count == 0) return ldm::kOk;
  auto* set = new (memory) CLdmSet(memory);
  if (!set) return LDM_FAIL(ldm::kNoMemory);
  for (u32 i = 0; i < count; ++i) {
    const LdmDiskSource& src = sources[i];
    if (!src.device) continue;
    auto* header = new (memory) CLdmDiskHeader();
    if (!header) {
      delete set;
      return LDM_FAIL(ldm::kNoMemory);
    }
    header->m_device = src.device;
    // The index is the position in sources, counting skipped entries; LdmMetadataExtents looks
    // disks up by it.
    header->m_index = i;
    header->m_shift = LdmSectorShift(src.device->GetSectorSize());
    // Without a given count it is derived from the byte size: 1,048,576 bytes at shift 9 are 2048
    // sectors.
    header->m_totalSectors = src.totalSectors ? src.totalSectors
                                              : src.device->GetSize() >> header->m_shift;
    if (src.driveInfo) std::memcpy(header->m_driveInfo, src.driveInfo, sizeof(header->m_driveInfo));
    header->m_mbrStyle = src.mbrStyle;
    header->m_mbrSignature = src.mbrSignature;
    header->m_gpt = src.gpt;
    header->m_gptMetaOffset = src.gptMetaOffset;
    header->m_gptMetaLength = src.gptMetaLength;
    header->m_gptDataOffset = src.gptDataOffset;
    header->m_gptDataLength = src.gptDataLength;
    if (!header->CopyTables(src, memory)) {
      LDM_FAIL(ldm::kNoMemory);
      delete header;
      continue;
    }
    // Disks without a readable private header are dropped entirely and do not appear in
    // m_withoutDatabase.
    if ((src.gpt && !src.gptUsable) || header->ReadPrivateHeader(memory) != 0) {
      delete header;
      continue;
    }
    auto* db = new (memory) CLdmDatabase(memory, log);
    if (!db) {
      delete header;
      delete set;
      return LDM_FAIL(ldm::kNoMemory);
    }
    if (db->Load(header) != 0) {
      delete db;
      if (!set->m_withoutDatabase.Push(header)) delete header;
      continue;
    }
    CLdmDatabase* same = nullptr;
    for (CLdmDatabase* other : set->m_databases)
      if (other->SameGroup(*db)) {
        same = other;
        break;
      }
    if (same) {
      // The header moves to the database that is kept, so db must let go of it before being
      // deleted.
      db->m_disks.Clear();
      bool joined = same->m_disks.Push(header);
      // The group keeps the smaller area, provided it has room for the slots in use. With 300 used
      // slots, a smaller area of 400 slots is taken over and one of 200 is not. The three values
      // describe one area and must be swapped together.
      if (joined && db->m_areaSize < same->m_areaSize && db->m_slotCount >= same->m_usedSlots) {
        std::swap(db->m_area, same->m_area);
        std::swap(db->m_areaSize, same->m_areaSize);
        std::swap(db->m_slotCount, same->m_slotCount);
      }
      delete db;
      if (!joined) delete header;
    } else if (!set->m_databases.Push(db)) {
      delete db;
    }
  }
  if (set->m_databases.Count() == 0) {
    delete set;
    return LDM_FAIL(ldm::kNoDatabase);
  }
  // Going backwards keeps the indexes still to be visited valid after RemoveAt.
  for (u32 i = set->m_databases.Count(); i-- > 0;) {
    CLdmDatabase* db = set->m_databases[i];
    if (db->Finish() != 0) {
      set->m_databases.RemoveAt(i);
      delete db;
    }
  }
  if (set->m_databases.Count() == 0) {
    delete set;
    return LDM_FAIL(ldm::kLinkedTwice);
  }
  for (CLdmDatabase* db : set->m_databases) db->LogLayout();
  *out = set;
  return ldm::kOk;
}

void LdmMetadataExtents(const CLdmSet* set, u32 diskIndex, void* context,
                        void (*add)(void* context, u64 offset, u64 length)) {
  if (!set || !add) return;
  for (const CLdmDatabase* db : set->m_databases)
    for (const CLdmDiskHeader* disk : db->m_disks) {
      // Only the first disk with this index is reported, and an index found in no database adds
      // nothing.
      if (disk->m_index != diskIndex) continue;
      if (disk->m_gpt) {
        add(context, disk->m_gptMetaOffset, disk->m_gptMetaLength);
        return;
      }
      const u32 shift = disk->m_shift;
      add(context, 0, 1ULL << shift);
      // Sector numbers become byte offsets: at shift 9, location 6 gives offset 3072 and length
      // 512.
      for (u32 i = 0; i < disk->m_locationCount; ++i)
        add(context, disk->m_locations[i] << shift, 1ULL << shift);
      add(context, disk->m_header.configStart << shift, disk->m_header.configSize << shift);
      return;
    }
}

Status WriteLdmDatabase(CLdmDatabase* database) {
  if (!database) return LDM_FAIL(ldm::kInvalid);
  return database->Write();
}

Status DeleteLdmVolume(void* log, CLdmVolume* volume) {
  if (!volume || !volume->m_database) return LDM_FAIL(ldm::kInvalid);
  CLdmDatabase* db = volume->m_database;
  if (db->GroupState() != 1) {
    LdmPrintf("Group state (%u) does not allow to modify it", db->GroupState());
    return LDM_FAIL(ldm::kNotConnected);
  }
  // These loops only set marks; the single Write at the end handles the whole volume at once.
  for (CLdmPlex* plex : volume->m_plexes)
    for (CLdmPartition* part : plex->m_partitions) {
      LdmPrintf("Delete partition \"%s\"", part->m_name);
      part->m_deleted = true;
    }
  for (CLdmPlex* plex : volume->m_plexes) {
    LdmPrintf("Delete plex \"%s\"", plex->m_name);
    plex->m_deleted = true;
  }
  LdmPrintf("Delete volume \"%s\"", volume->m_name);
  volume->m_deleted = true;
  return db->Write();
}

}  // namespace fdisk
