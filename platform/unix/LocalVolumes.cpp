/*
 * Tells what file system a partition holds, where the system partition starts, and which drives
 * and partitions are offline or mounted. Drive numbers are turned into device or image paths by
 * the DriveTable, and the facts come from libblkid, sysfs and stat. Linux has no offline switch
 * for a single partition, so that state is a small record file: dismountAndOfflineVolume writes
 * it, onlineVolume removes it and partitionOfflineState compares it with the partition's present
 * extent. The state is therefore a mark that callers have to ask for; the kernel does not enforce
 * it.
 */
#include "platform/LocalVolumes.h"

#include <blkid/blkid.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>

#include "platform/BlockUsage.h"
#include "platform/DriveTable.h"
#include "platform/Paths.h"
#include "platform/VolumeLock.h"

namespace platform {

namespace {

namespace fs = std::filesystem;

// A file that is missing or cannot be read gives an empty line, which callers take as "attribute
// not there".
std::string firstLine(const fs::path& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

// Windows' names for the file systems both systems know; others keep the
// name libblkid gives.
std::string systemName(const std::string& type, const std::string& version) {
  if (type == "ntfs") return "NTFS";
  if (type == "exfat") return "exFAT";
  if (type == "vfat") return version.empty() ? "FAT" : version;  // "FAT12", "FAT16", "FAT32"
  if (type == "udf") return "UDF";
  return type;
}

std::string blkidValue(blkid_probe probe, const char* name) {
  const char* value = nullptr;
  size_t length = 0;
  if (blkid_probe_lookup_value(probe, name, &value, &length) != 0 || !value) return {};
  // The length libblkid reports for a text value counts its closing NUL, which would otherwise
  // stay in the string and spoil comparisons such as type == "ntfs".
  std::string text(value, length);
  while (!text.empty() && text.back() == '\0') text.pop_back();
  return text;
}

// The /sys/class/block directory of a block device file; empty for anything else.
fs::path sysDirOf(const std::string& device) {
  struct stat st {};
  if (device.empty() || ::stat(device.c_str(), &st) != 0 || !S_ISBLK(st.st_mode)) return {};
  std::error_code ec;
  // The entry, say /sys/dev/block/8:1, is a link; resolving it gives the device's real directory,
  // where a partition lies inside its disk's.
  fs::path dir = fs::canonical("/sys/dev/block/" + std::to_string(major(st.st_rdev)) + ":" +
                                   std::to_string(minor(st.st_rdev)),
                               ec);
  return ec ? fs::path() : dir;
}

bool partitionReadOnly(uint32_t drive, const PartitionExtent& extent) {
  // The partition's own node is asked first, as it can be read-only while the drive is not.
  // Without a node the drive answers for it, and an image file, which has no sysfs directory, is
  // judged by write access.
  const std::string node = partitionDevicePath(drive, extent.offset);
  const std::string path = DriveTable::instance().path(drive);
  fs::path sys = sysDirOf(node.empty() ? path : node);
  if (!sys.empty()) return firstLine(sys / "ro") == "1";
  return ::access(path.c_str(), W_OK) != 0;
}

// A partition's offline record: one file per partition under the runtime
// directory, named after the drive's identity (a block device's number, an
// image file's inode) and the partition's start, so that it follows the
// partition when drive numbers change and ends with the boot. Its text is the
// partition's extent: a record left by a partition that has since changed
// size reads as online.
struct OfflineRecord {
  std::string path;
  std::string text;
};

// For a partition at 1048576 of 524288000 bytes on block device 8:0, the file is
// offline/blk-8-0-1048576 and its text "1048576 524288000" with a line break. Anything but a block
// device or a regular file has no record.
std::optional<OfflineRecord> offlineRecordOf(const std::string& drivePath, const PartitionExtent& extent) {
  struct stat st {};
  if (drivePath.empty() || ::stat(drivePath.c_str(), &st) != 0) return std::nullopt;
  std::string identity;
  if (S_ISBLK(st.st_mode))
    identity = "blk-" + std::to_string(major(st.st_rdev)) + "-" + std::to_string(minor(st.st_rdev));
  else if (S_ISREG(st.st_mode))
    identity = "file-" + std::to_string(st.st_dev) + "-" + std::to_string(st.st_ino);
  else
    return std::nullopt;
  return OfflineRecord{runtimeDirectory() + "/offline/" + identity + "-" + std::to_string(extent.offset),
                       std::to_string(extent.offset) + " " + std::to_string(extent.length) + "\n"};
}

bool recordMatches(const OfflineRecord& record) {
  std::ifstream in(record.path, std::ios::binary);
  if (!in) return false;
  // One byte more than expected is asked for, so that a longer file that merely starts with the
  // right text does not match.
  std::string text(record.text.size() + 1, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<size_t>(in.gcount()));
  return text == record.text;
}

bool writeRecord(const OfflineRecord& record) {
  const std::string dir = record.path.substr(0, record.path.rfind('/'));
  if (makeDirectories(dir, 0755) != 0) return false;
  // Written aside and renamed: a reader never sees half a record.
  const std::string temp = record.path + ".new";
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    out << record.text;
    // Flushed before the check: a write error such as a full disk may only show once the buffer is
    // written out.
    out.flush();
    if (!out) {
      std::remove(temp.c_str());
      return false;
    }
  }
  if (std::rename(temp.c_str(), record.path.c_str()) != 0) {
    std::remove(temp.c_str());
    return false;
  }
  return true;
}

}  // namespace

// Nothing is returned when the drive cannot be opened, when the extent is empty, or when no file
// system is recognised.
std::optional<FileSystemFacts> probeFileSystem(uint32_t drive, const PartitionExtent& extent) {
  const std::string path = DriveTable::instance().path(drive);
  if (path.empty() || extent.length == 0) return std::nullopt;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::unique_ptr<std::remove_pointer_t<blkid_probe>, void (*)(blkid_probe)> probe(blkid_new_probe(),
                                                                                  blkid_free_probe);
  std::optional<FileSystemFacts> facts;
  // The probe sees just the partition's range of the whole drive, so this works for image files
  // without partition nodes too.
  if (probe && blkid_probe_set_device(probe.get(), fd, static_cast<blkid_loff_t>(extent.offset),
                                      static_cast<blkid_loff_t>(extent.length)) == 0) {
    blkid_probe_enable_superblocks(probe.get(), 1);
    blkid_probe_set_superblocks_flags(probe.get(), BLKID_SUBLKS_TYPE | BLKID_SUBLKS_LABEL | BLKID_SUBLKS_VERSION);
    blkid_probe_enable_partitions(probe.get(), 0);
    // 0 means one clear result. Nothing found, an error, and signatures of several file systems
    // that contradict each other all give other values, and so no facts.
    if (blkid_do_safeprobe(probe.get()) == 0) {
      const std::string type = blkidValue(probe.get(), "TYPE");
      if (!type.empty()) {
        facts = FileSystemFacts{systemName(type, blkidValue(probe.get(), "VERSION")),
                                blkidValue(probe.get(), "LABEL"), partitionReadOnly(drive, extent)};
      }
    }
  }
  // The probe reads through fd but does not own it, so it is freed before fd is closed.
  probe.reset();
  ::close(fd);
  return facts;
}

std::optional<DrivePartitionStart> systemPartitionStart() {
  struct stat root {};
  if (::stat("/", &root) != 0 || major(root.st_dev) == 0) return std::nullopt;  // overlay, tmpfs, ...
  std::error_code ec;
  const fs::path part = fs::canonical("/sys/dev/block/" + std::to_string(major(root.st_dev)) + ":" +
                                          std::to_string(minor(root.st_dev)),
                                      ec);
  // Only partitions have this attribute; a root on a whole disk or a mapped device stops here.
  if (ec || !fs::exists(part / "partition", ec)) return std::nullopt;
  const std::string start = firstLine(part / "start");
  // At most 15 digits keep both stoull and the product with 512 below within 64 bits.
  if (start.empty() || start.find_first_not_of("0123456789") != std::string::npos || start.size() > 15)
    return std::nullopt;
  // The directory ends in .../sda/sda2, so its parent's name is the disk's.
  auto drive = DriveTable::instance().numberOf("/dev/" + part.parent_path().filename().string());
  if (!drive) return std::nullopt;
  // sysfs counts in units of 512 bytes whatever the drive's sector size: a start of 2048 is byte
  // 1048576.
  return DrivePartitionStart{*drive, std::stoull(start) * 512};
}

// The state attribute belongs to SCSI-type devices; an image file or a device without it reads as
// online.
bool isDriveOffline(uint32_t drive) {
  fs::path sys = sysDirOf(DriveTable::instance().path(drive));
  return !sys.empty() && firstLine(sys / "device" / "state") == "offline";
}

bool isPartitionOffline(uint32_t drive, const PartitionExtent& extent) {
  // A partition whose state cannot be told counts as online; callers that need the difference use
  // partitionOfflineState.
  return partitionOfflineState(drive, extent).value_or(false);
}

std::optional<bool> partitionOfflineState(uint32_t drive, const PartitionExtent& extent) {
  auto record = offlineRecordOf(DriveTable::instance().path(drive), extent);
  if (!record) return std::nullopt;
  return recordMatches(*record);
}

bool isVolumeOffline(std::string_view volumePath, const PartitionLocator& locate) {
  auto location = locateToolDevice(volumePath, locate, nullptr);
  return location && isPartitionOffline(location->name.drive, location->extent);
}

bool onlineVolume(std::string_view volumePath, const PartitionLocator& locate) {
  auto location = locateToolDevice(volumePath, locate, nullptr);
  if (!location) return false;
  auto record = offlineRecordOf(location->drivePath, location->extent);
  if (!record) return false;
  // A record that is not there means the volume is online already, so repeating the call succeeds.
  return std::remove(record->path.c_str()) == 0 || errno == ENOENT;
}

bool dismountAndOfflineVolume(std::string_view volumePath, const PartitionLocator& locate) {
  auto location = locateToolDevice(volumePath, locate, nullptr);
  if (!location) return false;
  // Nothing is unmounted here: a mounted partition is refused and no record is written.
  if (isPartitionMounted(location->name.drive, location->extent)) return false;
  auto record = offlineRecordOf(location->drivePath, location->extent);
  return record && writeRecord(*record);
}

bool isPartitionMounted(uint32_t drive, const PartitionExtent& extent) {
  const std::string path = DriveTable::instance().path(drive);
  return !path.empty() && isRangeMounted(path, extent.offset, extent.length);
}

}  // namespace platform
