/*
 * Extends the common record rows with two GUIDs, an owned name and two numbers for field decoding.
 */
#include "CLdmDisk.h"

namespace fdisk {

CLdmDisk::~CLdmDisk() { m_memory->Free(m_altName); }

u32 CLdmDisk::Rows(LdmFieldRow* rows) {
  u32 n = GuidRows(rows, CommonRows(rows), &m_guid, &m_guid2);
  rows[n++] = {kLdmName16, 0, 0, &m_altName};
  rows[n++] = {kLdmU32, 4, 4, &m_u32};
  rows[n++] = {kLdmU64, 8, 8, &m_value64};
  return n;
}

}  // namespace fdisk
