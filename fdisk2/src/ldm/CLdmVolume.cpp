/*
 * Lists the volume record's fields, which vary with revision and flags, and answers questions
 * about the volume's type and its disks. ConnectionState walks the linked plexes and partitions,
 * so its result means something only after linking.
 */
#include "CLdmVolume.h"

#include <cstring>

#include "CLdmDisk.h"
#include "CLdmPartition.h"
#include "CLdmPlex.h"

namespace fdisk {

CLdmVolume::~CLdmVolume() { m_memory->Free(m_driveHint); }

// Only the first five characters count, so any text that begins with "raid5" matches.
bool CLdmVolume::IsRaid5Type() const { return std::strncmp(m_typeText, "raid5", 5) == 0; }

u32 CLdmVolume::ConnectionState() const {
  // One absent disk is enough for 2, even if another plex is complete; a volume with no partitions
  // gives 1.
  for (CLdmPlex* plex : m_plexes)
    for (CLdmPartition* part : plex->m_partitions)
      if (!part->m_disk || !part->m_disk->m_header) return 2;
  return 1;
}

u32 CLdmVolume::Rows(LdmFieldRow* rows) {
  u32 n = CommonRows(rows);
  rows[n++] = {kLdmText, 32, 0, m_typeText};
  rows[n++] = {kLdmText, 17, 0, m_text2};
  rows[n++] = {kLdmBytes, 14, 14, m_state};
  rows[n++] = {kLdmByte, 1, 1, &m_byte1};
  rows[n++] = {kLdmVarU32, 4, 0, &m_var1};
  rows[n++] = {kLdmU32, 4, 4, &m_u32};
  rows[n++] = {kLdmVarU32, 4, 0, &m_plexCount};
  rows[n++] = {kLdmU64, 8, 8, &m_value64};
  rows[n++] = {kLdmU64, 8, 8, &m_u64};
  rows[n++] = {kLdmVarSigned, 8, 0, &m_size};
  rows[n++] = {kLdmVarSigned, 8, 0, &m_signed2};
  if (Revision() >= 4) rows[n++] = {kLdmU32, 4, 4, &m_partTypeWord};
  if (Revision() >= 5) rows[n++] = {kLdmGuidBin, 16, 16, &m_guid};
  // The flags are not tested in numeric order, because the rows must follow the order of the
  // fields in the record.
  if (Flags() & 0x08) rows[n++] = {kLdmVarU64, 8, 0, &m_id1};
  if (Flags() & 0x20) rows[n++] = {kLdmVarU64, 8, 0, &m_id2};
  if (Flags() & 0x40) rows[n++] = {kLdmVarU32, 4, 0, &m_var2};
  if (Flags() & 0x80) rows[n++] = {kLdmVarSigned, 8, 0, &m_size2};
  if (Flags() & 0x10) rows[n++] = {kLdmVarU32, 4, 0, &m_var3};
  // This row passes the address of the pointer, not of a fixed buffer; the destructor frees the
  // text through m_memory.
  if (Flags() & 0x02) rows[n++] = {kLdmName16, 0, 0, &m_driveHint};
  return n;
}

}  // namespace fdisk
