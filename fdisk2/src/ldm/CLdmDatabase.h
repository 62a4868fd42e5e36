#pragma once
// One LDM disk group: its disks, the VMDB area read from them and the objects
// decoded from its records.
#include "CLdmDisk.h"
#include "CLdmDiskHeader.h"
#include "CLdmGroup.h"
#include "CLdmPartition.h"
#include "CLdmPlex.h"
#include "CLdmVolume.h"
#include "LdmPtrArray.h"

namespace fdisk {

struct LdmVmdbHeader {
  u8 magic[4];
  u32 lastSequence;
  u32 vblkSize;
  u32 firstOffset;
  u16 updateStatus, versionMajor, versionMinor;
  u8 groupName[31];
  u8 groupGuidText[64];
  u64 committedSequence, pendingSequence;
  u32 committed[7];  // volumes, plexes, partitions, disks, three reserved
  u32 pending[7];
  u64 value;

  u32 Rows(LdmFieldRow* rows);
  static constexpr u32 kEncodedSize = 0xC5;
};

struct LdmToc {
  u64 sequence = 0;
  u64 vmdbStart = 0;  // sectors from the configuration start
  u64 vmdbSize = 0;   // sectors
  u64 logStart = 0;
  u64 logSize = 0;
};

class CLdmDatabase : public TORV::UMemBased {
 public:
  CLdmDatabase(api::IMemoryManager* memory, void* log);
  ~CLdmDatabase();
  CLdmDatabase(const CLdmDatabase&) = delete;
  CLdmDatabase& operator=(const CLdmDatabase&) = delete;

  // Reads TOC, VMDB and records from the disk's configuration area and links
  // the objects. The header becomes the database's first disk on success.
  Status Load(CLdmDiskHeader* disk);
  // Same VMDB header, group and volume layout.
  bool SameGroup(const CLdmDatabase& other) const;
  // Matches disk records with disk headers, computes the group state and the
  // free space; a header or record matched twice: kLinkedTwice.
  Status Finish();
  void LogLayout() const;

  // Writes the changed records and the VMDB header to every disk of the group;
  // every disk is written, the first failure is returned.
  Status Write();
  // Database the object belongs to.
  u32 GroupState() const { return m_groupState; }

  api::IMemoryManager* m_memory;
  void* m_log;
  LdmPtrArray<CLdmDiskHeader> m_disks;
  CLdmGroup* m_group = nullptr;
  u32 m_groupState = 1;
  u8* m_tocSector = nullptr;
  LdmToc m_toc;
  u8* m_area = nullptr;  // VMDB area in disk order
  u32 m_areaSize = 0;
  u32 m_slotCount = 0;
  u32 m_usedSlots = 0;
  u32 m_vblkSize = 0;
  LdmVmdbHeader m_vmdb{};

  LdmPtrArray<CLdmVolume> m_volumes;  // ordered by object ID
  LdmPtrArray<CLdmPlex> m_plexes;     // record order
  LdmPtrArray<CLdmPartition> m_partitions;
  LdmPtrArray<CLdmDisk> m_diskRecords;
  LdmPtrArray<CLdmGroup> m_groups;
  LdmPtrArray<CLdmPartition> m_freeBlocks;

 private:
  Status ReadToc(CLdmDiskHeader* disk);
  Status ReadVmdb(CLdmDiskHeader* disk);
  Status ReadRecords();
  Status ParseRecord(u32 slot);
  Status Link();
  Status AddFreeSpace(CLdmDisk* disk);
  // Checks that every changed record fits its slots.
  Status CheckFits();
  void StoreRecord(CLdmObject* object, u32 length);
  void ClearSlots(CLdmObject* object);
  void DropDeleted();
};

}  // namespace fdisk
