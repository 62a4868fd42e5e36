/*
 * Describes the plex record's fields and derives the plex's layout from its linked partitions.
 * Layout() caches its answer in m_layout, so the partitions, their disks and the parent volume
 * must be linked before the first call.
 */
#include "CLdmPlex.h"

#include "CLdmPartition.h"
#include "CLdmVolume.h"

namespace fdisk {

u32 CLdmPlex::Rows(LdmFieldRow* rows) {
  u32 n = CommonRows(rows);
  rows[n++] = {kLdmText, 15, 0, m_stateText};
  rows[n++] = {kLdmByte, 1, 1, &m_plexType};
  rows[n++] = {kLdmU32, 4, 4, &m_u32};
  rows[n++] = {kLdmVarU32, 4, 0, &m_childCount};
  rows[n++] = {kLdmU64, 8, 8, &m_value64};
  rows[n++] = {kLdmU64, 8, 8, &m_u64};
  rows[n++] = {kLdmVarU64, 8, 0, &m_parentVolumeId};
  rows[n++] = {kLdmVarU64, 8, 0, &m_value11};
  if (Flags() & 0x10) {
    rows[n++] = {kLdmVarSigned, 8, 0, &m_stripeSize};
    rows[n++] = {kLdmVarU32, 4, 0, &m_columns};
  }
  return n;
}

u32 CLdmPlex::Layout() {
  if (m_layout) return m_layout;
  u32 count = m_partitions.Count();
  if (count == 0) return m_layout = ldm::kLayoutEmpty;
  // The volume's type decides RAID-5 before the partitions are compared.
  if (m_volume && m_volume->IsRaid5Type()) return m_layout = ldm::kLayoutRaid5;
  bool sameDisk = true;
  for (CLdmPartition* p : m_partitions)
    if (p->m_disk != m_partitions[0]->m_disk || p->m_diskId != m_partitions[0]->m_diskId)
      sameDisk = false;
  if (sameDisk) return m_layout = ldm::kLayoutSimple;
  // A disk that serves two different columns rules out a stripe.
  for (u32 i = 0; i < count; ++i)
    for (u32 j = i + 1; j < count; ++j)
      if (m_partitions[i]->m_diskId == m_partitions[j]->m_diskId &&
          m_partitions[i]->m_column != m_partitions[j]->m_column)
        return m_layout = ldm::kLayoutSpanned;
  u64 first = 0;
  u32 columns = 0;
  // Stripe columns must have equal totals, counted from 0 up to the first empty one. Sizes 100 +
  // 50 in column 0 and 150 in column 1 give two columns, a stripe; 140 in column 1 gives spanned,
  // as does having column 0 alone.
  for (u32 column = 0;; ++column) {
    u64 sum = 0;
    for (CLdmPartition* p : m_partitions)
      if (p->m_column == column) sum += p->m_size;
    if (sum == 0) break;
    if (column == 0) first = sum;
    if (sum != first) return m_layout = ldm::kLayoutSpanned;
    ++columns;
  }
  return m_layout = columns >= 2 ? ldm::kLayoutStriped : ldm::kLayoutSpanned;
}

u32 GetPlexLayout(CLdmPlex* plex) { return plex ? plex->Layout() : 0; }

const char* LdmLayoutText(u32 layout) {
  switch (layout) {
    case ldm::kLayoutSimple: return "simple";
    case ldm::kLayoutSpanned: return "spanned";
    case ldm::kLayoutStriped: return "stripe";
    case ldm::kLayoutRaid5: return "raid";
    default: return "unknown";
  }
}

}  // namespace fdisk
