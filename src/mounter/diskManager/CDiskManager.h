#pragma once
// The service's process-wide owner of the disk tree: groups with their volume
// items, disk objects, the drives it watches for removal, and the default
// owner and mode of every mount. One re-entrant lock covers tree building,
// clearing, attach, detach, mount-all and unmount-all (waits included);
// request handlers take it only around their lookups (lookup()).
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "common/Guid.h"
#include "common/MounterError.h"
#include "common/ServiceUtils.h"
#include "mounter/items/CDisk.h"
#include "mounter/items/CGroup.h"
#include "mounter/items/CVolume.h"
#include "mounter/volumeManager/UgmRecord.h"
#include "platform/PhysicalDrive.h"
#include "platform/Registry.h"

class CMountThread;
class CFDISKRwBlock;
namespace fdisk {
class IFDiskManager;
}

// The registration of a watched drive, standing in for the drive HANDLE that
// removal and medium-arrival notifications name: the drive's number.
struct DriveHandle {
  std::uint32_t number = 0xFFFFFFFF;
  bool valid() const { return number < 256; }
};

// An unreadable drive: opened, but no medium (size 0). The open drive goes to
// registerDriveHandles, which watches it for a medium arriving.
struct UnreadableDrive {
  std::uint32_t number = 0;
  platform::PhysicalDrive drive;
};

struct ApfsVolumeKeyLess {
  bool operator()(const std::pair<GUID, GUID>& a, const std::pair<GUID, GUID>& b) const {
    if (!(a.first == b.first)) return guidLess(a.first, b.first);
    return guidLess(a.second, b.second);
  }
};

class CDiskManager {
 public:
  // Unlimited time for unmount().
  static constexpr std::uint32_t kInfinite = 0xFFFFFFFF;

  static CDiskManager& instance();

  // Scans drives 0 to 255, builds groups and volumes (automounting when
  // "AutoMount" is on), thins out groups without a known file system and
  // starts watching the drives. Built on top of what the maps hold. 0.
  std::uint32_t createTree();
  // Detaches every group (unmounting and waiting for its mounts) and releases
  // the partition managers and the drives of every build.
  void clearTree();

  // The lock the handlers take around lookups; re-entrant.
  std::recursive_mutex& lock() { return m_lock; }
  // Group by GUID (takes the lock); null when absent.
  std::shared_ptr<CGroup> findGroup(const GUID& groupGuid);
  // The groups in GUID order (copied under the lock).
  std::vector<std::shared_ptr<CGroup>> getGroups();

  // The volume a request's disk and volume GUIDs name: 0, or 10 (no such
  // group), 11 (no such volume) or 27 (an APFS volume this service listed in
  // that group before, gone since a rescan or refresh). The one place where a
  // record's GUID becomes a volume, for one volume of an APFS container too:
  // its container's device is the volume's (createBlockDevice) and its slot
  // is apfsSlot()->slot.
  MounterError findRequestedVolume(const GUID& groupGuid, const GUID& volumeGuid, std::shared_ptr<CVolume>& out);
  // Remembers that the group listed this APFS volume (kept over refreshes).
  void noteApfsVolume(const GUID& groupGuid, const GUID& volumeGuid);

  // Lock held by the caller.
  bool attachGroup(std::shared_ptr<CGroup> group);
  void detachGroup(const GUID& groupGuid);
  // False when the drive number is negative or the GUID is present (the new
  // disk is then not taken; the registered one stays).
  bool registerDisk(std::unique_ptr<CDisk> disk);
  void eraseDisk(const GUID& diskGuid);
  CDisk* findDisk(const GUID& diskGuid);
  CDisk* findDiskByNumber(std::uint32_t number);

  // Global settings, read from the registry on every call (no lock).
  bool isReadOnly();
  bool isAutoMount();
  UgmRecord getUgm();
  // A field of -1 keeps the stored value; the registry value is written only
  // when it exists.
  void setUgm(const UgmRecord& ugm);

  // Re-probe or arrival of drive `number` (numbers above 255 are ignored).
  void attachDevice(std::uint32_t number);
  // A medium arrived on a watched drive.
  void attachDevice(DriveHandle handle);
  // A disk arrived: its image file or block device ("/dev/sdb"), looked up in
  // the drive table.
  void attachDevice(const std::u16string& devicePath);
  // A watched drive is going or gone: detaches its groups (unmounting their
  // volumes) and, with `forget`, stops watching it.
  void detachDevice(DriveHandle handle, bool forget);
  // The watch registration of drive `number`, when it is watched.
  std::optional<DriveHandle> findDriveHandle(std::uint32_t number);

  // Mounts everything by the stored settings when "AutoMount" is on. 0.
  MounterError mount();
  // Unmounts every mounted volume and waits for the mount threads for at most
  // `milliseconds` (kInfinite: no limit): 0, or 20 when time ran out (the
  // threads are waited for again by the next call, and clearTree drains them
  // before releasing the drives they read).
  MounterError unmount(std::uint32_t milliseconds);

  // The service key (null when it cannot be opened).
  platform::HKEY serviceKey() const { return m_serviceKey; }

  // Internal steps, lock held.
  void thinOutGroups();
  void thinOutMountPoints();
  void registerDriveHandles(std::vector<UnreadableDrive>& drives);
  void mountAll();
  MounterError unmountAll(std::uint32_t milliseconds);
  // Drives whose notification is pending a rescan (tests).
  std::vector<std::uint32_t> pendingDrives();
  // Number of partition managers alive (tests).
  std::size_t managerCount();
  // Forgets the registry key and reopens it; drops the watch registrations
  // and pending drives (tests that change TESSORY_ROOT). The tree must be
  // cleared.
  void resetForTests();

  // References on a partition manager taken and dropped by other threads than
  // the tree builder's (a mount reading a logical volume keeps the manager's
  // structures alive past a clearTree that gave up waiting for it).
  static void retainFDiskManager(fdisk::IFDiskManager* manager);
  static void releaseFDiskManager(fdisk::IFDiskManager* manager);

  // Keeps a partition manager and the drives it was built over until the tree
  // is cleared (tree builder).
  void keepBuild(fdisk::IFDiskManager* manager, std::vector<CFDISKRwBlock*> drives);

 private:
  CDiskManager();
  void openServiceKey();
  void rescanPendingDrives();
  void addPending(std::uint32_t number);
  void addVolumeDisksToPending(const CVolume& volume);
  std::vector<GUID> findGroupsOnDrive(std::uint32_t number);
  void attachNumber(std::uint32_t number, bool thinMountPoints);

  struct DriveRegistration {
    platform::PhysicalDrive drive;  // kept open while watched
    GUID diskGuid;
  };
  struct Build {
    fdisk::IFDiskManager* manager = nullptr;
    std::vector<CFDISKRwBlock*> drives;
  };

  platform::HKEY m_serviceKey = nullptr;
  std::map<GUID, std::shared_ptr<CGroup>, GuidLess> m_groups;
  std::map<GUID, std::unique_ptr<CDisk>, GuidLess> m_disks;
  std::map<std::uint32_t, DriveRegistration> m_registrations;
  UgmRecord m_ugm;
  std::recursive_mutex m_lock;
  std::vector<std::uint32_t> m_pendingDrives;
  std::vector<Build> m_builds;
  std::vector<std::shared_ptr<CMountThread>> m_unmountWaitList;
  // (group, volume) of every APFS volume listed since the service started.
  std::set<std::pair<GUID, GUID>, ApfsVolumeKeyLess> m_apfsVolumesSeen;
};
