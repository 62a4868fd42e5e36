#pragma once
// One transaction written through the journal: revoke blocks naming blocks
// that earlier transactions logged and that must not be replayed any more,
// then descriptor blocks whose tags name the file-system blocks that follow
// each of them in the log, then a commit block. Blocks are added while the
// transaction is open; Complete closes it, and the journal writes it
// (CJournal::CommitTransactions) at the log position it was given. It owns
// its buffers.
#include "unixfs/Status.h"
#include "unixfs/UMemBased.h"
#include "unixfs/api/ILog.h"
#include "unixfs/api/IMemoryManager.h"

namespace TORV::ExtFS2 {

class CExtFsInode;

class CJTransaction : public UMemBased {
 public:
  // Log layout the journal hands over: its block size, incompatible
  // features, UUID and checksum seed, and where the transaction starts.
  struct Layout {
    u32 blockSize;
    u32 incompat;
    const u8* uuid;
    u32 checksumSeed;
    u64 descriptorBlock;
    u32 first;   // s_first
    u32 maxLen;  // s_maxlen
  };

  CJTransaction(api::IMemoryManager* memory, api::ILog* log, CExtFsInode* journal, u32 sequence, const Layout& layout);
  ~CJTransaction();
  CJTransaction(const CJTransaction&) = delete;
  CJTransaction& operator=(const CJTransaction&) = delete;

  // Adds one file-system block; kErrNoSpace once the transaction would no
  // longer fit in the log.
  Status AddBlock(u64 block, const u8* data);
  // Adds a revoke record; kErrNoSpace as for AddBlock.
  Status AddRevoke(u64 block);
  // Closes the transaction with its commit block.
  Status Complete();
  // Revoke, descriptor and data blocks; then, once they are on the disk, the commit block.
  Status WriteBody();
  Status WriteCommit();
  Status Write();
  void Release();

  // The log block it starts at (given when the journal queues it).
  void Place(u64 descriptorBlock) { m_layout.descriptorBlock = descriptorBlock; }
  u64 DescriptorBlock() const { return m_layout.descriptorBlock; }
  bool IsComplete() const { return m_complete; }
  u32 Sequence() const { return m_sequence; }
  u32 BlockCount() const { return m_count; }
  u32 RevokeCount() const { return m_revokeCount; }
  // Log blocks the transaction takes (revokes, descriptors, data, commit).
  u32 LogBlocks() const { return LogBlocksFor(m_count, m_revokeCount); }
  // Log blocks a transaction of this many blocks and revoke records takes.
  u32 LogBlocksFor(u32 blocks, u32 revokes) const;

 private:
  Status WriteLogBlock(u64 index, const u8* data);
  u64 LogIndex(u64 step) const;
  u32 TagsPerDescriptor() const;
  u32 RecordsPerRevokeBlock() const;
  bool HasChecksums() const;
  Status Grow(u32 needed);

  api::IMemoryManager* m_memory;
  api::ILog* m_log;
  CExtFsInode* m_journal;
  Layout m_layout;
  u8** m_data = nullptr;
  u64* m_numbers = nullptr;
  u8* m_escaped = nullptr;
  u32 m_capacity = 0;
  u32 m_count = 0;
  u64* m_revokes = nullptr;
  u32 m_revokeCapacity = 0;
  u32 m_revokeCount = 0;
  u8* m_scratch = nullptr;
  u8* m_commit = nullptr;
  u32 m_sequence;
  bool m_complete = false;
};

}  // namespace TORV::ExtFS2
