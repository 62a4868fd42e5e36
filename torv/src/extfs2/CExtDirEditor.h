#pragma once
// Changes to the entries of one ext directory: adding a name (in the inode
// while it has room, i_block first, then "system.data", which grows by what
// the name needs; a folder whose inode is full moves to a block of its own;
// finding room, growing a linear directory by a block, splitting a leaf of
// a hashed directory, growing its index to two levels, converting a linear
// directory to a hashed one), removing a name, and pointing ".." elsewhere.
//
// Every new block goes at the end of the directory: index and leaf blocks
// may lie in any order (volumes written by other systems mix them), so no
// block is assumed to be a leaf or a node by its number. Every block is
// checked before it is changed and written with its checksum.
#include "extfs2/ExtDirFormat.h"
#include "unixfs/Status.h"
#include "unixfs/Types.h"

namespace TORV::ExtFS2 {

class CExtFsInode;
class CExtSuperBlock;

class CExtDirEditor {
 public:
  CExtDirEditor(CExtSuperBlock* sb, CExtFsInode* dir);
  ~CExtDirEditor();
  CExtDirEditor(const CExtDirEditor&) = delete;
  CExtDirEditor& operator=(const CExtDirEditor&) = delete;

  // Adds `name` for `inode`; the caller made sure the name is absent.
  // kErrNoSpace when the volume or the index is full.
  Status Add(const u8* name, u32 length, u32 inode, u8 type);
  // Removes the entry `name`; kErrNotFound when absent.
  Status Remove(const u8* name, u32 length);
  // Points the entry `name` at `inode` in place (a rename over the name):
  // the name never goes missing. kErrNotFound when absent.
  Status Retarget(const u8* name, u32 length, u32 inode, u8 type);
  // Points ".." at `parent`.
  Status SetParent(u32 parent);
  // What ".." names, read as SetParent would change it: a folder whose
  // first block fails its checks is found out before anything else moves.
  Status GetParent(u32* parent);
  // True when no entry but "." and ".." is left.
  Status IsEmpty(bool* empty);
  // The body of a new directory: in its inode on volumes with inline data
  // (the parent and one free entry), else a first block with "." and ".."
  // (and the tail).
  Status WriteNewBody(u32 parent);

  // Longest hashed index this editor changes (levels below the root).
  static constexpr u32 kMaxLevels = 1;
  // A linear directory that needs its fifth block is converted to a hashed
  // one, unless its entries need more leaves than a conversion writes: then
  // it stays linear and grows by a block.
  static constexpr u64 kLinearBlocksBeforeIndex = 4;
  // Most leaves a conversion writes: it holds every entry in memory at once,
  // so a folder that needs more stays linear.
  static constexpr u32 kMaxConvertedLeaves = 64;

 private:
  struct Record;
  struct Path;

  Status Check(u64 index, const u8* block, u32* end);
  // Every block the editor reads is one it may change: a block that fails
  // its checksum (kErrCorrupt, logged) leaves the whole folder unchanged.
  Status ReadBlock(u64 index, u8* block);
  Status RefuseUntrusted(u64 index, const u8* block);
  Status WriteBlock(u64 index, u8* block);
  Status WriteDx(u64 index, u8* block, bool root);
  Status AppendBlock(u8* block, u64* index);
  u64 Blocks() const;
  bool Hashed() const;
  Status Hash(const u8* root, const u8* name, u32 length, u32* hash, u32* minor) const;
  // The way to the leaf for `hash`, that leaf read into m_leaf; rootRead
  // when m_root already holds block 0 as the disk has it.
  Status Probe(u32 hash, Path* path, bool rootRead);
  Status AddLinear(const u8* name, u32 length, u32 inode, u8 type, bool* added);
  Status AddHashed(const u8* name, u32 length, u32 inode, u8 type);
  Status MakeRoom(Path* path);
  Status SplitLeaf(Path* path);
  Status GrowToTwoLevels(Path* path);
  Status SplitNode(Path* path);
  // *converted stays false (and nothing changes) when the entries would
  // need more leaves than the index may have.
  Status ConvertToHashed(bool* converted);
  // Used entries of a block as sort records (appended at *count, at most capacity).
  Status Collect(const u8* block, u32 end, bool skipDots, const u8* root, Record* records, u32 capacity, u32* count);
  // Writes records[from, to) packed into `block` (an empty leaf).
  void Pack(u8* block, const Record* records, u32 from, u32 to);
  // What becomes of a found entry: removed (null) or pointed elsewhere.
  struct Retargeting {
    u32 inode;
    u8 type;
  };
  Status Edit(const u8* name, u32 length, const Retargeting* to);
  // leafRead: m_leaf holds block `index` already (read and checked by a probe).
  Status EditIn(u64 index, const u8* name, u32 length, const Retargeting* to, bool leafRead, bool* done);
  Status EditEntry(u8* run, u32 end, u32 offset, const Retargeting* to);
  // The ".." inode field, in m_root or (inline folders, whose content is
  // inlineLength bytes) in m_spare.
  Status ParentField(u8** field, u32* inlineLength);
  // Before a change: an index flag the volume's features do not back is dropped.
  Status Prepare();
  // A folder kept in its inode becomes a one-block folder.
  Status MoveOutOfInode();
  // The entries of an inline folder's content: parent, then [4, end).
  Status ReadInline(u8* content, u32* length);
  // Writes an inline folder's whole content back into its inode.
  Status WriteInline(const u8* content, u32 length);
  // *added stays false when the inode has no room left for the name.
  Status AddInline(const u8* name, u32 length, u32 inode, u8 type, bool* added);
  Status EditInline(const u8* name, u32 length, const Retargeting* to, bool* done);
  // The type byte of a new entry: its type when the volume keeps them, else 0.
  u8 TypeByte(u8 type) const { return m_types ? type : kFileTypeUnknown; }

  CExtSuperBlock* m_sb;
  CExtFsInode* m_dir;
  u32 m_bs;
  bool m_csum;
  bool m_types;  // the volume has the filetype feature
  u32 m_seed = 0;
  u8* m_buffers = nullptr;  // four blocks: root, node, leaf, spare
  u8* m_root = nullptr;
  u8* m_node = nullptr;
  u8* m_leaf = nullptr;
  u8* m_spare = nullptr;
};

}  // namespace TORV::ExtFS2
