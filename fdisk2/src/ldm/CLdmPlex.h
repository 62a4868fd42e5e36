#pragma once
// Plex (component) record and the partitions linked to it.
#include "CLdmObject.h"
#include "LdmPtrArray.h"

namespace fdisk {

class CLdmPartition;
class CLdmVolume;

class CLdmPlex : public CLdmObject {
 public:
  CLdmPlex(api::IMemoryManager* memory, CLdmDatabase* database) : CLdmObject(memory, database) {
    m_partitions.Init(memory);
  }

  // Layout code, computed on first use.
  u32 Layout();

  char m_stateText[16] = {};
  u8 m_plexType = 0;
  u32 m_u32 = 0;
  u32 m_childCount = 0;
  u64 m_u64 = 0;
  u64 m_parentVolumeId = 0;
  u64 m_value11 = 0;
  i64 m_stripeSize = 0;  // 512-byte units
  u32 m_columns = 0;

  CLdmVolume* m_volume = nullptr;
  // Sorted by column index, then volume offset.
  LdmPtrArray<CLdmPartition> m_partitions;

 protected:
  u32 Rows(LdmFieldRow* rows) override;
  u8 KnownFlags() const override { return 0x10; }

 private:
  u32 m_layout = 0;
};

u32 GetPlexLayout(CLdmPlex* plex);
// "simple", "spanned", "stripe", "raid" or "unknown".
const char* LdmLayoutText(u32 layout);

}  // namespace fdisk
