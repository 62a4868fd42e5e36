#pragma once
// The volumes of an APFS container as the service lists them: one record per
// slot of the container's volume array that names a volume, each with its own
// GUID, name, role and state. A volume that cannot be read is listed with the
// status a mount of it answers; nothing here mounts anything.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/Guid.h"
#include "common/MounterError.h"
#include "unixfs/api/IDeviceRWBlock.h"

namespace TORV::apfs {
struct VolumeEntry;
}

struct ApfsSlot {
  std::uint32_t slot = 0;
  GUID uuid;                    // the volume's own UUID (zero when its superblock is unreadable)
  std::uint16_t role = 0;       // as the volume stores it
  std::u16string name;
  std::uint8_t apfsFlags = 0;   // VOLUME_APFS_*
  std::uint32_t stateBits = 0;  // VOLUME_STATE_APFS_* and the damage reason
  // What a mount of it answers before anything is tried: 0 when readable,
  // else locked (30), sealed (29) or damaged (28).
  MounterError refusal = MOUNTER_OK;
  // How many volumes the container lists, this one included.
  std::uint32_t containerVolumes = 1;

  bool holdsUserFiles() const;
};

// The record of one slot of the engine's listing (a slot that names a volume).
ApfsSlot describeApfsSlot(const TORV::apfs::VolumeEntry& entry);

// Every slot of the container on `device` that names a volume, in slot order;
// nothing when the device holds no APFS container the engine can open.
std::optional<std::vector<ApfsSlot>> listApfsSlots(api::IDeviceRWBlock* device);

// The GUID whose registry text is the volume's UUID text.
GUID guidFromUuid(const std::uint8_t (&uuid)[16]);
