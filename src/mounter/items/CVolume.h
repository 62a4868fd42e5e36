#pragma once
// A volume item: one partition that the service could mount. It probes the
// file system on the partition, keeps its settings in the registry below its
// group's key, decides the mount point and read-only state, locks the
// partition's kernel device while mounted, and hands the mount over to a mount
// thread. Owned by its group through shared pointers; a handler holding one
// after its group was destroyed finds it detached (type 0, no item).
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "IFDiskItem.h"
#include "common/Guid.h"
#include "mounter/items/ApfsSlots.h"
#include "mounter/items/ApfsSnapshotList.h"
#include "common/MounterError.h"
#include "common/PipeReplies.h"
#include "common/ServiceUtils.h"
#include "mounter/volumeManager/UgmRecord.h"
#include "platform/VolumeLock.h"
#include "unixfs/CFileSystem.h"
#include "unixfs/api/IDeviceRWBlock.h"

class CDisk;
class CGroup;
class CMountThread;

namespace TORV::apfs {
struct ApfsSecret;
}

// The secret for one mount of an encrypted APFS volume and the slot it is
// for (-1: the container's default volume). The engine reads the secret
// during the mount alone; the volume key it unwraps lives in the mount and
// goes with it (unmount, service stop).
struct VolumeUnlock {
  const TORV::apfs::ApfsSecret* secret = nullptr;
  int slot = -1;
  // Out: the engine's answer to the mount (kOk when it got that far).
  TORV::Status engineStatus = TORV::kOk;
};

// What a volume takes from its partition's information record.
struct PartitionRecord {
  std::uint64_t start = 0;  // bytes from the start of the disk
  std::uint64_t length = 0;
  std::uint32_t number = 0;
  GUID partitionId;  // GPT partitions only
};

class CVolume {
 public:
  static constexpr std::uint32_t kFsTypeApfs = TORV::kFsTypeApfs;

  virtual ~CVolume();
  CVolume(const CVolume&) = delete;
  CVolume& operator=(const CVolume&) = delete;

  // The partition's block device from the partition library.
  virtual std::uint32_t createBlockDevice(api::IDeviceRWBlock** device, bool readOnly);
  // Mounts at the stored point when its letter is free, else at the first free
  // letter; 0 without doing anything when no file system was found or
  // "No Automount" is set.
  virtual MounterError mountPerSettings();
  // "X:\", "X:\dir\sub" or an absolute Linux directory. The volume is always
  // mounted read-only (the request only decides the stored "Read Only").
  // `requester`, for a mount a user asked for, names that user and the owner
  // and mode the mount shows; without it the mount is the service's own and
  // shows the stored owner and mode, unless the volume was last mounted for
  // a user and not unmounted on request since (a remount after a wake-up):
  // then it is that user's again.
  // `unlock`, for an encrypted APFS volume, carries its secret (see unlock()).
  virtual MounterError mount(const std::u16string& mountPoint, bool readOnlyRequest,
                             const MountRequester* requester = nullptr, VolumeUnlock* unlock = nullptr);
  // Unlocks the encrypted APFS volume with `secret` (no bytes: the hint
  // alone is wanted) and mounts it for `requester` where mountPerSettings
  // would. hint gets the hint stored on the volume whatever the answer:
  // 0, MOUNTER_VOLUME_LOCKED (no secret given: nothing tried),
  // MOUNTER_WRONG_PASSWORD, MOUNTER_KEY_IN_SECURITY_CHIP,
  // MOUNTER_KEYBAG_DAMAGED, MOUNTER_NO_RECOVERY_KEY, MOUNTER_NOT_ENCRYPTED,
  // MOUNTER_ALREADY_UNLOCKED, or a mount's own failure. The secret stays the
  // caller's to wipe.
  MounterError unlock(const TORV::apfs::ApfsSecret& secret, int slot, const MountRequester& requester,
                      std::u16string* hint);
  // Where mountPerSettings mounts: the stored point when its letter or
  // directory is free, else the first free letter.
  std::u16string pointPerSettings() const;
  // Probes again when not mounted: 1 when no file system is found, else 0.
  virtual MounterError probeIfNotMounted();

  // Fills type, flags, sizes, file-system name, label and the writable and
  // no-automount flags. On an APFS container it lists every volume; this
  // volume is slot 0 (hidden when slot 0 names none), and apfsListing()
  // gives the others to the group. A further slot's volume lists the
  // container again and takes its own slot from it.
  void probe();
  void loadSettings(const GUID& diskGuid);
  void reloadSettings();
  void saveSettings(bool readOnlyRequest);

  // Removes the mount and waits for the mount thread: 0, 12 (not mounted) or
  // 13 (the mount could not be removed). The mount point is kept.
  MounterError unmount();
  // After an unmount someone asked for: the next mount without a requester
  // is the service's own again.
  void forgetRequester();
  // Removes the mount without waiting and gives the mount thread to wait for
  // (null when nothing was unmounted). The mount point is cleared.
  std::shared_ptr<CMountThread> unmountSleep();

  // Locks the partition's kernel device and notes whether the partition was
  // offline when it was taken (a logical volume has no device to lock).
  bool lockWindowsVolume();
  void unlockWindowsVolume();
  // An unlocked partition volume with a disk is asked now; a locked one, a
  // logical one or one whose drive cannot be opened gives what was last seen.
  bool isWindowsVolumeOffline() const;

  std::uint16_t fsKind() const;
  void addDisk(CDisk* disk);
  std::vector<CDisk*> getDisks() const;
  // Drive number of the first disk (getDisks order); -1 without a disk. Safe
  // while a device worker detaches the volume.
  std::int32_t firstDriveNumber() const;
  // Unlinks the volume from its disks (the disk manager erases a disk whose
  // last volume leaves) and forgets its item: it can no longer be mounted.
  // Called by the group, under the disk manager's lock, after unmounting.
  void detach();

  // The list reply's record of this volume.
  VolumeRecord volumeRecord() const;
  // Listed in the list reply: a file system was found (and, on an APFS
  // container, its slot names a volume or it is still mounted).
  bool isListed() const;
  // The service may mount it on its own (automount, mount-all): a file
  // system, "No Automount" not set, and for one volume of an APFS container
  // that it can be read and, when the container holds others, that it holds
  // user files (Data, Backup or no role).
  bool automountable() const;
  // The same without the "No Automount" setting (an explicit mount-all).
  bool eligibleForMountAll() const;

  // One volume of an APFS container: its slot and what the last listing said
  // of it; nothing for other file systems.
  std::optional<ApfsSlot> apfsSlot() const;
  // The container volume's listing of every slot (empty unless it is one).
  std::vector<ApfsSlot> apfsListing() const;
  void setApfsSlot(const ApfsSlot& slot);
  // The snapshots of this APFS volume, read from its container read-only
  // (mounted or not); none, with status 0, for any other file system.
  ApfsSnapshotListing listSnapshots();
  // A further slot's volume: the GUID of the volume whose container it is in.
  bool isApfsSlotVolume() const { return m_slotOf.has_value(); }
  const std::optional<GUID>& apfsContainerGuid() const { return m_slotOf; }
  // Order within the group: partition number, then slot.
  std::uint32_t apfsSlotNumber() const;

  // Fields, read under the volume's own small state lock.
  bool isMounted() const;
  // The uid of the user whose request made the running mount; -1 when the
  // service mounted it on its own (or nothing is mounted).
  std::int64_t mountedBy() const;
  bool isReadOnly() const;
  bool noAutomount() const;
  std::u16string mountPoint() const;
  std::u16string label() const;
  std::uint32_t fsType() const;
  std::uint32_t initFlags() const;
  bool writableFileSystem() const;
  std::uint64_t totalSize() const;
  std::uint64_t freeBytes() const;
  std::uint32_t partitionNumber() const { return m_partitionNumber; }
  const GUID& guid() const { return m_guid; }
  // The owning group; valid only while the caller holds the group. The
  // volume keeps its group's GUID and type for itself.
  CGroup* group() const { return m_group; }
  const GUID& groupGuid() const { return m_groupGuid; }
  fdisk::IFDiskItem* item() const;
  // The running mount's thread (tests).
  std::shared_ptr<CMountThread> mountThread() const;

 protected:
  CVolume(CGroup* group, fdisk::IFDiskItem* item);
  // A further slot of the APFS container `container` holds: the same item,
  // partition, sizes and disks' drive, its own GUID.
  CVolume(CGroup* group, const CVolume& container, const GUID& guid, const ApfsSlot& slot);
  // The constructors' common steps: probe, group flag, identity, settings.
  void initialise(const GUID& guid, std::uint64_t totalSize, std::uint32_t partitionNumber, bool setsGroupFlag);
  // A volume that is never probed: only its identity.
  void setIdentity(const GUID& guid, std::uint32_t partitionNumber);
  void setPartitionExtent(std::uint64_t start, std::uint64_t length);

 private:
  MounterError startMountThread(api::IDeviceRWBlock* device, const std::u16string& mountPoint, const UgmRecord& ugm,
                                VolumeUnlock* unlock);
  // Before a mount of an APFS volume: lists the container again, so that a
  // volume gone from its slot answers 27 and a locked, sealed or damaged one
  // its own status, each before anything is changed.
  MounterError recheckApfsSlot();
  // The APFS container on this volume's item, listed afresh.
  std::optional<std::vector<ApfsSlot>> listContainer();
  // Takes this volume's slot from a listing of its container (nothing: the
  // container is gone).
  void applyApfsListing(const std::optional<std::vector<ApfsSlot>>& listing);
  void unlockLocked();

  // Serialises mount, unmount, probe and detach of this volume. Never held
  // while taking the disk manager's lock.
  mutable std::mutex m_operation;
  // Guards the fields below for readers on other threads.
  mutable std::mutex m_state;

  std::shared_ptr<CMountThread> m_thread;
  platform::VolumeLock m_lock;  // the partition's kernel device, held while mounted
  std::uint64_t m_totalSize = 0;
  std::uint64_t m_freeBytes = 0;
  std::uint32_t m_initFlags = 0;
  std::uint32_t m_fsType = 0;
  GUID m_guid;
  fdisk::IFDiskItem* m_item;
  CGroup* m_group;
  GUID m_groupGuid;
  std::uint32_t m_groupType = 0;
  std::uint32_t m_partitionNumber = 0;
  std::uint64_t m_partitionStart = 0;
  std::uint64_t m_partitionLength = 0;
  std::map<GUID, CDisk*, GuidLess> m_disks;
  std::u16string m_label;
  std::u16string m_mountPoint;
  std::string m_fsName;
  bool m_mounted = false;
  std::int64_t m_mountedBy = -1;
  std::optional<MountRequester> m_lastRequester;
  bool m_readOnly = false;
  bool m_writableFs = true;
  bool m_hasSnapshots = false;  // an APFS volume whose snapshot tree names one
  bool m_offline = false;
  bool m_locked = false;  // m_lock holds the partition; a copy readers may take under m_state
  bool m_noAutomount = false;
  std::optional<ApfsSlot> m_apfs;
  std::vector<ApfsSlot> m_apfsListing;  // the container volume's, all slots
  std::optional<GUID> m_slotOf;         // set for a further slot's volume
};

// Slot 1 and up of an APFS container that a partition or logical volume
// holds (slot 0 is that volume itself): known by the volume's own UUID, with
// its own settings below the group's key, read through the same item.
class CApfsSlotVolume : public CVolume {
 public:
  CApfsSlotVolume(CGroup* group, const CVolume& container, const GUID& guid, const ApfsSlot& slot)
      : CVolume(group, container, guid, slot) {}
};

// A partition of a basic disk.
class CDiskVolume : public CVolume {
 protected:
  using CVolume::CVolume;
};

// MBR primary or logical partition: the group GUID with its last byte
// replaced by the partition number.
class CMbrVolume : public CDiskVolume {
 public:
  CMbrVolume(CGroup* group, const PartitionRecord& partition, fdisk::IFDiskItem* item);
};
// GPT partition: the partition's own id.
class CGptVolume : public CDiskVolume {
 public:
  CGptVolume(CGroup* group, const PartitionRecord& partition, fdisk::IFDiskItem* item);
};
// Apple-partition-map entry: never marks its group as holding a file system.
class CAptVolume : public CDiskVolume {
 public:
  CAptVolume(CGroup* group, const PartitionRecord& partition, fdisk::IFDiskItem* item);
};

// A volume of a logical-volume group: it may span several drives, reads
// through structures that live as long as the partition manager that found
// it, and has no kernel partition device to lock.
class CLogicalVolume : public CVolume {
 protected:
  using CVolume::CVolume;
};

// What a logical volume takes from its item's information record.
struct LogicalVolumeRecord {
  GUID guid;
  std::uint64_t size = 0;
  std::uint32_t number = 0;  // the volume's number within its group
};

// A dynamic volume of a dynamic-disk group, identified by the volume GUID of
// the group's database.
class CLdmVolume : public CLogicalVolume {
 public:
  CLdmVolume(CGroup* group, const LogicalVolumeRecord& volume, fdisk::IFDiskItem* item);
};

// A visible logical volume of an LVM volume group, identified by its UUID.
class CLvmVolume : public CLogicalVolume {
 public:
  CLvmVolume(CGroup* group, const LogicalVolumeRecord& volume, fdisk::IFDiskItem* item);
  // Set when a mirror segment lies below the volume.
  bool hasMirrorSegment() const { return m_mirrorSegment; }
  void setMirrorSegment(bool mirror) { m_mirrorSegment = mirror; }

 private:
  bool m_mirrorSegment = false;
};

// A run of free extents of an LVM volume group: it links the group to the
// drives it occupies but holds no file system and is never listed.
class CLvmFreeSpaceVolume : public CVolume {
 public:
  CLvmFreeSpaceVolume(CGroup* group, const GUID& guid, fdisk::IFDiskItem* item);
};
