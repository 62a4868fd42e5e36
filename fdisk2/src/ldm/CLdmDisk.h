#pragma once
// Disk record (revision 3 and 4) and its place in the loaded group.
#include "CLdmObject.h"
#include "LdmPtrArray.h"

namespace fdisk {

class CLdmDiskHeader;
class CLdmPartition;

class CLdmDisk : public CLdmObject {
 public:
  CLdmDisk(api::IMemoryManager* memory, CLdmDatabase* database) : CLdmObject(memory, database) {
    m_partitions.Init(memory);
  }
  ~CLdmDisk() override;

  LdmGuid m_guid{};
  LdmGuid m_guid2{};
  char16_t* m_altName = nullptr;
  u32 m_u32 = 0;
  CLdmDiskHeader* m_header = nullptr;  // null while the disk is absent
  // Partitions on this disk sorted by start, free-space blocks included.
  LdmPtrArray<CLdmPartition> m_partitions;

 protected:
  u32 Rows(LdmFieldRow* rows) override;
  u8 KnownFlags() const override { return 0; }
};

}  // namespace fdisk
