#include "CLdmPartition.h"

namespace fdisk {

u32 CLdmPartition::Rows(LdmFieldRow* rows) {
  u32 n = CommonRows(rows);
  rows[n++] = {kLdmU32, 4, 4, &m_u32};
  rows[n++] = {kLdmU64, 8, 8, &m_value64};
  rows[n++] = {kLdmU64, 8, 8, &m_start};
  rows[n++] = {kLdmU64, 8, 8, &m_volumeOffset};
  rows[n++] = {kLdmVarU64, 8, 0, &m_size};
  rows[n++] = {kLdmVarU64, 8, 0, &m_parentPlexId};
  rows[n++] = {kLdmVarU64, 8, 0, &m_diskId};
  if (Flags() & 0x18) rows[n++] = {kLdmVarU32, 4, 0, &m_column};
  if (Flags() & 0x20) rows[n++] = {kLdmU64, 8, 8, &m_u64b};
  if (Flags() & 0x40) rows[n++] = {kLdmVarU32, 4, 0, &m_var1};
  if (Flags() & 0x02) rows[n++] = {kLdmVarSigned, 8, 0, &m_signed1};
  if (Flags() & 0x80) rows[n++] = {kLdmVarU64, 8, 0, &m_id1};
  return n;
}

}  // namespace fdisk
