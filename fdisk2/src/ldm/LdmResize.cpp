#include "LdmResize.h"

#include "CLdmDatabase.h"
#include "LdmLog.h"

#undef LDM_SOURCE
#define LDM_SOURCE "fdisk2/ldm/LdmResize r1"

namespace fdisk {

namespace {
constexpr u64 kLargest = 0x000FFFFFFFFFFFFFULL;

// End (512-byte units) of the logical disk of a present disk.
u64 LogicalEnd(const CLdmDisk* disk) {
  const CLdmDiskHeader* h = disk->m_header;
  u64 size = h->m_header.logicalDiskSize;
  return size > (~0ULL >> h->m_shift) ? ~0ULL >> 9 : (size << h->m_shift) >> 9;
}

// End of the used partition before `part` on its disk, and start of the used
// partition after it (or the end of the logical disk).
void Neighbours(const CLdmPartition* part, u64* before, u64* after) {
  const CLdmDisk* disk = part->m_disk;
  *before = 0;
  *after = LogicalEnd(disk);
  bool seen = false;
  for (const CLdmPartition* other : disk->m_partitions) {
    if (other == part) {
      seen = true;
      continue;
    }
    if (other->IsFree() || other->m_deleted) continue;
    if (!seen) {
      u64 end = other->m_start + other->m_size;
      if (end > *before) *before = end;
    } else if (other->m_start < *after) {
      *after = other->m_start;
    }
  }
}

struct Plan {
  i64 delta;    // 512-byte units
  u64 target;   // per column, 512-byte units
  u32 width;
};

// Walks every column of every plex for the plan. Without apply it returns in
// *reached the smallest size a column reaches; with apply it changes the
// partitions. A column's first partition moves by the delta; the partition
// that reaches the target is cut to it or grows towards it within its
// neighbours (a column's earlier partitions keep their sizes, so the volume
// offsets of the later ones stay true); partitions wholly beyond are deleted.
Status Walk(CLdmVolume* volume, const Plan& plan, bool apply, u64* reached) {
  *reached = plan.target;
  for (CLdmPlex* plex : volume->m_plexes) {
    const u32 columns = plex->Layout() & (ldm::kLayoutStriped | ldm::kLayoutRaid5) ? plex->m_columns : 1;
    for (u32 column = 0; column < columns; ++column) {
      // The column's partitions, in volume-offset order.
      CLdmPartition* parts[64];
      u32 count = 0;
      for (CLdmPartition* part : plex->m_partitions) {
        if (part->m_column != column || part->m_deleted) continue;
        if (count == 64) return LDM_FAIL(ldm::kInvalid);
        parts[count++] = part;
      }
      if (count == 0 || parts[0]->m_volumeOffset != 0) return LDM_FAIL(ldm::kInvalid);
      u64 sum = 0;
      u32 kept = 0;
      for (u32 i = 0; i < count; ++i) {
        CLdmPartition* part = parts[i];
        if (i > 0 && sum >= plan.target) {
          if (apply) {
            part->m_deleted = true;
            if (plex->m_childCount) --plex->m_childCount;
            plex->m_changed = true;
          }
          continue;
        }
        u64 before, after;
        Neighbours(part, &before, &after);
        u64 start = part->m_start;
        if (i == 0) start = static_cast<u64>(static_cast<i64>(start) + plan.delta);
        u64 size = part->m_size;
        const u64 room = after > start ? after - start : 0;
        if (sum + size >= plan.target || i + 1 == count) {
          const u64 want = plan.target - sum;
          size = want < room ? want : room;
        } else if (size > room) {
          return LDM_FAIL(ldm::kInvalid);  // a moved partition would overlap its neighbour
        }
        if (size == 0) return LDM_FAIL(ldm::kInvalid);  // a column never loses its last partition
        if (apply && (start != part->m_start || size != part->m_size)) {
          part->m_start = start;
          part->m_size = size;
          part->m_changed = true;
        }
        sum += size;
        ++kept;
      }
      if (kept == 0) return LDM_FAIL(ldm::kInvalid);
      if (sum < *reached) *reached = sum;
    }
  }
  return ldm::kOk;
}

}  // namespace

Status ResizeMoveLdmVolume(void* log, CLdmVolume* volume, const LdmResizeRequest* request,
                           bool checkOnly, LdmResizeRequest* out) {
  if (!volume || !volume->m_database) return LDM_FAIL(ldm::kInvalid);
  CLdmDatabase* db = volume->m_database;
  if (db->GroupState() != 1) {
    LdmPrintf("Group state (%u) does not allow to modify it", db->GroupState());
    return LDM_FAIL(ldm::kNotConnected);
  }
  // Width: how many columns carry data side by side.
  Plan plan{0, 0, 0};
  if (volume->m_plexes.Count() == 0) return LDM_FAIL(ldm::kInvalid);
  for (CLdmPlex* plex : volume->m_plexes) {
    u32 width = 1;
    if (plex->Layout() == ldm::kLayoutRaid5) {
      if (plex->m_columns < 3) return LDM_FAIL(ldm::kInvalid);
      width = plex->m_columns - 1;
    } else if (plex->Layout() == ldm::kLayoutStriped) {
      width = plex->m_columns;
    }
    if (plan.width && width != plan.width) return LDM_FAIL(ldm::kInvalid);
    plan.width = width;
    for (CLdmPartition* part : plex->m_partitions)
      if (!part->m_disk || !part->m_disk->m_header) {
        LdmPrintf("\"%s\" contains not connected disks \"%s\"", volume->m_name, part->m_name);
        return LDM_FAIL(ldm::kInvalid);
      }
  }
  if (request) {
    plan.delta = request->startDelta / 512;
    plan.target = (request->size >> 9) / plan.width;
  } else {
    plan.target = kLargest;
  }
  if (plan.target == 0) return LDM_FAIL(ldm::kInvalid);
  // A negative move stops at the end of the used partition before each column.
  for (CLdmPlex* plex : volume->m_plexes)
    for (CLdmPartition* part : plex->m_partitions) {
      if (part->m_volumeOffset != 0) continue;
      u64 before, after;
      Neighbours(part, &before, &after);
      i64 lowest = static_cast<i64>(before) - static_cast<i64>(part->m_start);
      if (plan.delta < lowest) plan.delta = lowest;
    }
  // Lower the target until every column reaches it.
  for (;;) {
    u64 reached = 0;
    Status s = Walk(volume, plan, false, &reached);
    if (s) return s;
    if (reached >= plan.target) break;
    plan.target = reached;
  }
  if (plan.target > ldm::kMaxUnits / plan.width) return LDM_FAIL(ldm::kInvalid);
  const u64 newSize = plan.target * plan.width;
  if (out) {
    out->startDelta = plan.delta * 512;
    out->size = newSize << 9;
  }
  const u64 oldSize = volume->m_size < 0 ? 0 : static_cast<u64>(volume->m_size);
  if (checkOnly || (plan.delta == 0 && newSize == oldSize)) return ldm::kOk;

  LdmPrintf("ResizeAndMove ldm volume \"%s\": 0x%llx => %llx 0x%llx (512 byte blocks)", volume->m_name,
            static_cast<unsigned long long>(oldSize), static_cast<long long>(plan.delta),
            static_cast<unsigned long long>(newSize));
  // The database on disk must still be the one loaded.
  CLdmDiskHeader* header = volume->m_plexes[0]->m_partitions.Count()
                               ? volume->m_plexes[0]->m_partitions[0]->m_disk->m_header
                               : nullptr;
  if (!header) return LDM_FAIL(ldm::kInvalid);
  auto* fresh = new (db->m_memory) CLdmDatabase(db->m_memory, log);
  if (!fresh) return LDM_FAIL(ldm::kNoMemory);
  Status s = fresh->Load(header);
  fresh->m_disks.Clear();  // the header belongs to the loaded database
  bool found = false;
  if (!s) {
    if (!fresh->SameGroup(*db)) {
      LdmPrintf("Ldm changed suddenly");
      s = ldm::kInvalid;
    }
    for (CLdmVolume* v : fresh->m_volumes) found = found || v->m_objectId == volume->m_objectId;
    if (!s && !found) {
      LdmPrintf("Can't find volume to update");
      s = ldm::kInvalid;
    }
  }
  delete fresh;
  if (s) return LDM_FAIL(s);

  u64 reached = 0;
  s = Walk(volume, plan, true, &reached);
  if (s) return s;
  if (static_cast<u64>(volume->m_size) != newSize) {
    volume->m_size = static_cast<i64>(newSize);
    volume->m_changed = true;
  }
  for (CLdmDisk* disk : db->m_diskRecords) {
    s = db->RebuildFreeSpace(disk);
    if (s) return s;
  }
  LdmPrintf("Set new drivelayout...");
  s = db->Write();
  db->LogLayout();
  return s;
}

}  // namespace fdisk
