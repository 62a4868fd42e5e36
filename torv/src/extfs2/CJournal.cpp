#include "extfs2/CJournal.h"

#include "extfs2/CExtFsInode.h"
#include "extfs2/CExtSuperBlock.h"
#include "extfs2/CJTransaction.h"
#include "extfs2/ExtFormat.h"
#include "extfs2/JournalFormat.h"
#include "unixfs/Crc.h"
#include "unixfs/Log.h"

namespace TORV::ExtFS2 {

namespace {
// Sequence numbers wrap; a is after b when the signed distance is positive.
bool SeqAfter(u32 a, u32 b) { return static_cast<i32>(a - b) > 0; }
constexpr u32 kHeaderBytes = 12;
}  // namespace

// ---- revoke table: open addressing on the block number ----

CJournal::RevokeTable::~RevokeTable() {
  if (m_slots) m_memory->Free(m_slots);
}

void CJournal::RevokeTable::Clear() {
  if (m_slots) m_memory->Fill(m_slots, 0, sizeof(Revoke) * m_capacity);
  m_count = 0;
}

Status CJournal::RevokeTable::Grow() {
  const u32 capacity = m_capacity ? m_capacity * 2 : 64;
  if (capacity < m_capacity || capacity > (1u << 28)) return kErrNoMemory;
  auto* slots = static_cast<Revoke*>(m_memory->Alloc(sizeof(Revoke) * static_cast<u64>(capacity), 1));
  if (!slots) return kErrNoMemory;
  Revoke* old = m_slots;
  const u32 oldCapacity = m_capacity;
  m_slots = slots;
  m_capacity = capacity;
  m_count = 0;
  for (u32 i = 0; i < oldCapacity; ++i)
    if (old[i].used) Add(old[i].block, old[i].sequence);
  if (old) m_memory->Free(old);
  return kOk;
}

Status CJournal::RevokeTable::Add(u64 block, u32 sequence) {
  if ((m_count + 1) * 2 > m_capacity) {
    if (Status s = Grow(); s != kOk) return s;
  }
  u32 i = static_cast<u32>((block * 0x9E3779B97F4A7C15ULL) >> 32) & (m_capacity - 1);
  while (m_slots[i].used && m_slots[i].block != block) i = (i + 1) & (m_capacity - 1);
  if (m_slots[i].used) {
    if (SeqAfter(sequence, m_slots[i].sequence)) m_slots[i].sequence = sequence;
    return kOk;
  }
  m_slots[i] = Revoke{block, sequence, true};
  ++m_count;
  return kOk;
}

bool CJournal::RevokeTable::Find(u64 block, u32* sequence) const {
  if (!m_count) return false;
  u32 i = static_cast<u32>((block * 0x9E3779B97F4A7C15ULL) >> 32) & (m_capacity - 1);
  while (m_slots[i].used) {
    if (m_slots[i].block == block) {
      *sequence = m_slots[i].sequence;
      return true;
    }
    i = (i + 1) & (m_capacity - 1);
  }
  return false;
}

Status CJournal::RevokeTable::MergeFrom(const RevokeTable& other) {
  for (u32 i = 0; i < other.m_capacity; ++i)
    if (other.m_slots[i].used) {
      if (Status s = Add(other.m_slots[i].block, other.m_slots[i].sequence); s != kOk) return s;
    }
  return kOk;
}

// ---- journal ----

CJournal::~CJournal() {
  if (m_pendingCount && CommitTransactions() != kOk)
    TORV_TRACE(m_log, kLogError, "Journal: %u transactions could not be written", m_pendingCount);
  for (u32 i = 0; i < m_pendingCount; ++i) delete m_pending[i];
  if (m_pending) m_memory->Free(m_pending);
  if (m_inode) m_inode->Release();
  if (m_super) m_memory->Free(m_super);
  if (m_block) m_memory->Free(m_block);
  if (m_data) m_memory->Free(m_data);
}

u32 CJournal::Field(u32 offset) const { return LoadBe32(m_super + offset); }
void CJournal::SetField(u32 offset, u32 value) { StoreBe32(m_super + offset, value); }
u32 CJournal::Incompat() const { return Field(jsf::kIncompat); }
u32 CJournal::Sequence() const { return m_super ? Field(jsf::kSequence) : 0; }
u32 CJournal::Start() const { return m_super ? Field(jsf::kStart) : 0; }

Status CJournal::Init(CExtSuperBlock* superBlock, u32* actions) {
  if (!superBlock) return kErrInvalidArgument;
  m_sb = superBlock;
  m_log = superBlock->Log();
  m_loaded = false;
  const u8* raw = superBlock->Raw();
  if (u32 device = Sb32(raw, sbf::kJournalDev); device != 0) {
    TORV_ERROR(m_log, kErrNotSupported,
               "Error! External journal in current implementation is not supported. s_journal_dev is 0x%x", device);
    return kErrNotSupported;
  }
  const u32 number = Sb32(raw, sbf::kJournalInum);
  if (number == 0) {
    TORV_ERROR(m_log, kErrCorrupt, "Error! journal inode number is 0.");
    return kErrCorrupt;
  }
  if (m_inode) {
    m_inode->Release();
    m_inode = nullptr;
  }
  CUnixInode* inode = nullptr;
  if (Status s = superBlock->GetInode(number, &inode, false); s != kOk) {
    TORV_ERROR(m_log, s, "Error! Loading journal inode failed.");
    return s == kErrNotFound ? kErrCorrupt : s;
  }
  m_inode = static_cast<CExtFsInode*>(inode);
  if (Status s = LoadSuperBlock(); s != kOk) return s;
  if (u32 error = Field(jsf::kErrno)) TORV_TRACE(m_log, kLogError, "Error! Journal failed in last session! s_errno %#x", error);
  if (Field(jsf::kBlockSize) != superBlock->BlockSize()) {
    TORV_ERROR(m_log, kErrCorrupt, "File system block size and journal block size are not equal!");
    return kErrCorrupt;
  }
  if (m_memory->Compare(m_super + jsf::kUuid, raw + sbf::kUuid, 16) != 0) {
    TORV_ERROR(m_log, kErrCorrupt, "Journal uuid in journal super block has difference from fs super block");
    const u8* j = m_super + jsf::kUuid;
    const u8* f = raw + sbf::kUuid;
    TORV_TRACE(m_log, kLogError, "Journal uuid    %d %d %d %d %d %d %d %d %d %d %d %d %d %d %d %d", j[0], j[1], j[2],
               j[3], j[4], j[5], j[6], j[7], j[8], j[9], j[10], j[11], j[12], j[13], j[14], j[15]);
    TORV_TRACE(m_log, kLogError, "Filesystem uuid %d %d %d %d %d %d %d %d %d %d %d %d %d %d %d %d", f[0], f[1], f[2],
               f[3], f[4], f[5], f[6], f[7], f[8], f[9], f[10], f[11], f[12], f[13], f[14], f[15]);
    return kErrCorrupt;
  }
  const u32 first = Field(jsf::kFirst), maxLen = Field(jsf::kMaxLen), start = Field(jsf::kStart);
  if (static_cast<u64>(maxLen) + 1 < static_cast<u64>(first) + kJournalMinBlocks) {
    TORV_ERROR(m_log, kErrCorrupt, "Journal too short. s_first: 0x%x, s_maxlen : 0x%x", first, maxLen);
    return kErrCorrupt;
  }
  // The log area must lie inside the journal inode, and a log start inside the log area.
  if (first == 0 || first >= maxLen || static_cast<u64>(maxLen) * m_sb->BlockSize() > m_inode->GetSize() ||
      (start != 0 && (start < first || start >= maxLen))) {
    TORV_ERROR(m_log, kErrCorrupt, "Journal area: s_first 0x%x, s_maxlen 0x%x, s_start 0x%x, inode size 0x%llx", first,
               maxLen, start, static_cast<unsigned long long>(m_inode->GetSize()));
    return kErrCorrupt;
  }
  Status result = kOk;
  m_clean = true;
  if (Sb32(raw, sbf::kIncompat) & kIncompatRecover) {
    if (start != 0) {
      m_clean = false;
      result = kNeedsReplay;
    } else {
      SetField(jsf::kSequence, Field(jsf::kSequence) + 2);
      if (actions) *actions |= kActionClearRecover | kActionWriteSuper;
    }
  }
  if (!m_block) m_block = static_cast<u8*>(m_memory->Alloc(m_sb->BlockSize(), 0));
  if (!m_data) m_data = static_cast<u8*>(m_memory->Alloc(m_sb->BlockSize(), 0));
  if (!m_block || !m_data) return TORV_FAIL(m_log, kErrNoMemory);
  m_blockSize = m_sb->BlockSize();
  m_loaded = true;
  m_nextSequence = Field(jsf::kSequence);
  m_head = Field(jsf::kFirst);
  m_logUsed = 0;
  return result;
}

Status CJournal::LoadSuperBlock() {
  if (!m_super) m_super = static_cast<u8*>(m_memory->Alloc(kJournalSuperBlockSize, 0));
  if (!m_super) return TORV_FAIL(m_log, kErrNoMemory);
  u32 done = 0;
  if (Status s = m_inode->ReadWrite(0, &done, m_super, kJournalSuperBlockSize, false); s != kOk)
    return TORV_FAIL(m_log, s);
  if (done < kJournalSuperBlockSize) {
    TORV_ERROR(m_log, kErrShortRead, "Can not load journal super block");
    return kErrShortRead;
  }
  if (Field(jsf::kMagic) != kJournalMagic) return TORV_FAIL(m_log, kErrCorrupt);
  const u32 type = Field(jsf::kBlockType);
  if (type != kJbdSuperBlockV1 && type != kJbdSuperBlockV2) {
    TORV_ERROR(m_log, kErrCorrupt, "Journal: unrecognised superblock format ID");
    return kErrCorrupt;
  }
  // Version 1 superblocks have no feature fields.
  if (type == kJbdSuperBlockV1) {
    SetField(jsf::kCompat, 0);
    SetField(jsf::kIncompat, 0);
  }
  const u32 incompat = Incompat();
  if ((incompat & kJbdIncompatCsumV2) && (incompat & kJbdIncompatCsumV3)) {
    TORV_ERROR(m_log, kErrCorrupt, "Journal: Can't enable checksumming v2 and v3 at the same time!");
    return kErrCorrupt;
  }
  if ((Field(jsf::kCompat) & kJbdCompatChecksum) && (incompat & (kJbdIncompatCsumV2 | kJbdIncompatCsumV3))) {
    TORV_ERROR(m_log, kErrCorrupt, "Journal: Can't enable checksumming v1 and v2/3 at the same time!");
    return kErrCorrupt;
  }
  // A log written with features unknown here (fast commits) cannot be read safely.
  if (incompat & ~kJbdIncompatKnown) {
    TORV_ERROR(m_log, kErrNotSupported, "Journal: unsupported incompatible features 0x%x", incompat & ~kJbdIncompatKnown);
    return kErrNotSupported;
  }
  if (m_sb->HasMetadataCsum()) {
    const u8 type4 = m_super[jsf::kChecksumType];
    if (type4 != 0 && type4 != kJbdChecksumCrc32c) TORV_TRACE(m_log, kLogError, "Journal checksum type (%x) is unsupported", type4);
  }
  return kOk;
}

Status CJournal::WriteSuperBlock() {
  if (!m_loaded || !m_super || !m_inode) return TORV_FAIL(m_log, kErrInvalidArgument);
  if (m_sb->HasMetadataCsum() && m_super[jsf::kChecksumType] == kJbdChecksumCrc32c) {
    SetField(jsf::kChecksum, 0);
    SetField(jsf::kChecksum, Crc32cBlock(m_super));
  }
  u32 done = 0;
  if (Status s = m_inode->ReadWrite(0, &done, m_super, kJournalSuperBlockSize, true); s != kOk) return TORV_FAIL(m_log, s);
  return kOk;
}

u64 CJournal::Next(u64 index, u64 step) const {
  const u64 first = Field(jsf::kFirst), maxLen = Field(jsf::kMaxLen);
  const u64 area = maxLen - first;
  return first + (index - first + step) % area;
}

Status CJournal::ReadLogBlock(u64 index, u8* buffer) {
  if (index >= Field(jsf::kMaxLen)) return TORV_FAIL(m_log, kErrCorrupt);
  u32 done = 0;
  if (Status s = m_inode->ReadWrite(index * m_blockSize, &done, buffer, m_blockSize, false); s != kOk)
    return TORV_FAIL(m_log, s);
  return done == m_blockSize ? kOk : TORV_FAIL(m_log, kErrShortRead);
}

Status CJournal::WalkTags(const u8* descriptor, u64 position, u32 sequence, const RevokeTable* revokes, bool replay,
                          u32* count) {
  const u32 incompat = Incompat();
  const u32 tagBytes = JournalTagBytes(incompat);
  const u32 end = m_blockSize - JournalTailBytes(incompat);
  const u64 volumeBlocks = m_sb->BlocksCount();
  *count = 0;
  for (u32 at = kHeaderBytes; at + tagBytes <= end;) {
    const u8* tag = descriptor + at;
    const u8 flags = tag[7];
    u64 block = LoadBe32(tag);
    const u32 high = (incompat & kJbdIncompat64Bit) ? LoadBe32(tag + 8) : 0;
    block |= static_cast<u64>(high) << 32;
    if (replay) {
      if (high != 0) return TORV_FAIL(m_log, kErrNotSupported);
      const u64 logBlock = Next(position, *count + 1);
      TORV_TRACE(m_log, kLogDetail, "off 0x%llx blocknr 0x%llx", static_cast<unsigned long long>(logBlock),
                 static_cast<unsigned long long>(block));
      u32 revokedAt = 0;
      const bool revoked = revokes && revokes->Find(block, &revokedAt) && !SeqAfter(sequence, revokedAt);
      if (!revoked) {
        if (block >= volumeBlocks) {
          TORV_ERROR(m_log, kErrCorrupt, "Journal block 0x%llx names block 0x%llx outside the volume",
                     static_cast<unsigned long long>(logBlock), static_cast<unsigned long long>(block));
          return kErrCorrupt;
        }
        if (Status s = ReadLogBlock(logBlock, m_data); s != kOk) return s;
        // An escaped block began with the journal's magic, which the log replaced by zeros.
        if (flags & kTagEscape) StoreBe32(m_data, kJournalMagic);
        if (Status s = m_sb->WriteBlocks(block, m_data, 1); s != kOk) return TORV_FAIL(m_log, s);
      }
    }
    ++*count;
    at += tagBytes + ((flags & kTagSameUuid) ? 0 : 16);
    if (flags & kTagLast) break;
  }
  return kOk;
}

Status CJournal::ParseRevokeBlock(const u8* block, u32 sequence, RevokeTable* table) {
  const u32 used = LoadBe32(block + kHeaderBytes);
  const u32 recordBytes = (Incompat() & kJbdIncompat64Bit) ? 8 : 4;
  if (used < 16 || used > m_blockSize - JournalTailBytes(Incompat())) {
    TORV_ERROR(m_log, kErrCorrupt, "Journal revoke block: r_count 0x%x in a block of 0x%x bytes", used, m_blockSize);
    return kErrCorrupt;
  }
  for (u32 at = 16; at + recordBytes <= used; at += recordBytes) {
    const u64 number = recordBytes == 8 ? (static_cast<u64>(LoadBe32(block + at)) << 32) | LoadBe32(block + at + 4)
                                        : LoadBe32(block + at);
    if (Status s = table->Add(number, sequence); s != kOk) return TORV_FAIL(m_log, s);
  }
  return kOk;
}

Status CJournal::ScanLog(RevokeTable* revokes, u32* lastCommitted, bool* committed) {
  *lastCommitted = 0;
  *committed = false;
  const u64 start = Field(jsf::kStart);
  const u64 area = static_cast<u64>(Field(jsf::kMaxLen)) - Field(jsf::kFirst);
  RevokeTable pending(m_memory);
  u64 position = start;
  u32 previousType = 0, previousSequence = Field(jsf::kSequence);
  // Each step moves at least one block; the whole area is walked at most once.
  for (u64 walked = 0; walked < area;) {
    if (Status s = ReadLogBlock(position, m_block); s != kOk) return s;
    if (LoadBe32(m_block) != kJournalMagic) break;
    const u32 type = LoadBe32(m_block + 4), sequence = LoadBe32(m_block + 8);
    u64 step = 1;
    if (position == start && walked == 0) {
      // The log starts with the transaction the superblock expects, or it is empty.
      if (sequence != Field(jsf::kSequence)) break;
      if (type == kJbdCommit) return TORV_FAIL(m_log, kErrCorrupt);
    }
    if (type == kJbdDescriptor) {
      if (walked != 0 && (((previousType == kJbdDescriptor || previousType == kJbdRevoke) && sequence != previousSequence) ||
                          (previousType == kJbdCommit && sequence != previousSequence + 1)))
        break;
      u32 tags = 0;
      if (Status s = WalkTags(m_block, position, sequence, nullptr, false, &tags); s != kOk) return s;
      step += tags;
    } else if (type == kJbdCommit) {
      if (previousType == kJbdCommit || sequence != previousSequence) break;
      *lastCommitted = sequence;
      *committed = true;
      if (Status s = revokes->MergeFrom(pending); s != kOk) return TORV_FAIL(m_log, s);
      pending.Clear();
    } else if (type == kJbdRevoke) {
      if (walked != 0 && sequence != previousSequence && sequence != previousSequence + 1) break;
      if (Status s = ParseRevokeBlock(m_block, sequence, &pending); s != kOk) return s;
    } else {
      break;
    }
    previousType = type;
    previousSequence = sequence;
    walked += step;
    if (walked >= area) break;
    position = Next(position, step);
    if (position == start) break;
  }
  // Revoke records of a transaction whose commit was not met are dropped with `pending`.
  return kOk;
}

Status CJournal::Replay(u32 lastCommitted, const RevokeTable* revokes) {
  const u64 start = Field(jsf::kStart);
  const u64 area = static_cast<u64>(Field(jsf::kMaxLen)) - Field(jsf::kFirst);
  u64 position = start;
  for (u64 walked = 0; walked < area;) {
    if (Status s = ReadLogBlock(position, m_block); s != kOk) return s;
    if (LoadBe32(m_block) != kJournalMagic) return TORV_FAIL(m_log, kErrCorrupt);
    const u32 type = LoadBe32(m_block + 4), sequence = LoadBe32(m_block + 8);
    if (SeqAfter(sequence, lastCommitted)) break;
    u64 step = 1;
    if (type == kJbdCommit) {
      if (sequence == lastCommitted) break;
    } else if (type == kJbdDescriptor) {
      TORV_TRACE(m_log, kLogDetail, "descr block number 0x%llx", static_cast<unsigned long long>(position));
      u32 tags = 0;
      if (Status s = WalkTags(m_block, position, sequence, revokes, true, &tags); s != kOk) {
        // WalkTags used m_data; the descriptor in m_block is intact.
        return s;
      }
      step += tags;
    } else if (type != kJbdRevoke) {
      return TORV_FAIL(m_log, kErrCorrupt);
    }
    walked += step;
    position = Next(position, step);
  }
  return kOk;
}

Status CJournal::Recover() {
  if (!m_loaded) return kErrInvalidArgument;
  if (!(Sb32(m_sb->Raw(), sbf::kIncompat) & kIncompatRecover)) return kOk;
  RevokeTable revokes(m_memory);
  u32 last = 0;
  bool committed = false;
  if (Field(jsf::kStart) != 0) {
    if (Status s = ScanLog(&revokes, &last, &committed); s != kOk) return s;
  }
  if (committed) {
    if (Status s = Replay(last, revokes.Count() ? &revokes : nullptr); s != kOk) return s;
    SetField(jsf::kSequence, last + 2);
  } else {
    SetField(jsf::kSequence, 1);
  }
  m_memory->Fill(m_block, 0, m_blockSize);
  SetField(jsf::kStart, 0);
  m_clean = true;
  if (Status s = WriteSuperBlock(); s != kOk) TORV_ERROR(m_log, s, "Journal superblock could not be written after the replay");
  m_nextSequence = Field(jsf::kSequence);
  m_head = Field(jsf::kFirst);
  m_logUsed = 0;
  return kOk;
}

Status CJournal::BeginTransaction(CJTransaction** out) {
  if (!out) return kErrInvalidArgument;
  *out = nullptr;
  if (!m_loaded || !m_clean) return TORV_FAIL(m_log, kErrInvalidArgument);
  if (m_sb->IsReadOnly()) return TORV_FAIL(m_log, kErrReadOnly);
  // Version-1 checksums (over the whole transaction) are not written here.
  if (Field(jsf::kCompat) & kJbdCompatChecksum) return TORV_FAIL(m_log, kErrNotSupported);
  const CJTransaction::Layout layout{m_blockSize,
                                     Incompat(),
                                     m_super + jsf::kUuid,
                                     Crc32c(0xFFFFFFFFu, m_super + jsf::kUuid, 16),
                                     m_head,
                                     Field(jsf::kFirst),
                                     Field(jsf::kMaxLen)};
  auto* transaction = new (m_memory) CJTransaction(m_memory, m_log, m_inode, m_nextSequence, layout);
  if (!transaction) return TORV_FAIL(m_log, kErrNoMemory);
  ++m_nextSequence;
  *out = transaction;
  return kOk;
}

Status CJournal::QueueTransaction(CJTransaction* transaction) {
  if (!transaction || !transaction->IsComplete()) return TORV_FAIL(m_log, kErrInvalidArgument);
  const u64 area = static_cast<u64>(Field(jsf::kMaxLen)) - Field(jsf::kFirst);
  if (m_logUsed + transaction->LogBlocks() > area) return TORV_FAIL(m_log, kErrNoSpace);
  if (m_pendingCount == m_pendingCapacity) {
    const u32 capacity = m_pendingCapacity ? m_pendingCapacity * 2 : 4;
    auto** grown = static_cast<CJTransaction**>(m_memory->Alloc(sizeof(CJTransaction*) * capacity, 0));
    if (!grown) return TORV_FAIL(m_log, kErrNoMemory);
    if (m_pending) {
      m_memory->Copy(grown, m_pending, sizeof(CJTransaction*) * m_pendingCount);
      m_memory->Free(m_pending);
    }
    m_pending = grown;
    m_pendingCapacity = capacity;
  }
  transaction->Place(m_head);
  m_head = Next(m_head, transaction->LogBlocks());
  m_logUsed += transaction->LogBlocks();
  m_pending[m_pendingCount++] = transaction;
  return kOk;
}

bool CJournal::Writable() const { return m_loaded && m_clean && !(Field(jsf::kCompat) & kJbdCompatChecksum); }

u64 CJournal::LogArea() const { return m_super ? static_cast<u64>(Field(jsf::kMaxLen)) - Field(jsf::kFirst) : 0; }

Status CJournal::CommitTransactions() {
  if (!m_pendingCount) return kOk;
  for (u32 i = 0; i < m_pendingCount; ++i)
    if (!m_pending[i]->IsComplete()) return TORV_FAIL(m_log, kErrInvalidArgument);
  if (Field(jsf::kStart) == 0) {
    // The log superblock names where replay starts before any commit block
    // can be on the disk: the flush ahead of the commit blocks carries it.
    if (Status s = m_sb->MarkNeedsRecovery(); s != kOk) return TORV_FAIL(m_log, s);
    SetField(jsf::kStart, static_cast<u32>(m_pending[0]->DescriptorBlock()));
    SetField(jsf::kSequence, m_pending[0]->Sequence());
    if (Status s = WriteSuperBlock(); s != kOk) return s;
  }
  for (u32 i = 0; i < m_pendingCount; ++i) {
    if (Status s = m_pending[i]->WriteBody(); s != kOk) return s;
  }
  // A commit block must never reach the disk before the blocks it seals.
  if (Status s = m_sb->FlushDevice(); s != kOk) return s;
  for (u32 i = 0; i < m_pendingCount; ++i) {
    if (Status s = m_pending[i]->WriteCommit(); s != kOk) return s;
  }
  if (Status s = m_sb->FlushDevice(); s != kOk) return s;
  for (u32 i = 0; i < m_pendingCount; ++i) delete m_pending[i];
  m_pendingCount = 0;
  return kOk;
}

Status CJournal::EmptyLog() {
  if (!m_loaded || m_pendingCount) return TORV_FAIL(m_log, kErrInvalidArgument);
  SetField(jsf::kStart, 0);
  SetField(jsf::kSequence, m_nextSequence);
  m_head = Field(jsf::kFirst);
  m_logUsed = 0;
  return WriteSuperBlock();
}

}  // namespace TORV::ExtFS2
