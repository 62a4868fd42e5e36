#pragma once
// The APFS file system: mounts a container read-only and presents one of its
// volumes, the one the Init options name or else the default one (see
// DefaultSlot).
#include "unixfs/CUnixFileSystem.h"

namespace TORV::apfs {

class CApfsSuperBlock;
class CApfsVolume;
struct ApfsSecret;

// Init output flag: the volume uses features this driver refuses (sealing,
// encryption it cannot open as given: no secret, a security chip's key,
// damaged key records).
inline constexpr u32 kInitFlagUnsupportedFeatures = 0x100000;
// Init option: serve the volume of the slot in bits 16-23 instead of the default one.
inline constexpr u32 kInitOptionVolumeSlot = 0x01000000;
constexpr u32 VolumeSlotOption(u32 slot) { return kInitOptionVolumeSlot | ((slot & 0xFFu) << 16); }

// Longest snapshot selector kept: "xid:" and a name of 255 bytes.
inline constexpr u32 kSnapSelectorBytes = 264;

class CApfsFileSystem : public CUnixFileSystem {
 public:
  // A new file system, or null when memory runs out.
  static CApfsFileSystem* Create(api::IMemoryManager* memory, api::IStringManager* strings, api::ITime* time,
                                 api::ILog* log);

  Status Init(api::IDeviceRWBlock* const* devices, u32 count, u32 options, u32* outFlags) override;
  Status SetVolumeInfo(const void* id, u32 idSize, u32 nameEncoding, const void* name, u32 newState) override;
  const char* GetFsName() override { return "apfs"; }
  u32 GetFsType() override { return kFsTypeApfs; }
  // The container's UUID while slot 0 is presented (as before volumes could
  // be chosen), the presented volume's own UUID otherwise.
  const u8* GetVolumeId(u32* length) override;
  const char* GetVolumeName(u32* length) override;
  bool IsDirty() override { return false; }
  void SetDirty(bool) override {}
  u64 GetMaxFileSize() override { return ~0ULL; }
  u32 GetMaxNameLength() override { return 256; }
  CUnixDir* NewDirObject() override;
  // Control request 140: a second file object whose data are the file's resource fork.
  Status OnOpenResourceFork() override;
  // Control request 512: without input the record count of the served volume's
  // file-system tree; with input {u64 first inode, u16 records of it already
  // delivered} one page of the inode listing (ApfsInodeList.h).
  Status OnListInodes() override;

  // What unlocks an encrypted volume during the next Init; it stays the
  // caller's and is forgotten when Init returns.
  void SetSecret(const ApfsSecret* secret) { m_secret = secret; }
  // The slot the next Init serves when its options name none (-1: the
  // default volume); for callers that hand over a factory, not the options.
  void SetVolumeSlot(int slot) { m_presetSlot = slot; }
  // The snapshot the next Init serves as the root of the chosen volume: its
  // name or "xid:N" (null or "": the live tree). An unknown one fails Init
  // with kErrNotFound, a damaged one with its refusal.
  void SetSnapshot(const char* selector);
  // The view the root is in (0: the live tree, n: the volume's n-th snapshot).
  u16 ServedView() const { return m_rootView; }
  // The slot the last Init served or tried to serve (-1: none was chosen),
  // so that a caller can show the hint of the volume that stayed locked.
  int ChosenSlot() const { return m_chosenSlot; }

  CApfsSuperBlock* Container() const;
  // The presented volume, or null before a successful Init.
  CApfsVolume* ServedVolume() const;

 protected:
  u64 RootId() const override;

 private:
  CApfsFileSystem(api::IMemoryManager* memory, api::IStringManager* strings, api::ITime* time, api::ILog* log);
  Status InitAndServe(CApfsSuperBlock* sb, u32 options, u32* outFlags);
  Status ServeSnapshot(CApfsVolume* volume);

  const ApfsSecret* m_secret = nullptr;
  int m_presetSlot = -1;
  char m_snapshotSelector[kSnapSelectorBytes] = "";
  u16 m_rootView = 0;
  int m_chosenSlot = -1;
};

}  // namespace TORV::apfs
