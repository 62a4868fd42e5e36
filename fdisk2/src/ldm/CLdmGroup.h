/*
 * Holds the fields of a group record; the accepted flags, 0x18, are the two bits that add optional
 * rows.
 */
#pragma once
// Disk-group record (revision 3 and 4).
#include "CLdmObject.h"

namespace fdisk {

class CLdmGroup : public CLdmObject {
 public:
  using CLdmObject::CLdmObject;

  LdmGuid m_guid{};
  LdmGuid m_guid2{};
  u32 m_u32 = 0;
  u32 m_option1 = 0, m_option2 = 0, m_option3 = 0;

 protected:
  u32 Rows(LdmFieldRow* rows) override;
  u8 KnownFlags() const override { return 0x18; }
};

}  // namespace fdisk
