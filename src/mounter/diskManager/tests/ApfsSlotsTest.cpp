// What the list record says of one slot of an APFS container, from the
// engine's entry for it: flags, state bits with the damage reason, and the
// status a mount of it answers.
#include <gtest/gtest.h>

#include <cstring>

#include "apfs/ApfsVolumeList.h"
#include "common/PipeReplies.h"
#include "mounter/items/ApfsSlots.h"
#include "unixfs/Status.h"

namespace {

using TORV::apfs::VolumeEntry;
using TORV::apfs::VolumeState;

VolumeEntry entry(VolumeState state, TORV::Status status, bool hasSuper, uint16_t role = 0, bool encrypted = false) {
  VolumeEntry e;
  e.slot = 3;
  e.state = state;
  e.status = status;
  e.hasSuper = hasSuper;
  e.role = role;
  e.encrypted = encrypted;
  if (hasSuper) {
    std::strcpy(e.name, "Caf\xc3\xa9");
    for (int i = 0; i < 16; ++i) e.uuid[i] = static_cast<uint8_t>(0x10 + i);
  }
  return e;
}

constexpr uint32_t damaged(VolumeDamage why) {
  return VOLUME_STATE_APFS_DAMAGED | static_cast<uint32_t>(why) << kVolumeDamageShift;
}

TEST(ApfsSlots, EachStateBecomesItsBitsAndItsRefusal) {
  struct Case {
    const char* what;
    VolumeEntry in;
    uint32_t state;
    MounterError refusal;
    uint8_t flags;
  } cases[] = {
      {"readable Data", entry(VolumeState::kReadable, TORV::kOk, true, 0x40), 0, MOUNTER_OK, VOLUME_APFS_PRESENT},
      {"readable, no role", entry(VolumeState::kReadable, TORV::kOk, true, 0), 0, MOUNTER_OK, VOLUME_APFS_PRESENT},
      {"readable Backup", entry(VolumeState::kReadable, TORV::kOk, true, 0x180), 0, MOUNTER_OK, VOLUME_APFS_PRESENT},
      {"readable Preboot", entry(VolumeState::kReadable, TORV::kOk, true, 0x10), 0, MOUNTER_OK,
       VOLUME_APFS_PRESENT | VOLUME_APFS_SYSTEM_ROLE},
      {"unknown role", entry(VolumeState::kReadable, TORV::kOk, true, 0x3C0), 0, MOUNTER_OK,
       VOLUME_APFS_PRESENT | VOLUME_APFS_SYSTEM_ROLE},
      {"unlocked", entry(VolumeState::kReadable, TORV::kOk, true, 0, true), VOLUME_STATE_APFS_UNLOCKED, MOUNTER_OK,
       VOLUME_APFS_PRESENT},
      {"locked", entry(VolumeState::kLocked, TORV::kErrVolumeLocked, true, 0, true), VOLUME_STATE_APFS_LOCKED,
       MOUNTER_VOLUME_LOCKED, VOLUME_APFS_PRESENT},
      {"key in a chip", entry(VolumeState::kLocked, TORV::kErrKeyInSecurityChip, true, 0x40, true),
       VOLUME_STATE_APFS_LOCKED | VOLUME_STATE_APFS_KEY_IN_CHIP, MOUNTER_VOLUME_LOCKED, VOLUME_APFS_PRESENT},
      {"sealed System", entry(VolumeState::kSealed, TORV::kErrNotSupported, true, 0x1), VOLUME_STATE_APFS_SEALED,
       MOUNTER_VOLUME_SEALED, VOLUME_APFS_PRESENT | VOLUME_APFS_SYSTEM_ROLE},
      {"no superblock", entry(VolumeState::kDamaged, TORV::kErrCorrupt, false), damaged(VOLUME_DAMAGE_SUPERBLOCK),
       MOUNTER_VOLUME_DAMAGED, VOLUME_APFS_PRESENT},
      {"tree", entry(VolumeState::kDamaged, TORV::kErrCorrupt, true), damaged(VOLUME_DAMAGE_TREE),
       MOUNTER_VOLUME_DAMAGED, VOLUME_APFS_PRESENT},
      {"key records", entry(VolumeState::kDamaged, TORV::kErrKeybagDamaged, true, 0, true),
       damaged(VOLUME_DAMAGE_KEYBAG), MOUNTER_VOLUME_DAMAGED, VOLUME_APFS_PRESENT},
      {"key records unread", entry(VolumeState::kDamaged, TORV::kErrDeviceRead, true, 0, true),
       damaged(VOLUME_DAMAGE_KEYBAG), MOUNTER_VOLUME_DAMAGED, VOLUME_APFS_PRESENT},
      {"features", entry(VolumeState::kDamaged, TORV::kErrNotSupported, true), damaged(VOLUME_DAMAGE_FEATURES),
       MOUNTER_VOLUME_DAMAGED, VOLUME_APFS_PRESENT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const ApfsSlot slot = describeApfsSlot(c.in);
    EXPECT_EQ(slot.slot, 3u);
    EXPECT_EQ(slot.stateBits, c.state);
    EXPECT_EQ(slot.refusal, c.refusal);
    EXPECT_EQ(slot.apfsFlags, c.flags);
    EXPECT_EQ(slot.role, c.in.hasSuper ? c.in.role : 0);
    EXPECT_EQ(slot.name, c.in.hasSuper ? u"Caf\u00e9" : u"");
  }
  VolumeEntry withSnapshots = entry(VolumeState::kReadable, TORV::kOk, true);
  withSnapshots.snapshots = 2;
  EXPECT_EQ(describeApfsSlot(withSnapshots).stateBits, uint32_t{VOLUME_STATE_HAS_SNAPSHOTS});
}

TEST(ApfsSlots, TheGuidReadsAsTheVolumesUuid) {
  const uint8_t uuid[16] = {0xf3, 0x8b, 0x59, 0x97, 0xaf, 0xd0, 0x5a, 0x72,
                            0xb6, 0xfa, 0xe8, 0xe3, 0xf1, 0x80, 0xd5, 0xe3};
  EXPECT_EQ(guidToString(guidFromUuid(uuid)), u"{F38B5997-AFD0-5A72-B6FA-E8E3F180D5E3}");
}

}  // namespace
