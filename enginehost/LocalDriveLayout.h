#pragma once
// The partition layout of one drive of the drive table, read by the partition
// library from the drive's own sectors (what IOCTL_DISK_GET_DRIVE_LAYOUT_EX
// answers on Windows). Used by the local partition scan and by the disk tools,
// which find their partition's offset and length here.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/Guid.h"
#include "platform/ToolDevice.h"

enum class LayoutStyle { Mbr, Gpt, Other };

struct LocalPartition {
  uint32_t number = 0;  // the layout's partition number, 1 and up
  uint64_t offset = 0;  // bytes
  uint64_t length = 0;  // bytes
  bool bootable = false;  // MBR boot indicator, or the GPT EFI system partition type
  GUID partitionId;       // GPT only
};

struct LocalDriveLayout {
  LayoutStyle style = LayoutStyle::Other;
  uint32_t mbrSignature = 0;
  GUID diskId;  // GPT only
  // Used entries with a partition number, in layout order: empty slots and
  // MBR extended containers (number 0) are left out.
  std::vector<LocalPartition> partitions;
};

// Nothing when the drive is unused, cannot be opened or its layout cannot be
// read.
std::optional<LocalDriveLayout> ReadLocalDriveLayout(uint32_t driveNumber);

// The disk tools' partition locator (platform::PartitionLocator) over the
// layouts above.
std::optional<platform::PartitionExtent> LocateDrivePartition(uint32_t driveNumber, uint32_t partitionNumber);

// Whether a disk tool's device name ("\\?\Harddisk1Partition2", "/dev/sdb2")
// names a partition of a drive of the drive table. The dialogs ask before they
// start a tool: a name that does not resolve is a start failure, never
// another disk; a partition to be written must also be one nothing has
// mounted (platform::toolDeviceWritable). *error (may be null) gets a
// one-line reason.
bool ToolDeviceResolves(std::string_view name, std::string* error,
                        platform::ToolAccess access = platform::ToolAccess::ReadOnly);
