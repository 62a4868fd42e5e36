// What the list record says of one slot of an APFS container, from the
// engine's entry for it: flags, state bits with the damage reason, and the
// status a mount of it answers; and the replies a volume's snapshots go out in.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "apfs/ApfsSnapshots.h"
#include "apfs/ApfsVolumeList.h"
#include "common/PipeReplies.h"
#include "mounter/items/ApfsSlots.h"
#include "mounter/items/ApfsSnapshotList.h"
#include "unixfs/Status.h"

namespace {

using TORV::apfs::VolumeEntry;
using TORV::apfs::VolumeState;

// Builds the engine's entry for slot 3. Name and uuid are filled in only with hasSuper, since
// without a volume superblock there is nothing to read them from; describeApfsSlot must then leave
// the name empty.
VolumeEntry entry(VolumeState state, TORV::Status status, bool hasSuper, uint16_t role = 0, bool encrypted = false) {
  VolumeEntry e;
  e.slot = 3;
  e.state = state;
  e.status = status;
  e.hasSuper = hasSuper;
  e.role = role;
  e.encrypted = encrypted;
  if (hasSuper) {
    // The two UTF-8 bytes C3 A9 are one letter, so the record's UTF-16 name is four units long,
    // not five.
    std::strcpy(e.name, "Caf\xc3\xa9");
    for (int i = 0; i < 16; ++i) e.uuid[i] = static_cast<uint8_t>(0x10 + i);
  }
  return e;
}

// The damage reason shares the state word with the flag: it is shifted up by kVolumeDamageShift
// and joined to VOLUME_STATE_APFS_DAMAGED, so one comparison checks both.
constexpr uint32_t damaged(VolumeDamage why) {
  return VOLUME_STATE_APFS_DAMAGED | static_cast<uint32_t>(why) << kVolumeDamageShift;
}

// The engine's state alone does not decide the result. kErrNotSupported means sealed with kSealed
// but the features reason with kDamaged; kErrCorrupt gives the superblock reason without a
// superblock and the tree reason with one; damaged key records and a failed read of them both give
// the keybag reason. An encrypted volume that is readable counts as unlocked. Roles 0x1, 0x10 and
// the unknown 0x3C0 get the system flag, while 0, 0x40 and 0x180 do not.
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
  // A count above zero sets the snapshot bit and nothing else; a readable, unencrypted volume has
  // state 0 without it.
  withSnapshots.snapshots = 2;
  EXPECT_EQ(describeApfsSlot(withSnapshots).stateBits, uint32_t{VOLUME_STATE_HAS_SNAPSHOTS});
}

// A UUID's bytes stand in text order, while a GUID's first three fields are integers. So f3 8b 59
// 97 has to become Data1 0xF38B5997; copying the bytes straight on a little-endian host would
// print 97598BF3 instead. The last eight bytes keep their order.
TEST(ApfsSlots, TheGuidReadsAsTheVolumesUuid) {
  const uint8_t uuid[16] = {0xf3, 0x8b, 0x59, 0x97, 0xaf, 0xd0, 0x5a, 0x72,
                            0xb6, 0xfa, 0xe8, 0xe3, 0xf1, 0x80, 0xd5, 0xe3};
  EXPECT_EQ(guidToString(guidFromUuid(uuid)), u"{F38B5997-AFD0-5A72-B6FA-E8E3F180D5E3}");
}

}  // namespace

namespace {

// A listing of many snapshots goes out in replies of at most 64, each of
// which a client decodes and follows on from; an index past the end is
// refused, a refused listing carries only its status; a damaged snapshot
// keeps the engine's reason and status.
TEST(ApfsSnapshotList, ManySnapshotsGoOutInRepliesThatFollowOn) {
  ApfsSnapshotListing listing;
  listing.volumeXid = 5000;
  // 150 is two full replies of 64 and a last one of 22, so the walk meets both full and short
  // pages.
  for (uint32_t i = 0; i < 150; ++i) {
    TORV::apfs::SnapshotEntry e;
    e.xid = 100 + i;
    e.createTime = 1714559400000000000ULL + i;
    char name[64];
    std::snprintf(name, sizeof name, "com.apple.TimeMachine.%03u.backup", i);
    e.name = name;
    // Entry 7 alone is not found by name, so its flags must come out 0 where entry 0 has BY_NAME.
    e.byName = i != 7;
    if (i == 7) {
      e.state = VolumeState::kDamaged;
      e.status = TORV::kErrCorrupt;
      e.reason = "its transaction is newer than the volume's (5000)";
    }
    listing.snapshots.push_back(snapshotRecordOf(e));
  }
  std::vector<SnapshotRecord> all;
  std::vector<uint32_t> firsts;
  for (uint32_t first = 0;;) {
    const std::vector<uint8_t> bytes = snapshotsReplyPage(listing, first).encode();
    ASSERT_LE(bytes.size(), SnapshotsReply::kHeaderSize + 64 * SnapshotRecord::kSize);
    const auto reply = SnapshotsReply::decode(bytes);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 0u);
    EXPECT_EQ(reply->total, 150u);
    EXPECT_EQ(reply->volumeXid, 5000u);
    firsts.push_back(reply->first);
    all.insert(all.end(), reply->records.begin(), reply->records.end());
    // Advances by the records received rather than by a fixed 64: 0, 64, 128, and 150 after the
    // last reply.
    first += static_cast<uint32_t>(reply->records.size());
    if (!(reply->flags & SnapshotsReply::MORE_FOLLOW)) break;
  }
  EXPECT_EQ(firsts, (std::vector<uint32_t>{0, 64, 128}));
  ASSERT_EQ(all.size(), 150u);
  EXPECT_EQ(all[149].name, "com.apple.TimeMachine.149.backup");
  EXPECT_EQ(all[149].xid, 249u);
  EXPECT_EQ(all[0].flags, SnapshotRecord::BY_NAME);
  EXPECT_EQ(all[7].state, SnapshotRecord::DAMAGED);
  EXPECT_EQ(all[7].engineStatus, TORV::kErrCorrupt);
  EXPECT_EQ(all[7].reason, "its transaction is newer than the volume's (5000)");
  EXPECT_EQ(all[7].flags, 0);

  // An index equal to the total is still valid and gives an empty reply; 151 is the first one
  // refused.
  EXPECT_EQ(snapshotsReplyPage(listing, 150).records.size(), 0u);
  EXPECT_EQ(snapshotsReplyPage(listing, 151).status, uint32_t{MOUNTER_INVALID_PARAMETERS});
  // From 128 the last 22 records fit, so MORE_FOLLOW is clear and INCOMPLETE is the only flag
  // left, reporting the tree's error.
  listing.treeStatus = TORV::kErrCorrupt;
  EXPECT_EQ(snapshotsReplyPage(listing, 128).flags, SnapshotsReply::INCOMPLETE);
  // The listing still holds its 150 records here, yet a refusal hides them: total is 0 and no
  // record goes out.
  listing.status = MOUNTER_VOLUME_LOCKED;
  const SnapshotsReply locked = snapshotsReplyPage(listing, 0);
  EXPECT_EQ(locked.status, uint32_t{MOUNTER_VOLUME_LOCKED});
  EXPECT_EQ(locked.total, 0u);
  EXPECT_TRUE(locked.records.empty());
}

}  // namespace
