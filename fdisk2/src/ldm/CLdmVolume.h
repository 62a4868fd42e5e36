#pragma once
// Volume record and the plexes linked to it.
#include "CLdmObject.h"
#include "LdmPtrArray.h"

namespace fdisk {

class CLdmGroup;
class CLdmPlex;

class CLdmVolume : public CLdmObject {
 public:
  CLdmVolume(api::IMemoryManager* memory, CLdmDatabase* database) : CLdmObject(memory, database) {
    m_plexes.Init(memory);
  }
  ~CLdmVolume() override;

  // 1 when every partition's disk is present, else 2.
  u32 ConnectionState() const;
  bool IsRaid5Type() const;

  char m_typeText[33] = {};
  char m_text2[18] = {};
  u8 m_state[14] = {};
  u8 m_byte1 = 0;
  u32 m_var1 = 0;
  u32 m_u32 = 0;
  u32 m_plexCount = 0;
  u64 m_u64 = 0;
  i64 m_size = 0;  // 512-byte units
  i64 m_signed2 = 0;
  u32 m_partTypeWord = 0;  // last byte: partition type
  LdmGuid m_guid{};
  u64 m_id1 = 0, m_id2 = 0;
  u32 m_var2 = 0, m_var3 = 0;
  i64 m_size2 = 0;
  char16_t* m_driveHint = nullptr;

  CLdmGroup* m_group = nullptr;
  LdmPtrArray<CLdmPlex> m_plexes;

  u8 PartitionType() const { return static_cast<u8>(m_partTypeWord); }

 protected:
  u32 Rows(LdmFieldRow* rows) override;
  u8 KnownFlags() const override { return static_cast<u8>(~0x05); }
};

}  // namespace fdisk
