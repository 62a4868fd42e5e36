// The list reply turned into rows: names, numbers, flags and device names as
// the GUI shows them, and replies whose counts do not fit the bytes received.
#include <gtest/gtest.h>

#include <string>

#include "ListReplyFixture.h"
#include "ServiceLayer.h"
#include "common/ByteOrder.h"
#include "common/MounterError.h"
#include "platform/tests/TempRoot.h"

namespace {

using namespace listfixture;

// The expectation is not fatal and rows come back even after a failure, so callers assert the row
// count before they index.
std::vector<DisksControlItemData> parse(const std::vector<uint8_t>& reply) {
  std::vector<DisksControlItemData> rows;
  EXPECT_TRUE(ServiceLayer::ParseVolumesList(reply, rows));
  return rows;
}

// Cuts each UTF-16 unit to one char, which is right for ASCII text only.
std::string narrow(const std::u16string& s) { return std::string(s.begin(), s.end()); }

TEST(ListReplyParse, TwoGptDisksGiveHeaderRowsThenTheirVolumes) {
  auto rows = parse(listReply({
      {GROUP_GPT_DISK, 1, {{1, u"Data"}}, 0, 1},
      {GROUP_GPT_DISK, 3, {{1, u"Photos"}, {2, u""}}, 0, 2},
  }));
  ASSERT_EQ(rows.size(), 5u);
  struct Want {
    bool isDisk;
    int disk, volume;
    const char *name, *device;
  };
  // A disk's row comes before its volumes, with volume number -1 and no device name. Device
  // letters count from disk 0 = a, so disk 3 gives /dev/sdd, and the partition number follows. The
  // volume with an empty label is named after its partition: "volume2".
  const Want want[] = {{true, 1, -1, "disk1", ""},
                       {false, 1, 1, "Data", "/dev/sdb1"},
                       {true, 3, -1, "disk3", ""},
                       {false, 3, 1, "Photos", "/dev/sdd1"},
                       {false, 3, 2, "volume2", "/dev/sdd2"}};
  for (size_t i = 0; i < 5; ++i) {
    const auto& r = rows[i];
    EXPECT_EQ(r.isDisk, want[i].isDisk) << i;
    EXPECT_EQ(r.diskNumber, want[i].disk) << i;
    EXPECT_EQ(r.volumeNumber, want[i].volume) << i;
    EXPECT_EQ(narrow(r.name), want[i].name) << i;
    EXPECT_EQ(narrow(r.deviceName), want[i].device) << i;
    EXPECT_EQ(narrow(r.partitionScheme), "GPT") << i;
    // Rows 0 and 1 belong to the group tagged 1, the other three to tag 2. Volume rows carry their
    // disk's GUID too, which ties them to it.
    EXPECT_EQ(r.diskGuid, guidOf(i < 2 ? 1 : 2, 0)) << i;
  }
  const auto& v = rows[4];
  EXPECT_EQ(v.volumeGuid, guidOf(2, 2));
  EXPECT_EQ(narrow(v.fsName), "apfs");
  EXPECT_EQ(v.fsCode, GUI_FS_APFS);
  EXPECT_EQ(v.sizeMiB, 1024u);
  EXPECT_EQ(v.freeMiB, 512u);
  EXPECT_TRUE(v.isReadOnly);
  EXPECT_FALSE(v.isWritableFs);
  EXPECT_TRUE(v.hasStateBits);
  EXPECT_EQ(rows[0].sizeMiB, 0u);  // the service leaves the disk size zero
}

// LVM groups are numbered from 1 in the order they appear, whatever disk number the record holds,
// and the group of kind 4 between them does not advance the count. That number also picks the
// device letter: lvm1 gives /dev/sdb, lvm2 gives /dev/sdc. The kind 4 group gets disk number 0 in
// place of its record's 7, hence /dev/sda5.
TEST(ListReplyParse, LvmAndCoreStorageGroupsAreNamedAndNumberedByTheirOwnRules) {
  auto rows = parse(listReply({
      {GROUP_LVM, 0, {{3, u"a"}}, 0, 1},
      {4, 7, {{5, u"b"}}, 0, 2},
      {GROUP_LVM, 0, {{4, u"c"}}, 0, 3},
  }));
  ASSERT_EQ(rows.size(), 6u);
  EXPECT_EQ(narrow(rows[0].name), "lvm1");
  EXPECT_EQ(rows[0].diskNumber, 1);
  EXPECT_TRUE(rows[0].isLvm && rows[1].isLvm);
  EXPECT_EQ(narrow(rows[1].deviceName), "/dev/sdb3");
  EXPECT_EQ(narrow(rows[2].name), "Core storage");
  EXPECT_EQ(narrow(rows[2].partitionScheme), "Core storage");
  EXPECT_EQ(rows[2].diskNumber, 0);
  EXPECT_TRUE(rows[3].isCoreStorage);
  EXPECT_EQ(narrow(rows[3].deviceName), "/dev/sda5");
  EXPECT_EQ(narrow(rows[4].name), "lvm2");
  EXPECT_EQ(rows[4].diskNumber, 2);
  EXPECT_EQ(narrow(rows[5].deviceName), "/dev/sdc4");
  EXPECT_EQ(narrow(rows[5].partitionScheme), "LVM");
}

TEST(ListReplyParse, StateBitsAndFlagsOfAVolume) {
  struct Case {
    uint32_t bits;
    uint8_t readOnly, offline;
    uint16_t fsKind;
    const char *name, *features, *fsName;
    bool wantReadOnly, writable;
    uint32_t fsCode;
  };
  // Bits 4 and 8 each name a feature, and 12 names both, joined by a comma; a named feature
  // replaces the label with "Unsupported". Bits 3 keep the label but make the volume read-only on
  // an unwritable file system. The read-only and offline flags also make the row read-only, yet
  // leave the file system writable. An unlisted kind such as 99 becomes "unknown" with code 0.
  const Case cases[] = {
      {4, 0, 0, FS_APFS, "Unsupported", "UNSUPPORTED_REPLAY", "apfs", false, true, 7},
      {3, 0, 0, FS_APFS, "Label", "", "apfs", true, false, 7},
      {12, 0, 0, FS_APFS, "Unsupported", "UNSUPPORTED_REPLAY, UNSUPPORTED_BIGALLOC", "apfs", false, true, 7},
      {8, 0, 0, FS_EXT4, "Unsupported", "UNSUPPORTED_BIGALLOC", "ext4", false, true, 6},
      {0, 0, 0, FS_EXT3, "Label", "", "ext3", false, true, 5},
      {0, 1, 0, FS_XFS, "Label", "", "xfs", true, true, 2},
      {0, 0, 1, FS_BTRFS, "Label", "", "btrfs", true, true, 3},
      {0, 0, 0, FS_TYPE_20, "Label", "", "HFS", false, true, 1},
      {0, 0, 0, 99, "Label", "", "unknown", false, true, 0},
  };
  for (const Case& c : cases) {
    Volume v{2, u"Label", c.bits, c.fsKind};
    v.readOnly = c.readOnly;
    v.offline = c.offline;
    auto rows = parse(listReply({{GROUP_MBR_DISK, 0, {v}}}));
    ASSERT_EQ(rows.size(), 2u);
    const auto& r = rows[1];
    EXPECT_EQ(narrow(r.name), c.name) << c.bits;
    EXPECT_EQ(narrow(r.unsupportedFeatures), c.features) << c.bits;
    EXPECT_EQ(narrow(r.fsName), c.fsName) << c.fsKind;
    EXPECT_EQ(r.fsCode, c.fsCode) << c.fsKind;
    EXPECT_EQ(r.isReadOnly, c.wantReadOnly) << c.bits << " " << int(c.readOnly) << int(c.offline);
    EXPECT_EQ(r.isWritableFs, c.writable) << c.bits;
    EXPECT_EQ(r.hasStateBits, c.bits != 0) << c.bits;
    EXPECT_EQ(r.isVolumeOffline, c.offline != 0);
    EXPECT_EQ(narrow(rows[0].partitionScheme), "MBR");
  }
}

TEST(ListReplyParse, ReservedBytesGiveTheDiskSizeOfflineFlagAndDeviceName) {
  // Sizes are in MiB and the name rounds them to the nearest 1024: 511 gives 0 GB, 512 gives 1 GB,
  // and 1572864 / 1024 = 1536 stays in GB. A size of zero means not known, so the name leaves it
  // out.
  const std::pair<uint64_t, const char*> sizes[] = {
      {0, "disk1"}, {511, "disk1 (0 GB)"}, {512, "disk1 (1 GB)"}, {1572864, "disk1 (1536 GB)"}};
  for (auto [mib, name] : sizes) {
    auto rows = parse(listReply({{GROUP_GPT_DISK, 1, {{1, u"x"}}, mib << 20}}));
    EXPECT_EQ(narrow(rows[0].name), name);
    EXPECT_EQ(rows[0].sizeMiB, mib);
  }
  Volume online{1, u"a"}, offline{2, u"b"};
  offline.diskOffline = 1;
  offline.deviceName = u"/dev/loop7p2";
  auto rows = parse(listReply({{GROUP_GPT_DISK, 0, {online, offline}}}));
  ASSERT_EQ(rows.size(), 3u);
  // One offline volume is enough to mark the disk's row, but its sibling keeps its own flag.
  EXPECT_TRUE(rows[0].isDiskOffline);
  EXPECT_FALSE(rows[1].isDiskOffline);
  EXPECT_TRUE(rows[2].isDiskOffline);
  // The first volume sent no device name, so it is derived from disk 0 and partition 1; the name
  // sent for the second is used as it is.
  EXPECT_EQ(narrow(rows[1].deviceName), "/dev/sda1");
  EXPECT_EQ(narrow(rows[2].deviceName), "/dev/loop7p2");
}

TEST(ListReplyParse, DroppedGroupsLeaveAZeroTailThatIsIgnored) {
  // The buffer has room for two more groups, but the parser reads only as many as the header
  // counts, so just the disk and its one volume appear.
  auto rows = parse(listReply({{GROUP_GPT_DISK, 0, {{1, u"a"}}}}, 2));
  ASSERT_EQ(rows.size(), 2u);
  // No disk at all: 1656 zero-filled bytes, no rows.
  std::vector<uint8_t> empty(1656, 0);
  // Starts with three rows to show that a valid reply without groups empties the list instead of
  // leaving old rows in it.
  std::vector<DisksControlItemData> list(3);
  EXPECT_TRUE(ServiceLayer::ParseVolumesList(empty, list));
  EXPECT_TRUE(list.empty());
  // Every group dropped: only the header's count says so.
  auto none = listReply({}, 3);
  EXPECT_TRUE(ServiceLayer::ParseVolumesList(none, list));
  EXPECT_TRUE(list.empty());
}

// Rows reach the caller's list only when the whole reply fits; a failure anywhere, even in the
// last volume, must leave the rows shown before.
TEST(ListReplyParse, CountsThatDoNotFitTheBytesReceivedFailAndKeepTheList) {
  auto good = listReply({{GROUP_GPT_DISK, 0, {{1, u"a"}, {2, u"b"}}}});
  // Copies the good reply and overwrites one 32-bit field: the reply kind at 0, the group count at
  // 8, or the first group's volume count at 16 + 24, counted past the 16 header bytes.
  auto lying = [&](size_t offset, uint32_t value) {
    auto bytes = good;
    ByteWriter(bytes).u32(offset, value);
    return bytes;
  };
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
  };
  // The good reply holds one group of two volumes, so counts of 2 and 3 are each just one too
  // many, and 0xFFFFFFFF tries the largest count the field can hold.
  const Case cases[] = {
      {"truncated inside the last volume", std::vector<uint8_t>(good.begin(), good.end() - 1)},
      {"truncated inside the group record", std::vector<uint8_t>(good.begin(), good.begin() + 30)},
      {"shorter than the header", std::vector<uint8_t>(good.begin(), good.begin() + 7)},
      {"volume count past the end", lying(16 + 24, 3)},
      {"huge volume count", lying(16 + 24, 0xFFFFFFFF)},
      {"group count past the end", lying(8, 2)},
      {"huge group count", lying(8, 0xFFFFFFFF)},
      {"another reply kind", lying(0, REPLY_MOUNT)},
  };
  for (const Case& c : cases) {
    // A marked row, to tell a list left alone from one cleared and refilled.
    std::vector<DisksControlItemData> list(1);
    list[0].name = u"kept";
    EXPECT_FALSE(ServiceLayer::ParseVolumesList(c.bytes, list)) << c.what;
    ASSERT_EQ(list.size(), 1u) << c.what;
    EXPECT_EQ(narrow(list[0].name), "kept") << c.what;
  }
}

TEST(ListReplyParse, FreeSpaceOfAMountedVolumeComesOnlyFromOurOwnMount) {
  // Neither the letter's folder (not mounted) nor a host folder is a mount of
  // ours: the reply's free bytes stand, never the host disk's space.
  TempRoot root;
  for (const char16_t* point : {u"F:\\", u"/", u"/tmp"}) {
    Volume v{1, u"a"};
    v.mounted = 1;
    v.mountPoint = point;
    auto rows = parse(listReply({{GROUP_GPT_DISK, 0, {v}}}));
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_TRUE(rows[1].isMounted);
    // 512 MiB is the fixture's default free space, so the number can only have come from the
    // reply.
    EXPECT_EQ(rows[1].freeMiB, 512u) << narrow(point);
  }
}

TEST(ServiceLayerRequests, AMountPointTooLongForTheRequestIsRefusedNotCut) {
  TempRoot root;  // no service here: a request that goes out gets 14
  DisksControlItemData row;
  row.volumeNumber = 1;
  // 260 characters with the slash, the shortest length that is refused. Cutting it instead could
  // mount the volume at another path than the one asked for.
  std::u16string longPoint = u"/" + std::u16string(259, u'a');
  EXPECT_EQ(ServiceLayer::MountVolume(row, longPoint, true), MOUNTER_BAD_MOUNT_POINT);
  EXPECT_EQ(ServiceLayer::MountVolume(row, longPoint + u"b", true), MOUNTER_BAD_MOUNT_POINT);
  // One character less, 259, passes the length check, so the request gets as far as the missing
  // service. The two error codes tell a refusal before sending from a failed connection.
  EXPECT_EQ(ServiceLayer::MountVolume(row, longPoint.substr(1), true), MOUNTER_CANT_CONNECT);
  std::vector<DisksControlItemData> list(2);
  EXPECT_EQ(ServiceLayer::GetVolumesList(list), MOUNTER_CANT_CONNECT);
  // A failed request leaves the caller's rows as they were, as a reply that does not parse does.
  EXPECT_EQ(list.size(), 2u);
}

}  // namespace
