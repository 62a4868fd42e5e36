/*
 * Finds a disk's LDM private header among its redundant copies, checks it and keeps the decoded
 * result. ReadPrivateHeader takes candidate sectors from the disk size or the GPT metadata range,
 * so device, shift and those sizes must be set first. It gathers the copies whose signature and
 * checksum match, then decodes them through the row table until one passes validation. Separately,
 * the caller's tables are duplicated into arrays that the destructor frees.
 */
#include "CLdmDiskHeader.h"

#include <cstring>

#include "LdmLog.h"

#undef LDM_SOURCE
#define LDM_SOURCE "fdisk2/ldm/CLdmDiskHeader r1"

namespace fdisk {

namespace {
constexpr u32 kPrivHeadBytes = 512;
}  // namespace

// Row order is the on-disk order, and versionMinor must be set before the call because it decides
// how many tail rows follow. Minor 10 adds the signature, 11 also two GUIDs, 12 the rest, giving
// at most 32 rows.
u32 LdmPrivateHeader::Rows(LdmFieldRow* rows) {
  u32 n = 0;
  rows[n++] = {kLdmBytes, 8, 8, magic};
  rows[n++] = {kLdmU32, 4, 4, &checksum};
  rows[n++] = {kLdmU16, 2, 2, &versionMajor};
  rows[n++] = {kLdmU16, 2, 2, &versionMinor};
  rows[n++] = {kLdmU64, 8, 8, &value1};
  rows[n++] = {kLdmU64, 8, 8, &value2};
  rows[n++] = {kLdmU64, 8, 8, &value3};
  rows[n++] = {kLdmU64, 8, 8, &value4};
  rows[n++] = {kLdmGuidFixed, 64, 64, &diskGuid};
  rows[n++] = {kLdmGuidFixed, 64, 64, &hostGuid};
  rows[n++] = {kLdmGuidFixed, 64, 64, &groupGuid};
  rows[n++] = {kLdmBytes, 31, 31, groupName};
  rows[n++] = {kLdmU32, 4, 4, &blockSize};
  rows[n++] = {kLdmU32, 4, 4, &reserved1};
  rows[n++] = {kLdmU16, 2, 2, &reserved2};
  rows[n++] = {kLdmU16, 2, 2, &reserved3};
  rows[n++] = {kLdmU64, 8, 8, &logicalDiskStart};
  rows[n++] = {kLdmU64, 8, 8, &logicalDiskSize};
  rows[n++] = {kLdmU64, 8, 8, &configStart};
  rows[n++] = {kLdmU64, 8, 8, &configSize};
  rows[n++] = {kLdmU64, 8, 8, &tocCount};
  rows[n++] = {kLdmU64, 8, 8, &tocSize};
  rows[n++] = {kLdmU32, 4, 4, &configCount};
  rows[n++] = {kLdmU32, 4, 4, &logCount};
  rows[n++] = {kLdmU64, 8, 8, &configBytes};
  rows[n++] = {kLdmU64, 8, 8, &logSize};
  if (versionMinor > 9) rows[n++] = {kLdmU32, 4, 4, &diskSignature};
  if (versionMinor > 10) {
    rows[n++] = {kLdmGuidBin, 16, 16, &diskSetGuid};
    rows[n++] = {kLdmGuidBin, 16, 16, &diskSetGuid2};
  }
  if (versionMinor >= 12) {
    rows[n++] = {kLdmGuidBin, 16, 16, &guid3};
    rows[n++] = {kLdmGuidBin, 16, 16, &guid4};
    rows[n++] = {kLdmBytes, 31, 31, text};
  }
  return n;
}

u32 LdmPrivateHeader::Checksum(const u8* sector) {
  u32 sum = 0;
  // Bytes 8 to 11 hold the stored checksum itself, so they are left out of the sum.
  for (u32 i = 0; i < kPrivHeadBytes; ++i)
    if (i < 8 || i >= 12) sum += sector[i];
  return sum;
}

bool LdmPrivateHeader::Valid() const {
  if (versionMajor != 2) return false;
  // A power of two shares no bit with its predecessor: 4096 & 4095 is 0, while 1536 & 1535 is 1024
  // and is rejected.
  if (blockSize < 512 || blockSize > 32768 || (blockSize & (blockSize - 1))) return false;
  // The comparisons are strict, so a configSize of zero always fails.
  return value3 < configSize && value4 < configSize && tocCount < configSize &&
         tocSize < configSize;
}

CLdmDiskHeader::~CLdmDiskHeader() {
  api::IMemoryManager* memory = MemoryOf(this);
  if (memory) {
    memory->Free(m_table);
    memory->Free(m_mbrView);
  }
}

bool CLdmDiskHeader::CopyTables(const LdmDiskSource& source, api::IMemoryManager* memory) {
  // Target and count are cleared first, so a failed copy leaves an empty table; an empty source
  // counts as success.
  auto copy = [&](const LdmTableEntry* from, u32 count, LdmTableEntry** to, u32* toCount) {
    *to = nullptr;
    *toCount = 0;
    if (!from || !count) return true;
    if (count > 0x10000) return false;
    *to = static_cast<LdmTableEntry*>(memory->Alloc(count * sizeof(LdmTableEntry), 0));
    if (!*to) return false;
    for (u32 i = 0; i < count; ++i) (*to)[i] = from[i];
    *toCount = count;
    return true;
  };
  return copy(source.table, source.tableCount, &m_table, &m_tableCount) &&
         copy(source.mbrView, source.mbrViewCount, &m_mbrView, &m_mbrViewCount);
}

Status CLdmDiskHeader::ReadPrivateHeader(api::IMemoryManager* memory) {
  u64 locations[kMaxLocations];
  u32 count = 0;
  if (m_gpt) {
    u64 first = m_gptMetaOffset >> m_shift;
    u64 sectors = m_gptMetaLength >> m_shift;
    if (sectors == 0) return LDM_FAIL(ldm::kNoPrivateHeader);
    // With 512-byte sectors, an offset and length of 1 MiB each give sectors 4095 and then 2048.
    locations[count++] = first + sectors - 1;
    locations[count++] = first;
  } else {
    locations[count++] = 6;
    // The size guards keep the subtractions from wrapping below zero on tiny disks.
    if (m_totalSectors >= 1) locations[count++] = m_totalSectors - 1;
    if (m_totalSectors >= 192) locations[count++] = m_totalSectors - 192;
  }
  const u32 sectorBytes = SectorSize();
  u8* copies = static_cast<u8*>(memory->Alloc(kMaxLocations * kPrivHeadBytes, 0));
  u8* sector = static_cast<u8*>(memory->Alloc(sectorBytes, 0));
  if (!copies || !sector) {
    LdmPrintf("No memory for private header!");
    memory->Free(copies);
    memory->Free(sector);
    return LDM_FAIL(ldm::kNoMemory);
  }
  m_locationCount = 0;
  for (u32 i = 0; i < count; ++i) {
    u64 offset = locations[i] << m_shift;
    // A sector whose byte offset would overflow 64 bits is skipped before the shifted value is
    // used.
    if (locations[i] > (~0ULL >> m_shift)) continue;
    // A failed read, signature or checksum drops only this location, so one intact copy is enough.
    if (m_device->Read(&offset, sector, sectorBytes, 0) != 0) continue;
    if (std::memcmp(sector, "PRIVHEAD", 8) != 0) continue;
    if (TORV::LoadBe32(sector + 8) != LdmPrivateHeader::Checksum(sector)) {
      LdmPrintf("CheckSum of Private Headers failed at sector 0x%llx",
                static_cast<unsigned long long>(locations[i]));
      continue;
    }
    u8* copy = copies + m_locationCount * kPrivHeadBytes;
    std::memcpy(copy, sector, kPrivHeadBytes);
    // A difference from the previously kept copy is only logged; both stay candidates.
    if (m_locationCount > 0 && std::memcmp(copy - kPrivHeadBytes, copy, kPrivHeadBytes) != 0)
      LdmPrintf("Private Headers differ at sector 0x%llx and at sector 0x%llx",
                static_cast<unsigned long long>(m_locations[m_locationCount - 1]),
                static_cast<unsigned long long>(locations[i]));
    m_locations[m_locationCount++] = locations[i];
  }
  Status result = ldm::kNoPrivateHeader;
  // Copies are tried from the last one found, so the GPT range's first sector or the sector 192
  // before the disk's end wins over the others when intact.
  for (u32 i = m_locationCount; i-- > 0;) {
    const u8* copy = copies + i * kPrivHeadBytes;
    LdmPrivateHeader header{};
    // The version minor selects the tail, so it is read before the table.
    header.versionMinor = TORV::LoadBe16(copy + 0x0E);
    LdmFieldRow rows[40];
    u32 n = header.Rows(rows);
    if (DecodeLdmFields(rows, n, copy, kPrivHeadBytes, memory, nullptr) != 0) continue;
    if (!header.Valid()) continue;
    // Assigned only after decoding and validation, so a rejected copy never reaches m_header.
    m_header = header;
    result = ldm::kOk;
    break;
  }
  memory->Free(copies);
  memory->Free(sector);
  if (result) return LDM_FAIL(result);
  char guid[37];
  LdmGuidToText(m_header.diskGuid, guid);
  LdmPrintf("PRIVATE HEAD (disk %u):", m_index);
  LdmPrintf("  Version           : %u.%u", m_header.versionMajor, m_header.versionMinor);
  LdmPrintf("  DiskId            : %s", guid);
  LdmGuidToText(m_header.groupGuid, guid);
  LdmPrintf("  DiskGroupId       : %s", guid);
  LdmPrintf("  DiskGroupName     : %.31s", reinterpret_cast<const char*>(m_header.groupName));
  LdmPrintf("  LogicalDiskStart  : 0x%llx", static_cast<unsigned long long>(m_header.logicalDiskStart));
  LdmPrintf("  LogicalDiskSize   : 0x%llx", static_cast<unsigned long long>(m_header.logicalDiskSize));
  LdmPrintf("  ConfigStart       : 0x%llx", static_cast<unsigned long long>(m_header.configStart));
  LdmPrintf("  ConfigSize        : 0x%llx", static_cast<unsigned long long>(m_header.configSize));
  return ldm::kOk;
}

}  // namespace fdisk
