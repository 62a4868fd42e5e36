#pragma once
// A Mac's disk as the service lists it, as the GUI's rows: the sealed System
// volume first, the user's Data volume (locked), Preboot, Recovery and a
// damaged VM volume. For the tests and the screenshots.
#include <cstdint>
#include <vector>

#include "DisksControlItemData.h"
#include "ListReplyFixture.h"
#include "common/PipeReplies.h"

inline uint32_t damaged(VolumeDamage reason) {
  return VOLUME_STATE_APFS_DAMAGED | (uint32_t{reason} << kVolumeDamageShift);
}

inline std::vector<DisksControlItemData> macDisk(uint8_t tag = 1) {
  DisksControlItemData disk;
  disk.isDisk = true;
  disk.name = u"disk1 (500 GB)";
  disk.diskGuid = listfixture::guidOf(tag, 0);
  // The volumes share the container's free space.
  auto volume = [&](uint8_t slot, const char16_t* name, uint16_t role, bool system, uint32_t state, uint32_t usedMiB) {
    DisksControlItemData v;
    v.diskGuid = disk.diskGuid;
    v.volumeGuid = listfixture::guidOf(tag, static_cast<uint16_t>(slot + 1));
    v.volumeNumber = 2;
    v.name = name;
    v.fsName = u"apfs";
    v.fsCode = GUI_FS_APFS;
    v.freeMiB = 500000 - 220000;
    v.sizeMiB = v.freeMiB + usedMiB;
    v.apfsSlot = slot;
    v.apfsFlags = VOLUME_APFS_PRESENT | (system ? VOLUME_APFS_SYSTEM_ROLE : 0);
    v.apfsRole = role;
    v.apfsState = state;
    return v;
  };
  return {disk,
          volume(0, u"Macintosh HD", 0x1, true, VOLUME_STATE_APFS_SEALED, 10240),
          volume(1, u"Macintosh HD - Data", 0x40, false, VOLUME_STATE_APFS_LOCKED, 200000),
          volume(2, u"Preboot", 0x10, true, 0, 500),
          volume(3, u"Recovery", 0x4, true, 0, 1100),
          volume(4, u"VM", 0x8, true, damaged(VOLUME_DAMAGE_TREE), 2048)};
}

