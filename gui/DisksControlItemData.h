#pragma once
// One row of the GUI's volume list: a disk header row (a disk, an LVM volume
// group or a Core Storage group) or a volume row. A plain copyable value.
#include <cstdint>
#include <string>

#include "common/Guid.h"

// The GUI's file-system codes; the outside tools are chosen by them.
enum GuiFsCode : uint32_t {
  GUI_FS_UNKNOWN = 0,
  GUI_FS_HFS = 1,
  GUI_FS_XFS = 2,
  GUI_FS_BTRFS = 3,
  GUI_FS_EXT2 = 4,
  GUI_FS_EXT3 = 5,
  GUI_FS_EXT4 = 6,
  GUI_FS_APFS = 7,
};

struct DisksControlItemData {
  int32_t diskNumber = -1;
  int32_t volumeNumber = -1;
  GUID diskGuid;
  GUID volumeGuid;
  std::u16string name;
  std::u16string mountPoint;
  std::u16string fsName;
  std::u16string partitionScheme;
  std::u16string deviceName;
  std::u16string unsupportedFeatures;
  uint32_t sizeMiB = 0;
  uint32_t freeMiB = 0;
  uint32_t fsCode = GUI_FS_UNKNOWN;
  bool isDisk = false;
  bool isLvm = false;
  bool isCoreStorage = false;
  bool isMounted = false;
  bool isReadOnly = false;
  bool isVolumeOffline = false;
  bool isDiskOffline = false;
  bool hasStateBits = false;
  bool isWritableFs = true;
  bool isBootable = false;
  // One volume of an APFS container (all zero for any other row): its slot,
  // the record's VOLUME_APFS_* flags, its role as the volume stores it, and
  // the record's state bits (VOLUME_STATE_APFS_*, the damage reason on top).
  uint8_t apfsSlot = 0;
  uint8_t apfsFlags = 0;
  uint16_t apfsRole = 0;
  uint32_t apfsState = 0;

  bool operator==(const DisksControlItemData&) const = default;
};
