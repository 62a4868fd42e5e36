/*
 * Carries out transfers on a plex whose partitions follow one another, by splitting a request at
 * partition borders and passing each piece to the right disk. Bind must come first, as transfers
 * use the plex and volume it stores. TransferSectors counts in 512-byte units and TransferBytes in
 * bytes; both end in TransferColumn, which also turns pieces into extents in map mode.
 */
#include "CPlexRW.h"

#include "CLdmDatabase.h"
#include "CLdmVolumeRW.h"
#include "LdmLog.h"

#undef LDM_SOURCE
#define LDM_SOURCE "fdisk2/ldm/CPlexRW r1"

namespace fdisk {

Status CPlexRW::Bind(CLdmVolumeRW* volume, CLdmPlex* plex, u32 reserved) {
  m_volume = volume;
  m_plex = plex;
  m_reserved = reserved;
  return ldm::kOk;
}

Status CPlexRW::TransferSectors(u64 offset, u32 count, u8* buffer, u32 mode) {
  return TransferColumn(0, offset, count, buffer, mode, true);
}

Status CPlexRW::TransferBytes(u64 offset, u32 count, u8* buffer, u32 mode) {
  return TransferColumn(0, offset, count, buffer, mode, false);
}

Status CPlexRW::TransferColumn(u32 column, u64 offset, u32 count, u8* buffer, u32 mode,
                               bool sectors) {
  const u32 unit = sectors ? 1 : 512;
  const u64 requestOffset = offset;
  // A single pass is enough because partitions are sorted by volume offset within a column. A
  // partition at unit 100 with size 50 covers bytes 51200 to 76799; a 2000-byte request at 76000
  // takes 800 bytes here and looks for 1200 at 76800 in the next.
  for (CLdmPartition* part : m_plex->m_partitions) {
    if (count == 0) break;
    if (part->m_column != column) continue;
    // The partition's range within the column, in the transfer's units.
    if (part->m_volumeOffset > (~0ULL / unit) || part->m_size > (~0ULL / unit)) continue;
    const u64 begin = part->m_volumeOffset * unit;
    const u64 size = part->m_size * unit;
    if (offset < begin || offset - begin >= size) continue;
    const u64 within = offset - begin;
    const u32 step = static_cast<u32>(size - within < count ? size - within : count);
    CLdmDiskHeader* header = part->m_disk ? part->m_disk->m_header : nullptr;
    if (!header) return ldm::kMemberMissing;
    api::IDeviceRWBlock* device = header->m_device;
    if (!device) return LDM_FAIL(ldm::kInvalid);
    const u32 shift = header->m_shift;
    const u64 logicalStart = header->m_header.logicalDiskStart;
    // These limits keep the start shifted to bytes below 2^63 and m_start * 512 below 2^62.
    if (logicalStart > (~0ULL >> (shift + 1)) || part->m_start > (~0ULL >> 11))
      return LDM_FAIL(ldm::kInvalid);
    Status s;
    if (!sectors) {
      // The logical disk start is in the disk's own sectors, the rest in 512-byte units.
      u64 diskOffset = (logicalStart << shift) + part->m_start * 512 + within;
      if (mode == kLdmModeRead)
        s = device->Read(&diskOffset, buffer, step, 0);
      else if (mode == kLdmModeWrite)
        s = device->Write(&diskOffset, buffer, step, 0);
      else  // verify: no data moves
        s = device->Read(&diskOffset, nullptr, step, api::IDeviceRWBlock::kReadVerify);
    } else {
      const u64 position = part->m_start + within;
      const u32 k = shift - 9;
      const u64 mask = (1ULL << k) - 1;
      // Disk sectors may be larger than 512 bytes. At shift 12, k is 3 and the mask 7: position
      // 2064 becomes sector 258, while 2050 is refused.
      if ((position & mask) || (step & mask)) {
        LdmPrintf("Notaligned rw request %llx,%x",
                  static_cast<unsigned long long>(requestOffset * 512), count);
        return LDM_FAIL(ldm::kInvalid);
      }
      const u64 diskSector = (position >> k) + logicalStart;
      // The byte count must fit in 32 bits; mapping moves no data, so its larger steps are exempt.
      if (mode != kLdmModeMap && step > 0xFFFFFFFFu / 512) return LDM_FAIL(ldm::kInvalid);
      if (mode == kLdmModeMap) {
        s = m_volume->AddExtent(diskSector, header->m_index, step >> k);
      } else {
        u64 diskOffset = diskSector << shift;
        const u32 bytes = step * 512;
        s = mode == kLdmModeRead ? device->Read(&diskOffset, buffer, bytes, 0)
                                 : device->Write(&diskOffset, buffer, bytes, 0);
      }
    }
    if (s) return s;
    offset += step;
    count -= step;
    if (buffer) buffer += static_cast<u64>(step) * (sectors ? 512 : 1);
  }
  // What is left fell into a gap or past the last partition; pieces before it have already been
  // transferred.
  if (count) return LDM_FAIL(ldm::kInvalid);
  return ldm::kOk;
}

}  // namespace fdisk
