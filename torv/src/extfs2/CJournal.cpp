/*
 * Loads a volume's internal journal, recovers what it holds and commits new transactions to it.
 * Init checks the log superblock and maps where the log lies on the device; if replay is due, new
 * transactions are refused until Recover succeeds. Recovery takes two passes: the scan verifies
 * checksums, collects revokes and finds where the valid log ends, and only then does the replay
 * write blocks home. Afterwards transactions are begun, queued at the head of the log and
 * committed together, until the log is emptied. The superblock image in memory is shared by all of
 * this and reaches the disk through WriteSuperBlock alone.
 */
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
// Commit block fields: the checksum kind and size (v1), the checksum, the commit time.
constexpr u32 kCommitChecksumType = 12;
constexpr u32 kCommitChecksumSize = 13;
constexpr u32 kCommitChecksum = 16;
constexpr u32 kCommitSeconds = 48;
constexpr u8 kCommitCrc32 = 1;

// The whole-transaction checksum of version-1 logs: CRC-32, most significant bit first.
struct Crc32BeTable {
  u32 entries[256];
  constexpr Crc32BeTable() : entries() {
    for (u32 i = 0; i < 256; ++i) {
      u32 c = i << 24;
      // Each entry is the byte carried through eight shifts from the top bit, so Crc32Be can take
      // a whole byte per step.
      for (int bit = 0; bit < 8; ++bit) c = (c & 0x80000000u) ? (c << 1) ^ 0x04C11DB7u : c << 1;
      entries[i] = c;
    }
  }
};
constexpr Crc32BeTable kCrc32Be;
u32 Crc32Be(u32 crc, const u8* data, u32 length) {
  // The shifted-down top byte and the data byte are both 8 bits wide, so the index stays within 0
  // to 255. No final inversion is applied; the caller supplies the starting value and can carry a
  // sum across several blocks.
  for (u32 i = 0; i < length; ++i) crc = (crc << 8) ^ kCrc32Be.entries[(crc >> 24) ^ data[i]];
  return crc;
}
}  // namespace

// ---- revoke table: open addressing on the block number ----

CJournal::RevokeTable::~RevokeTable() {
  if (m_slots) m_memory->Free(m_slots);
}

// Keeps the slots for reuse: the scan clears its pending table after every commit it accepts.
void CJournal::RevokeTable::Clear() {
  if (m_slots) m_memory->Fill(m_slots, 0, sizeof(Revoke) * m_capacity);
  m_count = 0;
}

Status CJournal::RevokeTable::Grow() {
  // Capacity stays a power of two, since probing masks the hash with capacity - 1.
  const u32 capacity = m_capacity ? m_capacity * 2 : 64;
  if (capacity < m_capacity || capacity > (1u << 28)) return kErrNoMemory;
  auto* slots = static_cast<Revoke*>(m_memory->Alloc(sizeof(Revoke) * static_cast<u64>(capacity), 1));
  if (!slots) return kErrNoMemory;
  Revoke* old = m_slots;
  const u32 oldCapacity = m_capacity;
  m_slots = slots;
  m_capacity = capacity;
  m_count = 0;
  // Positions depend on the capacity, so entries are hashed again rather than copied. The old
  // table was about half full and the new one is twice as large, so these Add calls cannot grow it
  // again.
  for (u32 i = 0; i < oldCapacity; ++i)
    if (old[i].used) Add(old[i].block, old[i].sequence);
  if (old) m_memory->Free(old);
  return kOk;
}

Status CJournal::RevokeTable::Add(u64 block, u32 sequence) {
  // Keeps the table at most half full, so that a probe always reaches a free slot. With 64 slots
  // the 33rd entry gives 33 * 2 = 66 and doubles the table first. An empty table has capacity 0
  // and also grows here, before the mask is used.
  if ((m_count + 1) * 2 > m_capacity) {
    if (Status s = Grow(); s != kOk) return s;
  }
  u32 i = static_cast<u32>((block * 0x9E3779B97F4A7C15ULL) >> 32) & (m_capacity - 1);
  while (m_slots[i].used && m_slots[i].block != block) i = (i + 1) & (m_capacity - 1);
  if (m_slots[i].used) {
    // Only the latest revoke of a block matters, because it covers the copies in all transactions
    // up to its own.
    if (SeqAfter(sequence, m_slots[i].sequence)) m_slots[i].sequence = sequence;
    return kOk;
  }
  m_slots[i] = Revoke{block, sequence, true};
  ++m_count;
  return kOk;
}

bool CJournal::RevokeTable::Find(u64 block, u32* sequence) const {
  // Also covers a table that never allocated its slots, where the mask and the loop below would
  // have nothing to work on.
  if (!m_count) return false;
  u32 i = static_cast<u32>((block * 0x9E3779B97F4A7C15ULL) >> 32) & (m_capacity - 1);
  // Entries are never removed one by one, so the first free slot proves that the block is absent.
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
  // Transactions still queued get a last chance to be written. This uses m_sb, m_inode and
  // m_super, so it runs before they are let go, and the CExtSuperBlock must still be alive.
  // Whatever could not be committed is deleted next.
  if (m_pendingCount && CommitTransactions() != kOk)
    TORV_TRACE(m_log, kLogError, "Journal: %u transactions could not be written", m_pendingCount);
  for (u32 i = 0; i < m_pendingCount; ++i) delete m_pending[i];
  if (m_pending) m_memory->Free(m_pending);
  if (m_inode) m_inode->Release();
  if (m_super) m_memory->Free(m_super);
  if (m_block) m_memory->Free(m_block);
  if (m_data) m_memory->Free(m_data);
  if (m_extents) m_memory->Free(m_extents);
}

u32 CJournal::Field(u32 offset) const { return LoadBe32(m_super + offset); }
// Changes the image in memory only; nothing reaches the disk before WriteSuperBlock.
void CJournal::SetField(u32 offset, u32 value) { StoreBe32(m_super + offset, value); }
u32 CJournal::Incompat() const { return Field(jsf::kIncompat); }
u32 CJournal::Sequence() const { return m_super ? Field(jsf::kSequence) : 0; }
u32 CJournal::Start() const { return m_super ? Field(jsf::kStart) : 0; }

// Returns kNeedsReplay, with the journal loaded but not clean, when RECOVER is set and the log has
// a start. Recover accepts that state, while BeginTransaction refuses it.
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
    // The superblock names this inode, so its absence is damage to the volume rather than an
    // ordinary lookup miss.
    return s == kErrNotFound ? kErrCorrupt : s;
  }
  m_inode = static_cast<CExtFsInode*>(inode);
  if (m_inode->Untrusted()) {
    TORV_ERROR(m_log, kErrCorrupt, "Journal: the journal inode %u fails its checksum", number);
    return kErrCorrupt;
  }
  if ((m_inode->GetMode() & 0xF000) != 0x8000) {
    TORV_ERROR(m_log, kErrCorrupt, "Journal: inode %u is not a regular file (mode 0%o)", number, m_inode->GetMode());
    return kErrCorrupt;
  }
  if (Status s = LoadSuperBlock(); s != kOk) return s;
  if (u32 error = Field(jsf::kErrno)) TORV_TRACE(m_log, kLogError, "Error! Journal failed in last session! s_errno %#x", error);
  if (Field(jsf::kBlockSize) != superBlock->BlockSize()) {
    TORV_ERROR(m_log, kErrCorrupt, "File system block size and journal block size are not equal!");
    return kErrCorrupt;
  }
  // An internal journal keeps the UUID the volume had when it was made (a
  // new volume UUID leaves it); its checksums are seeded from its own.
  if (m_memory->Compare(m_super + jsf::kUuid, raw + sbf::kUuid, 16) != 0)
    TORV_TRACE(m_log, kLogDetail, "Journal: its UUID differs from the volume's");
  const u32 first = Field(jsf::kFirst), maxLen = Field(jsf::kMaxLen), start = Field(jsf::kStart);
  // Widened to 64 bits so that a huge s_first cannot wrap the sum. With s_first 1 this asks for an
  // s_maxlen of at least kJournalMinBlocks.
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
  // The block size and the two buffers are set up ahead of the RECOVER check because
  // SequencePastLog reads log blocks through them.
  m_blockSize = m_sb->BlockSize();
  if (Status s = MapLog(); s != kOk) return s;
  if (!m_block) m_block = static_cast<u8*>(m_memory->Alloc(m_sb->BlockSize(), 0));
  if (!m_data) m_data = static_cast<u8*>(m_memory->Alloc(m_sb->BlockSize(), 0));
  if (!m_block || !m_data) return TORV_FAIL(m_log, kErrNoMemory);
  Status result = kOk;
  m_clean = true;
  if (Sb32(raw, sbf::kIncompat) & kIncompatRecover) {
    if (start != 0) {
      m_clean = false;
      result = kNeedsReplay;
    } else {
      // Stopped between emptying the log and clearing RECOVER: the next
      // transaction goes past every number the log still holds.
      u32 next = 0;
      if (Status s = SequencePastLog(Field(jsf::kSequence) + 2, &next); s != kOk) return s;
      // Only the image changes here; it goes to the disk with the next WriteSuperBlock, for
      // instance from CommitTransactions.
      SetField(jsf::kSequence, next);
      if (actions) *actions |= kActionClearRecover | kActionWriteSuper;
    }
  }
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
  if (Field(jsf::kMagic) != kJournalMagic) {
    TORV_ERROR(m_log, kErrCorrupt, "Journal: the superblock has no journal magic (0x%x)", Field(jsf::kMagic));
    return kErrCorrupt;
  }
  const u32 type = Field(jsf::kBlockType);
  if (type != kJbdSuperBlockV1 && type != kJbdSuperBlockV2) {
    TORV_ERROR(m_log, kErrCorrupt, "Journal: unrecognised superblock format ID");
    return kErrCorrupt;
  }
  // Version 1 superblocks have no feature fields.
  if (type == kJbdSuperBlockV1) {
    // Cleared in the image, so that the feature tests below and later calls read zeros instead of
    // whatever a version 1 superblock has there.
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
  if (HasTailChecksums()) {
    // The superblock of a log with block checksums carries its own.
    if (m_super[jsf::kChecksumType] != kJbdChecksumCrc32c) {
      TORV_ERROR(m_log, kErrCorrupt, "Journal: checksum type %u is not CRC-32C", m_super[jsf::kChecksumType]);
      return kErrCorrupt;
    }
    const u32 stored = Field(jsf::kChecksum);
    // The checksum covers the block with its own field as zero, so the field is blanked for the
    // sum and then restored.
    SetField(jsf::kChecksum, 0);
    const u32 computed = Crc32cBlock(m_super);
    SetField(jsf::kChecksum, stored);
    if (stored != computed) {
      TORV_ERROR(m_log, kErrCorrupt, "Journal: superblock checksum 0x%x, computed 0x%x", stored, computed);
      return kErrCorrupt;
    }
  }
  return kOk;
}

Status CJournal::WriteSuperBlock() {
  if (!m_loaded || !m_super || !m_inode) return TORV_FAIL(m_log, kErrInvalidArgument);
  // The checksum is renewed when the log itself uses block checksums, and also when the volume has
  // metadata checksums and the log superblock already names CRC-32C.
  if (HasTailChecksums() || (m_sb->HasMetadataCsum() && m_super[jsf::kChecksumType] == kJbdChecksumCrc32c)) {
    SetField(jsf::kChecksum, 0);
    SetField(jsf::kChecksum, Crc32cBlock(m_super));
  }
  u32 done = 0;
  if (Status s = m_inode->ReadWrite(0, &done, m_super, kJournalSuperBlockSize, true); s != kOk) return TORV_FAIL(m_log, s);
  return kOk;
}

// Moves through the circular log area. With s_first 1 and s_maxlen 1024, three steps from block
// 1022 give 1 + (1021 + 3) % 1023 = 2. Needs an index of at least s_first and a non-empty area,
// both of which Init establishes for the start.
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

bool CJournal::HasTailChecksums() const { return JournalTailBytes(Incompat()) != 0; }

bool CJournal::BlockTailSound(const u8* block) const {
  if (!HasTailChecksums()) return true;
  const u32 stored = LoadBe32(block + m_blockSize - 4);
  const u32 seed = Crc32c(0xFFFFFFFFu, m_super + jsf::kUuid, 16);
  static constexpr u8 kZeroTail[4] = {};
  // Four zero bytes stand in for the stored tail, which gives the sum of the block with a zero
  // tail without changing the caller's buffer.
  const u32 computed = Crc32c(Crc32c(seed, block, m_blockSize - 4), kZeroTail, 4);
  return stored == computed;
}

// Records which device blocks the log occupies, so that InLog can refuse a logged block whose home
// would be the log itself. Covers everything from block 0 of the inode, the log superblock
// included, up to s_maxlen.
Status CJournal::MapLog() {
  if (m_extents) m_memory->Free(m_extents);
  m_extents = nullptr;
  m_extentCount = 0;
  const u64 length = Field(jsf::kMaxLen);
  u32 capacity = 0;
  for (u64 logical = 0; logical < length;) {
    const u64 left = length - logical;
    u64 device = 0;
    u32 run = 0;
    // The request is capped because the length is passed as 32 bits; a longer log takes more
    // rounds.
    if (Status s = m_inode->LoadBlocks(logical, left > 0x10000000 ? 0x10000000 : static_cast<u32>(left), &device, &run,
                                       false);
        s != kOk) {
      TORV_ERROR(m_log, s, "Journal: block 0x%llx of the log cannot be mapped", static_cast<unsigned long long>(logical));
      return s == kErrNotFound ? kErrCorrupt : s;
    }
    // A hole would read as an empty log: what it held is lost, not absent.
    if (device == ~0ULL || run == 0) {
      TORV_ERROR(m_log, kErrCorrupt, "Journal: block 0x%llx of the log is a hole in the journal inode",
                 static_cast<unsigned long long>(logical));
      return kErrCorrupt;
    }
    if (run > left) run = static_cast<u32>(left);
    // Comparing with the space left after `device` avoids an addition that could overflow.
    if (device >= m_sb->BlocksCount() || run > m_sb->BlocksCount() - device) {
      TORV_ERROR(m_log, kErrCorrupt, "Journal: log block 0x%llx lies at 0x%llx, outside the volume",
                 static_cast<unsigned long long>(logical), static_cast<unsigned long long>(device));
      return kErrCorrupt;
    }
    // Runs that touch on the device become one entry, which keeps InLog's linear search short: 100
    // blocks at 5000 followed by 50 at 5100 are kept as 150 at 5000.
    if (m_extentCount && m_extents[m_extentCount - 1].device + m_extents[m_extentCount - 1].count == device) {
      m_extents[m_extentCount - 1].count += run;
    } else {
      if (m_extentCount == capacity) {
        const u32 grown = capacity ? capacity * 2 : 8;
        auto* extents = static_cast<Extent*>(m_memory->Alloc(sizeof(Extent) * static_cast<u64>(grown), 0));
        if (!extents) return TORV_FAIL(m_log, kErrNoMemory);
        if (m_extents) {
          m_memory->Copy(extents, m_extents, sizeof(Extent) * m_extentCount);
          m_memory->Free(m_extents);
        }
        m_extents = extents;
        capacity = grown;
      }
      m_extents[m_extentCount++] = Extent{logical, device, run};
    }
    logical += run;
  }
  return kOk;
}

bool CJournal::InLog(u64 deviceBlock) const {
  for (u32 i = 0; i < m_extentCount; ++i)
    if (deviceBlock >= m_extents[i].device && deviceBlock - m_extents[i].device < m_extents[i].count) return true;
  return false;
}

// Serves both passes. Without `replay` it only counts the tags, which tells the caller how many
// data blocks to step over; with it, each block that is not revoked is also copied home.
// `descriptor` is the caller's m_block, which is why data blocks are read into m_data.
Status CJournal::WalkTags(const u8* descriptor, u64 position, u32 sequence, const RevokeTable* revokes, bool replay,
                          u32* count) {
  const u32 incompat = Incompat();
  const u32 tagBytes = JournalTagBytes(incompat);
  const u32 end = m_blockSize - JournalTailBytes(incompat);
  *count = 0;
  for (u32 at = kHeaderBytes; at + tagBytes <= end;) {
    const u8* tag = descriptor + at;
    const u8 flags = tag[7];
    u64 block = LoadBe32(tag);
    if (incompat & kJbdIncompat64Bit) block |= static_cast<u64>(LoadBe32(tag + 8)) << 32;
    if (replay) {
      // The data blocks follow the descriptor in tag order, so the first tag belongs to position +
      // 1, wrapped at the end of the log.
      const u64 logBlock = Next(position, *count + 1);
      TORV_TRACE(m_log, kLogDetail, "off 0x%llx blocknr 0x%llx", static_cast<unsigned long long>(logBlock),
                 static_cast<unsigned long long>(block));
      u32 revokedAt = 0;
      // A revoke covers its own transaction and those before it. If block 500 was revoked in
      // transaction 7, copies logged in 5 or 7 are skipped and one logged in 8 is written.
      const bool revoked = revokes && revokes->Find(block, &revokedAt) && !SeqAfter(sequence, revokedAt);
      if (!revoked) {
        // The scan checked where each block goes; this is its last word.
        if (block >= m_sb->BlocksCount() || InLog(block)) return TORV_FAIL(m_log, kErrCorrupt);
        if (Status s = ReadLogBlock(logBlock, m_data); s != kOk) return s;
        // An escaped block began with the journal's magic, which the log replaced by zeros.
        if (flags & kTagEscape) StoreBe32(m_data, kJournalMagic);
        if (Status s = m_sb->WriteBlocks(block, m_data, 1); s != kOk) return TORV_FAIL(m_log, s);
      }
    }
    ++*count;
    // A tag without kTagSameUuid is followed by a 16-byte UUID. A descriptor that lacks the last
    // flag ends where another tag would no longer fit.
    at += tagBytes + ((flags & kTagSameUuid) ? 0 : 16);
    if (flags & kTagLast) break;
  }
  return kOk;
}

// Verifies what a descriptor logs without writing anything. Results accumulate over a
// transaction's descriptors: `tagsSound` is only ever cleared, `stray` keeps the first bad home,
// and `v1Sum` continues from block to block. The caller judges them once the commit block is met.
Status CJournal::CheckTags(const u8* descriptor, u64 position, u32 sequence, bool* tagsSound, u64* stray,
                           u32* v1Sum) {
  const u32 incompat = Incompat();
  const u32 tagBytes = JournalTagBytes(incompat);
  const u32 end = m_blockSize - JournalTailBytes(incompat);
  const u32 seed = Crc32c(0xFFFFFFFFu, m_super + jsf::kUuid, 16);
  u8 sequenceBytes[4];
  StoreBe32(sequenceBytes, sequence);
  // The version 1 sum runs over the descriptor and then its data blocks in log order, so the calls
  // must follow the log.
  if (v1Sum) *v1Sum = Crc32Be(*v1Sum, descriptor, m_blockSize);
  u32 index = 0;
  for (u32 at = kHeaderBytes; at + tagBytes <= end; ++index) {
    const u8* tag = descriptor + at;
    const u8 flags = tag[7];
    u64 block = LoadBe32(tag);
    if (incompat & kJbdIncompat64Bit) block |= static_cast<u64>(LoadBe32(tag + 8)) << 32;
    if ((block >= m_sb->BlocksCount() || InLog(block)) && *stray == ~0ULL) *stray = block;
    // Data blocks are read only if some checksum covers them; a log without checksums has just its
    // block numbers checked.
    if (HasTailChecksums() || v1Sum) {
      if (Status s = ReadLogBlock(Next(position, index + 1), m_data); s != kOk) return s;
      if (v1Sum) *v1Sum = Crc32Be(*v1Sum, m_data, m_blockSize);
      if (HasTailChecksums()) {
        // Built as WriteBody builds it: seed, big-endian sequence, then the block as logged, with
        // an escaped magic still zero. V3 tags are compared in full, V2 tags by the low 16 bits.
        const u32 crc = Crc32c(Crc32c(seed, sequenceBytes, 4), m_data, m_blockSize);
        const bool sound = (incompat & kJbdIncompatCsumV3) ? LoadBe32(tag + 12) == crc
                                                           : LoadBe16(tag + 4) == static_cast<u16>(crc);
        if (!sound) *tagsSound = false;
      }
    }
    at += tagBytes + ((flags & kTagSameUuid) ? 0 : 16);
    if (flags & kTagLast) break;
  }
  return kOk;
}

Status CJournal::ParseRevokeBlock(const u8* block, u32 sequence, RevokeTable* table, bool* sound) {
  const u32 used = LoadBe32(block + kHeaderBytes);
  const u32 recordBytes = (Incompat() & kJbdIncompat64Bit) ? 8 : 4;
  // The length comes from the disk and bounds the loop below, so one that reaches past the usable
  // part of the block is reported through `sound` and none of its records are taken.
  if (used > m_blockSize - JournalTailBytes(Incompat())) {
    *sound = false;
    return kOk;
  }
  // `used` includes the 16-byte header: 40 with 8-byte records reads offsets 16, 24 and 32, three
  // records. A value of 16 or less yields none.
  for (u32 at = 16; at + recordBytes <= used; at += recordBytes) {
    const u64 number = recordBytes == 8 ? (static_cast<u64>(LoadBe32(block + at)) << 32) | LoadBe32(block + at + 4)
                                        : LoadBe32(block + at);
    if (Status s = table->Add(number, sequence); s != kOk) return TORV_FAIL(m_log, s);
  }
  return kOk;
}

// The log is read as jbd2 recovery reads it: from s_start, each block must
// carry the journal magic and the sequence expected next, and a commit block
// moves the expectation on by one. Every checksum is checked here, before
// anything is written: a transaction whose commit or a logged block fails its
// checksum is not replayed, nor anything after it; a damaged descriptor or
// revoke block ends the log when its commit is older than the one before it
// (left over from an earlier pass), and otherwise nothing may be trusted.
Status CJournal::ScanLog(RevokeTable* revokes, ScanResult* result) {
  *result = ScanResult{};
  const u64 start = Field(jsf::kStart);
  const u64 area = static_cast<u64>(Field(jsf::kMaxLen)) - Field(jsf::kFirst);
  const bool v1 = Field(jsf::kCompat) & kJbdCompatChecksum;
  // Revokes wait here until their transaction's commit is accepted; merged earlier, those of an
  // unfinished transaction could suppress valid older copies.
  RevokeTable pending(m_memory);
  u64 position = start;
  u32 expected = Field(jsf::kSequence);
  u64 lastTime = 0;
  // These are not reset between transactions, because a commit block that finds one of them set
  // ends the scan.
  bool blockDamaged = false, tagsSound = true, revokesSound = true;
  // The first block a transaction logs for a home outside the volume or inside the log.
  u64 stray = ~0ULL;
  u32 v1Sum = 0xFFFFFFFFu;
  // Counts blocks passed over, so the scan ends after at most about one round of the log even if
  // the sequence numbers never stop matching.
  for (u64 walked = 0; walked < area;) {
    if (Status s = ReadLogBlock(position, m_block); s != kOk) return s;
    if (LoadBe32(m_block) != kJournalMagic || LoadBe32(m_block + 8) != expected) break;
    const u32 type = LoadBe32(m_block + 4);
    u64 step = 1;
    if (type == kJbdDescriptor) {
      u32 tags = 0;
      if (!BlockTailSound(m_block)) blockDamaged = true;
      // Tags are counted even in a damaged descriptor, since the scan still has to find the commit
      // block, whose time decides what the damage means.
      if (Status s = WalkTags(m_block, position, expected, nullptr, false, &tags); s != kOk) return s;
      if (!blockDamaged) {
        if (Status s = CheckTags(m_block, position, expected, &tagsSound, &stray, v1 ? &v1Sum : nullptr); s != kOk)
          return s;
      }
      step += tags;
    } else if (type == kJbdRevoke) {
      if (!BlockTailSound(m_block)) blockDamaged = true;
      if (!blockDamaged) {
        if (Status s = ParseRevokeBlock(m_block, expected, &pending, &revokesSound); s != kOk) return s;
      }
    } else if (type == kJbdCommit) {
      const u64 time = LoadBe64(m_block + kCommitSeconds);
      if (blockDamaged) {
        // Left over from an earlier pass when older than the commit before it: the log ends there.
        if (time >= lastTime) {
          result->untrusted = true;
          result->damage = Damage::kBlockChecksum;
        }
        break;
      }
      bool commitSound = true;
      if (v1) {
        const u8 kind = m_block[kCommitChecksumType], size = m_block[kCommitChecksumSize];
        const u32 stored = LoadBe32(m_block + kCommitChecksum);
        // A version 1 commit is accepted with a matching CRC-32 of 4 bytes, or with kind, size and
        // value all zero, which means that no checksum was recorded.
        commitSound = (kind == kCommitCrc32 && size == 4 && stored == v1Sum) || (kind == 0 && size == 0 && stored == 0);
      }
      if (HasTailChecksums()) {
        const u32 stored = LoadBe32(m_block + kCommitChecksum);
        // Only the buffer is changed; the field has to be zero for the sum, as it was when
        // Complete computed it.
        StoreBe32(m_block + kCommitChecksum, 0);
        commitSound = commitSound && stored == Crc32c(Crc32c(0xFFFFFFFFu, m_super + jsf::kUuid, 16), m_block, m_blockSize);
      }
      // A commit older than the one before it is left over from an earlier pass: the log ends there.
      if (!commitSound && time < lastTime) break;
      // `expected` still names this transaction, so the result ends just before it and the earlier
      // ones can be replayed.
      if (!commitSound) {
        result->damage = Damage::kCommitChecksum;
        break;
      }
      // Judged only after the commit proves sound: a bad home in a transaction that never
      // committed does no harm, as it is not replayed.
      if (stray != ~0ULL) {
        // Written home, it would land outside the volume or over the log itself.
        TORV_ERROR(m_log, kErrCorrupt, "Journal: transaction %u logs block 0x%llx, %s", expected,
                   static_cast<unsigned long long>(stray),
                   stray >= m_sb->BlocksCount() ? "outside the volume" : "inside the log");
        return kErrCorrupt;
      }
      if (!tagsSound) {
        result->damage = Damage::kTagChecksum;
        break;
      }
      if (!revokesSound) {
        result->damage = Damage::kRevokeCount;
        result->untrusted = true;
        break;
      }
      lastTime = time;
      // The transaction counts from here on: its revokes join the final table, the version 1 sum
      // starts afresh and the next number is expected. With 10 and 11 committed and 12 cut short,
      // `end` becomes 12.
      result->committed = true;
      if (Status s = revokes->MergeFrom(pending); s != kOk) return TORV_FAIL(m_log, s);
      pending.Clear();
      v1Sum = 0xFFFFFFFFu;
      ++expected;
    } else {
      break;
    }
    walked += step;
    position = Next(position, step);
    // Back at the start, the whole area has been read and what follows was already seen.
    if (position == start) break;
  }
  // Revoke records of a transaction whose commit was not met are dropped with `pending`.
  result->end = expected;
  return kOk;
}

// Second pass, over the transactions before `end` that ScanLog accepted. The revoke table has to
// be complete before the first write, since a revoke in a later transaction can cancel a copy in
// an earlier one; revoke blocks are therefore just stepped over here.
Status CJournal::Replay(u32 end, const RevokeTable* revokes) {
  const u64 start = Field(jsf::kStart);
  const u64 area = static_cast<u64>(Field(jsf::kMaxLen)) - Field(jsf::kFirst);
  u64 position = start;
  u32 expected = Field(jsf::kSequence);
  for (u64 walked = 0; walked < area && expected != end;) {
    if (Status s = ReadLogBlock(position, m_block); s != kOk) return s;
    // The scan read these same blocks a moment ago, so a mismatch now is an error and not the end
    // of the log.
    if (LoadBe32(m_block) != kJournalMagic || LoadBe32(m_block + 8) != expected) return TORV_FAIL(m_log, kErrCorrupt);
    const u32 type = LoadBe32(m_block + 4);
    u64 step = 1;
    if (type == kJbdCommit) {
      ++expected;
    } else if (type == kJbdDescriptor) {
      TORV_TRACE(m_log, kLogDetail, "descr block number 0x%llx", static_cast<unsigned long long>(position));
      u32 tags = 0;
      if (Status s = WalkTags(m_block, position, expected, revokes, true, &tags); s != kOk) return s;
      step += tags;
    } else if (type != kJbdRevoke) {
      return TORV_FAIL(m_log, kErrCorrupt);
    }
    walked += step;
    position = Next(position, step);
  }
  // Running out of log area before reaching `end` also means that the passes disagree.
  return expected == end ? kOk : TORV_FAIL(m_log, kErrCorrupt);
}

// Finds a sequence number, at least `floor`, that is later than every one left in the log. It
// reads the whole area, because leftovers can lie anywhere, not just behind the last transaction.
Status CJournal::SequencePastLog(u32 floor, u32* next) {
  *next = floor;
  const u64 first = Field(jsf::kFirst), maxLen = Field(jsf::kMaxLen);
  for (u64 index = first; index < maxLen; ++index) {
    if (Status s = ReadLogBlock(index, m_block); s != kOk) return s;
    // Logged data cannot pass for a log block here, since a block that begins with the magic is
    // escaped when it is logged.
    if (LoadBe32(m_block) != kJournalMagic) continue;
    const u32 type = LoadBe32(m_block + 4), sequence = LoadBe32(m_block + 8);
    if (type != kJbdDescriptor && type != kJbdCommit && type != kJbdRevoke) continue;
    // With a floor of 13 and a leftover block numbered 15, the result is 16; a leftover numbered 9
    // changes nothing.
    if (!SeqAfter(*next, sequence)) *next = sequence + 1;
  }
  return kOk;
}

Status CJournal::Recover() {
  if (!m_loaded) return kErrInvalidArgument;
  if (!(Sb32(m_sb->Raw(), sbf::kIncompat) & kIncompatRecover)) return kOk;
  RevokeTable revokes(m_memory);
  ScanResult scan;
  // Stands when the log has no start and the scan is skipped, so that the numbering below
  // continues from the superblock.
  scan.end = Field(jsf::kSequence);
  if (Field(jsf::kStart) != 0) {
    if (Status s = ScanLog(&revokes, &scan); s != kOk) return s;
  }
  // Indexed by the value of Damage, so the texts must stay in the order of that enumeration.
  static const char* const kDamage[] = {"", "fails its commit checksum", "logs a block that fails its checksum",
                                        "has a descriptor or revoke block that fails its checksum",
                                        "has a revoke block longer than a block"};
  if (scan.untrusted) {
    // Nothing is written: what the log holds cannot be told from damage.
    TORV_ERROR(m_log, kErrCorrupt, "Journal: transaction %u %s; nothing of the log is replayed", scan.end,
               kDamage[static_cast<int>(scan.damage)]);
    return kErrCorrupt;
  }
  // Replay also runs when damage was found further on, provided the scan was not marked untrusted;
  // it then covers the sound transactions before the damage.
  if (scan.committed) {
    if (Status s = Replay(scan.end, revokes.Count() ? &revokes : nullptr); s != kOk) return s;
  }
  if (scan.damage != Damage::kNone) {
    // The transactions before the damage are home; the log stays as it is, so
    // that e2fsck sees the damage too and checks the whole volume.
    TORV_ERROR(m_log, kErrCorrupt, "Journal: transaction %u %s; it and what follows are not replayed", scan.end,
               kDamage[static_cast<int>(scan.damage)]);
    return kErrCorrupt;
  }
  // Numbers only move forward: a transaction an earlier pass left anywhere in
  // the log must never again look like the next one.
  u32 next = 0;
  if (Status s = SequencePastLog(scan.end + 1, &next); s != kOk) return s;
  SetField(jsf::kSequence, next);
  m_memory->Fill(m_block, 0, m_blockSize);
  SetField(jsf::kStart, 0);
  m_clean = true;
  if (Status s = WriteSuperBlock(); s != kOk) TORV_ERROR(m_log, s, "Journal superblock could not be written after the replay");
  // New transactions start at the first log block with the number just chosen, and the whole area
  // counts as free.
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
  // The layout points at the UUID inside m_super rather than copying it, so the journal has to
  // outlive the transaction. The start given here is provisional; QueueTransaction sets the real
  // one.
  const CJTransaction::Layout layout{m_blockSize,
                                     Incompat(),
                                     m_super + jsf::kUuid,
                                     Crc32c(0xFFFFFFFFu, m_super + jsf::kUuid, 16),
                                     m_head,
                                     Field(jsf::kFirst),
                                     Field(jsf::kMaxLen)};
  auto* transaction = new (m_memory) CJTransaction(m_memory, m_log, m_inode, m_nextSequence, layout);
  if (!transaction) return TORV_FAIL(m_log, kErrNoMemory);
  // Each transaction takes its number when it is begun. ScanLog accepts consecutive numbers only,
  // so transactions must be queued in the order they were begun, with none left out.
  ++m_nextSequence;
  *out = transaction;
  return kOk;
}

// On kOk the journal owns the transaction and deletes it after the commit or in its destructor; on
// failure it stays with the caller.
Status CJournal::QueueTransaction(CJTransaction* transaction) {
  if (!transaction || !transaction->IsComplete()) return TORV_FAIL(m_log, kErrInvalidArgument);
  const u64 area = static_cast<u64>(Field(jsf::kMaxLen)) - Field(jsf::kFirst);
  // m_logUsed grows with every queued transaction and committing does not lower it. With an area
  // of 1023 and 1000 blocks used, a transaction of 24 is refused until EmptyLog starts the log
  // over.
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
  // Placed at the old head before the head moves on, so that consecutive transactions lie back to
  // back, as the scan expects.
  transaction->Place(m_head);
  m_head = Next(m_head, transaction->LogBlocks());
  m_logUsed += transaction->LogBlocks();
  m_pending[m_pendingCount++] = transaction;
  return kOk;
}

bool CJournal::Writable() const { return m_loaded && m_clean && !(Field(jsf::kCompat) & kJbdCompatChecksum); }

u64 CJournal::LogArea() const { return m_super ? static_cast<u64>(Field(jsf::kMaxLen)) - Field(jsf::kFirst) : 0; }

// Writes the queue in stages: the log start if the log was empty, all bodies, a flush, all commit
// blocks, and a second flush. A failure returns at once with the queue kept, each transaction
// still holding its place in the log.
Status CJournal::CommitTransactions() {
  if (!m_pendingCount) return kOk;
  // The whole queue is checked before anything is written, because WriteBody and WriteCommit
  // return kOk for an open transaction without writing it.
  for (u32 i = 0; i < m_pendingCount; ++i)
    if (!m_pending[i]->IsComplete()) return TORV_FAIL(m_log, kErrInvalidArgument);
  if (Field(jsf::kStart) == 0) {
    // The log superblock names where replay starts before any commit block
    // can be on the disk: the flush ahead of the commit blocks carries it.
    if (Status s = m_sb->MarkNeedsRecovery(); s != kOk) return TORV_FAIL(m_log, s);
    // Start and sequence must describe the same transaction, the oldest in the log, or the scan
    // would stop at its first block. Later commits leave both alone, so that a replay still begins
    // at that oldest one.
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
  // Without this second flush kOk could be returned while the commit blocks were still in a device
  // cache, and a power loss would undo the transactions.
  if (Status s = m_sb->FlushDevice(); s != kOk) return s;
  for (u32 i = 0; i < m_pendingCount; ++i) delete m_pending[i];
  m_pendingCount = 0;
  return kOk;
}

// Gives the whole log area back. The logged blocks must already be on the disk at their homes,
// because with s_start at 0 nothing is left to replay them from.
Status CJournal::EmptyLog() {
  // Queued transactions already have their places in the log, and resetting the head would hand
  // those places out twice.
  if (!m_loaded || m_pendingCount) return TORV_FAIL(m_log, kErrInvalidArgument);
  SetField(jsf::kStart, 0);
  // Numbering continues instead of starting over, so blocks still lying in the log carry older
  // numbers than the next transaction.
  SetField(jsf::kSequence, m_nextSequence);
  m_head = Field(jsf::kFirst);
  m_logUsed = 0;
  return WriteSuperBlock();
}

}  // namespace TORV::ExtFS2
