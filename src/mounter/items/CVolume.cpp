#include "mounter/items/CVolume.h"

#include <algorithm>
#include <functional>
#include <cwctype>
#include <optional>

#include "common/CLogger.h"
#include "common/CScopeTracer.h"
#include "common/Configuration.h"
#include "common/LogLevels.h"
#include "common/Registry.h"
#include "mounter/diskManager/CDiskManager.h"
#include "mounter/dokanBridge/torv_thread.h"
#include "mounter/items/CDisk.h"
#include "mounter/items/CGroup.h"
#include "mounter/items/ApfsUnlock.h"
#include "mounter/items/CMountThread.h"
#include "mounter/items/DiskId.h"
#include "enginehost/CFDISKRwBlock.h"
#include "platform/DriveLetters.h"
#include "platform/LocalVolumes.h"
#include "platform/Unicode.h"
#include "platform/dokan/Dokan.h"
#include "apfs/CApfsFileSystem.h"
#include "apfs/CApfsVolume.h"
#include "probe/CVolumeProbe.h"
#include "unixfs/Encoding.h"

#define VOLUME_ERROR(format, ...) TESSORY_LOG_ERROR("src\\mounter\\items\\CVolume", format "\n" __VA_OPT__(, ) __VA_ARGS__)

namespace {

using TORV::kInitOut800000;
using TORV::kInitOutReadOnlySupport;
using TORV::kInitOutReplayNotAllowed;
using TORV::kInitOutUnsupportedFeatures;

// Wide lines end with their own line feed, as every other log line does.
void logService(const std::u16string& text) { CLogger::instance().reportW(0, 0, LOG_LEVEL_SERVICE, text + u"\n"); }

// The partition's device as a mount reads it: read-only whatever it was asked,
// and holding its own references on the drives below it (and, for a logical
// volume, on the partition manager whose structures map it), so that they
// live as long as the mount thread reads through it.
class CMountDevice : public api::IDeviceRWBlock {
 public:
  CMountDevice(api::IDeviceRWBlock* partition, std::vector<CFDISKRwBlock*> drives, fdisk::IFDiskManager* manager)
      : m_partition(partition), m_drives(std::move(drives)), m_manager(manager) {
    for (CFDISKRwBlock* drive : m_drives) drive->AddRef();
    if (m_manager) CDiskManager::retainFDiskManager(m_manager);
  }
  bool IsReadOnly() override { return true; }
  std::uint32_t GetSectorSize() override { return m_partition->GetSectorSize(); }
  std::uint64_t GetSize() override { return m_partition->GetSize(); }
  std::uint32_t Read(const std::uint64_t* offset, void* buffer, std::uint32_t bytes, std::uint32_t flags) override {
    return m_partition->Read(offset, buffer, bytes, flags);
  }
  std::uint32_t Write(const std::uint64_t*, const void*, std::uint32_t, std::uint32_t) override {
    return fdisk::kErrReadOnly;
  }
  std::uint32_t Flush(std::uint32_t) override { return fdisk::kOk; }
  std::uint32_t IoControl(std::uint32_t code, const void* in, std::uint32_t inSize, void* out, std::uint32_t outSize,
                          std::uint32_t* returned) override {
    if (code == fdisk::FDISK_DEV_SET_READ_ONLY) {
      if (returned) *returned = 0;
      return fdisk::kErrReadOnly;
    }
    return m_partition->IoControl(code, in, inSize, out, outSize, returned);
  }
  void Release() override {
    m_partition->Release();
    for (CFDISKRwBlock* drive : m_drives) drive->Release();
    if (m_manager) CDiskManager::releaseFDiskManager(m_manager);
    delete this;
  }

 private:
  ~CMountDevice() override = default;
  api::IDeviceRWBlock* m_partition;
  std::vector<CFDISKRwBlock*> m_drives;
  fdisk::IFDiskManager* m_manager;
};

// Whether a slot listed as `listed` holds another volume now. A volume whose
// UUID cannot be read now is not called another: it answers as damaged. One
// that could not be read when listed and can now is not known to be the same.
bool holdsAnotherVolume(const ApfsSlot& listed, const ApfsSlot& now) {
  return !(now.uuid == GUID{}) && !(now.uuid == listed.uuid);
}

bool isLogicalGroup(std::uint32_t groupType) { return groupType == GROUP_TYPE_LVM || groupType == GROUP_TYPE_LDM; }

std::u16string volumeKey(const GUID& groupGuid, const GUID& volumeGuid) {
  return guidToString(groupGuid) + u"\\" + guidToString(volumeGuid);
}

bool readFlag(HKEY service, const std::u16string& key, std::u16string_view name, bool& out) {
  std::u16string value;
  if (regReadString(service, key, name, value) != REG_RESULT_OK) return false;
  out = value == u"1";
  return true;
}

// "X:\..." or an absolute directory: 0, or the status that refuses it.
MounterError checkMountPoint(std::u16string& point) {
  if (!point.empty() && point[0] == u'/') {
    const std::string dir = platform::dokan::mountPointDirectory(point.c_str());
    if (dir.empty() || !platform::isFreeMountDirectory(dir)) {
      VOLUME_ERROR("Bad mount point");
      return MOUNTER_BAD_MOUNT_POINT;
    }
    return MOUNTER_OK;
  }
  if (point.size() < 3 || point[1] != u':' || point[2] != u'\\') {
    VOLUME_ERROR("Bad mount point");
    return MOUNTER_BAD_MOUNT_POINT;
  }
  if (point[0] >= u'a' && point[0] <= u'z') point[0] = static_cast<char16_t>(point[0] - u'a' + u'A');
  if (point[0] < u'A' || point[0] > u'Z') {
    VOLUME_ERROR("Bad drive letter");
    return MOUNTER_BAD_DRIVE_LETTER;
  }
  if (point.size() == 3) {
    if (!isDriveLetterFree(point[0])) {
      CLogger::instance().report(0, 0, LOG_LEVEL_ERROR, "Letter has been already assigned\n");
      return MOUNTER_BAD_DRIVE_LETTER;
    }
    return MOUNTER_OK;
  }
  // A folder below a letter: the letter may be in use, the folder must be free.
  const std::string dir = platform::dokan::mountPointDirectory(point.c_str());
  if (dir.empty() || !platform::isFreeMountDirectory(dir)) {
    VOLUME_ERROR("Bad mount point");
    return MOUNTER_BAD_MOUNT_POINT;
  }
  return MOUNTER_OK;
}

}  // namespace

CVolume::CVolume(CGroup* group, fdisk::IFDiskItem* item) : m_item(item), m_group(group) {
  if (group) {
    m_groupGuid = group->guid();
    m_groupType = group->type();
  }
}

CVolume::CVolume(CGroup* group, const CVolume& container, const GUID& guid, const ApfsSlot& slot)
    : CVolume(group, container.item()) {
  m_partitionStart = container.m_partitionStart;
  m_partitionLength = container.m_partitionLength;
  {
    std::lock_guard<std::mutex> guard(container.m_state);
    m_totalSize = container.m_totalSize;
    m_freeBytes = container.m_freeBytes;
    m_initFlags = container.m_initFlags;
    m_fsName = container.m_fsName;
  }
  {
    std::lock_guard<std::mutex> guard(m_state);
    m_guid = guid;
    m_partitionNumber = container.partitionNumber();
    m_fsType = kFsTypeApfs;
    m_writableFs = false;
    m_slotOf = container.guid();
  }
  setApfsSlot(slot);
  if (m_group) loadSettings(m_groupGuid);
}

CVolume::~CVolume() = default;

void CVolume::initialise(const GUID& guid, std::uint64_t totalSize, std::uint32_t partitionNumber, bool setsGroupFlag) {
  probe();
  {
    std::lock_guard<std::mutex> guard(m_state);
    if (setsGroupFlag && m_fsType != 0 && m_group) m_group->setKnownFileSystem(true);
    m_guid = guid;
    m_totalSize = totalSize;
    m_partitionNumber = partitionNumber;
  }
  if (m_group) loadSettings(m_groupGuid);
}

void CVolume::setIdentity(const GUID& guid, std::uint32_t partitionNumber) {
  std::lock_guard<std::mutex> guard(m_state);
  m_guid = guid;
  m_partitionNumber = partitionNumber;
}

void CVolume::setPartitionExtent(std::uint64_t start, std::uint64_t length) {
  m_partitionStart = start;
  m_partitionLength = length;
}

std::uint32_t CVolume::createBlockDevice(api::IDeviceRWBlock** device, bool readOnly) {
  *device = nullptr;
  fdisk::IFDiskItem* partition = item();
  if (!partition) {
    VOLUME_ERROR("Fdisk handle is nullptr");
    return MOUNTER_DISK_NOT_RECOGNIZED;
  }
  // Served disks are never written: the partition device is opened read-only
  // whatever the caller asks.
  (void)readOnly;
  api::IDeviceRWBlock* opened = nullptr;
  const std::uint32_t status = partition->OpenRWBlock(&opened, true);
  if (status != fdisk::kOk || !opened) return status ? status : fdisk::kErrInvalid;
  // A partition item knows its drive; a logical volume reads the drives of
  // the disks it was linked to.
  std::vector<CFDISKRwBlock*> drives;
  auto addDrive = [&drives](api::IDeviceRWBlock* disk) {
    auto* drive = dynamic_cast<CFDISKRwBlock*>(disk);
    if (drive && std::find(drives.begin(), drives.end(), drive) == drives.end()) drives.push_back(drive);
  };
  addDrive(partition->GetDiskRWBlock());
  fdisk::IFDiskManager* manager = partition->GetManager();
  for (CDisk* disk : getDisks())
    if (manager && disk->driveNumber() >= 0) addDrive(manager->GetDisk(static_cast<std::uint32_t>(disk->driveNumber())));
  *device = new CMountDevice(opened, std::move(drives), isLogicalGroup(m_groupType) ? manager : nullptr);
  return fdisk::kOk;
}

void CVolume::probe() {
  if (isApfsSlotVolume()) {
    // Its own slot of the container, listed again; the file system stays.
    applyApfsListing(listContainer());
    return;
  }
  {
    std::lock_guard<std::mutex> guard(m_state);
    m_fsType = 0;
    m_apfs.reset();
    m_apfsListing.clear();
  }
  const TorvManagers managers = torvManagers();
  if (!managers.memory || !managers.strings || !managers.time || !managers.log) return;
  api::IDeviceRWBlock* device = nullptr;
  if (createBlockDevice(&device, false) != fdisk::kOk) return;
  TORV::CVolumeProbe probe;
  const api::PlatformRecord record{managers.memory, managers.strings, managers.log, nullptr, managers.time};
  probe.Init(managers.memory, &record);
  std::uint32_t type = 0, flags = 0;
  const TORV::Status status = probe.Mount(&device, managers.time, managers.log, &type, &flags);
  // An APFS container is listed whatever the engine's choice of a default
  // volume made of it (even none): each volume is judged on its own.
  std::optional<std::vector<ApfsSlot>> apfs;
  if (type == kFsTypeApfs || status != 0) apfs = listApfsSlots(device);
  std::unique_lock<std::mutex> guard(m_state);
  m_initFlags = flags;
  if (status == 0 || (flags & kInitOutUnsupportedFeatures)) {
    m_fsType = type;
    m_writableFs = (type & TORV::kReadOnlyFsTypes) == 0;
    if (status != 0 && !apfs) m_noAutomount = true;
    if (TORV::CFileSystem* fs = probe.GetFileSystem()) {
      std::uint64_t freeBlocks = 0, totalBlocks = 0;
      std::uint32_t blockSize = 0;
      char16_t name[260] = {};
      if (fs->GetVolumeInfo(&freeBlocks, &totalBlocks, &blockSize, nullptr, 0, nullptr, TORV::kEncodingUtf16, name,
                            260, nullptr, nullptr) == 0) {
        name[259] = 0;
        m_totalSize = static_cast<std::uint64_t>(blockSize) * totalBlocks;
        m_freeBytes = static_cast<std::uint64_t>(blockSize) * freeBlocks;
        m_label = name;
      }
      const char* fsName = fs->GetFsName();
      m_fsName = fsName ? fsName : "";
      // Its snapshots are reached under the mount's .snapshots folder. This
      // record stands for slot 0; the container's other volumes say so in
      // their own slot's listing.
      m_hasSnapshots = false;
      if (type == TORV::kFsTypeApfs)
        if (TORV::apfs::CApfsVolume* served = static_cast<TORV::apfs::CApfsFileSystem*>(fs)->ServedVolume();
            served && served->Slot() == 0) {
          served->ReadSnapshotRecords();
          m_hasSnapshots = served->SnapshotCount() > 0;
        }
    }
  }
  probe.Close();
  device->Release();
  if (!apfs) return;
  m_fsType = kFsTypeApfs;
  m_writableFs = false;
  if (m_fsName.empty()) m_fsName = "apfs";
  m_apfsListing = *apfs;
  guard.unlock();
  applyApfsListing(apfs);
}

void CVolume::applyApfsListing(const std::optional<std::vector<ApfsSlot>>& listing) {
  const std::uint32_t slot = apfsSlotNumber();
  const std::optional<ApfsSlot> known = apfsSlot();
  const ApfsSlot* found = nullptr;
  if (listing) {
    for (const ApfsSlot& candidate : *listing)
      if (candidate.slot == slot) found = &candidate;
  }
  // The slot now holds another volume (one deleted, another made): this one
  // is gone as surely as an empty slot.
  // (Slot 0 is the partition's own volume, whichever volume it holds.)
  if (found && known && isApfsSlotVolume() && holdsAnotherVolume(*known, *found)) found = nullptr;
  if (found) {
    setApfsSlot(*found);
    return;
  }
  ApfsSlot gone = known.value_or(ApfsSlot{});
  gone.slot = slot;
  gone.refusal = MOUNTER_VOLUME_VANISHED;
  setApfsSlot(gone);
}

void CVolume::setApfsSlot(const ApfsSlot& slot) {
  std::lock_guard<std::mutex> guard(m_state);
  m_apfs = slot;
  if (slot.refusal != MOUNTER_VOLUME_VANISHED) m_label = slot.name;
}

std::optional<ApfsSlot> CVolume::apfsSlot() const {
  std::lock_guard<std::mutex> guard(m_state);
  return m_apfs;
}

std::vector<ApfsSlot> CVolume::apfsListing() const {
  std::lock_guard<std::mutex> guard(m_state);
  return m_apfsListing;
}

std::uint32_t CVolume::apfsSlotNumber() const {
  std::lock_guard<std::mutex> guard(m_state);
  return m_apfs ? m_apfs->slot : 0;
}

bool CVolume::isListed() const {
  std::lock_guard<std::mutex> guard(m_state);
  // A mount of a volume that left its slot stays listed until it is unmounted.
  const bool mounted = m_mounted && m_thread && !m_thread->ended();
  return m_fsType != 0 && (mounted || !(m_apfs && m_apfs->refusal == MOUNTER_VOLUME_VANISHED));
}

bool CVolume::eligibleForMountAll() const {
  std::lock_guard<std::mutex> guard(m_state);
  if (m_fsType == 0) return false;
  if (!m_apfs) return true;
  // A disk of one volume is mounted as it always was, whatever its role.
  return m_apfs->refusal == MOUNTER_OK && (m_apfs->holdsUserFiles() || m_apfs->containerVolumes <= 1);
}

bool CVolume::automountable() const { return eligibleForMountAll() && !noAutomount(); }

std::optional<std::vector<ApfsSlot>> CVolume::listContainer() {
  api::IDeviceRWBlock* device = nullptr;
  if (createBlockDevice(&device, true) != fdisk::kOk) return std::nullopt;
  std::optional<std::vector<ApfsSlot>> listing = listApfsSlots(device);
  device->Release();
  return listing;
}

ApfsSnapshotListing CVolume::listSnapshots() {
  const std::optional<ApfsSlot> slot = apfsSlot();
  if (!slot) return {};
  // Listed without a key, a volume mounted by an unlock reads as locked; its
  // key is held while it is mounted (as volumeRecord says).
  const bool unlocked = (slot->stateBits & VOLUME_STATE_APFS_UNLOCKED) != 0 ||
                        ((slot->stateBits & VOLUME_STATE_APFS_LOCKED) != 0 && isMounted());
  api::IDeviceRWBlock* device = nullptr;
  if (createBlockDevice(&device, true) != fdisk::kOk) {
    ApfsSnapshotListing gone;
    gone.status = MOUNTER_DISK_NOT_RECOGNIZED;
    return gone;
  }
  ApfsSnapshotListing listing = listApfsSnapshots(device, slot->slot, slot->uuid, unlocked);
  device->Release();
  return listing;
}

MounterError CVolume::recheckApfsSlot() {
  const std::optional<ApfsSlot> listed = apfsSlot();
  applyApfsListing(listContainer());
  const std::optional<ApfsSlot> now = apfsSlot();
  MounterError refusal = now.value_or(ApfsSlot{}).refusal;
  // The partition's own volume keeps the partition's GUID, so a request for
  // it names no volume of its own: one made in its slot since it was listed
  // takes the record, but is not the volume the caller chose.
  if (listed && now && holdsAnotherVolume(*listed, *now)) refusal = MOUNTER_VOLUME_VANISHED;
  if (refusal != MOUNTER_OK)
    CLogger::instance().reportW(0, 0, LOG_LEVEL_SERVICE,
                                u"APFS volume " + guidToString(guid()) + u" is not mounted: status " +
                                    platform::utf8ToUtf16(std::to_string(static_cast<int>(refusal))) + u"\n");
  return refusal;
}

MounterError CVolume::mount(const std::u16string& mountPoint, bool readOnlyRequest,
                            const MountRequester* requester, VolumeUnlock* unlock) {
  CScopeTracer scope("CVolume::mount", 0, LOG_LEVEL_SERVICE);
  // Taken before the volume's own lock: the manager's lock may be held by a
  // thread that waits for this volume.
  std::optional<MountRequester> effective;
  if (requester) {
    effective = *requester;
  } else {
    std::lock_guard<std::mutex> guard(m_state);
    effective = m_lastRequester;
  }
  const UgmRecord ugm = effective ? effective->ugm : CDiskManager::instance().getUgm();
  const bool globalReadOnly = CDiskManager::instance().isReadOnly();
  std::lock_guard<std::mutex> operation(m_operation);
  if (isMounted()) {
    CLogger::instance().reportW(0, 0, LOG_LEVEL_ERROR,
                                u"#####ERROR( src\\mounter\\items\\CVolume ): Volume has been already mounted on " +
                                    this->mountPoint() + u":\n");
    return MOUNTER_MOUNT_ERROR;
  }
  if (fsType() == 0) {
    VOLUME_ERROR("Volume has unknown or corrupted file system!");
    return MOUNTER_INVALID_PARAMETERS;
  }
  if (apfsSlot()) {
    // A locked volume is what an unlock comes to open.
    const MounterError refused = recheckApfsSlot();
    if (refused != MOUNTER_OK && !(unlock && refused == MOUNTER_VOLUME_LOCKED)) return refused;
  }
  std::u16string point = mountPoint;
  if (MounterError refused = checkMountPoint(point)) return refused;
  const bool readOnly = !writableFileSystem() || readOnlyRequest || globalReadOnly;
  lockWindowsVolume();
  api::IDeviceRWBlock* device = nullptr;
  if (std::uint32_t status = createBlockDevice(&device, readOnly)) {
    unlockLocked();
    VOLUME_ERROR("FDisk rwblock doesn't create. Error 0x%x", status);
    return MOUNTER_INVALID_PARAMETERS;
  }
  if (MounterError result = startMountThread(device, point, ugm, unlock)) {
    unlockLocked();
    VOLUME_ERROR("Can not mount a volume. Error code is %d", static_cast<int>(result));
    return result;
  }
  {
    std::lock_guard<std::mutex> guard(m_state);
    m_mountPoint = point;
    m_readOnly = readOnly;
    m_mounted = true;
    m_mountedBy = effective ? static_cast<std::int64_t>(effective->uid) : -1;
    m_lastRequester = effective;
  }
  saveSettings(readOnlyRequest);
  return MOUNTER_OK;
}

MounterError CVolume::startMountThread(api::IDeviceRWBlock* device, const std::u16string& point, const UgmRecord& ugm,
                                       VolumeUnlock* unlock) {
  const TorvManagers managers = torvManagers();
  if (!managers.memory || !managers.strings || !managers.time) {
    device->Release();
    return MOUNTER_UNKNOWN_ERROR;
  }
  auto mounted = std::make_shared<CMountedEvent>();
  std::unique_ptr<CDokanContext> context;
  std::uint32_t flags = 0;
  // One volume of an APFS container is served by its slot, never by the
  // engine's choice of a default; an unlock also hands the engine its secret.
  FileSystemFactory factory;
  if (unlock) {
    if (const std::optional<ApfsSlot> apfs = apfsSlot()) unlock->slot = static_cast<int>(apfs->slot);
    factory = apfsUnlockFactory(*unlock);
  } else if (const std::optional<ApfsSlot> apfs = apfsSlot()) {
    factory = [slot = static_cast<int>(apfs->slot)](api::IMemoryManager* memory, api::IStringManager* strings,
                                                    api::ITime* time, api::ILog* log) -> TORV::CFileSystem* {
      TORV::apfs::CApfsFileSystem* fs = TORV::apfs::CApfsFileSystem::Create(memory, strings, time, log);
      if (fs) fs->SetVolumeSlot(slot);
      return fs;
    };
  }
  TORV::Status engineStatus = TORV::kOk;
  const MounterError init =
      initFileSystem(point, mounted, ugm, device, fsType(), &context, &flags, factory, &engineStatus);
  if (unlock) unlock->engineStatus = engineStatus;
  {
    std::lock_guard<std::mutex> guard(m_state);
    m_initFlags = flags;
  }
  // With a device, a mount point and the engine's managers present, the
  // device belongs to the engine volume from here on, even when it failed.
  // An encrypted volume refused as it stands says why, so that a client
  // knows to unlock it (code 14) or that it cannot be.
  if (init != MOUNTER_OK && !unlock && encryptedRefusal(engineStatus)) return encryptedRefusal(engineStatus);
  if (init != MOUNTER_OK) return init;
  std::uint64_t total = 0, free = 0;
  std::u16string label;
  const bool haveInfo = updateVolumeInfo(context.get(), &total, &free, &label);
  std::shared_ptr<CMountThread> thread = CMountThread::start(std::move(context), mounted);
  if (!thread) {
    VOLUME_ERROR("Thread was not created");
    return MOUNTER_UNKNOWN_ERROR;
  }
  if (haveInfo) {
    std::lock_guard<std::mutex> guard(m_state);
    m_totalSize = total;
    m_freeBytes = free;
    m_label = label;
  }
  // The thread sets the event too when it ends, so one wait covers both.
  while (!mounted->wait(std::chrono::seconds(1)) && !thread->ended()) {
  }
  if (!thread->ended()) {
    {
      std::lock_guard<std::mutex> guard(m_state);
      m_thread = thread;
    }
    logService(u"Volume is mounted( Mount point - " + point + u"; isReadOnly - 1 )");
    return MOUNTER_OK;
  }
  const MounterError code = thread->exitCode().value_or(MOUNTER_UNKNOWN_ERROR);
  CLogger::instance().report(0, 0, LOG_LEVEL_SERVICE, "Volume is not mounted. Error code is %d\n",
                             static_cast<int>(code));
  return code == MOUNTER_OK ? MOUNTER_UNKNOWN_ERROR : code;
}

MounterError CVolume::unmount() {
  CScopeTracer scope("CVolume::unmount()", 0, LOG_LEVEL_SERVICE);
  std::lock_guard<std::mutex> operation(m_operation);
  std::shared_ptr<CMountThread> thread;
  std::u16string point;
  {
    std::lock_guard<std::mutex> guard(m_state);
    if (!m_mounted || !m_thread) {
      VOLUME_ERROR("Volume is not mounted");
      return MOUNTER_NOT_MOUNTED;
    }
    thread = m_thread;
    point = m_mountPoint;
  }
  // A mount that ended by itself (unmounted from outside) has nothing left to remove.
  if (!thread->ended() && !platform::dokan::DokanRemoveMountPoint(point.c_str()) && !thread->ended()) {
    VOLUME_ERROR("Can not unmount a volume");
    return MOUNTER_CANT_UNMOUNT;
  }
  thread->wait();
  CLogger::instance().report(0, 0, LOG_LEVEL_SERVICE, "Volume is unmounted\n");
  {
    std::lock_guard<std::mutex> guard(m_state);
    m_mounted = false;
    m_mountedBy = -1;
    m_thread.reset();
  }
  unlockLocked();
  return MOUNTER_OK;
}

std::shared_ptr<CMountThread> CVolume::unmountSleep() {
  CScopeTracer scope("CVolume::unmountSleep()", 0, LOG_LEVEL_SERVICE);
  std::lock_guard<std::mutex> operation(m_operation);
  std::shared_ptr<CMountThread> thread;
  std::u16string point;
  {
    std::lock_guard<std::mutex> guard(m_state);
    if (!m_mounted || !m_thread) {
      VOLUME_ERROR("Volume is not mounted");
      return nullptr;
    }
    thread = m_thread;
    point = m_mountPoint;
  }
  if (!thread->ended() && !platform::dokan::DokanRemoveMountPoint(point.c_str()) && !thread->ended()) {
    VOLUME_ERROR("Can not unmount a volume");
    return nullptr;
  }
  {
    std::lock_guard<std::mutex> guard(m_state);
    m_mounted = false;
    m_mountedBy = -1;
    m_mountPoint.clear();
    m_thread.reset();
  }
  unlockLocked();
  return thread;
}

MounterError CVolume::probeIfNotMounted() {
  {
    std::lock_guard<std::mutex> operation(m_operation);
    if (!isMounted()) probe();
  }
  return fsType() == 0 ? MOUNTER_UNKNOWN_ERROR : MOUNTER_OK;
}

MounterError CVolume::mountPerSettings() {
  if (!automountable()) return MOUNTER_OK;
  return mount(pointPerSettings(), isReadOnly());
}

std::u16string CVolume::pointPerSettings() const {
  const std::u16string stored = mountPoint();
  if (!stored.empty() && isDriveLetterFree(stored[0])) return stored;
  // A stored absolute directory is used when it is free.
  if (!stored.empty() && stored[0] == u'/') {
    const std::string dir = platform::dokan::mountPointDirectory(stored.c_str());
    if (!dir.empty() && platform::isFreeMountDirectory(dir)) return stored;
  }
  std::u16string point = u"C:\\";
  const char16_t letter = findFreeDriveLetter();
  point[0] = (letter >= u'a' && letter <= u'z') ? static_cast<char16_t>(letter - u'a' + u'A') : letter;
  return point;
}

void CVolume::loadSettings(const GUID& diskGuid) {
  HKEY service = CDiskManager::instance().serviceKey();
  if (fsType() == 0 || !service) return;
  const std::u16string diskKey = guidToString(diskGuid);
  const std::u16string key = volumeKey(diskGuid, m_guid);
  if (!RegKeyExists(service, diskKey) || !RegKeyExists(service, key)) return;
  bool readOnly = false, noAuto = false;
  std::u16string point;
  const bool haveReadOnly = readFlag(service, key, kValueVolumeReadOnly, readOnly);
  const bool haveNoAuto = readFlag(service, key, kValueNoAutomount, noAuto);
  const bool havePoint = regReadString(service, key, kValueMountPoint, point) == REG_RESULT_OK;
  if (!haveReadOnly || !haveNoAuto || !havePoint)
    logService(u"#####ERROR( src\\mounter\\items\\CVolume ): Can not read a registry key value( key is " + key + u" )");
  std::lock_guard<std::mutex> guard(m_state);
  if (haveReadOnly) m_readOnly = readOnly;
  if (haveNoAuto) m_noAutomount = noAuto;
  if (havePoint) m_mountPoint = point;
}

void CVolume::reloadSettings() {
  if (m_group) loadSettings(m_groupGuid);
}

void CVolume::saveSettings(bool readOnlyRequest) {
  HKEY service = CDiskManager::instance().serviceKey();
  if (fsType() == 0 || !service || !m_group) return;
  const std::u16string diskKey = guidToString(m_groupGuid);
  if (!RegKeyExists(service, diskKey)) return;
  const std::u16string key = volumeKey(m_groupGuid, m_guid);
  if (!RegKeyExists(service, key) && regCreateKey(service, key) != REG_RESULT_OK) return;
  regWriteString(service, key, kValueVolumeLabel, label());
  regWriteString(service, key, kValueVolumeReadOnly, readOnlyRequest ? u"1" : u"0");
  regWriteString(service, key, kValueMountPoint, mountPoint());
}

bool CVolume::lockWindowsVolume() {
  // A logical volume has no partition device of its own to lock.
  if (!m_group || isLogicalGroup(m_groupType)) return false;
  const std::vector<CDisk*> disks = getDisks();
  if (disks.empty()) return false;
  if (m_lock.isLocked()) return true;
  const auto drive = static_cast<std::uint32_t>(disks.front()->driveNumber());
  // Asked before the lock: once locked, the list reports this answer.
  const std::optional<bool> offline =
      platform::partitionOfflineState(drive, platform::PartitionExtent{m_partitionStart, m_partitionLength});
  // A sibling volume of the same APFS container joins the hold its partition
  // already has. Someone else's hold does not stop the mount, as before, but
  // is worth a line.
  if (const std::uint32_t status = m_lock.lock(drive, m_partitionStart))
    CLogger::instance().report(0, 0, LOG_LEVEL_SERVICE,
                               "The partition's kernel device is not held exclusively (error %u)\n", status);
  std::lock_guard<std::mutex> guard(m_state);
  if (offline) m_offline = *offline;
  m_locked = m_lock.isLocked();
  return m_locked;
}

void CVolume::unlockWindowsVolume() { unlockLocked(); }

void CVolume::unlockLocked() {
  m_lock.unlock();
  std::lock_guard<std::mutex> guard(m_state);
  m_locked = false;
}

bool CVolume::isWindowsVolumeOffline() const {
  std::int32_t drive = -1;
  {
    std::lock_guard<std::mutex> guard(m_state);
    if (m_locked || !m_group || isLogicalGroup(m_groupType) || m_disks.empty()) return m_offline;
    drive = m_disks.begin()->second->driveNumber();
  }
  // A disk tool may have taken the partition offline since the last look.
  const std::optional<bool> offline = platform::partitionOfflineState(
      static_cast<std::uint32_t>(drive), platform::PartitionExtent{m_partitionStart, m_partitionLength});
  if (!offline) {
    std::lock_guard<std::mutex> guard(m_state);
    return m_offline;
  }
  return *offline;
}

std::uint16_t CVolume::fsKind() const {
  std::lock_guard<std::mutex> guard(m_state);
  switch (m_fsType) {
    case TORV::kFsType20: return FS_TYPE_20;
    case TORV::kFsTypeExt2: return m_fsName == "ext4" ? FS_EXT4 : m_fsName == "ext3" ? FS_EXT3 : FS_EXT2;
    case TORV::kFsTypeXfs: return FS_XFS;
    case TORV::kFsTypeBtrfs: return FS_BTRFS;
    case TORV::kFsTypeApfs: return FS_APFS;
    default: return FS_NONE;
  }
}

void CVolume::addDisk(CDisk* disk) {
  if (!disk) return;
  std::lock_guard<std::mutex> guard(m_state);
  m_disks.emplace(disk->guid(), disk);
}

std::vector<CDisk*> CVolume::getDisks() const {
  std::lock_guard<std::mutex> guard(m_state);
  std::vector<CDisk*> disks;
  for (const auto& [guid, disk] : m_disks) disks.push_back(disk);
  return disks;
}

std::int32_t CVolume::firstDriveNumber() const {
  std::lock_guard<std::mutex> guard(m_state);
  return m_disks.empty() ? -1 : m_disks.begin()->second->driveNumber();
}

void CVolume::detach() {
  std::lock_guard<std::mutex> operation(m_operation);
  unlockLocked();
  std::map<GUID, CDisk*, GuidLess> disks;
  {
    std::lock_guard<std::mutex> guard(m_state);
    disks.swap(m_disks);
    m_item = nullptr;
    m_fsType = 0;
  }
  CDiskManager& manager = CDiskManager::instance();
  for (const auto& [guid, disk] : disks) {
    if (disk->dropVolumeRef() == 0) manager.eraseDisk(guid);
  }
}

VolumeRecord CVolume::volumeRecord() const {
  VolumeRecord record;
  const std::uint16_t kind = fsKind();
  const bool offline = isWindowsVolumeOffline();
  std::lock_guard<std::mutex> guard(m_state);
  record.totalBytes = m_totalSize;
  record.freeBytes = m_freeBytes;
  record.volumeGuid = m_guid;
  std::uint32_t bits = 0;
  if (m_initFlags & kInitOutReadOnlySupport) bits |= VOLUME_STATE_READ_ONLY_FS;
  if (m_initFlags & kInitOutUnsupportedFeatures) bits |= VOLUME_STATE_UNSUPPORTED_FEATURES;
  if (m_initFlags & kInitOutReplayNotAllowed) bits |= VOLUME_STATE_NEEDS_REPLAY;
  if (m_initFlags & kInitOut800000) bits |= VOLUME_STATE_ENGINE_800000;
  if (!m_writableFs) bits |= VOLUME_STATE_READ_ONLY_FS | VOLUME_STATE_UNSUPPORTED_FEATURES;
  if (m_hasSnapshots) bits |= VOLUME_STATE_HAS_SNAPSHOTS;
  record.stateBits = bits;
  record.partitionNumber = static_cast<std::uint16_t>(m_partitionNumber);
  record.fsKind = kind;
  const bool mounted = m_mounted && m_thread && !m_thread->ended();
  record.readOnly = m_readOnly ? 1 : 0;
  record.mounted = mounted ? 1 : 0;
  record.offline = offline ? 1 : 0;
  if (m_apfs) {
    record.apfsSlot = static_cast<std::uint8_t>(m_apfs->slot);
    record.apfsFlags = m_apfs->apfsFlags;
    record.apfsRole = m_apfs->role;
    record.stateBits |= m_apfs->stateBits;
    // Listed without a key, a volume mounted by an unlock still reads as
    // locked; while its key is held it is unlocked.
    if (mounted && (record.stateBits & VOLUME_STATE_APFS_LOCKED))
      record.stateBits = (record.stateBits & ~VOLUME_STATE_APFS_LOCKED) | VOLUME_STATE_APFS_UNLOCKED;
  }
  record.mountPoint = m_mountPoint.substr(0, VolumeRecord::kTextUnits - 1);
  record.label = m_label.substr(0, VolumeRecord::kTextUnits - 1);
  return record;
}

bool CVolume::isMounted() const {
  std::lock_guard<std::mutex> guard(m_state);
  return m_mounted && m_thread && !m_thread->ended();
}
bool CVolume::isReadOnly() const {
  std::lock_guard<std::mutex> guard(m_state);
  return m_readOnly;
}
void CVolume::forgetRequester() {
  std::lock_guard<std::mutex> guard(m_state);
  m_lastRequester.reset();
}
std::int64_t CVolume::mountedBy() const {
  std::lock_guard<std::mutex> guard(m_state);
  return m_mounted && m_thread && !m_thread->ended() ? m_mountedBy : -1;
}
bool CVolume::noAutomount() const {
  std::lock_guard<std::mutex> guard(m_state);
  return m_noAutomount;
}
std::u16string CVolume::mountPoint() const {
  std::lock_guard<std::mutex> guard(m_state);
  return m_mountPoint;
}
std::u16string CVolume::label() const {
  std::lock_guard<std::mutex> guard(m_state);
  return m_label;
}
std::uint32_t CVolume::fsType() const {
  std::lock_guard<std::mutex> guard(m_state);
  return m_fsType;
}
std::uint32_t CVolume::initFlags() const {
  std::lock_guard<std::mutex> guard(m_state);
  return m_initFlags;
}
bool CVolume::writableFileSystem() const {
  std::lock_guard<std::mutex> guard(m_state);
  return m_writableFs;
}
std::uint64_t CVolume::totalSize() const {
  std::lock_guard<std::mutex> guard(m_state);
  return m_totalSize;
}
std::uint64_t CVolume::freeBytes() const {
  std::lock_guard<std::mutex> guard(m_state);
  return m_freeBytes;
}
fdisk::IFDiskItem* CVolume::item() const {
  std::lock_guard<std::mutex> guard(m_state);
  return m_item;
}
std::shared_ptr<CMountThread> CVolume::mountThread() const {
  std::lock_guard<std::mutex> guard(m_state);
  return m_thread;
}

namespace {
GUID withLastByte(GUID guid, std::uint32_t number) {
  guid.Data4[7] = static_cast<std::uint8_t>(number & 0xFF);
  return guid;
}
}  // namespace

CMbrVolume::CMbrVolume(CGroup* group, const PartitionRecord& partition, fdisk::IFDiskItem* item)
    : CDiskVolume(group, item) {
  setPartitionExtent(partition.start, partition.length);
  initialise(withLastByte(group->guid(), partition.number), partition.length, partition.number, true);
}

CGptVolume::CGptVolume(CGroup* group, const PartitionRecord& partition, fdisk::IFDiskItem* item)
    : CDiskVolume(group, item) {
  setPartitionExtent(partition.start, partition.length);
  initialise(partition.partitionId, partition.length, partition.number, true);
}

CAptVolume::CAptVolume(CGroup* group, const PartitionRecord& partition, fdisk::IFDiskItem* item)
    : CDiskVolume(group, item) {
  setPartitionExtent(partition.start, partition.length);
  initialise(withLastByte(group->guid(), partition.number), partition.length, partition.number, false);
  // Apple-map groups are always thinned out.
  group->setKnownFileSystem(false);
}

CLdmVolume::CLdmVolume(CGroup* group, const LogicalVolumeRecord& volume, fdisk::IFDiskItem* item)
    : CLogicalVolume(group, item) {
  // A database without volume GUIDs still gives each volume its own key.
  const GUID guid = isZeroGuid(volume.guid) ? withLastByte(group->guid(), volume.number) : volume.guid;
  initialise(guid, volume.size, volume.number, true);
}

CLvmVolume::CLvmVolume(CGroup* group, const LogicalVolumeRecord& volume, fdisk::IFDiskItem* item)
    : CLogicalVolume(group, item) {
  initialise(volume.guid, volume.size, volume.number, true);
}

CLvmFreeSpaceVolume::CLvmFreeSpaceVolume(CGroup* group, const GUID& guid, fdisk::IFDiskItem* item)
    : CVolume(group, item) {
  setIdentity(guid, 0);
}
