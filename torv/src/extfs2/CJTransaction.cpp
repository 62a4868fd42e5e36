/*
 * Builds one journal transaction in memory and lays it out in the log. While it is open,
 * file-system blocks and revoke numbers collect in growing arrays, each addition checked against
 * the room in the log. Closing it prepares the commit block and a scratch block, after which
 * additions are refused. Writing goes through the journal inode in one running order of steps,
 * revoke blocks, then each descriptor with its data, then the commit, and LogIndex turns each step
 * into a log block. The space estimate and the writers share the same per-block capacities, so the
 * commit lands right behind the body.
 */
#include "extfs2/CJTransaction.h"

#include "extfs2/CExtFsInode.h"
#include "extfs2/JournalFormat.h"
#include "unixfs/Crc.h"
#include "unixfs/Log.h"

namespace TORV::ExtFS2 {

namespace {
constexpr u32 kLogHeaderBytes = 12;
constexpr u32 kRevokeHeaderBytes = 16;  // the header and r_count
}  // namespace

CJTransaction::CJTransaction(api::IMemoryManager* memory, api::ILog* log, CExtFsInode* journal, u32 sequence,
                             const Layout& layout)
    : m_memory(memory), m_log(log), m_journal(journal), m_layout(layout), m_sequence(sequence) {}

CJTransaction::~CJTransaction() { Release(); }

// Frees the block copies before the array that points to them, then clears pointers and counts, so
// a second call, such as the destructor's after an explicit one, finds nothing left to free.
void CJTransaction::Release() {
  for (u32 i = 0; i < m_count; ++i)
    if (m_data && m_data[i]) m_memory->Free(m_data[i]);
  for (void* p : {static_cast<void*>(m_data), static_cast<void*>(m_numbers), static_cast<void*>(m_escaped),
                  static_cast<void*>(m_revokes), static_cast<void*>(m_scratch), static_cast<void*>(m_commit)})
    if (p) m_memory->Free(p);
  m_data = nullptr;
  m_numbers = m_revokes = nullptr;
  m_escaped = m_scratch = m_commit = nullptr;
  m_count = m_capacity = m_revokeCount = m_revokeCapacity = 0;
}

bool CJTransaction::HasChecksums() const { return m_layout.incompat & (kJbdIncompatCsumV2 | kJbdIncompatCsumV3); }

// Steps wrap inside the log area and never touch the blocks before `first`. With first 1, maxLen
// 1024 and a start at 1020, step 3 is block 1023, step 4 is block 1 and step 5 is 1 + (1019 + 5) %
// 1023 = 2.
u64 CJTransaction::LogIndex(u64 step) const {
  const u64 area = static_cast<u64>(m_layout.maxLen) - m_layout.first;
  return m_layout.first + (m_layout.descriptorBlock - m_layout.first + step) % area;
}

u32 CJTransaction::TagsPerDescriptor() const {
  // The first tag of each descriptor carries the UUID.
  const u32 end = m_layout.blockSize - JournalTailBytes(m_layout.incompat);
  // With 4096-byte blocks, no tail and 8-byte tags this gives (4096 - 12 - 16) / 8 = 508.
  // WriteBody fills descriptors by this count without a bounds check of its own, so the two must
  // agree on the layout.
  return (end - kLogHeaderBytes - 16) / JournalTagBytes(m_layout.incompat);
}

u32 CJTransaction::RecordsPerRevokeBlock() const {
  const u32 end = m_layout.blockSize - JournalTailBytes(m_layout.incompat);
  // A 4096-byte block without a tail holds (4096 - 16) / 8 = 510 wide records or 1020 narrow ones.
  return (end - kRevokeHeaderBytes) / ((m_layout.incompat & kJbdIncompat64Bit) ? 8 : 4);
}

u32 CJTransaction::LogBlocksFor(u32 blocks, u32 revokes) const {
  const u32 perDescriptor = TagsPerDescriptor(), perRevoke = RecordsPerRevokeBlock();
  // Both divisions round up, and the final 1 is the commit block. At 508 tags per descriptor, 600
  // blocks without revokes need 600 + 2 + 0 + 1 = 603. A total beyond 32 bits is held at the
  // maximum, so that it fails the comparison with the log area instead of wrapping to a small
  // number.
  const u64 total = static_cast<u64>(blocks) + (blocks + perDescriptor - 1) / perDescriptor +
                    (static_cast<u64>(revokes) + perRevoke - 1) / perRevoke + 1;
  return total > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<u32>(total);
}

Status CJTransaction::Grow(u32 needed) {
  if (needed <= m_capacity) return kOk;
  // One doubling is enough because AddBlock asks for a single extra entry at a time. All three
  // arrays are allocated before an old one is freed, so a failure leaves the transaction as it
  // was.
  const u32 capacity = m_capacity ? m_capacity * 2 : 16;
  auto** data = static_cast<u8**>(m_memory->Alloc(sizeof(u8*) * capacity, api::IMemoryManager::kAllocZeroed));
  auto* numbers = static_cast<u64*>(m_memory->Alloc(sizeof(u64) * capacity, 0));
  auto* escaped = static_cast<u8*>(m_memory->Alloc(capacity, 0));
  if (!data || !numbers || !escaped) {
    for (void* p : {static_cast<void*>(data), static_cast<void*>(numbers), static_cast<void*>(escaped)})
      if (p) m_memory->Free(p);
    return TORV_FAIL(m_log, kErrNoMemory);
  }
  if (m_count) {
    m_memory->Copy(data, m_data, sizeof(u8*) * m_count);
    m_memory->Copy(numbers, m_numbers, sizeof(u64) * m_count);
    m_memory->Copy(escaped, m_escaped, m_count);
  }
  for (void* p : {static_cast<void*>(m_data), static_cast<void*>(m_numbers), static_cast<void*>(m_escaped)})
    if (p) m_memory->Free(p);
  m_data = data;
  m_numbers = numbers;
  m_escaped = escaped;
  m_capacity = capacity;
  return kOk;
}

Status CJTransaction::AddBlock(u64 block, const u8* data) {
  if (m_complete || !data) return TORV_FAIL(m_log, kErrInvalidArgument);
  if ((block >> 32) && !(m_layout.incompat & kJbdIncompat64Bit)) return TORV_FAIL(m_log, kErrInvalidArgument);
  // Counts the block as if it were already added, including a new descriptor it might need.
  // Running out of room is returned without logging an error, unlike the other failures here.
  if (LogBlocksFor(m_count + 1, m_revokeCount) > m_layout.maxLen - m_layout.first) return kErrNoSpace;
  if (Status s = Grow(m_count + 1); s != kOk) return s;
  const u32 bs = m_layout.blockSize;
  u8* copy = static_cast<u8*>(m_memory->Alloc(bs, 0));
  if (!copy) return TORV_FAIL(m_log, kErrNoMemory);
  m_memory->Copy(copy, data, bs);
  // A block that starts with the journal's magic would read as a log block.
  const bool escape = LoadBe32(copy) == kJournalMagic;
  // The zeros go into the private copy only. The flag kept in m_escaped becomes kTagEscape in the
  // tag, which tells replay to put the magic back before the block is written home.
  if (escape) StoreBe32(copy, 0);
  m_data[m_count] = copy;
  m_numbers[m_count] = block;
  m_escaped[m_count] = escape ? 1 : 0;
  // The count moves last, so a failure above leaves no half-filled entry for Release or WriteBody
  // to meet.
  ++m_count;
  return kOk;
}

Status CJTransaction::AddRevoke(u64 block) {
  if (m_complete) return TORV_FAIL(m_log, kErrInvalidArgument);
  if ((block >> 32) && !(m_layout.incompat & kJbdIncompat64Bit)) return TORV_FAIL(m_log, kErrInvalidArgument);
  if (LogBlocksFor(m_count, m_revokeCount + 1) > m_layout.maxLen - m_layout.first) return kErrNoSpace;
  if (m_revokeCount == m_revokeCapacity) {
    const u32 capacity = m_revokeCapacity ? m_revokeCapacity * 2 : 16;
    auto* grown = static_cast<u64*>(m_memory->Alloc(sizeof(u64) * capacity, 0));
    if (!grown) return TORV_FAIL(m_log, kErrNoMemory);
    if (m_revokes) {
      m_memory->Copy(grown, m_revokes, sizeof(u64) * m_revokeCount);
      m_memory->Free(m_revokes);
    }
    m_revokes = grown;
    m_revokeCapacity = capacity;
  }
  m_revokes[m_revokeCount++] = block;
  return kOk;
}

Status CJTransaction::Complete() {
  if (m_complete || (m_count == 0 && m_revokeCount == 0)) return TORV_FAIL(m_log, kErrInvalidArgument);
  const u32 bs = m_layout.blockSize;
  m_commit = static_cast<u8*>(m_memory->Alloc(bs, api::IMemoryManager::kAllocZeroed));
  m_scratch = static_cast<u8*>(m_memory->Alloc(bs, 0));
  if (!m_commit || !m_scratch) return TORV_FAIL(m_log, kErrNoMemory);
  StoreBe32(m_commit, kJournalMagic);
  StoreBe32(m_commit + 4, kJbdCommit);
  StoreBe32(m_commit + 8, m_sequence);
  // The checksum field is still zero here because the block was allocated zeroed, and ScanLog
  // zeroes the same field before it computes its own value.
  if (HasChecksums()) StoreBe32(m_commit + 16, Crc32c(m_layout.checksumSeed, m_commit, bs));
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

Status CJTransaction::WriteBody() {
  if (!m_complete) return kOk;
  const u32 bs = m_layout.blockSize;
  const u32 tail = JournalTailBytes(m_layout.incompat);
  const bool wide = m_layout.incompat & kJbdIncompat64Bit;
  u64 step = 0;
  // Revoke blocks first: their records belong to this transaction's sequence.
  for (u32 done = 0; done < m_revokeCount;) {
    m_memory->Fill(m_scratch, 0, bs);
    StoreBe32(m_scratch, kJournalMagic);
    StoreBe32(m_scratch + 4, kJbdRevoke);
    StoreBe32(m_scratch + 8, m_sequence);
    u32 at = kRevokeHeaderBytes;
    // `done` runs on across blocks while `n` restarts, so 600 records at 510 per block give one
    // full revoke block and one with 90.
    for (u32 n = 0, per = RecordsPerRevokeBlock(); n < per && done < m_revokeCount; ++n, ++done) {
      if (wide) {
        StoreBe32(m_scratch + at, static_cast<u32>(m_revokes[done] >> 32));
        StoreBe32(m_scratch + at + 4, static_cast<u32>(m_revokes[done]));
        at += 8;
      } else {
        StoreBe32(m_scratch + at, static_cast<u32>(m_revokes[done]));
        at += 4;
      }
    }
    // The count is in bytes and includes the 16-byte header: three wide records store 16 + 3 * 8 =
    // 40.
    StoreBe32(m_scratch + kLogHeaderBytes, at);
    // The tail is still zero from the fill when the checksum is taken over the whole block;
    // BlockTailSound feeds four zero bytes in its place to match.
    if (tail) StoreBe32(m_scratch + bs - 4, Crc32c(m_layout.checksumSeed, m_scratch, bs));
    if (Status s = WriteLogBlock(LogIndex(step++), m_scratch); s != kOk) return s;
  }
  const u32 tagBytes = JournalTagBytes(m_layout.incompat);
  const u32 perDescriptor = TagsPerDescriptor();
  u8 sequence[4];
  StoreBe32(sequence, m_sequence);
  for (u32 first = 0; first < m_count; first += perDescriptor) {
    // Comparing what is left, rather than first + perDescriptor, keeps the sum from passing
    // m_count.
    const u32 last = m_count - first < perDescriptor ? m_count : first + perDescriptor;
    m_memory->Fill(m_scratch, 0, bs);
    StoreBe32(m_scratch, kJournalMagic);
    StoreBe32(m_scratch + 4, kJbdDescriptor);
    StoreBe32(m_scratch + 8, m_sequence);
    u32 at = kLogHeaderBytes;
    for (u32 i = first; i < last; ++i) {
      u8* tag = m_scratch + at;
      StoreBe32(tag, static_cast<u32>(m_numbers[i]));
      if (wide) StoreBe32(tag + 8, static_cast<u32>(m_numbers[i] >> 32));
      if (HasChecksums()) {
        // The sequence goes into the checksum ahead of the data, so the same contents logged under
        // another number do not match. The data is summed in its escaped form, which is what a
        // reader finds in the log.
        const u32 crc = Crc32c(Crc32c(m_layout.checksumSeed, sequence, 4), m_data[i], bs);
        if (m_layout.incompat & kJbdIncompatCsumV3) {
          StoreBe32(tag + 12, crc);
        } else {
          // Without the V3 feature the tag has room for the low 16 bits only, high byte first.
          tag[4] = static_cast<u8>(crc >> 8);
          tag[5] = static_cast<u8>(crc);
        }
      }
      u8 flags = i == first ? 0 : kTagSameUuid;
      if (m_escaped[i]) flags |= kTagEscape;
      if (i + 1 == last) flags |= kTagLast;
      tag[7] = flags;
      at += tagBytes;
      if (i == first) {
        // Only the first tag lacks kTagSameUuid, so readers skip 16 extra bytes after it and none
        // after the others.
        m_memory->Copy(m_scratch + at, m_layout.uuid, 16);
        at += 16;
      }
    }
    if (tail) StoreBe32(m_scratch + bs - 4, Crc32c(m_layout.checksumSeed, m_scratch, bs));
    if (Status s = WriteLogBlock(LogIndex(step++), m_scratch); s != kOk) return s;
    for (u32 i = first; i < last; ++i) {
      if (Status s = WriteLogBlock(LogIndex(step++), m_data[i]); s != kOk) return s;
    }
  }
  return kOk;
}

Status CJTransaction::WriteCommit() {
  if (!m_complete) return kOk;
  // The commit block is the last of the LogBlocks() steps; for a transaction of 603 blocks that is
  // step 602, the one after WriteBody's last.
  return WriteLogBlock(LogIndex(LogBlocks() - 1), m_commit);
}

Status CJTransaction::Write() {
  if (Status s = WriteBody(); s != kOk) return s;
  return WriteCommit();
}

}  // namespace TORV::ExtFS2
