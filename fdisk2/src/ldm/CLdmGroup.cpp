/*
 * Builds the field table through which CLdmObject's Parse and Encode move a group record, so the
 * row order is the record's field order.
 */
#include "CLdmGroup.h"

namespace fdisk {

u32 CLdmGroup::Rows(LdmFieldRow* rows) {
  u32 n = GuidRows(rows, CommonRows(rows), &m_guid, &m_guid2);
  rows[n++] = {kLdmU32, 4, 4, &m_u32};
  rows[n++] = {kLdmU64, 8, 8, &m_value64};
  if (Flags() & 0x08) {
    rows[n++] = {kLdmVarU32, 4, 0, &m_option1};
    rows[n++] = {kLdmVarU32, 4, 0, &m_option2};
  }
  if (Flags() & 0x10) rows[n++] = {kLdmVarU32, 4, 0, &m_option3};
  return n;
}

}  // namespace fdisk
