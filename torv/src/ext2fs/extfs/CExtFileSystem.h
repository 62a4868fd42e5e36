#pragma once
// The legacy ext driver: an ext2/ext3/ext4 volume served through libext2fs
// rather than the engine's common Unix layer: the volume-level operations,
// the control codes, and the directory and file objects of the volume.
#include <ext2fs/ext2fs.h>

#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "ext2fs/lib/ext2fs/InodeCache.h"
#include "unixfs/CFileSystem.h"
#include "unixfs/FileInfo.h"
#include "unixfs/api/Api.h"

namespace TORV::ExtFS {

class CExtDir;

class CExtFileSystem : public CFileSystem {
 public:
  // A new instance, or null when memory runs out.
  static CFileSystem* Create(api::IMemoryManager* memory, api::IStringManager* strings, api::ITime* time,
                             api::ILog* log);

  void Release() override;
  Status Init(api::IDeviceRWBlock* const* devices, u32 count, u32 options, u32* outFlags) override;
  Status ReInit(u32 options, u32* outFlags) override;
  Status Flush(bool writeBitmaps) override;
  Status GetVolumeInfo(u64* freeBlocks, u64* totalBlocks, u32* blockSize, void* idBuffer, u32 idBufferSize,
                       u32* idLength, u32 nameEncoding, void* nameBuffer, u32 nameBufferUnits, u32* state,
                       u32* sectorSize) override;
  Status GetVolumeCounts(VolumeCounts* counts) override;
  Status SetVolumeInfo(const void* id, u32 idSize, u32 nameEncoding, const void* name, u32 newState) override;
  Status IoControl(u32 code, const void* in, u32 inSize, void* out, u32 outSize, u32* returned) override;
  Status OpenById(u64 id, CFSObject** out, u32 followLink) override;
  const char* GetFsName() override;
  u32 GetFsType() override { return kFsTypeExt2; }
  void GetVersion(u8* major, u8* minor) override;
  const u8* GetVolumeId(u32* length) override;
  const char* GetVolumeName(u32* length) override;
  bool IsDirty() override;
  void SetDirty(bool dirty) override;
  u64 GetMaxFileSize() override;
  // The largest size a file of the volume can take, mapped by extents or by
  // blocks, as the kernel allows it.
  u64 MaxFileSize(bool extents) const;
  u32 GetMaxNameLength() override { return 255; }
  CDir* GetRoot() override;

  Status OnRetrievalPointers() override;
  Status OnVolumeBitmap() override;
  Status OnBlockToOffset() override;
  Status OnVolumeSize() override;
  Status OnOffsetToBlock() override;
  Status OnObjectSizes() override;
  Status OnFsType() override;
  Status OnVersion() override { return kErrNotSupported; }
  Status OnGetDirty() override;
  Status OnSetDirty() override;
  Status OnClearDirty() override;
  Status OnFsInfo() override;
  Status OnOpenResourceFork() override { return kErrNotSupported; }
  Status OnBadBlocks() override;
  Status OnListInodes() override { return kErrNotSupported; }
  Status OnQueryGrowLimit() override;
  Status OnGrow() override;
  Status OnQueryShrinkLimit() override;
  Status OnShrink() override;

  // The library volume (null before Init, and after a failed resize whose
  // volume could not be read again).
  ext2_filsys Volume() const { return m_volume; }
  // kOk while there is a volume to work on; else the status every operation
  // that needs it answers (logged): kErrCorrupt once a failed resize left a
  // volume that could not be read again, kErrInvalidArgument before Init.
  Status VolumeStatus() const;
  api::IMemoryManager* Memory() const { return m_memory; }
  api::ILog* Log() const { return m_log; }
  bool ReadOnly() const;
  // What a change to a read-only volume answers: kErrReadOnly, or
  // kErrCorrupt when the volume is only read because its metadata failed a
  // checksum.
  Status ReadOnlyStatus() const { return m_untrusted ? kErrCorrupt : kErrReadOnly; }
  // kErrCorrupt (logged) for an inode whose size is negative as a signed
  // offset: damage that would make a read or hash of it run for minutes.
  Status CheckSize(ext2_ino_t ino, const ext2_inode& inode) const;
  // Sets the library's clock from the engine's before it may stamp an inode,
  // and writes the inodes changed but not yet written, so that the library
  // reads them as they are.
  void StampTime();
  // A name given to an operation, as UTF-8 of 1 to `capacity` bytes (out holds one more).
  Status NameToUtf8(u32 encoding, const void* name, u32 units, char* out, u32* length, u32 capacity = 255);
  // Extended attributes of an inode, those kept in the inode and those of its
  // attribute block, under their full names ("user.color"): the names, each
  // ended by a NUL, and one value.
  Status ListEa(ext2_ino_t ino, void* buffer, u32 size, u32* total);
  Status GetEa(ext2_ino_t ino, const char* name, u32 nameBytes, void* buffer, u32 size, u32* length);
  // Sets one attribute (a value of no bytes and no pointer removes it) and
  // writes it at once.
  Status SetEa(ext2_ino_t ino, const char* name, u32 nameBytes, const void* value, u32 size);
  // Stamps an inode's times (kStampChange, kStampModify of TvTimes.h) to the
  // volume's clock and writes it.
  errcode_t StampInode(ext2_ino_t ino, unsigned which);
  // Applies the fields of a record that the mask names to an inode and writes it.
  Status ApplyInfo(ext2_ino_t ino, const FileInfo* info, u32 mask);
  // The volume's table of open inodes (null before Init).
  InodeCache* Cache() const;
  // Remembers under which open directory and by which name an inode was
  // reached (newest first, at most 1024 kept), for OpenById.
  void SaveLookup(CExtDir* parent, ext2_ino_t child, const char* utf8, u32 length);
  // A directory object that goes away is no longer the parent of a remembered name.
  void ForgetParent(const CExtDir* dir);
  // The names an inode was reached by are gone (unlinked or renamed).
  void ForgetChild(ext2_ino_t child);
  // The object-information record of an inode (the name is the caller's).
  Status FillInfo(ext2_ino_t ino, FileInfo* info);
  // A change of folder entries, kept apart on the disk from every other
  // write: what was written before it is durable before its first write, its
  // own writes reach the disk in the order they are made, and all of it is
  // durable before anything that follows (an inode freed, a block given
  // again). The volume has no journal to order them, and a disk reorders
  // what it holds unflushed: a power cut could otherwise leave an entry
  // naming an inode the disk never got, which e2fsck removes with its file.
  errcode_t InOrder(const std::function<errcode_t()>& change);

 private:
  CExtFileSystem(api::IMemoryManager* memory, api::IStringManager* strings, api::ITime* time, api::ILog* log);
  ~CExtFileSystem() override;

  void CloseVolume();
  // Calls visit(full name, value, value size) for each attribute of the inode
  // until it returns false.
  template <typename Visit>
  Status WalkEa(ext2_ino_t ino, Visit visit);
  Status SetCleanBit(bool clean);
  // A descriptor that fails its checksum would be sealed again by the
  // library with the next bitmap it writes: such a volume is only read.
  void DistrustDamagedDescriptors();
  // A volume not unmounted cleanly, or with errors, is only read until
  // e2fsck has checked it; true when that made it read-only.
  bool RefuseUncheckedWrites();
  // Refuses a resize on a read-only volume or while objects other than the root are open.
  Status ResizeAllowed();
  // Resizes to a block count; the progress object may be null.
  Status Resize(u64 blocks, class IResizeProgress* progress, const char* title);

  api::IMemoryManager* m_memory;
  api::IStringManager* m_strings;
  api::ITime* m_time;
  api::ILog* m_log;
  api::IDeviceRWBlock* m_device = nullptr;
  u32 m_deviceCount = 0;
  u32 m_options = 0;
  ext2_filsys m_volume = nullptr;
  bool m_lost = false;  // a failed resize left no volume that could be read again
  bool m_untrusted = false;  // a descriptor failed its checksum
  CDir* m_root = nullptr;

  struct LookupInfo {
    CExtDir* parent;  // null once that object went away
    ext2_ino_t parentIno;
    ext2_ino_t child;
    std::string name;
  };
  std::deque<LookupInfo> m_lookups;

  // The request IoControl hands to a handler.
  struct Request {
    const u8* in;
    u32 inSize;
    u8* out;
    u32 outSize;
    u32* returned;
  } m_request{};
};

}  // namespace TORV::ExtFS
