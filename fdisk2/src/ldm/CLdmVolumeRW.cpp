/*
 * Presents a volume as one block device on top of a chain of plex readers. OpenLdmVolume builds
 * the chain; a read is served by the first reader that succeeds, while a write goes to each of
 * them. MapLdmVolume sends a range through the same readers in map mode, and they report disk runs
 * back through AddExtent. The list being collected lives in the CLdmVolumeRW itself, so two
 * mappings must not run on one object at the same time.
 */
#include "CLdmVolumeRW.h"

#include "CLdmDatabase.h"
#include "CPlexStripeParityRW.h"
#include "CPlexStripeRW.h"
#include "LdmLog.h"

#undef LDM_SOURCE
#define LDM_SOURCE "fdisk2/ldm/CLdmVolumeRW r1"

namespace fdisk {

CLdmVolumeRW::~CLdmVolumeRW() {
  while (m_readers) {
    CPlexRW* next = m_readers->m_next;
    delete m_readers;
    m_readers = next;
  }
  // m_extentMemory is set only while a mapping runs; a finished list belongs to the caller.
  if (m_extentMemory) FreeLdmExtents(m_extentMemory, m_extents);
}

void CLdmVolumeRW::Release() { delete this; }

u64 CLdmVolumeRW::GetSize() {
  i64 size = m_volume->m_size;
  if (size <= 0) return 0;
  // Sizes that do not fit in 64 bits as bytes are capped at the maximum; 2048 units give
  // 1,048,576.
  return static_cast<u64>(size) > (~0ULL >> 9) ? ~0ULL : static_cast<u64>(size) << 9;
}

u32 CLdmVolumeRW::IoControl(u32, const void*, u32, void*, u32, u32* returned) {
  if (returned) *returned = 0;
  return ldm::kNotSupported;
}

Status CLdmVolumeRW::CheckRange(const u64* offset, u32 bytes) {
  const u64 size = GetSize();
  // Subtracting from the size avoids the overflow that offset + bytes could have. With size 1000,
  // offset 900 and 200 bytes fail because only 100 remain; zero bytes at offset 1000 pass.
  if (!offset || *offset > size || bytes > size - *offset) return LDM_FAIL(ldm::kInvalid);
  return ldm::kOk;
}

u32 CLdmVolumeRW::Read(const u64* offset, void* buffer, u32 bytes, u32 flags) {
  Status s = CheckRange(offset, bytes);
  if (s) return s;
  // A hint announces a later read and moves no data (there is no buffer).
  if (flags & kReadHint) return ldm::kOk;
  if (!buffer && bytes) return LDM_FAIL(ldm::kInvalid);
  s = ldm::kInvalid;
  // Each plex is tried with the full request, so a retry overwrites whatever a failed plex left in
  // the buffer. If all fail, the last one's status is returned.
  for (CPlexRW* r = m_readers; r; r = r->m_next) {
    s = r->TransferBytes(*offset, bytes, static_cast<u8*>(buffer), kLdmModeRead);
    if (!s) return ldm::kOk;
  }
  return s;
}

u32 CLdmVolumeRW::Write(const u64* offset, const void* buffer, u32 bytes, u32) {
  if (m_readOnly) return LDM_FAIL(ldm::kReadOnly);
  Status s = CheckRange(offset, bytes);
  if (s) return s;
  if (!buffer && bytes) return LDM_FAIL(ldm::kInvalid);
  for (CPlexRW* r = m_readers; r; r = r->m_next) {
    // The plex readers never change the caller's data.
    s = r->TransferBytes(*offset, bytes, static_cast<u8*>(const_cast<void*>(buffer)),
                         kLdmModeWrite);
    // Success means that each plex has taken the data.
    if (s) return s;
  }
  return ldm::kOk;
}

Status CLdmVolumeRW::AddExtent(u64 diskSector, u32 diskIndex, u32 sectorCount) {
  // Works only between the points where MapLdmVolume sets and clears m_extentMemory.
  if (!m_extentMemory) return LDM_FAIL(ldm::kInvalid);
  auto* node = static_cast<LdmExtent*>(m_extentMemory->Alloc(sizeof(LdmExtent), 0));
  if (!node) return LDM_FAIL(ldm::kNoMemory);
  *node = {diskSector, diskIndex, sectorCount, nullptr};
  if (m_lastExtent)
    m_lastExtent->next = node;
  else
    m_extents = node;
  m_lastExtent = node;
  return ldm::kOk;
}

void FreeLdmExtents(api::IMemoryManager* memory, LdmExtent* list) {
  while (list) {
    LdmExtent* next = list->next;
    memory->Free(list);
    list = next;
  }
}

Status OpenLdmVolume(void* log, CLdmVolume* volume, CLdmVolumeRW** out, bool readOnly) {
  if (!volume || !out) return LDM_FAIL(ldm::kInvalid);
  *out = nullptr;
  if (volume->m_plexes.Count() == 0) return LDM_FAIL(ldm::kInvalid);
  api::IMemoryManager* memory = volume->m_memory;
  auto* reader = new (memory) CLdmVolumeRW(memory, volume, readOnly);
  if (!reader) return LDM_FAIL(ldm::kNoMemory);
  Status s = ldm::kOk;
  for (CLdmPlex* plex : volume->m_plexes) {
    CPlexRW* plexReader;
    switch (plex->Layout()) {
      case ldm::kLayoutStriped: plexReader = new (memory) CPlexStripeRW(memory); break;
      case ldm::kLayoutRaid5: plexReader = new (memory) CPlexStripeParityRW(memory); break;
      default: plexReader = new (memory) CPlexRW(memory); break;
    }
    if (!plexReader) {
      s = LDM_FAIL(ldm::kNoMemory);
      break;
    }
    // Linking the reader before Bind lets Release free it if a later step fails.
    plexReader->m_next = reader->m_readers;
    reader->m_readers = plexReader;
    s = plexReader->Bind(reader, plex, 0);
    if (s) break;
    for (CLdmPartition* part : plex->m_partitions) {
      CLdmDiskHeader* header = part->m_disk ? part->m_disk->m_header : nullptr;
      // Missing disks do not prevent opening; reads may still be served by another plex.
      if (!header || !header->m_device) continue;
      // Zero means no disk has been seen yet. The first present disk sets the sector size, and the
      // others must match it.
      if (!reader->m_shift) reader->m_shift = static_cast<u8>(header->m_shift);
      if (header->m_shift != reader->m_shift) {
        s = LDM_FAIL(ldm::kSectorSizeMismatch);
        break;
      }
    }
    // The break above leaves only the partition loop, so the status is tested again here.
    if (s) break;
  }
  if (!s && !reader->m_shift) s = LDM_FAIL(ldm::kNotConnected);
  if (s) {
    reader->Release();
    return s;
  }
  *out = reader;
  return ldm::kOk;
}

Status MapLdmVolume(CLdmVolumeRW* reader, u64 offset, u64 count, api::IMemoryManager* memory,
                    void* log, LdmExtent** out) {
  if (!reader || !memory || !out) return LDM_FAIL(ldm::kInvalid);
  *out = nullptr;
  FreeLdmExtents(reader->m_extentMemory ? reader->m_extentMemory : memory, reader->m_extents);
  reader->m_extents = reader->m_lastExtent = nullptr;
  reader->m_extentMemory = memory;
  const u64 first = offset >> 9;
  const u64 units = count >> 9;
  Status s = ldm::kOk;
  // Every plex is mapped, so a volume with two plexes yields the runs of both, one plex after the
  // other.
  for (CPlexRW* r = reader->m_readers; r && !s; r = r->m_next) {
    u64 done = 0;
    while (done < units && !s) {
      u64 left = units - done;
      // TransferSectors takes a 32-bit count, so long ranges are split: 0x50000000 units become
      // 0x40000000 and 0x10000000. The step is a large power of two, which keeps later pieces
      // aligned to bigger disk sectors.
      u32 step = left > 0x40000000 ? 0x40000000 : static_cast<u32>(left);
      s = r->TransferSectors(first + done, step, nullptr, kLdmModeMap);
      done += step;
    }
  }
  if (s) {
    FreeLdmExtents(memory, reader->m_extents);
  } else {
    *out = reader->m_extents;
  }
  // The list now belongs to the caller or has been freed, so the reader must forget it or its
  // destructor would free it again.
  reader->m_extents = reader->m_lastExtent = nullptr;
  reader->m_extentMemory = nullptr;
  return s;
}

}  // namespace fdisk
