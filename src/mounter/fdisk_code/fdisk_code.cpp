/*
 * Opens drives as read-only block devices, gives them to the partition library and turns the item
 * tree it returns into groups, disks and volumes held by the disk manager. The scan functions fill
 * an array indexed by drive number, createFDiskTree builds and walks the tree, and visitFDiskItem
 * picks what to create for an item. Parents are visited before children because a volume looks up
 * its group by GUID, so that group must already be attached. The counter g_itemsTaken, shared by
 * the add functions, decides whether the library's tree is kept or released after the walk.
 * Creation, disk linking and mounting happen in that order under the disk manager's recursive
 * lock.
 */
#include "mounter/fdisk_code/fdisk_code.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>

#include "FDiskHooks.h"
#include "common/ByteOrder.h"
#include "common/CLogger.h"
#include "common/LogLevels.h"
#include "mounter/items/CDisk.h"
#include "mounter/items/CGroup.h"
#include "mounter/items/CVolume.h"
#include "mounter/items/DiskId.h"
#include "enginehost/CFDISKRwBlock.h"
#include "enginehost/CTORVLogManager.h"
#include "enginehost/CTORVMemoryManager.h"
#include "platform/DriveTable.h"
#include "platform/PhysicalDrive.h"

// The format must be a string literal, since the newline is joined to it at compile time.
// __VA_OPT__ drops the comma when no arguments follow.
#define FDISK_CODE_ERROR(format, ...) \
  TESSORY_LOG_ERROR("src\\mounter\\fdisk_code", format "\n" __VA_OPT__(, ) __VA_ARGS__)

namespace {

void logFDisk(const char* text) { CLogger::instance().report(0, 0, LOG_LEVEL_FDISK, "%s\n", text); }
// The attribute makes the compiler check arguments against the format: the format is parameter 1
// and its values start at parameter 2.
void logService(const char* format, ...) __attribute__((format(printf, 1, 2)));
void logService(const char* format, ...) {
  // Longer text is cut to 1023 characters plus the terminator.
  char line[1024];
  va_list args;
  va_start(args, format);
  std::vsnprintf(line, sizeof line, format, args);
  va_end(args);
  // The finished line goes through "%s", so a percent sign in a volume name or GUID text is not
  // read as a format again.
  CLogger::instance().report(0, 0, LOG_LEVEL_SERVICE, "%s\n", line);
}

// Groups, disks and volumes made from items of the tree being walked (the
// manager's lock is held): a tree none of them uses is released at once.
std::size_t g_itemsTaken = 0;

// The fields of an item's information record that the tree builder reads.
struct ItemRecord {
  std::uint32_t type = 0;
  // Disk items.
  std::uint32_t driveNumber = 0;
  std::uint64_t driveSize = 0;
  // Partition items.
  PartitionRecord partition;
  // Dynamic-disk and LVM groups: the group's GUID or UUID text.
  std::string groupText;
  // Bit 0 matters here: visitFDiskItem passes true to CLvmGroup when it is clear, so 0 and 2 give
  // true, 1 and 3 give false.
  std::uint32_t lvmStatus = 0;
  // Dynamic volumes and LVM logical volumes.
  std::uint64_t volumeSize = 0;
  // Dynamic volumes: 1 when every disk of every plex is present.
  std::uint32_t connection = 0;
  // LVM segments: the segment kind.
  std::uint32_t segmentKind = 0;
  // The item's own GUID or UUID text: dynamic volume, logical volume, extent
  // run, physical volume.
  std::string ownText;
};

// Dynamic volumes whose plexes all reach their disks.
constexpr std::uint32_t kDynVolumeConnected = 1;
// The LVM segment kind of a mirror.
constexpr std::uint32_t kLvmSegmentMirror = 2;

// Ends at the first zero byte or after `length` bytes, so a field filled to its end without a
// terminator still yields exactly `length` characters.
std::string readText(const ByteReader& in, std::size_t offset, std::size_t length) {
  std::string text;
  for (std::size_t i = 0; i < length; ++i) {
    const char c = static_cast<char>(in.u8(offset + i));
    if (c == 0) break;
    text += c;
  }
  return text;
}

// Control code 256 into a 304-byte buffer, decoded by type.
bool readItemRecord(fdisk::IFDiskItem* item, ItemRecord& out) {
  // Zeroed first, so bytes the library leaves unwritten decode as 0 or as empty text.
  std::uint8_t buffer[fdisk::kItemInfoMaxSize] = {};
  fdisk::u32 returned = 0;
  // A null item fails here before the call, which lets visitFDiskItem pass the result of
  // GetParent() straight in.
  if (!item || item->IoCtl(fdisk::FDISK_IOCTL_GET_INFO, nullptr, 0, buffer, sizeof buffer, &returned) != fdisk::kOk)
    return false;
  const ByteReader in(buffer);
  // Resetting the whole record keeps fields of other types at their defaults. logicalGroupOf
  // relies on this when it tests for an empty groupText.
  out = ItemRecord{};
  out.type = in.u32(0);
  // The type selects the layout of the remaining bytes. Offset 8, for instance, is the start of an
  // MBR partition, the size of a dynamic volume and the status of an LVM group.
  switch (out.type) {
    case fdisk::FDISK_ITEM_MBR_DISK:
    case fdisk::FDISK_ITEM_GPT_DISK:
    case fdisk::FDISK_ITEM_APT_DISK:
      out.driveNumber = in.u32(40);
      // The cast makes the whole product 64-bit. Without it the three 32-bit factors would be
      // multiplied first and could wrap: 65536 * 65536 would already be 0 before the 64-bit factor
      // joined in.
      out.driveSize = static_cast<std::uint64_t>(in.u32(28)) * in.u32(24) * in.u32(20) * in.u64(8);
      break;
    case fdisk::FDISK_ITEM_MBR_PRIMARY:
    case fdisk::FDISK_ITEM_MBR_EXTENDED:
    case fdisk::FDISK_ITEM_MBR_LOGICAL:
      out.partition.start = in.u64(8);
      out.partition.length = in.u64(16);
      out.partition.number = in.u32(28);
      break;
    case fdisk::FDISK_ITEM_GPT_PART:
    case fdisk::FDISK_ITEM_APT_PART:
      out.partition.start = in.u64(16);
      out.partition.length = in.u64(24);
      out.partition.number = in.u32(32);
      // GPT and APT records carry a partition GUID; for MBR partitions the field keeps its
      // default, as their case does not set it.
      out.partition.partitionId = readGuid(in, 56);
      break;
    case fdisk::FDISK_ITEM_DYN_GROUP:
      out.groupText = readText(in, 44, 40);
      break;
    case fdisk::FDISK_ITEM_LVM_GROUP:
      out.lvmStatus = in.u32(8);
      out.groupText = readText(in, 44, 40);
      break;
    case fdisk::FDISK_ITEM_DYN_VOLUME:
      out.volumeSize = in.u64(8);
      out.connection = in.u32(16);
      out.ownText = readText(in, 61, 40);
      break;
    case fdisk::FDISK_ITEM_LVM_LV:
      out.volumeSize = in.u64(8);
      out.ownText = readText(in, 20, 40);
      break;
    case fdisk::FDISK_ITEM_LVM_LE:
      out.segmentKind = in.u32(8);
      break;
    case fdisk::FDISK_ITEM_LVM_PE:
      out.ownText = readText(in, 36, 40);
      break;
    case fdisk::FDISK_ITEM_DYN_DISK:
    case fdisk::FDISK_ITEM_LVM_DISK:
      // A dynamic disk whose drive is gone has the number 0xFFFFFFFF (-1).
      out.driveNumber = in.u32(184);
      out.driveSize = static_cast<std::uint64_t>(in.u32(28)) * in.u32(24) * in.u32(20) * in.u64(8);
      if (out.type == fdisk::FDISK_ITEM_LVM_DISK) out.ownText = readText(in, 192, 40);
      break;
    // An unlisted type still succeeds with just `type` set, so the walker can descend through it
    // or log it instead of aborting.
    default:
      break;
  }
  return in.ok();
}

// Groups and disks made from a partition table are keyed by this GUID, and addPartitionVolume
// computes it again from the drive number to find them. The style and size that come with it are
// dropped.
GUID diskGuidOf(std::uint32_t driveNumber) {
  GUID guid;
  std::uint32_t style = 0;
  std::uint64_t size = 0;
  getDiskIdFromLayout(driveNumber, guid, style, size);
  return guid;
}

// Creates the pair that stands for one partitioned drive: a group that will hold its volumes and a
// disk object that volumes link to. Both get the same GUID, so one lookup key finds either. Takes
// no lock itself; createFDiskTree holds it during the walk.
template <typename Disk>
void addDiskGroup(const ItemRecord& record, const std::u16string& name, fdisk::IFDiskItem* item,
                  std::uint32_t groupType) {
  CDiskManager& manager = CDiskManager::instance();
  const GUID guid = diskGuidOf(record.driveNumber);
  auto disk = std::make_unique<Disk>(record.driveSize, static_cast<std::int32_t>(record.driveNumber), guid, item);
  auto group = std::make_shared<CDiskGroup>(guid, name, item, groupType);
  // Counts just what the manager accepts. If it refuses both the group and the disk, the counter
  // stays put and this drive gives no reason to keep the tree.
  if (manager.attachGroup(std::move(group))) ++g_itemsTaken;
  if (manager.registerDisk(std::move(disk))) ++g_itemsTaken;
}

// Adds one partition to the group of its drive, links it to the disk object, then brings in
// further APFS volumes and mounts if asked to. `disk` is the record of the drive item, which for a
// logical partition is two levels up, not the direct parent.
template <typename Volume>
void addPartitionVolume(const ItemRecord& partition, const ItemRecord& disk, fdisk::IFDiskItem* item,
                        bool basicDisk) {
  CDiskManager& manager = CDiskManager::instance();
  // createFDiskTree already holds this lock on the same thread, which works because the mutex is
  // recursive.
  std::lock_guard<std::recursive_mutex> lock(manager.lock());
  const GUID diskGuid = diskGuidOf(disk.driveNumber);
  std::shared_ptr<CGroup> group = manager.findGroup(diskGuid);
  if (!group) return;
  // A basic disk with a zero GUID has no identity to tell it from another one, so its partitions
  // are skipped. APT partitions pass false and are not held to this.
  if (basicDisk && isZeroGuid(group->guid())) return;
  auto volume = std::make_shared<Volume>(group.get(), partition.partition, item);
  // Leaving before the disk is touched keeps its volume references in step with the volumes that
  // were really added.
  if (!group->addVolume(volume)) return;
  ++g_itemsTaken;
  // The reference and the link go together: one count on the disk for each volume that points to
  // it.
  if (CDisk* found = manager.findDisk(diskGuid)) {
    found->addVolumeRef();
    volume->addDisk(found);
  }
  const std::vector<std::shared_ptr<CVolume>> apfs = group->syncApfsVolumes(volume);
  g_itemsTaken += apfs.size();
  // Mounting comes last, once the disk link and the APFS volumes are in place. APT volumes are
  // added but not mounted from here, as basicDisk is false for them.
  if (basicDisk && manager.isAutoMount()) {
    volume->mountPerSettings();
    for (const auto& more : apfs) more->mountPerSettings();
  }
}

// The further volumes of an APFS container in a logical volume, after the
// volume's disks are linked.
void addApfsVolumesOf(CGroup& group, const std::shared_ptr<CVolume>& volume) {
  const std::vector<std::shared_ptr<CVolume>> apfs = group.syncApfsVolumes(volume);
  g_itemsTaken += apfs.size();
  // The new volumes are counted and stay in the group even when auto-mount is off; only the
  // mounting is skipped.
  if (!CDiskManager::instance().isAutoMount()) return;
  volume->mountPerSettings();
  for (const auto& more : apfs) more->mountPerSettings();
}

// Links the drives below `first` (and its siblings) to the volume: a disk
// object per drive, shared by every volume on it. `mirror` is set when a
// mirror segment lies below.
void linkVolumeDisks(CVolume& volume, fdisk::IFDiskItem* first, bool* mirror) {
  // Goes depth first through plexes, segments and disks, whatever their nesting. `mirror` may be
  // null when the caller has no use for it; it is set to true but not cleared, so the caller must
  // initialize it.
  CDiskManager& manager = CDiskManager::instance();
  for (fdisk::IFDiskItem* item = first; item; item = item->GetNextSibling()) {
    ItemRecord record;
    // A failed read ends this level; disks linked so far stay linked and the callers carry on with
    // the volume.
    if (!readItemRecord(item, record)) {
      logService("Mounter DiskManager: Population fdisk tree (Error IoCtl)");
      return;
    }
    if (record.type == fdisk::FDISK_ITEM_DYN_DISK || record.type == fdisk::FDISK_ITEM_LVM_DISK) {
      // The signed form turns 0xFFFFFFFF into -1, so the test number >= 0 below keeps a missing
      // drive from getting a disk object.
      const auto number = static_cast<std::int32_t>(record.driveNumber);
      const bool dynamic = record.type == fdisk::FDISK_ITEM_DYN_DISK;
      // A dynamic disk shares the GUID of its drive's basic disk, so a disk
      // object made for the drive's partition table is found and shared.
      const GUID guid = dynamic ? (number < 0 ? GUID{} : diskGuidOf(record.driveNumber)) : parseGuid(record.ownText);
      CDisk* disk = manager.findDisk(guid);
      if (!disk && number >= 0) {
        std::unique_ptr<CDisk> made;
        if (dynamic)
          made = std::make_unique<CLdmDisk>(record.driveSize, number, guid, item);
        else
          made = std::make_unique<CLvmDisk>(record.driveSize, number, guid, item);
        // registerDisk takes the ownership, so the usable pointer is looked up again afterwards.
        // g_itemsTaken need not rise here, since the callers counted the volume before linking and
        // the tree is kept anyway.
        if (manager.registerDisk(std::move(made))) disk = manager.findDisk(guid);
      }
      // A volume with two segments on one drive reaches that drive twice. The check links it once,
      // so the disk holds one reference per volume, not one per segment.
      const std::vector<CDisk*> linked = volume.getDisks();
      if (disk && std::find(linked.begin(), linked.end(), disk) == linked.end()) {
        disk->addVolumeRef();
        volume.addDisk(disk);
      }
    } else if (record.type == fdisk::FDISK_ITEM_LVM_LE && mirror && record.segmentKind == kLvmSegmentMirror) {
      *mirror = true;
    }
    linkVolumeDisks(volume, item->GetFirstChild(), mirror);
  }
}

// The group of a logical volume, from the GUID text of the group item above it.
std::shared_ptr<CGroup> logicalGroupOf(const ItemRecord& groupRecord) {
  if (groupRecord.groupText.empty()) return nullptr;
  // Same text and same parser as when visitFDiskItem attached the group, so the keys match.
  return CDiskManager::instance().findGroup(parseGuid(groupRecord.groupText));
}

// A logical volume's number is its place in its group; the further volumes
// of an APFS container in an earlier one share that one's number.
std::uint32_t nextVolumeNumber(const CGroup& group) {
  std::uint32_t count = 0;
  for (const auto& volume : group.getVolumes())
    if (!volume->isApfsSlotVolume()) ++count;
  // Call it before the volume is added, or the volume counts itself. With three volumes in the
  // group, one of them an APFS slot volume, count is 2 and the next number is 3.
  return count + 1;
}

// Adds one dynamic volume to its group. It must be in the group before its disks are linked, and
// linked before addApfsVolumesOf, which may mount it.
void addLdmVolume(const ItemRecord& groupRecord, const ItemRecord& record, fdisk::IFDiskItem* item) {
  CDiskManager& manager = CDiskManager::instance();
  std::lock_guard<std::recursive_mutex> lock(manager.lock());
  std::shared_ptr<CGroup> group = logicalGroupOf(groupRecord);
  if (!group || group->type() != GROUP_TYPE_LDM) return;
  // A plex whose disk is missing would read extents that are not there.
  if (record.connection != kDynVolumeConnected) {
    logService("Dynamic volume %s has a missing disk", record.ownText.c_str());
    return;
  }
  LogicalVolumeRecord volumeRecord{parseGuid(record.ownText), record.volumeSize,
                                   nextVolumeNumber(*group)};
  auto volume = std::make_shared<CLdmVolume>(group.get(), volumeRecord, item);
  if (!group->addVolume(volume)) return;
  ++g_itemsTaken;
  linkVolumeDisks(*volume, item->GetFirstChild(), nullptr);
  addApfsVolumesOf(*group, volume);
}

// Works like addLdmVolume, but depends on the group being complete rather than on a state of the
// volume itself, and also notes whether a mirror segment was found.
void addLvmVolume(const ItemRecord& groupRecord, const ItemRecord& record, fdisk::IFDiskItem* item) {
  CDiskManager& manager = CDiskManager::instance();
  std::lock_guard<std::recursive_mutex> lock(manager.lock());
  std::shared_ptr<CGroup> group = logicalGroupOf(groupRecord);
  if (!group || group->type() != GROUP_TYPE_LVM) return;
  // A group with a physical volume missing is thinned out; none of its
  // volumes is probed or mounted meanwhile.
  if (!group->isComplete()) return;
  LogicalVolumeRecord volumeRecord{parseGuid(record.ownText), record.volumeSize,
                                   nextVolumeNumber(*group)};
  auto volume = std::make_shared<CLvmVolume>(group.get(), volumeRecord, item);
  if (!group->addVolume(volume)) return;
  ++g_itemsTaken;
  bool mirror = false;
  linkVolumeDisks(*volume, item->GetFirstChild(), &mirror);
  // Has to be set before addApfsVolumesOf, because that call may already mount the volume.
  volume->setMirrorSegment(mirror);
  addApfsVolumesOf(*group, volume);
}

// Adds an LVM segment that lies directly below the group as a free-space volume. Unlike a logical
// volume it gets no number, no APFS search and no mount, but its disks are linked in the same way.
void addLvmFreeSpace(const ItemRecord& groupRecord, const ItemRecord& record, fdisk::IFDiskItem* item) {
  CDiskManager& manager = CDiskManager::instance();
  std::lock_guard<std::recursive_mutex> lock(manager.lock());
  std::shared_ptr<CGroup> group = logicalGroupOf(groupRecord);
  if (!group || group->type() != GROUP_TYPE_LVM || !group->isComplete()) return;
  auto volume = std::make_shared<CLvmFreeSpaceVolume>(group.get(), parseGuid(record.ownText), item);
  if (!group->addVolume(volume)) return;
  ++g_itemsTaken;
  linkVolumeDisks(*volume, item->GetFirstChild(), nullptr);
}

}  // namespace

// Expands the library's message here first and logs it as plain text, cut to 1023 characters, so
// its contents are not formatted twice.
void FDiskLogHook(const char* format, va_list args) {
  char text[1024];
  std::vsnprintf(text, sizeof text, format, args);
  CLogger::instance().report(0, 0, LOG_LEVEL_FDISK, "FDISK: %s\n", text);
}

// The file and line inside the message are fixed text; the place that raised the error is in
// `source` and `line`. A null source is printed as empty text.
void FDiskErrorHook(std::uint32_t status, const char* source, std::uint32_t line) {
  CLogger::instance().report(0, 0, LOG_LEVEL_FDISK,
                             "#####ERROR( src\\mounter\\fdisk_code.cpp line 89 ): FDISK: 0x%x %s %d\n", status,
                             source ? source : "", static_cast<int>(line));
}

// Has three outcomes: null when the drive does not open, null plus an entry in `unreadable` when
// its geometry cannot be read, or a device that the caller must release or hand to
// createFDiskTree.
CFDISKRwBlock* openPhysicalDrive(std::uint32_t number, std::vector<UnreadableDrive>& unreadable) {
  platform::PhysicalDrive drive;
  if (drive.open(number) != platform::WIN_SUCCESS) return nullptr;
  platform::DriveGeometry geometry;
  if (const std::uint32_t error = drive.geometry(geometry); error != platform::WIN_SUCCESS) {
    FDISK_CODE_ERROR("IOCTL_DISK_GET_DRIVE_GEOMETRY_EX failed for a device %s. Error is %d", drive.path().c_str(),
                     static_cast<int>(error));
    // Moves the open drive into the list, so it stays open with the entry. The log line above uses
    // drive.path() and so must come before the move.
    unreadable.push_back(UnreadableDrive{number, std::move(drive)});
    return nullptr;
  }
  // Served drives are never written: the engine sees them read-only.
  return CFDISKRwBlock::create(std::move(drive), number, geometry.sizeBytes, geometry.bytesPerSector, true);
}

std::vector<UnreadableDrive> scanPhysicalDrives() {
  std::vector<UnreadableDrive> unreadable;
  // The index is the drive number, so absent and unreadable drives keep a null slot instead of
  // closing the gap.
  std::vector<CFDISKRwBlock*> devices(platform::kMaxDrives, nullptr);
  for (std::uint32_t number = 0; number < platform::kMaxDrives; ++number)
    devices[number] = openPhysicalDrive(number, unreadable);
  createFDiskTree(std::move(devices));
  return unreadable;
}

// One cursor moves through the list while i counts up, so the numbers must ascend without repeats:
// once i has passed the number under the cursor, neither it nor those after it are opened.
std::vector<UnreadableDrive> scanListedDrives(const std::vector<std::uint32_t>& numbers) {
  std::vector<UnreadableDrive> unreadable;
  std::vector<CFDISKRwBlock*> devices;
  auto cursor = numbers.begin();
  for (std::uint32_t i = 0; i < platform::kMaxDrives && cursor != numbers.end(); ++i) {
    // Pads the array up to the last listed drive so that slot and drive number agree: for {1, 3}
    // it ends with four slots, of which 0 and 2 are null.
    devices.push_back(nullptr);
    if (*cursor == i) {
      devices[i] = openPhysicalDrive(i, unreadable);
      ++cursor;
    }
  }
  // An empty list builds no tree at all.
  if (!devices.empty()) createFDiskTree(std::move(devices));
  return unreadable;
}

// Takes over the devices: on each path they are either released here or passed to the disk manager
// together with the tree.
void createFDiskTree(std::vector<CFDISKRwBlock*> devices) {
  logFDisk("Use CreateFDisk");
  // Keeps the non-null devices as their own type for the later release, while `slots` keeps the
  // nulls, because the library needs the positions.
  std::vector<CFDISKRwBlock*> owned;
  for (CFDISKRwBlock* device : devices)
    if (device) owned.push_back(device);
  // Converts each pointer to the interface type one by one; an array of derived pointers cannot
  // simply be passed as an array of base pointers.
  std::vector<api::IDeviceRWBlock*> slots(devices.begin(), devices.end());
  api::IMemoryManager* memory = &CTORVMemoryManager::instance();
  fdisk::IFDiskManager* manager = nullptr;
  const fdisk::Status status =
      CreateFDisk(slots.data(), static_cast<fdisk::u32>(slots.size()), memory, &CTORVLogManager::instance(), &manager);
  logFDisk("Begin population fdisk tree");
  if (status != fdisk::kOk || !manager) {
    FDISK_CODE_ERROR("Error CreateFDisk");
    FDISK_CODE_ERROR("FDisk doesn't open. Error 0x%x", status);
    // The manager goes before the devices it was built on, here and in the release further down.
    if (manager) manager->Release();
    for (CFDISKRwBlock* device : owned) device->Release();
    return;
  }
  // Held from the counter snapshot until keepBuild, so no other thread holding this lock can
  // change the counter or see the objects without their tree being kept.
  std::lock_guard<std::recursive_mutex> lock(CDiskManager::instance().lock());
  // The counter is not reset between builds, so the difference matters: 7 before and 7 after means
  // this tree gave nothing new.
  const std::size_t takenBefore = g_itemsTaken;
  // A failed walk is logged but does not undo what was created. The count below then decides, so a
  // partly walked tree that is in use is still kept.
  if (!walkFDiskTree(manager->GetRoot(), visitFDiskItem, nullptr))
    CLogger::instance().report(0, 0, LOG_LEVEL_ERROR, "Error of creating fdisk tree\n");
  if (g_itemsTaken == takenBefore) {
    // Everything it holds is known already (a rescan of a present drive):
    // keeping it would keep its drives open until the tree is cleared.
    manager->Release();
    for (CFDISKRwBlock* device : owned) device->Release();
    return;
  }
  // The groups, disks and volumes were made from this tree's items, so the tree and its devices
  // must stay alive with them; the disk manager holds both from here on.
  CDiskManager::instance().keepBuild(manager, std::move(owned));
}

// Visits each item before its children and hands the visitor's result down as their parent data,
// while siblings share parentData. A failed read at any depth returns false through all levels and
// ends the walk; the siblings that follow are not visited.
bool walkFDiskTree(fdisk::IFDiskItem* first, FDiskVisitor visitor, fdisk::IFDiskItem* parentData) {
  logService("Population fdisk tree");
  for (fdisk::IFDiskItem* item = first; item; item = item->GetNextSibling()) {
    ItemRecord record;
    if (!readItemRecord(item, record)) {
      logService("Population fdisk tree (Error IoCtl)");
      return false;
    }
    // Stays null for the computer item, so the disks and groups below it arrive with a null
    // parent, which visitFDiskItem takes to mean top level.
    fdisk::IFDiskItem* childData = nullptr;
    bool descend = false;
    switch (record.type) {
      case fdisk::FDISK_ITEM_COMP:
        logService("Population fdisk tree: FDISK_ITEM_COMP");
        descend = true;
        break;
      case fdisk::FDISK_ITEM_MBR_DISK:
        logService("Population fdisk tree: FDISK_ITEM_MBR_DISK");
        childData = visitor(parentData, u"Disk\n", item);
        descend = true;
        break;
      case fdisk::FDISK_ITEM_MBR_PRIMARY:
        logService("Population fdisk tree: FDISK_ITEM_MBR_PRIMARY");
        visitor(parentData, u"Basic primary partition", item);
        break;
      case fdisk::FDISK_ITEM_MBR_EXTENDED:
        childData = visitor(parentData, u"Basic extended partition", item);
        descend = true;
        break;
      case fdisk::FDISK_ITEM_MBR_LOGICAL:
        visitor(parentData, u"Basic logical partition", item);
        break;
      case fdisk::FDISK_ITEM_DYN_GROUP:
        childData = visitor(parentData, u"Dynamic disk group", item);
        descend = true;
        break;
      case fdisk::FDISK_ITEM_DYN_VOLUME:
        childData = visitor(parentData, u"Dynamic volume", item);
        descend = true;
        break;
      case fdisk::FDISK_ITEM_SCO:
        childData = visitor(parentData, u"SCO OpenServer", item);
        descend = true;
        break;
      case fdisk::FDISK_ITEM_SCO_SLICE:
        childData = visitor(parentData, u"SCO splice", item);
        descend = true;
        break;
      case fdisk::FDISK_ITEM_GPT_DISK:
        logService("Population fdisk tree: FDISK_ITEM_GPT_DISK");
        childData = visitor(parentData, u"GPT disk", item);
        descend = true;
        break;
      case fdisk::FDISK_ITEM_GPT_PART:
        logService("Population fdisk tree: FDISK_ITEM_GPT_PART");
        visitor(parentData, u"GPT partition", item);
        break;
      case fdisk::FDISK_ITEM_APT_DISK:
        childData = visitor(parentData, u"APT disk", item);
        descend = true;
        break;
      case fdisk::FDISK_ITEM_APT_PART:
        visitor(parentData, u"APT partition", item);
        break;
      case fdisk::FDISK_ITEM_LVM_GROUP:
        childData = visitor(parentData, u"LVM group", item);
        descend = true;
        break;
      case fdisk::FDISK_ITEM_LVM_LV:
        // The visitor's result is dropped, so items below get a null parent. Those reached from
        // here create nothing: segments and disks are stepped over below.
        visitor(parentData, u"LVM volume", item);
        descend = true;
        break;
      case fdisk::FDISK_ITEM_LVM_PE:
        visitor(parentData, u"LVM partition segment", item);
        descend = true;
        break;
      // Plexes, segments and disks below a volume are reached through the
      // volume (linkVolumeDisks), not as volumes of their own.
      case fdisk::FDISK_ITEM_DYN_PLEX:
      case fdisk::FDISK_ITEM_DYN_PART:
      case fdisk::FDISK_ITEM_DYN_DISK:
      case fdisk::FDISK_ITEM_LVM_LE:
      case 21:
      case fdisk::FDISK_ITEM_LVM_DISK:
        break;
      default:
        // An unknown item is logged and its children are left out, but its siblings are still
        // walked.
        logService("Unknown item type %d", static_cast<int>(record.type));
        break;
    }
    if (descend) {
      if (fdisk::IFDiskItem* child = item->GetFirstChild()) {
        if (!walkFDiskTree(child, visitor, childData)) return false;
      }
    }
  }
  return true;
}

// Decides by the parent first: without one, the item can become a group; with one, a volume of
// that parent. The returned item becomes the parent data for the children, so null cuts them off
// from it.
fdisk::IFDiskItem* visitFDiskItem(fdisk::IFDiskItem* parent, const std::u16string& name, fdisk::IFDiskItem* item) {
  ItemRecord record;
  if (!readItemRecord(item, record)) return nullptr;
  CDiskManager& manager = CDiskManager::instance();
  if (!parent) {
    switch (record.type) {
      case fdisk::FDISK_ITEM_MBR_DISK:
        addDiskGroup<CMbrDisk>(record, name, item, GROUP_TYPE_MBR);
        break;
      case fdisk::FDISK_ITEM_GPT_DISK:
        addDiskGroup<CGptDisk>(record, name, item, GROUP_TYPE_GPT);
        break;
      case fdisk::FDISK_ITEM_APT_DISK:
        addDiskGroup<CAptDisk>(record, name, item, GROUP_TYPE_APT);
        break;
      case fdisk::FDISK_ITEM_DYN_GROUP:
        if (manager.attachGroup(std::make_shared<CLdmGroup>(parseGuid(record.groupText), name, item))) ++g_itemsTaken;
        break;
      case fdisk::FDISK_ITEM_LVM_GROUP:
        // The last argument is true when status bit 0 is clear; addLvmVolume and addLvmFreeSpace
        // later ask the group through isComplete().
        if (manager.attachGroup(
                std::make_shared<CLvmGroup>(parseGuid(record.groupText), name, item, (record.lvmStatus & 1) == 0)))
          ++g_itemsTaken;
        break;
      default:
        break;
    }
    // Returned even when the manager refused the group, so the children of a known drive are still
    // visited and a new partition on it can be added.
    return item;
  }
  ItemRecord parentRecord;
  if (!readItemRecord(parent, parentRecord)) return nullptr;
  switch (record.type) {
    case fdisk::FDISK_ITEM_MBR_PRIMARY:
      addPartitionVolume<CMbrVolume>(record, parentRecord, item, true);
      break;
    case fdisk::FDISK_ITEM_MBR_LOGICAL: {
      ItemRecord diskRecord;
      // A logical partition sits below the extended one, so the drive is the parent's parent:
      // disk, extended, logical. The type check skips it when that item is not an MBR disk, whose
      // drive number the volume needs.
      if (readItemRecord(parent->GetParent(), diskRecord) && diskRecord.type == fdisk::FDISK_ITEM_MBR_DISK)
        addPartitionVolume<CMbrVolume>(record, diskRecord, item, true);
      break;
    }
    case fdisk::FDISK_ITEM_MBR_EXTENDED:
      // An extended partition creates no object of its own; it is passed on so that its logical
      // partitions can reach the disk through it.
      return item;
    case fdisk::FDISK_ITEM_GPT_PART:
      addPartitionVolume<CGptVolume>(record, parentRecord, item, true);
      break;
    case fdisk::FDISK_ITEM_APT_PART:
      addPartitionVolume<CAptVolume>(record, parentRecord, item, false);
      break;
    case fdisk::FDISK_ITEM_DYN_VOLUME:
      // The parent must be the dynamic group itself, because the group's GUID text is read from
      // parentRecord.
      if (parentRecord.type == fdisk::FDISK_ITEM_DYN_GROUP) addLdmVolume(parentRecord, record, item);
      break;
    case fdisk::FDISK_ITEM_LVM_LV:
      if (parentRecord.type == fdisk::FDISK_ITEM_LVM_GROUP) addLvmVolume(parentRecord, record, item);
      break;
    case fdisk::FDISK_ITEM_LVM_PE:
      if (parentRecord.type == fdisk::FDISK_ITEM_LVM_GROUP) addLvmFreeSpace(parentRecord, record, item);
      break;
    default:
      break;
  }
  return nullptr;
}
