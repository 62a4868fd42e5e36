/*
 * Moves records between raw bytes and object fields through one field table. Parse stores the slot
 * header first, since Flags() and Revision() read it, then asks the derived class for its Rows and
 * decodes; Encode runs the same table the other way. A field changed in memory is therefore
 * written under the flags and revision last parsed.
 */
#include "CLdmObject.h"

#include <cstring>

#include "CLdmDatabase.h"

namespace fdisk {

CLdmObject::~CLdmObject() {
  // The object owns all three blocks, so m_fragmentSlots must also come from m_memory.
  m_memory->Free(m_raw);
  m_memory->Free(m_buffer);
  m_memory->Free(m_fragmentSlots);
}

u32 CLdmObject::CommonRows(LdmFieldRow* rows) {
  rows[0] = {kLdmVarU64, 8, 0, &m_objectId};
  rows[1] = {kLdmText, 32, 0, m_name};
  return 2;
}

u32 CLdmObject::GuidRows(LdmFieldRow* rows, u32 n, LdmGuid* guid, LdmGuid* guid2) {
  if (Revision() >= 4) {
    rows[n++] = {kLdmGuidBin, 16, 16, guid};
    rows[n++] = {kLdmGuidBin, 16, 16, guid2};
  } else {
    rows[n++] = {kLdmGuidVar, 64, 0, guid};
  }
  return n;
}

Status CLdmObject::Parse(const u8* data, u32 length, const u8* slotHeader, u32* end) {
  std::memcpy(m_slotHeader, slotHeader, ldm::kSlotHeaderSize);
  // An unknown flag could mean a field that Rows does not list, which would shift every later
  // field.
  if (Flags() & ~KnownFlags()) return ldm::kBadRecord;
  m_memory->Free(m_raw);
  m_raw = static_cast<u8*>(m_memory->Alloc(length ? length : 1, 0));
  if (!m_raw) return ldm::kNoMemory;
  std::memcpy(m_raw, data, length);
  m_rawLength = length;
  LdmFieldRow rows[kMaxRows];
  u32 count = Rows(rows);
  Status s = DecodeLdmFields(rows, count, data, length, m_memory, end);
  // Out of memory is passed on as it is; other decoding errors become kBadRecord.
  if (s == ldm::kNoMemory) return s;
  return s ? ldm::kBadRecord : ldm::kOk;
}

Status CLdmObject::Encode(u32* end) {
  // Room for twice what the record's slots hold, so an overlong record shows.
  u64 want = 512;
  if (m_database) {
    u64 vblk = m_database->m_vblkSize;
    u64 slots = vblk + static_cast<u64>(m_fragmentCount) * vblk;
    want = 2 * slots > want ? 2 * slots : want;
  }
  if (want > 0x10000000) return ldm::kInvalid;
  // The buffer only grows, and the old one is freed after the new allocation has succeeded.
  if (m_bufferSize < want) {
    auto* buffer = static_cast<u8*>(
        m_memory->Alloc(static_cast<u32>(want), api::IMemoryManager::kAllocZeroed));
    if (!buffer) return ldm::kNoMemory;
    m_memory->Free(m_buffer);
    m_buffer = buffer;
    m_bufferSize = static_cast<u32>(want);
  }
  LdmFieldRow rows[kMaxRows];
  u32 count = Rows(rows);
  return EncodeLdmFields(rows, count, m_buffer, m_bufferSize, end);
}

}  // namespace fdisk
