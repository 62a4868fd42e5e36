#pragma once
// What the GUI asks of the system about partitions the service does not
// serve: the file system and label at a partition's offset (libblkid), the
// partition the running system lives on, a drive's offline state, and the
// volume online/offline requests of the disk tools.
//
// Linux keeps no "offline" state for a volume, so Tessory keeps its own: a
// record per partition under the runtime directory (it ends with the boot).
// Taking a partition offline writes it, and is refused while the kernel has
// any of the partition's bytes mounted; bringing it online removes it. The
// kernel knows nothing of it: what keeps others from mounting a partition the
// service serves is the service's own exclusive open (VolumeLock).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/ToolDevice.h"

namespace platform {

struct FileSystemFacts {
  std::string type;   // the file system's name as this system reports it ("ext4", "NTFS", "FAT32")
  std::string label;  // empty when it has none
  bool readOnly = false;
};

// Probes drive `drive` of the drive table at the partition's bytes; nothing
// when no file system is recognised or the drive cannot be read.
std::optional<FileSystemFacts> probeFileSystem(uint32_t drive, const PartitionExtent& extent);

struct DrivePartitionStart {
  uint32_t drive = 0;
  uint64_t offset = 0;  // bytes
};
// The partition the root file system lives on, as a drive of the drive table
// and a start offset; nothing when "/" is not on a partition of a listed drive.
std::optional<DrivePartitionStart> systemPartitionStart();

// The kernel has mounted some of the partition's bytes, through whichever
// block device (platform::isRangeMounted).
bool isPartitionMounted(uint32_t drive, const PartitionExtent& extent);

// The drive's kernel device reports its device offline (SCSI state
// "offline"); false for image files.
bool isDriveOffline(uint32_t drive);

// Tessory's offline record of the partition stands (as isVolumeOffline).
bool isPartitionOffline(uint32_t drive, const PartitionExtent& extent);
// The same question, with nothing for an answer when the drive cannot be
// found (as an open of the partition that fails).
std::optional<bool> partitionOfflineState(uint32_t drive, const PartitionExtent& extent);

// The volume requests around a disk tool's run, for a partition named as the
// disk tools name it ("\\?\Harddisk1Partition2"). A name that does not resolve
// gives false for all three. A record left for a partition whose extent has
// changed since reads as online.
bool isVolumeOffline(std::string_view volumePath, const PartitionLocator& locate);
// True also when the partition was online already.
bool onlineVolume(std::string_view volumePath, const PartitionLocator& locate);
// False also when the kernel has the partition mounted: it is not unmounted
// behind the user's back.
bool dismountAndOfflineVolume(std::string_view volumePath, const PartitionLocator& locate);

}  // namespace platform
