#include "CLdmDisk.h"

namespace fdisk {

CLdmDisk::~CLdmDisk() { m_memory->Free(m_altName); }

u32 CLdmDisk::Rows(LdmFieldRow* rows) {
  u32 n = CommonRows(rows);
  if (Revision() >= 4) {
    rows[n++] = {kLdmGuidBin, 16, 16, &m_guid};
    rows[n++] = {kLdmGuidBin, 16, 16, &m_guid2};
  } else {
    rows[n++] = {kLdmGuidVar, 64, 0, &m_guid};
  }
  rows[n++] = {kLdmName16, 0, 0, &m_altName};
  rows[n++] = {kLdmU32, 4, 4, &m_u32};
  rows[n++] = {kLdmU64, 8, 8, &m_value64};
  return n;
}

}  // namespace fdisk
