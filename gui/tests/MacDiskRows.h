#pragma once
// A Mac's disk as the service lists it, as the GUI's rows: the sealed System
// volume first, the user's Data volume (locked), Preboot, Recovery and a
// damaged VM volume; and a Time Machine disk. For the tests and the
// screenshots.
#include <cstdint>
#include <vector>

#include "DisksControlItemData.h"
#include "ListReplyFixture.h"
#include "common/PipeReplies.h"

inline uint32_t damaged(VolumeDamage reason) {
  return VOLUME_STATE_APFS_DAMAGED | (uint32_t{reason} << kVolumeDamageShift);
}

// One volume in slot `slot` of the container on the disk `disk` tagged `tag`.
inline DisksControlItemData apfsVolumeRow(const DisksControlItemData& disk, uint8_t tag, uint8_t slot,
                                          const char16_t* name, uint16_t role, uint32_t state) {
  DisksControlItemData v;
  v.diskGuid = disk.diskGuid;
  v.volumeGuid = listfixture::guidOf(tag, static_cast<uint16_t>(slot + 1));
  v.volumeNumber = 2;
  v.name = name;
  v.fsName = u"apfs";
  v.fsCode = GUI_FS_APFS;
  v.apfsSlot = slot;
  v.apfsFlags = VOLUME_APFS_PRESENT;
  v.apfsRole = role;
  v.apfsState = state;
  return v;
}

inline std::vector<DisksControlItemData> macDisk(uint8_t tag = 1) {
  DisksControlItemData disk;
  disk.isDisk = true;
  disk.name = u"disk1 (500 GB)";
  disk.diskGuid = listfixture::guidOf(tag, 0);
  // The volumes share the container's free space.
  auto volume = [&](uint8_t slot, const char16_t* name, uint16_t role, bool system, uint32_t state, uint32_t usedMiB) {
    DisksControlItemData v = apfsVolumeRow(disk, tag, slot, name, role, state);
    v.freeMiB = 500000 - 220000;
    v.sizeMiB = v.freeMiB + usedMiB;
    if (system) v.apfsFlags |= VOLUME_APFS_SYSTEM_ROLE;
    return v;
  };
  return {disk,
          volume(0, u"Macintosh HD", 0x1, true, VOLUME_STATE_APFS_SEALED, 10240),
          volume(1, u"Macintosh HD - Data", 0x40, false, VOLUME_STATE_APFS_LOCKED, 200000),
          volume(2, u"Preboot", 0x10, true, 0, 500),
          volume(3, u"Recovery", 0x4, true, 0, 1100),
          volume(4, u"VM", 0x8, true, damaged(VOLUME_DAMAGE_TREE), 2048)};
}

// A Time Machine disk: its Backup volume mounted, with snapshots; a second
// Backup volume with snapshots, not mounted; a Data volume mounted, without.
inline std::vector<DisksControlItemData> backupDisk(uint8_t tag = 2) {
  DisksControlItemData disk;
  disk.isDisk = true;
  disk.name = u"disk3 (2 TB)";
  disk.diskGuid = listfixture::guidOf(tag, 0);
  auto volume = [&](uint8_t slot, const char16_t* name, uint16_t role, uint32_t state, const char16_t* mountPoint) {
    DisksControlItemData v = apfsVolumeRow(disk, tag, slot, name, role, state);
    v.sizeMiB = 1900000;
    v.freeMiB = 1100000;
    v.isMounted = mountPoint[0] != 0;
    v.isReadOnly = v.isMounted;
    v.mountPoint = mountPoint;
    return v;
  };
  return {disk, volume(0, u"Backups of Ann's Mac", 0x180, VOLUME_STATE_HAS_SNAPSHOTS, u"/media/ann/Backups of Ann's Mac"),
          volume(1, u"Old Backups", 0x180, VOLUME_STATE_HAS_SNAPSHOTS, u""),
          volume(2, u"Shared", 0x40, 0, u"/media/ann/Shared")};
}
