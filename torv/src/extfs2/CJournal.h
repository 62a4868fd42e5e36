#pragma once
// The JBD2 journal inside an ext3/ext4 volume: loads and checks the journal
// superblock, tells whether the log needs replaying, replays the committed
// transactions (honouring revoke records) into the file system, and empties
// the log afterwards; writes transactions for the driver's commits and
// empties the log once their blocks are home. Only internal journals are handled.
#include "unixfs/Status.h"
#include "unixfs/UMemBased.h"
#include "unixfs/api/ILog.h"
#include "unixfs/api/IMemoryManager.h"

namespace TORV::ExtFS2 {

class CExtSuperBlock;
class CExtFsInode;
class CJTransaction;

class CJournal : public UMemBased {
 public:
  // Init actions: clear the volume's RECOVER flag; write the journal superblock.
  static constexpr u32 kActionClearRecover = 0x1;
  static constexpr u32 kActionWriteSuper = 0x2;
  // Init result when the log must be replayed.
  static constexpr Status kNeedsReplay = kErrReplayNeeded;

  explicit CJournal(api::IMemoryManager* memory) : m_memory(memory) {}
  ~CJournal();
  CJournal(const CJournal&) = delete;
  CJournal& operator=(const CJournal&) = delete;

  Status Init(CExtSuperBlock* superBlock, u32* actions);
  // Replays the committed transactions and empties the log.
  Status Recover();
  Status WriteSuperBlock();

  // A new open transaction for a writer (a clean, loaded journal only); the
  // writer adds blocks, completes it and queues it.
  Status BeginTransaction(CJTransaction** out);
  // Takes a transaction into the pending list at the log head; kErrNoSpace
  // when the log would overrun what is not yet replayed.
  Status QueueTransaction(CJTransaction* transaction);
  // Writes every complete pending transaction in order: the first write of
  // an empty log makes the volume need recovery (RECOVER, s_start); the
  // commit blocks follow a device flush, and a second flush makes them durable.
  Status CommitTransactions();
  u32 PendingCount() const { return m_pendingCount; }
  // Marks the log empty in its superblock (every transaction in it has
  // reached its homes, which the caller has flushed); nothing is pending.
  Status EmptyLog();
  bool LogEmpty() const { return Start() == 0; }
  // Log blocks in all, and those after the transactions written since the log was emptied.
  u64 LogArea() const;
  u64 LogFree() const { return LogArea() - m_logUsed; }

  bool IsClean() const { return m_clean; }
  // Loaded, replayed, and of a kind the writer handles (not v1 checksums).
  bool Writable() const;
  u32 Sequence() const;
  u32 Start() const;
  const u8* SuperBlockBytes() const { return m_super; }

 private:
  struct Revoke {
    u64 block;
    u32 sequence;
    bool used;
  };
  // Blocks named by revoke records, with the latest sequence that revoked each.
  class RevokeTable {
   public:
    explicit RevokeTable(api::IMemoryManager* memory) : m_memory(memory) {}
    ~RevokeTable();
    Status Add(u64 block, u32 sequence);
    // Sequence of the latest revoke of a block; false when never revoked.
    bool Find(u64 block, u32* sequence) const;
    Status MergeFrom(const RevokeTable& other);
    void Clear();
    u32 Count() const { return m_count; }

   private:
    Status Grow();
    api::IMemoryManager* m_memory;
    Revoke* m_slots = nullptr;
    u32 m_capacity = 0;
    u32 m_count = 0;
  };

  // Why the scan ended the replay before the log's end, if it did.
  enum class Damage { kNone, kCommitChecksum, kTagChecksum, kBlockChecksum, kRevokeCount };
  // What the scan of the log found: the first transaction not to replay,
  // whether any before it committed, and the damage that ended it.
  struct ScanResult {
    u32 end = 0;
    bool committed = false;
    Damage damage = Damage::kNone;
    // A damaged descriptor or revoke block in a transaction as new as the
    // ones before it: nothing of the log can be trusted.
    bool untrusted = false;
  };
  // A run of the journal inode's blocks on the volume.
  struct Extent {
    u64 logical;
    u64 device;
    u64 count;
  };

  Status LoadSuperBlock();
  // Maps every block of the log; a hole, or a block outside the volume, is damage.
  Status MapLog();
  bool InLog(u64 deviceBlock) const;
  Status ReadLogBlock(u64 index, u8* buffer);
  u64 Next(u64 index, u64 step) const;
  bool HasTailChecksums() const;
  bool BlockTailSound(const u8* block) const;
  // Tags of a descriptor block: their count; with `replay` each one not
  // revoked is written home.
  Status WalkTags(const u8* descriptor, u64 position, u32 sequence, const RevokeTable* revokes, bool replay,
                  u32* count);
  // Checks a descriptor's tags: each logged block matches its checksum
  // (`tagsSound`), and `stray` takes the first home outside the volume or
  // inside the log. `v1Sum` gathers the whole-transaction checksum when it is kept.
  Status CheckTags(const u8* descriptor, u64 position, u32 sequence, bool* tagsSound, u64* stray, u32* v1Sum);
  Status ParseRevokeBlock(const u8* block, u32 sequence, RevokeTable* table, bool* sound);
  Status ScanLog(RevokeTable* revokes, ScanResult* result);
  Status Replay(u32 end, const RevokeTable* revokes);
  // The next sequence after every one a block of the log holds, from `floor` up.
  Status SequencePastLog(u32 floor, u32* next);
  u32 Field(u32 offset) const;
  void SetField(u32 offset, u32 value);
  u32 Incompat() const;

  api::IMemoryManager* m_memory;
  api::ILog* m_log = nullptr;
  CExtSuperBlock* m_sb = nullptr;
  CExtFsInode* m_inode = nullptr;
  u8* m_super = nullptr;
  u8* m_block = nullptr;
  u8* m_data = nullptr;
  u32 m_blockSize = 0;
  bool m_loaded = false;
  bool m_clean = true;
  // Writer state.
  CJTransaction** m_pending = nullptr;
  u32 m_pendingCount = 0;
  u32 m_pendingCapacity = 0;
  u32 m_nextSequence = 0;
  u64 m_head = 0;
  u64 m_logUsed = 0;
  Extent* m_extents = nullptr;
  u32 m_extentCount = 0;
};

}  // namespace TORV::ExtFS2
