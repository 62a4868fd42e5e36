#pragma once
// The local partition scan: the partitions of the drive table's disks that
// the service does not list (partitions of other file systems), as volume rows
// for the format dialog's choice.
#include <optional>
#include <vector>

#include "DisksControlItemData.h"
#include "enginehost/LocalDriveLayout.h"
#include "platform/LocalVolumes.h"

// Where the scan reads its facts; tests give their own.
struct LocalScanSource {
  std::optional<LocalDriveLayout> (*layout)(uint32_t drive) = ReadLocalDriveLayout;
  std::optional<platform::FileSystemFacts> (*fileSystem)(uint32_t drive,
                                                        const platform::PartitionExtent&) = platform::probeFileSystem;
  std::optional<platform::DrivePartitionStart> (*systemPartition)() = platform::systemPartitionStart;
  bool (*driveOffline)(uint32_t drive) = platform::isDriveOffline;
  bool (*volumeOffline)(uint32_t drive, const platform::PartitionExtent&) = platform::isPartitionOffline;
  bool (*mounted)(uint32_t drive, const platform::PartitionExtent&) = platform::isPartitionMounted;
};

// The rows of the partitions found on drives 0 to 255, in drive and layout
// order, leaving out the system partition and every partition `serviceRows`
// lists as a volume; preceded by the header row "Unsupported FS" when there
// is at least one. Empty when there is none.
std::vector<DisksControlItemData> ScanLocalVolumeRows(const std::vector<DisksControlItemData>& serviceRows,
                                                      const LocalScanSource& source = {});
