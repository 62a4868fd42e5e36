#include "extfs2/CJTransaction.h"

#include "extfs2/CExtFsInode.h"
#include "extfs2/JournalFormat.h"
#include "unixfs/Crc.h"
#include "unixfs/Log.h"

namespace TORV::ExtFS2 {

namespace {
bool HasChecksums(u32 incompat) { return incompat & (kJbdIncompatCsumV2 | kJbdIncompatCsumV3); }
}  // namespace

CJTransaction::CJTransaction(api::IMemoryManager* memory, api::ILog* log, CExtFsInode* journal, u32 sequence,
                             const Layout& layout)
    : m_memory(memory), m_log(log), m_journal(journal), m_layout(layout), m_sequence(sequence) {}

CJTransaction::~CJTransaction() { Release(); }

void CJTransaction::Release() {
  for (u32 i = 0; i < m_count; ++i)
    if (m_data && m_data[i]) m_memory->Free(m_data[i]);
  if (m_data) m_memory->Free(m_data);
  if (m_descriptor) m_memory->Free(m_descriptor);
  if (m_commit) m_memory->Free(m_commit);
  m_data = nullptr;
  m_descriptor = m_commit = nullptr;
  m_count = m_capacity = 0;
}

u64 CJTransaction::LogIndex(u64 step) const {
  const u64 area = static_cast<u64>(m_layout.maxLen) - m_layout.first;
  return m_layout.first + (m_layout.descriptorBlock - m_layout.first + step) % area;
}

Status CJTransaction::AddBlock(u64 block, const u8* data) {
  if (m_complete || !data) return TORV_FAIL(m_log, kErrInvalidArgument);
  const u32 bs = m_layout.blockSize;
  const u32 tagBytes = JournalTagBytes(m_layout.incompat);
  const u32 uuidBytes = m_count == 0 ? 16 : 0;
  const u32 end = bs - JournalTailBytes(m_layout.incompat);
  if ((block >> 32) && !(m_layout.incompat & kJbdIncompat64Bit)) return TORV_FAIL(m_log, kErrInvalidArgument);
  if (m_tagOffset + tagBytes + uuidBytes > end || m_count + 3 > m_layout.maxLen - m_layout.first)
    return kErrNoSpace;
  if (!m_descriptor) {
    m_descriptor = static_cast<u8*>(m_memory->Alloc(bs, api::IMemoryManager::kAllocZeroed));
    if (!m_descriptor) return TORV_FAIL(m_log, kErrNoMemory);
    StoreBe32(m_descriptor, kJournalMagic);
    StoreBe32(m_descriptor + 4, kJbdDescriptor);
    StoreBe32(m_descriptor + 8, m_sequence);
  }
  if (m_count == m_capacity) {
    const u32 capacity = m_capacity ? m_capacity * 2 : 8;
    auto** grown = static_cast<u8**>(m_memory->Alloc(sizeof(u8*) * capacity, api::IMemoryManager::kAllocZeroed));
    if (!grown) return TORV_FAIL(m_log, kErrNoMemory);
    if (m_data) {
      m_memory->Copy(grown, m_data, sizeof(u8*) * m_count);
      m_memory->Free(m_data);
    }
    m_data = grown;
    m_capacity = capacity;
  }
  u8* copy = static_cast<u8*>(m_memory->Alloc(bs, 0));
  if (!copy) return TORV_FAIL(m_log, kErrNoMemory);
  m_memory->Copy(copy, data, bs);
  u8 flags = m_count == 0 ? 0 : kTagSameUuid;
  // A block that starts with the journal's magic would read as a log block.
  if (LoadBe32(copy) == kJournalMagic) {
    StoreBe32(copy, 0);
    flags |= kTagEscape;
  }
  // The previous last tag is the last no longer.
  if (m_count) m_descriptor[m_lastTag + 7] &= static_cast<u8>(~kTagLast);
  u8* tag = m_descriptor + m_tagOffset;
  StoreBe32(tag, static_cast<u32>(block));
  if (HasChecksums(m_layout.incompat)) {
    u8 sequence[4];
    StoreBe32(sequence, m_sequence);
    const u32 crc = Crc32c(Crc32c(m_layout.checksumSeed, sequence, 4), copy, bs);
    if (m_layout.incompat & kJbdIncompatCsumV3) {
      StoreBe32(tag + 12, crc);
    } else {
      tag[4] = static_cast<u8>(crc >> 8);
      tag[5] = static_cast<u8>(crc);
    }
  }
  if (m_layout.incompat & kJbdIncompat64Bit) StoreBe32(tag + 8, static_cast<u32>(block >> 32));
  tag[7] = static_cast<u8>(flags | kTagLast);
  if (uuidBytes) m_memory->Copy(tag + tagBytes, m_layout.uuid, 16);
  m_lastTag = m_tagOffset;
  m_tagOffset += tagBytes + uuidBytes;
  m_data[m_count++] = copy;
  return kOk;
}

Status CJTransaction::Complete() {
  if (m_complete || m_count == 0) return TORV_FAIL(m_log, kErrInvalidArgument);
  const u32 bs = m_layout.blockSize;
  m_commit = static_cast<u8*>(m_memory->Alloc(bs, api::IMemoryManager::kAllocZeroed));
  if (!m_commit) return TORV_FAIL(m_log, kErrNoMemory);
  StoreBe32(m_commit, kJournalMagic);
  StoreBe32(m_commit + 4, kJbdCommit);
  StoreBe32(m_commit + 8, m_sequence);
  if (HasChecksums(m_layout.incompat)) {
    StoreBe32(m_descriptor + bs - 4, Crc32c(m_layout.checksumSeed, m_descriptor, bs));
    StoreBe32(m_commit + 16, Crc32c(m_layout.checksumSeed, m_commit, bs));
  }
  m_complete = true;
  return kOk;
}

Status CJTransaction::WriteLogBlock(u64 index, const u8* data) {
  u32 done = 0;
  if (Status s = m_journal->ReadWrite(index * m_layout.blockSize, &done, const_cast<u8*>(data), m_layout.blockSize, true);
      s != kOk) {
    TORV_ERROR(m_log, s, "Journal block 0x%llx could not be written", static_cast<unsigned long long>(index));
    return s;
  }
  return kOk;
}

Status CJTransaction::Write() {
  if (!m_complete || m_count == 0) return kOk;
  if (Status s = WriteLogBlock(m_layout.descriptorBlock, m_descriptor); s != kOk) return s;
  m_memory->Fill(m_descriptor, 0, m_layout.blockSize);
  for (u32 i = 0; i < m_count; ++i) {
    if (Status s = WriteLogBlock(LogIndex(i + 1), m_data[i]); s != kOk) return s;
    m_memory->Free(m_data[i]);
    m_data[i] = nullptr;
  }
  return WriteLogBlock(LogIndex(m_count + 1), m_commit);
}

}  // namespace TORV::ExtFS2
