#pragma once
// The driver-independent part of every file system: device list, flushing,
// volume information, control codes, the root directory and closing all.
#include "unixfs/CFileSystem.h"
#include "unixfs/api/ILog.h"
#include "unixfs/api/IStringManager.h"
#include "unixfs/api/ITime.h"

namespace TORV {

class CUnixDir;
class CUnixFile;
class CUnixSuperBlock;

// Root directory inode number.
inline constexpr u64 kRootInode = 2;

class CUnixFileSystem : public CFileSystem {
 public:
  // Common part of Init: keeps count and options and a copy of the device list.
  Status Init(api::IDeviceRWBlock* const* devices, u32 count, u32 options, u32* outFlags) override;
  Status ReInit(u32 options, u32* outFlags) override;
  Status Flush(bool flushDevice) override;
  Status GetVolumeInfo(u64* freeBlocks, u64* totalBlocks, u32* blockSize, void* idBuffer,
                       u32 idBufferSize, u32* idLength, u32 nameEncoding, void* nameBuffer,
                       u32 nameBufferUnits, u32* state, u32* sectorSize) override;
  Status SetVolumeInfo(const void* id, u32 idSize, u32 nameEncoding, const void* name,
                       u32 newState) override;
  Status IoControl(u32 code, const void* in, u32 inSize, void* out, u32 outSize,
                   u32* returned) override;
  Status OpenById(u64 id, CFSObject** out, u32 followLink) override;
  void GetVersion(u8* major, u8* minor) override;
  CDir* GetRoot() override;

  Status OnRetrievalPointers() override;
  Status OnVolumeBitmap() override;
  Status OnBlockToOffset() override;
  Status OnVolumeSize() override;
  Status OnOffsetToBlock() override;
  Status OnObjectSizes() override;
  Status OnFsType() override;
  Status OnVersion() override;
  Status OnGetDirty() override;
  Status OnSetDirty() override;
  Status OnClearDirty() override;
  Status OnFsInfo() override;
  Status OnOpenResourceFork() override;
  Status OnBadBlocks() override;
  Status OnListInodes() override;
  Status OnQueryGrowLimit() override;
  Status OnGrow() override;
  Status OnQueryShrinkLimit() override;
  Status OnShrink() override;

  // The common step of opening by id: the inode's mode, and with followLink an
  // absolute symbolic link is resolved from the root (id and mode replaced).
  Status OpenByIdStep(u64* id, bool followLink, u16* mode);
  // Opens the root directory (RootId(), named "/") once.
  Status OpenRoot();
  // The id of the root directory; a driver serving one of several volumes
  // may mark it with the volume.
  virtual u64 RootId() const { return kRootInode; }
  // Closes every object still open below the root, then the root.
  void CloseAll();

  // An empty directory object of the driver's class.
  virtual CUnixDir* NewDirObject() = 0;
  // An empty file object (CUnixFile unless a driver has its own).
  virtual CUnixFile* NewFileObject();

  api::IMemoryManager* Memory() const { return m_memory; }
  api::IStringManager* Strings() const { return m_strings; }
  api::ITime* Time() const { return m_time; }
  api::ILog* Log() const { return m_log; }
  CUnixSuperBlock* SuperBlock() const { return m_superBlock; }
  api::IDeviceRWBlock* Device() const { return m_deviceCount ? m_devices[0] : nullptr; }
  u32 Options() const { return m_options; }
  u32 Umask() const { return m_umask; }
  // Read-only when the superblock says so or the first device is read-only.
  bool IsReadOnly() const;
  CUnixDir* Root() const { return m_root; }
  CDir* GetCurrentDir() const { return m_current; }
  void SetCurrentDir(CDir* dir) { m_current = dir; }

 protected:
  CUnixFileSystem(api::IMemoryManager* memory, api::IStringManager* strings, api::ITime* time,
                  api::ILog* log);
  // Flushes, closes everything, frees the device list and destroys the superblock.
  ~CUnixFileSystem() override;

  // The open object named by the first input word of an object request.
  CFSObject* RequestObject() const;

  api::IMemoryManager* m_memory;
  u8* m_workBuffer = nullptr;
  CUnixDir* m_root = nullptr;
  CDir* m_current = nullptr;
  api::IStringManager* m_strings;
  api::ITime* m_time;
  api::ILog* m_log;
  api::IDeviceRWBlock** m_devices = nullptr;
  u32 m_deviceCount = 0;
  u32 m_options = 0;
  u32 m_umask = 022;
  CUnixSuperBlock* m_superBlock = nullptr;

  // The control request being handled.
  // Checks a volume-bitmap request and writes its header {first block, bit
  // count}: the first block rounded down to 8, the bytes the bitmap needs and
  // the bytes the output holds.
  Status VolumeBitmapHeader(u32* start, u32* wanted, u32* given);

  const u8* m_requestIn = nullptr;
  u32 m_requestInSize = 0;
  u8* m_requestOut = nullptr;
  u32 m_requestOutSize = 0;
  u32* m_requestReturned = nullptr;
  CFSObject* m_requestObject = nullptr;
  u32 m_requestWord2 = 0;

 private:
  void CloseChildren(CUnixDir* dir, bool* found);
};

}  // namespace TORV
