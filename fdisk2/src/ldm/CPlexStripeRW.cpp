/*
 * Maps a striped plex's linear address space onto its columns. Bind must accept the plex first: it
 * insists on every column being connected, since a stripe has no redundancy to rebuild from. Both
 * transfer methods then share one loop that hands each chunk-sized piece to TransferColumn of the
 * base class.
 */
#include "CPlexStripeRW.h"

#include "CLdmDatabase.h"
#include "LdmLog.h"

#undef LDM_SOURCE
#define LDM_SOURCE "fdisk2/ldm/CPlexStripeRW r1"

namespace fdisk {

namespace {
// 4096 units, which is 16 MiB with 4096-byte sectors and 2 MiB with 512-byte ones.
constexpr i64 kMaxStripeUnits = (16 << 20) / 4096;
}  // namespace

bool LdmStripeUsable(const CLdmPlex* plex, u32 minColumns) {
  return plex->m_stripeSize > 0 && plex->m_stripeSize <= kMaxStripeUnits &&
         plex->m_columns >= minColumns;
}

Status CPlexStripeRW::Bind(CLdmVolumeRW* volume, CLdmPlex* plex, u32 reserved) {
  CPlexRW::Bind(volume, plex, reserved);
  if (!plex || !LdmStripeUsable(plex, 2)) return LDM_FAIL(ldm::kInvalid);
  u32 previousShift = 0;
  for (u32 column = 0; column < plex->m_columns; ++column) {
    CLdmPartition* found = nullptr;
    for (CLdmPartition* part : plex->m_partitions)
      if (part->m_column == column) {
        found = part;
        break;
      }
    if (!found) {
      LdmPrintf("Disk %u in STRIPE is not connected", column);
      return LDM_FAIL(ldm::kNotConnected);
    }
    // Every partition of the column must be on a present disk.
    for (CLdmPartition* part : plex->m_partitions) {
      if (part->m_column != column) continue;
      if (!part->m_disk || !part->m_disk->m_header) {
        LdmPrintf("\"%s\", index %u of STRIPE is not connected", part->m_name, column);
        return LDM_FAIL(ldm::kNotConnected);
      }
      u32 shift = part->m_disk->m_header->m_shift;
      // Zero means no disk seen yet. A shift of 9 followed by 12 fails here, whether the disks
      // serve the same column or different ones.
      if (previousShift && shift != previousShift) {
        LdmPrintf("\"%s\", index %u of STRIPE has incompatible sector size %x (should be %x)",
                  part->m_name, column, 1u << shift, 1u << previousShift);
        return LDM_FAIL(ldm::kSectorSizeMismatch);
      }
      previousShift = shift;
    }
  }
  return ldm::kOk;
}

Status CPlexStripeRW::TransferSectors(u64 offset, u32 count, u8* buffer, u32 mode) {
  return Transfer(offset, count, buffer, mode, true);
}

Status CPlexStripeRW::TransferBytes(u64 offset, u32 count, u8* buffer, u32 mode) {
  return Transfer(offset, count, buffer, mode, false);
}

Status CPlexStripeRW::Transfer(u64 offset, u32 count, u8* buffer, u32 mode, bool sectors) {
  const u64 chunk = static_cast<u64>(m_plex->m_stripeSize) * (sectors ? 1 : 512);
  const u32 columns = m_plex->m_columns;
  while (count) {
    // With 3 columns, 128-unit chunks and sector offset 1000, count 100: k is 7, so 24 sectors go
    // to column 1 at 2 * 128 + 104 = 360, then 76 go to column 2 at 256.
    const u64 k = offset / chunk;
    const u32 column = static_cast<u32>(k % columns);
    const u64 row = k / columns;
    const u64 within = offset % chunk;
    const u32 step = static_cast<u32>(chunk - within < count ? chunk - within : count);
    Status s = TransferColumn(column, row * chunk + within, step, buffer, mode, sectors);
    if (s) return LDM_FAIL(mode == kLdmModeWrite ? ldm::kDeviceWrite : ldm::kDeviceRead);
    offset += step;
    count -= step;
    // The buffer may be null in map mode, where no data moves.
    if (buffer) buffer += static_cast<u64>(step) * (sectors ? 512 : 1);
  }
  return ldm::kOk;
}

}  // namespace fdisk
