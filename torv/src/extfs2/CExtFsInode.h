#pragma once
// An ext inode: its fields, its block mapping (block map or extent tree)
// with allocation and truncation, its data (blocks, inline data, fast
// symbolic links, device numbers), its object record and its write-back into
// the inode table (with its checksum on metadata_csum volumes).
#include "unixfs/CUnixBlock.h"
#include "unixfs/CUnixInode.h"

namespace TORV::ExtFS2 {

class CExtSuperBlock;
class CXattrList;

class CExtFsInode : public CUnixInode {
 public:
  // Loads inode `id` with one reference; a number outside 1..s_inodes_count
  // gives kErrNotFound, a damaged record kErrCorrupt.
  static Status Load(CExtSuperBlock* superBlock, u64 id, CExtFsInode** out);
  // A new, empty inode `id` (zeroed; extents flag and an empty extent root on
  // volumes with extents), dirty, with one reference. Its number must have
  // been allocated.
  static Status Create(CExtSuperBlock* superBlock, u64 id, CExtFsInode** out);

  // The last release writes the inode back and, when it was unlinked while
  // open, deletes it.
  Status Release() override;

  bool IsCompressed() override { return false; }
  Status ReadWrite(u64 position, u32* done, void* buffer, u32 bytes, bool write) override;
  Status LoadBlocks(u64 firstBlock, u32 count, u64* deviceBlock, u32* run, bool allocate) override;
  Status GetInfo(FileInfo* info, bool clear) override;
  Status SetInfo(const FileInfo* info, u32 mask) override;
  u16 GetMode() override { return m_mode; }
  bool HasDriverFlag() override { return false; }
  u32 GetFlags() override { return m_flags; }
  u64 GetAllocatedBlocks() override;
  u64 GetSize() override { return m_sizeSynced ? m_size : m_pendingSize; }
  // Shrinking releases the blocks past the new end and zeroes the rest of
  // the last block, so that a later growth reads zeros there.
  Status SetSize(u64 size) override;
  // Blocks mapped for writing past the end make the file that long at the
  // next SetSize, flush or last release.
  void SetSizeInMemory(u64 size) override;
  void StampModified() override;
  // Time fields that StampNow sets.
  static constexpr u32 kStampAccess = 0x1, kStampChange = 0x2, kStampModify = 0x4, kStampCreation = 0x8;
  // Sets the chosen times to the volume's clock: seconds, epoch bits and
  // nanoseconds together (the last two where the inode has room for them),
  // so that no earlier extra field survives to move them. False when
  // nothing changed.
  bool StampNow(u32 fields);
  Status Flush() override;
  Status EnumXattr(void* buffer, u32 size, u32* total) override;
  Status GetXattr(const char* name, u32 nameBytes, void* buffer, u32 size, u32* length) override;
  // flags 1: create only (kErrEntryNeedsInode when present), 2: replace only
  // (kErrNotFound when absent). No value (null, 0 bytes) removes; a value of
  // 0 bytes is kept as an empty value. Body first, then the block.
  Status SetXattr(const char* name, u32 nameBytes, const void* data, u32 size, u32 flags) override;

  // Maps count file blocks from first: the volume block of the first one
  // (all ones for a hole) and the run that follows. With allocate, a hole is
  // filled with new blocks (fresh: their contents are not yet written);
  // unwritten: the run is a preallocated range (its blocks read as zeros).
  Status MapBlocks(u64 first, u32 count, u64* deviceBlock, u32* run, bool allocate, bool* fresh, bool* unwritten);
  // Releases every block from file block `keep` on (extent-tree nodes and
  // indirect blocks emptied with them).
  Status Truncate(u64 keep);
  // Where a release of every block from file block `keep` on is cut so that
  // no step changes more than about `credits` blocks (block bitmaps,
  // descriptors, tree nodes or indirect blocks): the starts of the steps
  // after the first, ascending (*starts from the memory manager, null when
  // *count is 0: one step does it all).
  Status ReleaseSteps(u64 keep, u32 credits, u64** starts, u32* count);
  // What Truncate(keep), or deleting the inode, checks before it changes
  // anything: damaged pointers, nodes and attribute block, and bitmaps that
  // fail their checksums (kErrCorrupt, logged). Nothing is changed, so that a
  // caller can refuse before its own first change.
  Status TrustTruncate(u64 keep);
  Status TrustDelete();
  // Moves inline content into blocks (the content written back through the
  // block path; "system.data" removed).
  Status ConvertInline();
  // A new, empty folder on a volume with inline data starts in its inode
  // when the inode has room for "system.data" (*started says so); else it
  // is left for a block.
  Status StartInlineFolder(bool* started);
  // The most content an inline inode can hold now (i_block, and what the
  // body's other attributes leave for "system.data").
  Status CurrentInlineCapacity(u32* capacity) const;
  // Writes the inode into its inode-table block when it changed.
  Status Store();
  // The attribute block is given up (released, or its reference count
  // lowered when other inodes share it).
  Status DropXattrBlock();

  u16 LinkCount() const;
  // Where the extra fields of a large inode end (the base size for a small one).
  u32 ExtraFieldsEnd() const;
  void SetLinkCount(u16 count);
  // Replaces i_flags (the raw field and the decoded one).
  void SetFlags(u32 flags);
  // The whole i_mode (type and permissions) of a new inode.
  void SetMode(u16 mode);
  const u8* Raw() const { return m_raw; }
  // For field changes the callers make; they mark the inode dirty.
  u8* MutableRaw() { return m_raw; }
  void MarkDirty() { m_dirty = true; }
  // Unlinked while open: the last release deletes it.
  void SetDeleteOnRelease(bool on) { m_deleteOnRelease = on; }
  bool DeleteOnRelease() const { return m_deleteOnRelease; }
  // Deleted: its number may be handed out again, so it is never stored.
  void MarkDeleted() { m_deleted = true; }
  bool IsDeleted() const { return m_deleted; }
  u32 InodeSeed() const;
  // An inode read with a checksum that does not match its record may hold
  // anything: it is still read, but nothing of it is changed or stored, so
  // that the damage stays where a checker finds it. kErrCorrupt (logged
  // with the inode's number) for such an inode, kOk otherwise.
  Status RefuseUntrusted() const;
  bool Untrusted() const { return m_untrusted; }
  u64 XattrBlock() const;
  // Data kept inside the inode (inline data or a fast symbolic link).
  bool DataInInode() const { return m_inlineBytes != nullptr; }
  // An encrypted file or link: its data is neither read nor changed (nor
  // mapped) without the key, which this driver never has.
  bool ContentsEncrypted() const;

 private:
  CExtFsInode(CExtSuperBlock* superBlock, u64 id);
  ~CExtFsInode() override;
  static Status Open(CExtSuperBlock* superBlock, u64 id, bool create, CExtFsInode** out);
  Status Decode();
  Status MapExtentRun(u64 fileBlock, u32 count, bool allocate, u64* deviceBlock, u32* run, bool* fresh,
                      bool* unwritten);
  Status MapIndirectRun(u64 fileBlock, u32 count, bool allocate, u64* deviceBlock, u32* run, bool* fresh);
  // A run mapped for writing that meets the volume's own structures came
  // from a damaged pointer or bitmap: kErrCorrupt (logged), nothing written.
  Status RefuseSystemZone(u64 deviceBlock, u32 run) const;
  Status TruncateIndirect(u64 keep, u64* released);
  Status TruncateSubtree(u64 block, u32 level, u64 subtreeFirst, u64 keep, u64* released, bool* empty);
  // Every pointer of the part of an indirect subtree that a truncation to
  // `keep` blocks would free lies inside the volume (kErrCorrupt otherwise).
  // *emptied: the truncation leaves the subtree without blocks (its block goes too).
  Status CheckSubtree(u64 block, u32 level, u64 subtreeFirst, u64 keep, bool* emptied);
  // Every pointer and bitmap a truncation of the indirect trees to `keep` would change is sound.
  Status CheckIndirect(u64 keep);
  Status WriteBlocks(u64 position, const u8* data, u32 bytes, u32* done);
  // Writes whole blocks of this inode's contents: a folder's are metadata and
  // go through the journal, anything else is data and goes to the disk.
  Status PutBlocks(u64 device, const u8* data, u32 count);
  // Zeroes [from, to) inside the block holding `from` where it is written.
  Status ZeroInBlock(u64 from, u64 to);
  Status WriteInInode(u64 position, const u8* data, u32 bytes, u32* done);
  bool FastSymlink() const;
  Status RefuseEncrypted() const;
  void StoreSize(u64 size);
  void AddBlockCount(i64 blocks);
  void SetXattrBlock(u64 block);
  u64 Goal() const;
  u64 MaxIndirectBlocks() const;
  // Inline data: the body's attribute list and the place of "system.data"
  // in it (−1 when absent); the content kept in memory; the most content the
  // inode can hold; the content stored (i_block and "system.data").
  Status InlineValue(CXattrList* body, i32* at) const;
  Status KeepInline(const CXattrList& body, i32 at);
  u32 InlineCapacity(const CXattrList& body, i32 at) const;
  Status StoreInline(const u8* content, u32 length);
  // Content that will reach `end` and no longer fits moves to blocks (moved).
  Status OutgrowInline(u64 end, bool* moved);
  Status WriteInline(u64 position, const u8* data, u32 bytes, u32* done);
  // An empty regular file on a volume with inline data may start inline.
  bool MayStartInline() const;
  // An empty inode of any kind, on a volume with inline data.
  bool EmptyOnInlineVolume() const;
  Status StartInline();
  CExtSuperBlock* Sb() const;
  // Calls visit(prefix, name, nameLength, value, valueSize) for every
  // attribute, body first, then the attribute block, until it returns true.
  template <typename Visit>
  Status VisitXattrs(Visit visit);
  // The attribute lists of the body and the block (held in ref while used).
  Status LoadXattrs(CXattrList* body, CXattrList* block, CUnixBlockRef* ref);
  Status WriteXattrBlock(const CXattrList& list, CUnixBlockRef* ref);
  // The attribute block as DropXattrBlock may change it: a valid header and checksum.
  Status LoadDroppableXattrBlock(u64 block, CUnixBlockRef* ref);
  // kErrCorrupt (logged) when the attribute block `block` holding `data`
  // fails its checksum.
  Status RefuseUntrustedXattrBlock(u64 block, const u8* data) const;

  u8* m_raw = nullptr;
  bool m_untrusted = false;
  u32 m_rawSize = 0;
  u16 m_mode = 0;
  u32 m_flags = 0;
  u64 m_size = 0;
  u64 m_goal = 0;  // the next volume block wanted
  bool m_sizeSynced = true;
  u64 m_pendingSize = 0;
  bool m_deleteOnRelease = false;
  bool m_deleted = false;
  // Inline content (i_block plus "system.data"), owned; null for block data.
  u8* m_inlineBytes = nullptr;
  u32 m_inlineLength = 0;
};

}  // namespace TORV::ExtFS2
