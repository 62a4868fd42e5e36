#pragma once
// The volume-wide state of a mounted ext2/3/4 volume: the superblock, the
// primary group-descriptor table, the two bitmaps, the journal and the caches.
// It decides between read-write, read-only and refusal, replays a journal
// that needs it, hands out and takes back inodes and blocks, and writes
// everything back on flush (bitmaps, then blocks, then descriptors, then the
// superblock, so counts on disk never run ahead of the bitmaps). With a
// journal the flush hands the blocks to the running transaction, and a
// commit between operations logs them before they go home.
#include "extfs2/CExtBitmap.h"
#include "extfs2/ExtFormat.h"
#include "unixfs/CUnixSuperBlock.h"

namespace TORV::ExtFS2 {

class CExtFsInode;
class CJournal;
class CJRunningTransaction;

class CExtSuperBlock : public CUnixSuperBlock {
 public:
  CExtSuperBlock(api::IMemoryManager* memory, api::ILog* log);
  ~CExtSuperBlock() override;

  // outFlags as kOut*; replayAllowed false forbids journal replay.
  Status Init(api::IDeviceRWBlock* device, api::IStringManager* strings, api::ITime* time, u32* outFlags) override;
  Status InitExt(api::IDeviceRWBlock* device, api::IStringManager* strings, api::ITime* time, u32* outFlags,
                 bool replayAllowed);
  const void* GetSuperBlockData() override { return m_super; }
  Status Flush() override;
  u64 GetFreeBlocks() override;
  u64 GetTotalBlocks() override;
  u64 GetTotalObjects() override;
  u64 GetFreeObjects() override;
  Status ReadBitmap(void* dst, u32 byteOffset, u32 bytes) override;

  // With a journal, metadata blocks are held back (and served to reads) until
  // a commit has logged them; then they go to their homes.
  Status WriteBlocks(u64 block, const void* buffer, u32 count) override;
  Status ReadBytes(u64 offset, void* buffer, u32 bytes) override;
  // File contents: straight to the disk, so they are there before any commit
  // that points at them (ordered data).
  Status WriteData(u64 block, const void* buffer, u32 count);
  // Folder blocks. With a journal they are metadata like any other; without
  // one, device flushes keep each apart from every other write, so that the
  // order in which the driver issues its writes holds across a power cut.
  Status WriteEntryBlocks(u64 block, const void* buffer, u32 count);
  // Logs every change handed over by the flushes so far as one transaction,
  // then writes the blocks home. Inside a change it only flushes: a
  // transaction never ends in the middle of one. The work left on the orphan
  // list is finished first.
  Status Commit(bool* durable) override;
  // With a journal the outermost change commits first when it might not fit
  // behind what the running transaction holds (as a handle reserves its
  // credits); the end of the outermost one finishes the orphan list's work.
  Status BeginChange(u32 credits) override;
  Status EndChange() override;
  // The most blocks one step of a long release may change: releases that
  // need more go in steps, each a whole change, through the orphan list.
  u32 StepCredits() const { return m_txLimit / 4; }
  // A smaller transaction than the log allows (at least 32 blocks), so that
  // tests reach the steps of a release with a file of a few hundred pieces.
  void LimitTransactions(u32 blocks) {
    if (blocks >= 32 && blocks < m_txLimit) m_txLimit = blocks;
  }
  // Whether a release of blocks must go in steps (with a journal only).
  bool ReleasesInSteps() const { return m_running != nullptr && !m_inOrphans; }
  // Puts the inode at the head of the superblock's orphan list (its i_dtime
  // names the next one): an unlinked inode whose blocks go in steps, or one
  // whose blocks past its size do. The list's work is done at the end of the
  // change, and by the next read-write mount after a kill.
  Status AddOrphan(CExtFsInode* inode);
  bool Journalling() const { return m_running != nullptr; }
  // Every change reaches its home, the log is emptied and RECOVER cleared;
  // from then on blocks are written in place (a clean unmount, a hand-over).
  Status StopJournalling();
  // On a writable volume whose journal this driver can write: RECOVER is set
  // on the disk and metadata goes through the log from now on.
  Status StartJournalling();
  // Sets RECOVER in the primary superblock on the disk now (when not set).
  Status MarkNeedsRecovery();
  Status FlushDevice();
  // The volume marked in use (not clean) on the disk, or clean again. Without
  // a journal the mark is durable before any other change and cleared only
  // after every change is; with one it is logged like any change.
  Status MarkInUse(bool inUse);
  // The superblock says the volume was unmounted cleanly and holds no errors.
  bool StateClean() const;

  Status AllocInode(u32* number);
  Status AllocBlocks(u32 count, u64* first, u32* got, u64 goal);
  // AllocBlocks without blocks held since the last commit.
  Status FindBlocks(u32 count, u64* first, u32* got, u64 goal);
  Status FreeBlocks(u64 first, u64 count) override;
  Status FreeBlocksDrop(u64 first, u64 count, bool dropCached);
  // Releases an inode number (its blocks are the caller's).
  Status FreeInodeNumber(u32 number);
  // kErrCorrupt (logged with the group) when a bitmap that releasing these
  // blocks, or this inode number, would change fails its checksum; asked
  // before a release changes anything.
  Status TrustBlockBitmaps(u64 first, u64 count);
  Status TrustInodeBitmap(u64 inode);
  // Releases an unlinked inode: its blocks (data, tree nodes, its share of
  // an attribute block), then its number; it leaves the inode cache. An
  // inode still open elsewhere and flagged delete-on-release waits for its
  // last release. One whose blocks are too many for one transaction goes on
  // the orphan list and is released in steps.
  Status DeleteInode(CExtFsInode* inode);
  // Whether [first, first + count) meets a block of the volume's own
  // structures (superblock copies with their descriptor tables and reserve,
  // bitmaps, inode tables): no file's data, node or attribute block lies
  // there, so a pointer that leads there is damage.
  bool InSystemZone(u64 first, u64 count) const;

  // Layout and state, for the bitmaps, the journal and the inodes.
  u8* Raw() const { return m_super; }
  GroupDesc Desc(u32 group) const { return GroupDesc(m_desc + static_cast<u64>(group) * m_descSize, m_descSize); }
  u32 GroupCount() const { return m_groups; }
  u32 BlocksPerGroup() const { return m_blocksPerGroup; }
  u32 InodesPerGroup() const { return Sb32(m_super, sbf::kInodesPerGroup); }
  u32 InodesCount() const { return Sb32(m_super, sbf::kInodesCount); }
  u32 FirstDataBlock() const { return Sb32(m_super, sbf::kFirstDataBlock); }
  u64 BlocksCount() const { return SbBlocksCount(m_super); }
  u32 InodeSize() const { return m_inodeSize; }
  u32 InodeTableBlocks() const { return m_inodeTableBlocks; }
  u32 DescSize() const { return m_descSize; }
  u32 Seed() const { return m_seed; }
  bool HasMetadataCsum() const { return Sb32(m_super, sbf::kRoCompat) & kRoCompatMetadataCsum; }
  // Whether folder entries carry their inode's type (else that byte is 0).
  bool HasFileTypes() const { return Sb32(m_super, sbf::kIncompat) & kIncompatFiletype; }
  bool IsExt4Volume() const { return m_ext4; }
  bool Initialised() const { return m_initialised; }
  CJournal* Journal() const { return m_journal; }
  CExtBitmap& BlockBitmap() { return m_blockBitmap; }
  CExtBitmap& InodeBitmap() { return m_inodeBitmap; }
  void MarkSuperDirty() { m_superDirty = true; }
  void MarkDescDirty() { m_descDirty = true; }
  bool SuperDirty() const { return m_superDirty; }
  void UpdateDescChecksum(u32 group);
  // Descriptor counter by kind: 1 free blocks, 2 free inodes, 3 used dirs, 4 itable_unused; else −1.
  i64 DescCounter(u32 group, u32 kind) const;
  Status SetDescCounter(u32 group, u32 kind, u32 value);
  void AdjustUsedDirs(u32 inode, bool add);
  u32 NowUnix() const;
  // The clock in 100 ns units since 1601, never before 1970 (1970 without a clock).
  u64 NowUnits() const;
  void SetFreeBlocksCount(u64 count) {
    SbSetFreeBlocks(m_super, count);
    m_superDirty = true;
  }
  // Rewrites every descriptor count from the bitmaps (after a replay).
  Status Recount();
  // Replaces the UUID and the 16-byte label (null: kept) in every backup copy
  // of the superblock at once and in the primary at the next flush, with the
  // descriptor checksums the UUID seeds. A UUID that seeds every metadata
  // checksum (no stored seed) is refused with kErrNotSupported.
  Status SetIdentity(const u8* uuid, const u8* label);

  // Four blocks of scratch for a directory editor. One set is kept from
  // edit to edit: a rename runs several editors, and taking fresh memory for
  // each cost more than the edit itself. Null when out of memory.
  u8* TakeEditorBuffers();
  void GiveEditorBuffers(u8* buffers);

 protected:
  Status LoadInode(u64 id, bool create, CUnixInode** out) override;

 private:
  Status Load();
  Status ValidateDescriptors();
  Status InitBitmaps();
  Status RunJournal(u32* outFlags, bool replayAllowed);
  // Writes a superblock image at a byte offset, and into a cached copy of the block that holds it.
  Status WriteSuperCopy(u64 offset, const u8* bytes);
  // The primary superblock straight to its place, bypassing the log.
  Status WriteSuperInPlace();
  // Blocks freed since the last commit go back to the allocator.
  void ReleaseHeld();
  Status CommitStaged();
  // Commits now when `credits` more blocks might not fit behind what the
  // running transaction holds (between changes only).
  Status MakeRoom(u32 credits);
  // Finishes the work of every inode on the orphan list, head first.
  Status RunOrphans();
  Status FinishOrphan(u32 number);
  // Takes `number` off the orphan list; `next` is what its i_dtime named.
  Status RemoveOrphan(u32 number, u32 next);
  bool OnOrphanList(u32 number);
  // The release itself: every block, the attribute block, the number.
  Status ReleaseInode(CExtFsInode* inode);
  u32 m_changeDepth = 0;
  bool m_inOrphans = false;
  bool m_orphansStuck = false;
  bool m_commitInChangeLogged = false;
  Status WriteHomes(const CJRunningTransaction& staged, u32 first, u32 count);
  // Without a journal: a device flush first when this write must not pass
  // an earlier one (see CExtSuperBlockOrder.cpp).
  Status OrderWrite(bool entries, u64 block, u32 count);
  // A metadata block written to its place at once (no journal running).
  Status WriteInPlace(u64 block, const void* buffer, u32 count);
  // Whether every block met by [offset, offset + bytes) has a copy staged
  // in the running or the committing transaction.
  bool StagedWhole(u64 offset, u32 bytes) const;
  static constexpr u8 kUnflushedOther = 1;
  static constexpr u8 kUnflushedEntries = 2;
  // What was written since the last device flush, and the folder blocks of
  // the last folder write among it.
  u8 m_unflushed = 0;
  u64 m_entryFirst = 0;
  u32 m_entryCount = 0;
  CJRunningTransaction* m_running = nullptr;
  // What a commit is writing: still served to reads until it is home.
  CJRunningTransaction* m_committing = nullptr;
  bool m_inCommit = false;
  // The blocks a transaction may grow to before the next change waits for a
  // commit; the log holds twice as many, so a change that outgrows its
  // credits still fits.
  u32 m_txLimit = 0;

  bool m_superDirty = false;
  bool m_initialised = false;
  u32 m_unsupported = 0;  // out flags of a refusal by features
  u8* m_super = nullptr;
  u8* m_desc = nullptr;
  // The descriptor table as the disk holds it: a flush writes only the blocks
  // that differ, since a flush runs before every directory write.
  u8* m_descOnDisk = nullptr;
  u32 m_descBlocks = 0;
  u32 m_descBytes = 0;
  u32 m_blocksPerGroup = 0;
  u32 m_groups = 0;
  u32 m_seed = 0;
  bool m_descDirty = false;
  CJournal* m_journal = nullptr;
  bool m_ext4 = false;
  CExtBitmap m_blockBitmap;
  CExtBitmap m_inodeBitmap;
  u32 m_inodeHint = 0;
  u64 m_blockGoal = 0;
  u32 m_inodeSize = 0;
  u32 m_descSize = 32;
  u32 m_inodeTableBlocks = 0;
  // The system zone: sorted, merged [start, end) block ranges.
  struct ZoneRange {
    u64 start;
    u64 end;
  };
  Status BuildSystemZone();
  ZoneRange* m_zone = nullptr;
  u32 m_zoneRanges = 0;
  u8* m_editorBuffers = nullptr;
};

}  // namespace TORV::ExtFS2
