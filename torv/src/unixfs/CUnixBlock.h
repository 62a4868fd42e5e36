#pragma once
// A cached metadata block and the one-pointer handle that holds a reference to it.
#include "unixfs/ICacheable.h"
#include "unixfs/Status.h"
#include "unixfs/UMemBased.h"

namespace TORV {

class CUnixSuperBlock;

class CUnixBlock final : public UMemBased, public ICacheable {
 public:
  CUnixBlock(CUnixSuperBlock* superBlock, u64 number) : m_superBlock(superBlock), m_number(number) {}
  CUnixBlock(const CUnixBlock&) = delete;
  CUnixBlock& operator=(const CUnixBlock&) = delete;

  u64 CacheId() const override { return m_number; }
  // Writes a dirty block back, leaves the unreferenced list, frees everything.
  void Destroy() override;

  u64 Number() const { return m_number; }
  u8* Data() const { return m_data; }
  u32 Size() const { return m_size; }
  bool IsDirty() const { return m_dirty; }
  u16 RefCount() const { return m_refCount; }
  // Bits a reader sets once it has checked the contents (a decoded node that
  // passed its checks), so later readers of the cached copy skip the work.
  // Cleared whenever the cache changes the contents or a holder marks them dirty.
  u32 CheckedMarks() const { return m_checked; }
  void AddCheckedMarks(u32 marks) { m_checked |= marks; }
  // What the contents were checked against, for a reader whose check depends
  // on more than the block (the hash its parent holds); it means something
  // only while that reader's mark is set.
  u64 CheckedTag() const { return m_checkedTag; }
  void SetCheckedTag(u64 tag) { m_checkedTag = tag; }

 private:
  ~CUnixBlock();
  friend class CUnixSuperBlock;
  friend class CUnixBlockRef;

  CUnixSuperBlock* m_superBlock;
  u64 m_number;
  u8* m_data = nullptr;
  u32 m_size = 0;
  bool m_dirty = false;
  u16 m_refCount = 0;
  u32 m_checked = 0;
  u64 m_checkedTag = 0;
  // Links in the unreferenced list (only while the count is 0).
  CUnixBlock* m_idlePrev = nullptr;
  CUnixBlock* m_idleNext = nullptr;
  bool m_idle = false;
};

// Holds one reference to a cached block; releases it when destroyed.
class CUnixBlockRef {
 public:
  CUnixBlockRef() = default;
  ~CUnixBlockRef() { Release(); }
  CUnixBlockRef(const CUnixBlockRef&) = delete;
  CUnixBlockRef& operator=(const CUnixBlockRef&) = delete;

  // Releases the held block, then references block `number` (read unless zeroed;
  // size 0 means one block).
  Status Load(CUnixSuperBlock* superBlock, u64 number, bool zeroed = false, u32 size = 0);
  Status Release();
  u8* GetData() const;
  u32 GetSize() const;
  CUnixBlock* Get() const { return m_block; }
  // Contents changed: to be written back, checked marks cleared. No block held: kErrNoMemory.
  Status MarkDirty();

 private:
  friend class CUnixSuperBlock;
  CUnixBlock* m_block = nullptr;
};

}  // namespace TORV
