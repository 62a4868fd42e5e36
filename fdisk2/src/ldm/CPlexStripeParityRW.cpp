/*
 * Serves reads, writes and extent walks on a RAID-5 plex with at most one column missing. Bind
 * finds the missing column and allocates one chunk buffer per column, so it must succeed before a
 * transfer. Transfer cuts each request at chunk boundaries and maps every piece to a data and a
 * parity column. A read that cannot use its data column rebuilds the chunk through ReadColumnXor,
 * and a write recomputes parity the same way. The buffers are shared by all calls, so transfers on
 * one object must not overlap in time.
 */
#include "CPlexStripeParityRW.h"

#include <cstring>

#include "CLdmDatabase.h"
#include "CPlexStripeRW.h"
#include "LdmLog.h"

#undef LDM_SOURCE
#define LDM_SOURCE "fdisk2/ldm/CPlexStripeParityRW r1"

namespace fdisk {

namespace {

// Works in 8-byte steps and finishes bytewise: 13 bytes take one step and five single bytes. The
// memcpy calls allow unaligned buffers.
void XorInto(u8* target, const u8* source, u32 bytes) {
  u32 i = 0;
  for (; i + 8 <= bytes; i += 8) {
    u64 a, b;
    std::memcpy(&a, target + i, 8);
    std::memcpy(&b, source + i, 8);
    a ^= b;
    std::memcpy(target + i, &a, 8);
  }
  for (; i < bytes; ++i) target[i] ^= source[i];
}
}  // namespace

CPlexStripeParityRW::~CPlexStripeParityRW() {
  if (m_buffers) {
    for (u32 i = 0; i < m_columns; ++i) m_memory->Free(m_buffers[i]);
    m_memory->Free(m_buffers);
  }
}

Status CPlexStripeParityRW::Bind(CLdmVolumeRW* volume, CLdmPlex* plex, u32 reserved) {
  CPlexRW::Bind(volume, plex, reserved);
  if (!plex || !LdmStripeUsable(plex, 3)) return LDM_FAIL(ldm::kInvalid);
  u32 missingCount = 0;
  u32 firstShift = 0;
  for (u32 column = 0; column < plex->m_columns; ++column) {
    bool missing = plex->m_partitions.Count() == 0;
    bool found = false;
    for (CLdmPartition* part : plex->m_partitions) {
      if (part->m_column != column) continue;
      found = true;
      // One disconnected partition makes the whole column count as missing, even when its other
      // partitions are present.
      if (!part->m_disk || !part->m_disk->m_header) {
        LdmPrintf("\"%s\", index %u of RAID5 is not connected", part->m_name, column);
        missing = true;
        break;
      }
      u32 shift = part->m_disk->m_header->m_shift;
      if (!firstShift) firstShift = shift;
      if (shift != firstShift) {
        LdmPrintf("\"%s\", index %u of RAID5 has incompatible sector size %x (should be %x)",
                  part->m_name, column, 1u << shift, 1u << firstShift);
        missing = true;
        break;
      }
    }
    // A column without any partition record cannot be read either.
    if (!found) missing = true;
    if (missing) {
      LdmPrintf("Disk %u in RAID5 is not connected", column);
      // Only the first missing column is kept; the count check below rejects a second, so one
      // index is enough for Transfer.
      if (m_missing < 0) m_missing = static_cast<i32>(column);
      ++missingCount;
    }
  }
  if (missingCount > 1) return LDM_FAIL(ldm::kRaidMembersMissing);
  m_columns = plex->m_columns;
  // Zeroed so that, if a column buffer below cannot be allocated, the destructor finds null and
  // not garbage in the slots after it.
  m_buffers = static_cast<u8**>(m_memory->Alloc(m_columns * sizeof(u8*), api::IMemoryManager::kAllocZeroed));
  if (!m_buffers) {
    m_columns = 0;
    return LDM_FAIL(ldm::kNoMemory);
  }
  // Transfer moves at most stripeSize * 512 bytes per piece, which fits this size for any shift of
  // 9 or more.
  const u32 bytes = static_cast<u32>(plex->m_stripeSize) << (firstShift ? firstShift : 9);
  for (u32 i = 0; i < m_columns; ++i) {
    m_buffers[i] = static_cast<u8*>(m_memory->Alloc(bytes, 0));
    if (!m_buffers[i]) return LDM_FAIL(ldm::kNoMemory);
  }
  return ldm::kOk;
}

Status CPlexStripeParityRW::TransferSectors(u64 offset, u32 count, u8* buffer, u32 mode) {
  return Transfer(offset, count, buffer, mode, true);
}

Status CPlexStripeParityRW::TransferBytes(u64 offset, u32 count, u8* buffer, u32 mode) {
  return Transfer(offset, count, buffer, mode, false);
}

// Overwrites the column's own buffer, so target must be a different one; callers skip the column
// whose buffer they accumulate in.
Status CPlexStripeParityRW::ReadColumnXor(u32 column, u64 memberOffset, u32 step, u8* target,
                                          bool sectors) {
  u8* own = m_buffers[column];
  if (TransferColumn(column, memberOffset, step, own, kLdmModeRead, sectors))
    return LDM_FAIL(ldm::kDeviceRead);
  XorInto(target, own, sectors ? step * 512 : step);
  return ldm::kOk;
}

Status CPlexStripeParityRW::Transfer(u64 offset, u32 count, u8* buffer, u32 mode, bool sectors) {
  if (mode == kLdmModeWrite && m_missing >= 0) return LDM_FAIL(ldm::kMemberMissing);
  const u64 chunk = static_cast<u64>(m_plex->m_stripeSize) * (sectors ? 1 : 512);
  const u32 n = m_columns;
  while (count) {
    // With 4 columns, 128-unit chunks and sector offset 700: k is 5, row 1, data column 1, parity
    // column 2 and within 60, so up to 68 sectors move at member offset 188. Each row holds n - 1
    // data chunks, starting just after its parity column.
    const u64 k = offset / chunk;
    const u64 row = k / (n - 1);
    const u32 dataColumn = static_cast<u32>(k % n);
    const u32 parityColumn = n - 1 - static_cast<u32>(row % n);
    const u64 within = offset % chunk;
    const u32 step = static_cast<u32>(chunk - within < count ? chunk - within : count);
    const u64 memberOffset = row * chunk + within;
    const u32 bytes = sectors ? step * 512 : step;
    if (mode == kLdmModeMap) {
      for (u32 c = 0; c < n; ++c) {
        if (static_cast<i32>(c) == m_missing) continue;
        if (TransferColumn(c, memberOffset, step, nullptr, kLdmModeMap, sectors))
          return LDM_FAIL(ldm::kDeviceRead);
      }
    } else if (mode == kLdmModeRead) {
      u8* data = m_buffers[dataColumn];
      bool ok = static_cast<i32>(dataColumn) != m_missing &&
                TransferColumn(dataColumn, memberOffset, step, data, kLdmModeRead, sectors) == 0;
      // A failed device read also lands here, not just a column known to be missing.
      if (!ok) {
        // Rebuild the chunk from every other column, parity included.
        std::memset(data, 0, bytes);
        for (u32 c = 0; c < n; ++c) {
          if (c == dataColumn) continue;
          Status s = ReadColumnXor(c, memberOffset, step, data, sectors);
          if (s) return s;
        }
      }
      std::memcpy(buffer, data, bytes);
    } else {
      u8* parity = m_buffers[parityColumn];
      // New parity is the new data XORed with the other data chunks, so the old parity is never
      // read.
      std::memcpy(parity, buffer, bytes);
      for (u32 c = 0; c < n; ++c) {
        if (c == dataColumn || c == parityColumn) continue;
        Status s = ReadColumnXor(c, memberOffset, step, parity, sectors);
        if (s) return s;
      }
      if (TransferColumn(dataColumn, memberOffset, step, buffer, kLdmModeWrite, sectors) ||
          TransferColumn(parityColumn, memberOffset, step, parity, kLdmModeWrite, sectors))
        return LDM_FAIL(ldm::kDeviceWrite);
    }
    offset += step;
    count -= step;
    if (buffer) buffer += bytes;
  }
  return ldm::kOk;
}

}  // namespace fdisk
