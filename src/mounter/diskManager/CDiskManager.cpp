/*
 * Holds the service's groups, volumes and disks, follows drives as they come and go, and mounts or
 * unmounts the volumes. An arriving drive joins the pending list, the whole list is scanned,
 * unusable groups are thinned out, and drives the scan could not read are still registered so that
 * their removal can be handled. A departing drive takes down every group that touches it and
 * leaves the groups' other drives pending for a later scan. One recursive mutex covers this state,
 * since locked methods call each other; helpers such as addPending and thinOutGroups take no lock
 * and count on the caller holding it.
 */
#include "mounter/diskManager/CDiskManager.h"

#include <algorithm>

#include "IFDiskItem.h"
#include "common/CLogger.h"
#include "common/CScopeTracer.h"
#include "common/Configuration.h"
#include "common/LogLevels.h"
#include "common/Registry.h"
#include "mounter/fdisk_code/fdisk_code.h"
#include "mounter/items/CMountThread.h"
#include "mounter/items/DiskId.h"
#include "enginehost/CFDISKRwBlock.h"
#include "platform/DriveTable.h"
#include "platform/Unicode.h"

// The format must be a string literal, because the path and the newline are joined to it by the
// preprocessor. __VA_OPT__ adds the comma only when arguments follow, so a plain message compiles
// too.
#define MANAGER_ERROR(format, ...) \
  TESSORY_LOG_ERROR("src\\mounter\\diskManager\\CDiskManager", format "\n" __VA_OPT__(, ) __VA_ARGS__)

namespace {
using Guard = std::lock_guard<std::recursive_mutex>;

void logServiceText(const char* text) { CLogger::instance().report(0, 0, LOG_LEVEL_SERVICE, "%s\n", text); }
}  // namespace

// Created once, even if several threads make the first call together, and never deleted, so no
// destructor runs at exit while other threads may still use it.
CDiskManager& CDiskManager::instance() {
  static CDiskManager* manager = new CDiskManager();
  return *manager;
}

CDiskManager::CDiskManager() { openServiceKey(); }

void CDiskManager::openServiceKey() {
  m_serviceKey = nullptr;
  // Set before the registry is touched, so the defaults hold on every early return and for each
  // value that cannot be read below.
  m_ugm = UgmRecord{static_cast<std::int32_t>(kDefaultUid), static_cast<std::int32_t>(kDefaultGid),
                    static_cast<std::int32_t>(kDefaultMode)};
  HKEY key = nullptr;
  const std::u16string subkey = productSubkey(kServiceSubkey);
  const std::uint32_t access = platform::KEY_ALL_ACCESS | platform::KEY_WOW64_32KEY;
  // Nothing installs the key before the first start, and the handle is taken
  // only here: without it, settings the GUI saves while this service runs
  // (automatic mounting, read-only, the volumes' own values) would wait for
  // the next start.
  if (platform::RegOpenKeyEx(platform::HKEY_LOCAL_MACHINE, subkey, access, &key) != platform::WIN_SUCCESS &&
      platform::RegCreateKeyEx(platform::HKEY_LOCAL_MACHINE, subkey, access, &key) != platform::WIN_SUCCESS)
    return;
  m_serviceKey = key;
  if (RegKeyExists(key, kUgmSubkey)) {
    std::uint32_t value = 0;
    if (regReadDword(key, kUgmSubkey, kValueUid, value) == REG_RESULT_OK) m_ugm.uid = static_cast<std::int32_t>(value);
    if (regReadDword(key, kUgmSubkey, kValueGid, value) == REG_RESULT_OK) m_ugm.gid = static_cast<std::int32_t>(value);
    if (regReadDword(key, kUgmSubkey, kValueMode, value) == REG_RESULT_OK)
      m_ugm.mode = static_cast<std::int32_t>(value);
    return;
  }
  // Only the first start gets here. A failed write is logged and nothing more, since m_ugm already
  // holds the same defaults.
  if (const std::uint32_t error = regCreateKey(key, kUgmSubkey); error != REG_RESULT_OK) {
    MANAGER_ERROR("Can not create ugm key. Error is %d", static_cast<int>(error));
    return;
  }
  if (const std::uint32_t error = regWriteDword(key, kUgmSubkey, kValueUid, kDefaultUid))
    MANAGER_ERROR("Can not create uid value. Error is %d", static_cast<int>(error));
  if (const std::uint32_t error = regWriteDword(key, kUgmSubkey, kValueGid, kDefaultGid))
    MANAGER_ERROR("Can not create gid value. Error is %d", static_cast<int>(error));
  if (const std::uint32_t error = regWriteDword(key, kUgmSubkey, kValueMode, kDefaultMode))
    MANAGER_ERROR("Can not create mode value. Error is %d", static_cast<int>(error));
}

void CDiskManager::resetForTests() {
  Guard guard(m_lock);
  m_registrations.clear();
  m_pendingDrives.clear();
  m_disks.clear();
  m_apfsVolumesSeen.clear();
  // Must come before openServiceKey(), which overwrites m_serviceKey and would leak the open
  // handle.
  if (m_serviceKey) platform::RegCloseKey(m_serviceKey);
  openServiceKey();
}

// Thinning runs after the scan because it judges finished groups. Disks of incomplete groups it
// removes stay pending, so the next attach scans them together with the new drive.
std::uint32_t CDiskManager::createTree() {
  CScopeTracer scope("CDiskManager::createTree()", 0, LOG_LEVEL_SERVICE);
  Guard guard(m_lock);
  std::vector<UnreadableDrive> unreadable = scanPhysicalDrives();
  thinOutGroups();
  thinOutMountPoints();
  registerDriveHandles(unreadable);
  return 0;
}

void CDiskManager::clearTree() {
  CScopeTracer scope("CDiskManager::clearTree()", 0, LOG_LEVEL_SERVICE);
  Guard guard(m_lock);
  // The GUIDs are copied first because detachGroup() erases from m_groups, which would invalidate
  // an iterator over it.
  std::vector<GUID> guids;
  for (const auto& [guid, group] : m_groups) guids.push_back(guid);
  for (const GUID& guid : guids) detachGroup(guid);
  // Disks no volume linked still point into the trees released below.
  for (auto it = m_disks.begin(); it != m_disks.end();) {
    if (it->second->volumeCount() == 0) {
      m_registrations.erase(it->second->driveNumber());
      it = m_disks.erase(it);
    } else {
      // A disk that still counts volumes stays in the map, so it has to let go of its item before
      // the partition managers are released.
      it->second->forgetItem();
      ++it;
    }
  }
  // Mount threads that an unmount-all gave up waiting for hold their own
  // references on the drives they read, so the drives may go now.
  for (Build& build : m_builds) {
    if (build.manager) releaseFDiskManager(build.manager);
    for (CFDISKRwBlock* drive : build.drives) drive->Release();
  }
  m_builds.clear();
}

namespace {
// The partition manager counts its references without a lock of its own.
std::mutex g_managerReferences;
}  // namespace

// Takes a reference under the mutex shared with releaseFDiskManager(). Count changes made around
// these two would race with them, and the mutex is not recursive, so neither may be entered again
// from inside AddRef or Release.
void CDiskManager::retainFDiskManager(fdisk::IFDiskManager* manager) {
  std::lock_guard<std::mutex> guard(g_managerReferences);
  manager->AddRef();
}

void CDiskManager::releaseFDiskManager(fdisk::IFDiskManager* manager) {
  std::lock_guard<std::mutex> guard(g_managerReferences);
  manager->Release();
}

// Hands over one reference on the manager, which may be null, and one on each drive. clearTree()
// releases them, so the caller must not do so after this call.
void CDiskManager::keepBuild(fdisk::IFDiskManager* manager, std::vector<CFDISKRwBlock*> drives) {
  Guard guard(m_lock);
  m_builds.push_back(Build{manager, std::move(drives)});
}

std::size_t CDiskManager::managerCount() {
  Guard guard(m_lock);
  return m_builds.size();
}

bool CDiskManager::attachGroup(std::shared_ptr<CGroup> group) {
  CScopeTracer scope("CDiskManager::attachGroup()", 0, LOG_LEVEL_SERVICE);
  Guard guard(m_lock);
  if (!group) return false;
  // Read before the pointer is moved from in the next statement.
  const GUID guid = group->guid();
  // A group already stored under this GUID wins: the new one is not kept, and the caller gets
  // false.
  return m_groups.emplace(guid, std::move(group)).second;
}

void CDiskManager::detachGroup(const GUID& groupGuid) {
  CScopeTracer scope("CDiskManager::detachGroup()", 0, LOG_LEVEL_SERVICE);
  Guard guard(m_lock);
  auto it = m_groups.find(groupGuid);
  if (it == m_groups.end()) return;
  // Keeps the group alive once the map has dropped it. It leaves the map before destroy() runs, so
  // a lookup made during the teardown no longer finds it.
  std::shared_ptr<CGroup> group = it->second;
  m_groups.erase(it);
  group->destroy();
}

std::shared_ptr<CGroup> CDiskManager::findGroup(const GUID& groupGuid) {
  Guard guard(m_lock);
  auto it = m_groups.find(groupGuid);
  return it == m_groups.end() ? nullptr : it->second;
}

MounterError CDiskManager::findRequestedVolume(const GUID& groupGuid, const GUID& volumeGuid,
                                               std::shared_ptr<CVolume>& out) {
  Guard guard(m_lock);
  out.reset();
  std::shared_ptr<CGroup> group = findGroup(groupGuid);
  if (!group) return MOUNTER_BAD_GROUP;
  out = group->findVolume(volumeGuid);
  // The container's own volume stays in the group when its slot 0 is empty.
  if (out && out->apfsSlot() && !out->isListed()) {
    out.reset();
    return MOUNTER_VOLUME_VANISHED;
  }
  if (out) return MOUNTER_OK;
  // Tells a volume that was here once from a GUID never heard of: only pairs recorded by
  // noteApfsVolume() are reported as vanished.
  return m_apfsVolumesSeen.count({groupGuid, volumeGuid}) ? MOUNTER_VOLUME_VANISHED : MOUNTER_BAD_VOLUME;
}

void CDiskManager::noteApfsVolume(const GUID& groupGuid, const GUID& volumeGuid) {
  Guard guard(m_lock);
  // A bound on what a service that runs for months keeps: forgetting only
  // turns a later 27 into an 11.
  if (m_apfsVolumesSeen.size() >= 65536) m_apfsVolumesSeen.clear();
  m_apfsVolumesSeen.insert({groupGuid, volumeGuid});
}

// Returns a copy, so the caller can walk the groups while others are attached or detached; the
// shared pointers keep each one alive meanwhile.
std::vector<std::shared_ptr<CGroup>> CDiskManager::getGroups() {
  Guard guard(m_lock);
  std::vector<std::shared_ptr<CGroup>> groups;
  for (const auto& [guid, group] : m_groups) groups.push_back(group);
  return groups;
}

bool CDiskManager::registerDisk(std::unique_ptr<CDisk> disk) {
  Guard guard(m_lock);
  if (!disk || disk->driveNumber() < 0) return false;
  // GUID and number are needed after the disk has been moved into the map, so both are read now.
  const GUID guid = disk->guid();
  const auto number = static_cast<std::uint32_t>(disk->driveNumber());
  // With the GUID already taken the new disk is refused and the stored one stays.
  if (!m_disks.emplace(guid, std::move(disk)).second) return false;
  // Several disk objects can share a drive, and the first to arrive opens the watch for all of
  // them.
  if (!m_registrations.count(number)) {
    DriveRegistration registration;
    registration.diskGuid = guid;
    if (registration.drive.open(number) != platform::WIN_SUCCESS) {
      // The disk stays registered; only its removal is not watched.
      CLogger::instance().report(0, 0, LOG_LEVEL_SERVICE, "Drive %u is not watched for removal\n", number);
      return true;
    }
    m_registrations.emplace(number, std::move(registration));
  }
  return true;
}

void CDiskManager::eraseDisk(const GUID& diskGuid) {
  CScopeTracer scope("CDiskManager::eraseDisk()", 0, LOG_LEVEL_SERVICE);
  Guard guard(m_lock);
  // Has to precede the loop: findDiskByNumber() could otherwise return the very disk being erased,
  // and the watch would stay tied to it.
  m_disks.erase(diskGuid);
  for (auto it = m_registrations.begin(); it != m_registrations.end(); ++it) {
    if (it->second.diskGuid == diskGuid) {
      // A drive can hold several disk objects (a volume group's disk beside
      // the drive's thinned-out partition table): the watch stays with the
      // drive while any of them is left.
      if (CDisk* other = findDiskByNumber(it->first))
        it->second.diskGuid = other->guid();
      else
        m_registrations.erase(it);
      // Erasing has invalidated the iterator in one of the branches, so the loop must end here.
      break;
    }
  }
}

// The map keeps ownership. The pointer is good only until the disk is erased, for instance by
// eraseDisk() or clearTree(), and the lock is already released when the caller gets it.
CDisk* CDiskManager::findDisk(const GUID& diskGuid) {
  Guard guard(m_lock);
  auto it = m_disks.find(diskGuid);
  return it == m_disks.end() ? nullptr : it->second.get();
}

// Searches all disks, as the map is keyed by GUID. When a drive has several disk objects, the
// first in map order is returned.
CDisk* CDiskManager::findDiskByNumber(std::uint32_t number) {
  Guard guard(m_lock);
  for (const auto& [guid, disk] : m_disks)
    if (disk->driveNumber() >= 0 && static_cast<std::uint32_t>(disk->driveNumber()) == number) return disk.get();
  return nullptr;
}

// Read from the registry on each call, so a saved change takes effect without a restart. A missing
// key or value means false.
bool CDiskManager::isReadOnly() {
  std::uint32_t value = 0;
  return m_serviceKey && regReadDword(m_serviceKey, u"", kValueReadOnly, value) == REG_RESULT_OK && value != 0;
}

// Off unless the registry holds a nonzero value; like the read-only setting, it is read afresh
// each time.
bool CDiskManager::isAutoMount() {
  std::uint32_t value = 0;
  return m_serviceKey && regReadDword(m_serviceKey, u"", kValueAutoMount, value) == REG_RESULT_OK && value != 0;
}

UgmRecord CDiskManager::getUgm() {
  Guard guard(m_lock);
  return m_ugm;
}

void CDiskManager::setUgm(const UgmRecord& ugm) {
  Guard guard(m_lock);
  struct Field {
    std::int32_t value;
    std::int32_t* stored;
    std::u16string_view name;
    const char* error;
  };
  const Field fields[] = {
      {ugm.uid, &m_ugm.uid, kValueUid, "uid"},
      {ugm.gid, &m_ugm.gid, kValueGid, "gid"},
      {ugm.mode, &m_ugm.mode, kValueMode, "mode"},
  };
  for (const Field& field : fields) {
    // -1 means "leave as it is": a record of 1000, -1, -1 changes the uid alone.
    if (field.value == -1) continue;
    const bool exists = m_serviceKey && regValueExists(m_serviceKey, kUgmSubkey, field.name);
    *field.stored = field.value;
    // The value in memory has changed by now; the registry is written only where the value was
    // already present.
    if (!exists) continue;
    if (const std::uint32_t error =
            regWriteDword(m_serviceKey, kUgmSubkey, field.name, static_cast<std::uint32_t>(field.value)))
      MANAGER_ERROR("Can not create %s value. Error is %d", field.error, static_cast<int>(error));
  }
}

// Keeps the list free of duplicates, so that a drive shared by several volumes is scanned once.
void CDiskManager::addPending(std::uint32_t number) {
  if (std::find(m_pendingDrives.begin(), m_pendingDrives.end(), number) == m_pendingDrives.end())
    m_pendingDrives.push_back(number);
}

std::vector<std::uint32_t> CDiskManager::pendingDrives() {
  Guard guard(m_lock);
  return m_pendingDrives;
}

void CDiskManager::rescanPendingDrives() {
  // Scans in ascending drive order, whatever order the drives were queued in.
  std::sort(m_pendingDrives.begin(), m_pendingDrives.end());
  std::vector<UnreadableDrive> unreadable;
  if (!m_pendingDrives.empty()) unreadable = scanListedDrives(m_pendingDrives);
  m_pendingDrives.clear();
  registerDriveHandles(unreadable);
}

// Disks with a negative drive number have no drive to scan; the cast would turn -1 into
// 4294967295.
void CDiskManager::addVolumeDisksToPending(const CVolume& volume) {
  for (CDisk* disk : volume.getDisks())
    if (disk->driveNumber() >= 0) addPending(static_cast<std::uint32_t>(disk->driveNumber()));
}

// Scans the new drive along with those left pending, so that a group spread over several drives
// can come together: with 3 pending, attaching 1 scans 1 and 3.
void CDiskManager::attachNumber(std::uint32_t number, bool thinMountPoints) {
  addPending(number);
  std::sort(m_pendingDrives.begin(), m_pendingDrives.end());
  std::vector<UnreadableDrive> unreadable = scanListedDrives(m_pendingDrives);
  // Cleared before thinning and not after it, because thinOutGroups() queues the disks of groups
  // that are still incomplete, and those must last until the next attach.
  m_pendingDrives.clear();
  thinOutGroups();
  if (thinMountPoints) thinOutMountPoints();
  registerDriveHandles(unreadable);
}

void CDiskManager::attachDevice(std::uint32_t number) {
  CScopeTracer scope("CDiskManager::attachDevice(diskN)", 0, LOG_LEVEL_SERVICE);
  // The number may come straight from a pipe request.
  if (number >= platform::kMaxDrives) {
    CLogger::instance().report(0, 0, LOG_LEVEL_SERVICE, "Drive number %u is out of range\n", number);
    return;
  }
  Guard guard(m_lock);
  attachNumber(number, false);
}

void CDiskManager::attachDevice(DriveHandle handle) {
  CScopeTracer scope("CDiskManager::attachDevice(HANDLE)", 0, LOG_LEVEL_SERVICE);
  if (!handle.valid()) {
    MANAGER_ERROR("Bad device handle");
    return;
  }
  Guard guard(m_lock);
  attachNumber(handle.number, false);
}

void CDiskManager::attachDevice(const std::u16string& devicePath) {
  CScopeTracer scope("CDiskManager::attachDevice()", 0, LOG_LEVEL_SERVICE);
  Guard guard(m_lock);
  const std::string path = platform::utf16ToUtf8(devicePath);
  platform::PhysicalDrive drive;
  // Opened only to check that the path can be used as a drive. It is closed again at once, and the
  // work below goes by number.
  if (const std::uint32_t error = drive.openPath(path, 0); error != platform::WIN_SUCCESS) {
    MANAGER_ERROR("Can not get a disk handle. Error code is %d", static_cast<int>(error));
    return;
  }
  drive.close();
  platform::DriveTable& table = platform::DriveTable::instance();
  std::optional<std::uint32_t> number = table.numberOf(path);
  // A device the table does not know yet is added under its bare name: "/dev/sdb" loses its
  // five-character prefix and is attached as "sdb".
  if (!number && path.rfind("/dev/", 0) == 0) number = table.attach(std::string_view(path).substr(5));
  if (!number) {
    MANAGER_ERROR("Can not get a disk number. Error code is %d", static_cast<int>(platform::WIN_FILE_NOT_FOUND));
    return;
  }
  attachNumber(*number, true);
}

// Gives a handle only for a registered drive, which is also what detachDevice() demands.
std::optional<DriveHandle> CDiskManager::findDriveHandle(std::uint32_t number) {
  Guard guard(m_lock);
  if (!m_registrations.count(number)) return std::nullopt;
  return DriveHandle{number};
}

// One disk on the drive is enough: a group spanning drives 1 and 2 is found for either number.
std::vector<GUID> CDiskManager::findGroupsOnDrive(std::uint32_t number) {
  std::vector<GUID> found;
  for (const auto& [guid, group] : m_groups) {
    bool onDrive = false;
    for (const auto& volume : group->getVolumes()) {
      for (CDisk* disk : volume->getDisks())
        if (disk->driveNumber() >= 0 && static_cast<std::uint32_t>(disk->driveNumber()) == number) onDrive = true;
    }
    if (onDrive) found.push_back(guid);
  }
  return found;
}

void CDiskManager::detachDevice(DriveHandle handle, bool forget) {
  CScopeTracer scope("CDiskManager::detachDevice()", 0, LOG_LEVEL_SERVICE);
  Guard guard(m_lock);
  if (!handle.valid() || !m_registrations.count(handle.number)) {
    logServiceText("This disk HANDLE is not registered");
    return;
  }
  // Collected before anything is changed, since the search goes through the volumes that
  // detachGroup() takes apart.
  const std::vector<GUID> groups = findGroupsOnDrive(handle.number);
  for (const GUID& guid : groups) {
    // The group's other drives are queued because their volumes are about to go and need a new
    // scan to return. For a group on drives 1 and 2, detaching 1 leaves 2 pending. The scan itself
    // is left to rescanPendingDrives() or the next attach.
    for (const auto& volume : m_groups[guid]->getVolumes()) addVolumeDisksToPending(*volume);
    m_pendingDrives.erase(std::remove(m_pendingDrives.begin(), m_pendingDrives.end(), handle.number),
                          m_pendingDrives.end());
  }
  // Without forget the registration stays, so a later detach of the same handle is still accepted.
  if (forget) m_registrations.erase(handle.number);
  // Kept apart from the loop above, which still needs the volumes of each group to list their
  // drives.
  for (const GUID& guid : groups) detachGroup(guid);
}

void CDiskManager::registerDriveHandles(std::vector<UnreadableDrive>& drives) {
  for (UnreadableDrive& unreadable : drives) {
    // An existing registration keeps its own open drive, and one that could not be opened has
    // nothing to watch.
    if (m_registrations.count(unreadable.number) || !unreadable.drive.isOpen()) continue;
    DriveRegistration registration;
    std::uint32_t style = 0;
    std::uint64_t size = 0;
    getDiskIdFromLayout(unreadable.number, registration.diskGuid, style, size);
    // The open drive passes to the registration, which keeps it until the entry is erased.
    registration.drive = std::move(unreadable.drive);
    m_registrations.emplace(unreadable.number, std::move(registration));
  }
}

void CDiskManager::thinOutGroups() {
  std::vector<GUID> removed;
  std::vector<std::shared_ptr<CGroup>> groups;
  for (const auto& [guid, group] : m_groups) groups.push_back(group);
  for (const auto& group : groups) {
    // A group stays only if its file system is known and all its parts are present.
    if (group->hasKnownFileSystem() && group->isComplete()) continue;
    const std::u16string text = guidToString(group->guid());
    // Fails, keeping the key, while it holds volume settings.
    if (m_serviceKey && !text.empty()) platform::RegDeleteKey(m_serviceKey, text);
    removed.push_back(group->guid());
    // Only incomplete groups are queued, as another drive may complete them. A complete group
    // without a known file system would not gain from that. This must precede destroy(), while the
    // volumes can still be listed.
    if (!group->isComplete())
      for (const auto& volume : group->getVolumes()) addVolumeDisksToPending(*volume);
    group->destroy();
    CLogger::instance().reportW(0, 0, LOG_LEVEL_SERVICE, u"ThinOut group \"" + text + u"\"\n");
  }
  // The map is changed only after the loop, once every group has been judged.
  for (const GUID& guid : removed) m_groups.erase(guid);
}

void CDiskManager::thinOutMountPoints() {
  // The kernel gives partitions no drive letters of ours: nothing is in the
  // way of the service's own mounts.
}

// With automatic mounting off nothing is mounted, and the answer is still MOUNTER_OK.
MounterError CDiskManager::mount() {
  CScopeTracer scope("CDiskManager::mount()", 0, LOG_LEVEL_SERVICE);
  Guard guard(m_lock);
  if (isAutoMount()) mountAll();
  return MOUNTER_OK;
}

// Works in two passes. Volumes with a mount point of their own go first, so that a free letter
// handed to another volume cannot be the one they are set to use. The second pass gives letters to
// those still unmounted, including any whose own mount point did not work.
void CDiskManager::mountAll() {
  const bool readOnlyForAll = isReadOnly();
  const std::vector<std::shared_ptr<CGroup>> groups = getGroups();
  for (const auto& group : groups) {
    for (const auto& volume : group->getVolumes()) {
      // Also serves the second pass, which relies on the settings loaded here.
      volume->reloadSettings();
      if (volume->isMounted() || !volume->automountable() || volume->mountPoint().empty()) continue;
      volume->mount(volume->mountPoint(), readOnlyForAll || volume->isReadOnly());
    }
  }
  char16_t letter = findFreeDriveLetter();
  for (const auto& group : groups) {
    for (const auto& volume : group->getVolumes()) {
      if (volume->isMounted() || !volume->automountable()) continue;
      std::u16string point = u" :\\";
      point[0] = (letter >= u'a' && letter <= u'z') ? static_cast<char16_t>(letter - u'a' + u'A') : letter;
      volume->mount(point, readOnlyForAll || volume->isReadOnly());
      // Asked again after each attempt, because the letter just used may no longer be free.
      letter = findFreeDriveLetter();
    }
  }
}

// The lock is held during the wait, so other locked calls on the manager block until the threads
// finish or the time runs out.
MounterError CDiskManager::unmount(std::uint32_t milliseconds) {
  CScopeTracer scope("CDiskManager::unmount()", 0, LOG_LEVEL_SERVICE);
  Guard guard(m_lock);
  return unmountAll(milliseconds);
}

MounterError CDiskManager::unmountAll(std::uint32_t milliseconds) {
  for (const auto& group : getGroups()) {
    for (const auto& volume : group->getVolumes()) {
      if (!volume->isMounted()) continue;
      // A null pointer means there is no thread to wait for.
      if (std::shared_ptr<CMountThread> thread = volume->unmountSleep()) m_unmountWaitList.push_back(thread);
    }
  }
  // The list can also hold threads from an earlier call that ran out of time, so it may be
  // non-empty even when no volume is mounted now.
  if (m_unmountWaitList.empty()) return MOUNTER_OK;
  if (milliseconds == kInfinite) {
    for (const auto& thread : m_unmountWaitList) thread->wait();
  } else if (!CMountThread::waitAll(m_unmountWaitList, std::chrono::milliseconds(milliseconds))) {
    // The list is kept on purpose: calling again goes on waiting for the same threads, whose
    // volumes may no longer count as mounted and would not be collected a second time.
    return MOUNTER_NEED_MORE_TIME;
  }
  m_unmountWaitList.clear();
  return MOUNTER_OK;
}
