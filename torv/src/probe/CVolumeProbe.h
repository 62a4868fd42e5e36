#pragma once
// Finds which file system a block device holds, keeps it mounted while the
// caller asks about it, and hands out directories by path.
#include "unixfs/CFileSystem.h"
#include "unixfs/Status.h"
#include "unixfs/api/Api.h"

namespace TORV {

namespace apfs {
struct ApfsSecret;
}
class CFSObject;
class CUnixDir;
class CUnixFileSystem;

// Types the product's probe tries (APFS alone); tools may pass a wider mask.
inline constexpr u32 kProbeTypeMask = kFsTypeApfs;
// Every type bit of the table.
inline constexpr u32 kAllFsTypes = kFsTypeExt2 | kFsTypeXfs | kFsTypeBtrfs | kFsTypeApfs;
// Options handed to a file system's Init by the probe.
inline constexpr u32 kProbeInitOptions = 0x40000000;

// One row of the table of file-system types; a type without factory is skipped.
struct FsTypeEntry {
  u32 type;
  const char* module;  // sub-log module name
  CFileSystem* (*create)(api::IMemoryManager*, api::IStringManager*, api::ITime*, api::ILog*);
};
// The table, ext2/3/4, XFS, Btrfs and APFS, and its length (the drivers'
// factories are listed in CVolumeProbe.cpp, one line each).
const FsTypeEntry* FsTypeTable(u32* count);
// Sub-log module name of a type bit ("torv" for none).
const char* FsModuleName(u32 type);
// The type mask a tool's "--fs" name stands for: auto (every type), apfs,
// ext, btrfs or xfs; 0 for any other name.
u32 FsTypeMaskByName(const char* name);

class CVolumeProbe {
 public:
  CVolumeProbe() = default;
  ~CVolumeProbe() { Close(); }
  CVolumeProbe(const CVolumeProbe&) = delete;
  CVolumeProbe& operator=(const CVolumeProbe&) = delete;

  void Init(api::IMemoryManager* memory, const api::PlatformRecord* record);
  // Mounts the first type of the mask whose driver accepts the device, with
  // the options handed to its Init. A driver that answers kErrWrongFileSystem
  // hands over to the next type; any other failure ends the probe with the
  // out flags that driver set.
  Status Mount(api::IDeviceRWBlock* const* device, api::ITime* time, api::ILog* log, u32* fsType, u32* outFlags,
               u32 typeMask = kProbeTypeMask, u32 options = kProbeInitOptions);
  // A "/"-separated path of directories, from the root when it starts with
  // '/', else from the current directory; references are taken along the chain.
  Status OpenPath(const char* path, CFSObject** out);
  // Drops the references OpenPath took on the object and its parents.
  Status ReleasePath(CFSObject* object);
  // No file handles are ever handed out by this product: every handle is unknown.
  Status CloseHandle(void* handle);
  void Close();

  // What unlocks an encrypted APFS volume (its host cryptography, and a
  // password or recovery key when one was given) during the following Mounts;
  // the caller keeps it alive and wipes it. Without it an encrypted volume
  // is refused as locked.
  void SetApfsSecret(const apfs::ApfsSecret* secret) { m_apfsSecret = secret; }
  // The snapshot of the APFS volume that the following Mounts serve as the
  // root: its name or "xid:N" (null: the live tree); the caller keeps it alive.
  void SetApfsSnapshot(const char* selector) { m_apfsSnapshot = selector; }

  CFileSystem* GetFileSystem() const { return m_fs; }
  CFSObject* CurrentDir() const { return m_current; }

 private:
  CUnixDir* Root() const;

  api::IMemoryManager* m_memory = nullptr;
  api::PlatformRecord m_record{};  // its log is the one the probe writes to
  api::ITime* m_time = nullptr;
  api::ILog* m_givenLog = nullptr;
  api::ILog* m_subLog = nullptr;
  api::IStringManager* m_strings = nullptr;
  CFileSystem* m_fs = nullptr;
  CFSObject* m_current = nullptr;
  api::IDeviceRWBlock** m_devices = nullptr;
  const apfs::ApfsSecret* m_apfsSecret = nullptr;
  const char* m_apfsSnapshot = nullptr;
  u32 m_deviceCount = 0;
};

}  // namespace TORV
