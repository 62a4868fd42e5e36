/*
 * Decodes partition records and rejects extents that later arithmetic could not hold. Parse lets
 * the base class fill the fields through Rows, then checks them, so a kBadRecord object may
 * already hold the decoded values.
 */
#include "CLdmPartition.h"

#include "LdmLog.h"

namespace fdisk {

Status CLdmPartition::Parse(const u8* data, u32 length, const u8* slotHeader, u32* end) {
  if (Status s = CLdmObject::Parse(data, length, slotHeader, end)) return s;
  // Starts, sizes and volume offsets become byte offsets and signed moves later on.
  if (m_start > ldm::kMaxUnits || m_size > ldm::kMaxUnits - m_start || m_volumeOffset > ldm::kMaxUnits - m_size) {
    LdmPrintf("Partition \"%s\" [0x%llx + 0x%llx) at volume offset 0x%llx lies beyond any disk", m_name,
              static_cast<unsigned long long>(m_start), static_cast<unsigned long long>(m_size),
              static_cast<unsigned long long>(m_volumeOffset));
    return ldm::kBadRecord;
  }
  return ldm::kOk;
}

u32 CLdmPartition::Rows(LdmFieldRow* rows) {
  u32 n = CommonRows(rows);
  rows[n++] = {kLdmU32, 4, 4, &m_u32};
  rows[n++] = {kLdmU64, 8, 8, &m_value64};
  rows[n++] = {kLdmU64, 8, 8, &m_start};
  rows[n++] = {kLdmU64, 8, 8, &m_volumeOffset};
  rows[n++] = {kLdmVarU64, 8, 0, &m_size};
  rows[n++] = {kLdmVarU64, 8, 0, &m_parentPlexId};
  rows[n++] = {kLdmVarU64, 8, 0, &m_diskId};
  // Either of the two bits adds the single column row; without them m_column keeps its value, 0 in
  // a new object.
  if (Flags() & 0x18) rows[n++] = {kLdmVarU32, 4, 0, &m_column};
  if (Flags() & 0x20) rows[n++] = {kLdmU64, 8, 8, &m_u64b};
  if (Flags() & 0x40) rows[n++] = {kLdmVarU32, 4, 0, &m_var1};
  if (Flags() & 0x02) rows[n++] = {kLdmVarSigned, 8, 0, &m_signed1};
  if (Flags() & 0x80) rows[n++] = {kLdmVarU64, 8, 0, &m_id1};
  return n;
}

}  // namespace fdisk
