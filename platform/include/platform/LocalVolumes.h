#pragma once
// What the GUI asks of the system about partitions the service does not
// serve: the file system and label at a partition's offset (libblkid), the
// partition the running system lives on, a drive's offline state, and the
// volume online/offline requests of the disk tools.
//
// Linux keeps no lasting "offline" state for a volume: a partition is only
// ever held by whoever has it open. So no volume reads as offline, bringing
// one online has nothing to do, and taking one offline again only checks that
// the kernel does not have it mounted. A partition of an image drive has no
// kernel device at all: every request succeeds with nothing to do.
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

// The volume requests around a disk tool's run, for a partition named as the
// disk tools name it ("\\?\Harddisk1Partition2"). A name that does not resolve
// gives false for all three.
bool isVolumeOffline(std::string_view volumePath, const PartitionLocator& locate);
bool onlineVolume(std::string_view volumePath, const PartitionLocator& locate);
// False also when the kernel has the partition mounted: it is not unmounted
// behind the user's back.
bool dismountAndOfflineVolume(std::string_view volumePath, const PartitionLocator& locate);

}  // namespace platform
