#pragma once
// The metadata blocks changed since the last commit, held back from their
// homes until the journal has them: the newest copy of each block (sorted by
// number), the revoke records the next transaction carries, and the blocks
// logged since the log was last emptied (a block among them that is freed
// needs a revoke record, or a replay would write its old contents over
// whatever the block holds next). Blocks freed since the last commit are
// kept out of the allocator until a commit logs their release: the volume
// the log holds still uses them, and file data, written straight home, must
// not land on them before that.
#include "unixfs/Status.h"
#include "unixfs/UMemBased.h"
#include "unixfs/api/IMemoryManager.h"

namespace TORV::ExtFS2 {

class CJRunningTransaction : public UMemBased {
 public:
  CJRunningTransaction(api::IMemoryManager* memory, u32 blockSize) : m_memory(memory), m_blockSize(blockSize) {}
  ~CJRunningTransaction();
  CJRunningTransaction(const CJRunningTransaction&) = delete;
  CJRunningTransaction& operator=(const CJRunningTransaction&) = delete;

  // Keeps a copy of the block's new contents (replacing an older one); a
  // revoke of it waiting in this transaction is withdrawn.
  Status Stage(u64 block, const u8* data);
  // The staged copies of [first, first + count) are dropped (the blocks now hold file data, or nothing).
  void Forget(u64 first, u64 count);
  // Revoke records for the blocks of [first, first + count) logged since the log was emptied.
  Status Revoke(u64 first, u64 count);
  // [first, first + count) was freed: held until the next commit releases it.
  Status HoldFreed(u64 first, u64 count);
  u64 HeldFreedBlocks() const { return m_heldBlocks; }
  u32 HeldRuns() const { return m_held.count + m_tail.count; }
  void HeldRunAt(u32 index, u64* first, u64* count) const {
    const Run& run = index < m_held.count ? m_held.runs[index] : m_tail.runs[index - m_held.count];
    *first = run.first;
    *count = run.count;
  }
  void ForgetHeld() {
    m_held.count = m_tail.count = 0;
    m_heldBlocks = 0;
  }
  // Overlays the staged blocks met by a device read of [offset, offset + bytes).
  void PatchRead(u64 offset, u8* buffer, u32 bytes) const;
  // Whether a copy of the block is staged here.
  bool Holds(u64 block) const {
    const u32 at = LowerBound(m_staged, block);
    return at < m_staged.count && m_staged.numbers[at] == block;
  }

  u32 Count() const { return m_staged.count; }
  u64 BlockAt(u32 index) const { return m_staged.numbers[index]; }
  const u8* DataAt(u32 index) const { return m_data[index]; }
  u32 RevokeCount() const { return m_revokes.count; }
  u64 RevokeAt(u32 index) const { return m_revokes.numbers[index]; }
  bool Empty() const { return m_staged.count == 0 && m_revokes.count == 0; }

  // Moves the staged blocks and revoke records of `other` into this empty one.
  void TakeFrom(CJRunningTransaction* other);
  // These blocks are in the log now.
  Status NoteLogged(const CJRunningTransaction& committed, u32 first, u32 count);
  // The log was emptied: nothing in it can be replayed, so no revoke is needed.
  void ForgetLogged();

 private:
  struct Numbers {
    u64* numbers = nullptr;
    u32 count = 0;
    u32 capacity = 0;
  };
  static u32 LowerBound(const Numbers& set, u64 number);
  Status InsertAt(Numbers* set, u32 index, u64 number, u8*** parallel);
  void RemoveRange(Numbers* set, u32 from, u32 to, u8** parallel);
  void FreeSet(Numbers* set);

  api::IMemoryManager* m_memory;
  u32 m_blockSize;
  Numbers m_staged;
  u8** m_data = nullptr;  // parallel to m_staged
  Numbers m_revokes;
  Numbers m_logged;
  struct Run {
    u64 first;
    u64 count;
  };
  struct Runs {
    Run* runs = nullptr;
    u32 count = 0;
    u32 capacity = 0;
  };
  Status Reserve(Runs* set, u32 wanted);
  // Sorts the tail into m_held.
  Status FoldTail();
  // [first, end) into m_held, which then holds no block twice.
  void MergeIntoHeld(u64 first, u64 end);
  // Sorted, disjoint and not touching.
  Runs m_held;
  // Freed since the last fold, in the order freed: disjoint from each other
  // and from m_held, so that most frees cost no search of m_held's order.
  Runs m_tail;
  u64 m_heldBlocks = 0;
};

}  // namespace TORV::ExtFS2
