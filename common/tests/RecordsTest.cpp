/*
 * Pins the pipe protocol between a client and the mounter service byte by byte: request records,
 * reply records, error texts and the GUID text form. Most tests encode a value, check chosen bytes
 * at fixed offsets, then decode and compare fields, so both directions have to agree with the same
 * layout. Others feed short, oversized or inconsistent input and expect a refusal. The tests share
 * only the two constant GUIDs and listMessage, which builds list replies for the decoding and
 * rejection tests, so they can run in any order.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "common/ByteOrder.h"
#include "common/MounterError.h"
#include "common/PipeReplies.h"
#include "common/PipeRequest.h"
#include "platform/SecretInput.h"

namespace {

// The sixteen bytes all differ, so a swapped or shifted byte in an encoder shows up as a mismatch.
const GUID kDisk{0x11223344, 0x5566, 0x7788, {0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF, 0x01}};
const GUID kVolume{0xA1B2C3D4, 0xE5F6, 0x0718, {1, 2, 3, 4, 5, 6, 7, 8}};

TEST(MounterError, TextsAndUnknownCodes) {
  // Messages are compared whole, so changing a single letter in mounterErrorMessage fails here.
  // Code 0 gives empty text, code 1 has a fixed text without a number, and codes with no text of
  // their own (19, 23, 32, 42) give "Unknown error = " and the number. The last case lies above
  // the signed 32-bit range, so it would print as negative if the code were formatted as signed.
  struct Case {
    uint32_t code;
    const char* message;
  } cases[] = {
      {0, ""},
      {1, "Unknown error"},
      {5, "Error in working the Dokan driver"},
      {6, "Can't assign the drive letter"},
      {8, "Wanted functional is not implemented"},
      {14, "Can not connect to a service"},
      {16, "Service does not response"},
      {17, "Unknow operation"},
      {18, "Transaction error"},
      {19, "Unknown error = 19"},
      {20, "Need more time"},
      {22, "Invalid parameters"},
      {23, "Unknown error = 23"},
      {24, "The volume's file system features are not supported"},
      {25, "Not authorised"},
      {26, "The authorisation service (polkit) cannot be reached"},
      {27, "The volume is no longer on the disk"},
      {28, "The volume is damaged"},
      {29, "The volume is a sealed System volume, which cannot be read"},
      {30, "The volume is encrypted: unlock it with its password"},
      {32, "Unknown error = 32"},
      {35, "Wrong password"},
      {36, "The volume's key is held by the security chip of the Mac it came from: it can only be opened on that Mac"},
      {39, "The volume is not encrypted"},
      {40, "The volume is unlocked and mounted already"},
      {41, "Too many wrong passwords: wait half a minute before trying again"},
      {42, "Unknown error = 42"},
      {4000000000u, "Unknown error = 4000000000"},
  };
  for (const auto& c : cases) EXPECT_EQ(mounterErrorMessage(c.code), c.message) << c.code;
}

TEST(PipeRequest, MountRecordBytesAreLittleEndianAtTheirOffsets) {
  PipeRequest r = PipeRequest::mount(kDisk, kVolume, true, u"E:\\");
  const auto& b = r.bytes();
  // 564 is 44 bytes of fixed fields plus a text field of 260 UTF-16 units, 520 bytes.
  EXPECT_EQ(r.length(), 564u);
  std::vector<uint8_t> head(b.begin(), b.begin() + 8);
  // The code comes first, 0 for a mount, then the record's length: 0x34, 0x02 is 0x0234, which is
  // 564.
  EXPECT_EQ(head, (std::vector<uint8_t>{0, 0, 0, 0, 0x34, 0x02, 0, 0}));
  std::vector<uint8_t> disk(b.begin() + 8, b.begin() + 24);
  // The first three GUID fields are stored low byte first, while the last eight bytes keep their
  // order. The volume GUID follows in the same form at 24.
  EXPECT_EQ(disk, (std::vector<uint8_t>{0x44, 0x33, 0x22, 0x11, 0x66, 0x55, 0x88, 0x77, 0x99, 0xAA, 0xBB, 0xCC, 0xDD,
                                        0xEE, 0xFF, 0x01}));
  // Byte 40 is the read-only flag and the mount point starts at 44, two bytes a unit: 'E' at 44,
  // ':' at 46, the backslash at 48 and the terminating NUL at 50.
  EXPECT_EQ(b[40], 1);
  EXPECT_EQ(b[44], 'E');
  EXPECT_EQ(b[45], 0);
  EXPECT_EQ(b[46], ':');
  EXPECT_EQ(b[50], 0);

  PipeRequest back = PipeRequest::fromMessage(b);
  EXPECT_EQ(back.diskGuid(), kDisk);
  EXPECT_EQ(back.volumeGuid(), kVolume);
  EXPECT_TRUE(back.readOnly());
  EXPECT_EQ(back.mountPoint(), u"E:\\");
}

TEST(PipeRequest, LengthsAndFieldsOfEachCode) {
  // Records are only as long as their code needs: a list request is the bare 8-byte header,
  // logging adds one 32-bit field (12), and ugm adds three (20). Unmount stops at 44, just where
  // the text field of a mount record would begin.
  EXPECT_EQ(PipeRequest::unmount(kDisk, kVolume).length(), 44u);
  EXPECT_EQ(PipeRequest::list().length(), 8u);
  EXPECT_EQ(PipeRequest::logging(true).length(), 12u);
  EXPECT_TRUE(PipeRequest::logging(true).loggingOn());
  EXPECT_FALSE(PipeRequest::logging(false).loggingOn());
  PipeRequest probe = PipeRequest::reprobe(kDisk, 3, 7);
  EXPECT_EQ(probe.length(), 40u);
  EXPECT_EQ(probe.partitionNumber(), 3u);
  EXPECT_EQ(probe.diskNumber(), 7u);
  // The three values are signed, and -1 has to come back as -1 beside an ordinary id such as 500.
  PipeRequest ugm = PipeRequest::ugm(-1, 500, -1);
  EXPECT_EQ(ugm.length(), 20u);
  EXPECT_EQ(ugm.uid(), -1);
  EXPECT_EQ(ugm.gid(), 500);
  EXPECT_EQ(ugm.mode(), -1);
  EXPECT_EQ(PipeRequest::refresh(1).refreshAction(), 1u);
  EXPECT_EQ(PipeRequest::mountAll().code(), 12u);
  // Settings: which fields at 40, their values at 41 (a value turned off stays
  // a set field), the text where a mount record has its mount point.
  PipeRequest settings = PipeRequest::settings(kDisk, kVolume);
  settings.setSettingsFlag(SETTING_AUTOMOUNT, true);
  // Turning the flag on and then off leaves its bit set in byte 40 and clear in byte 41. That is
  // how "set to off" differs from "not mentioned", and why byte 41 ends up holding only
  // SETTING_AUTOMOUNT.
  settings.setSettingsFlag(SETTING_READ_ONLY, true);
  settings.setSettingsFlag(SETTING_READ_ONLY, false);
  ASSERT_TRUE(settings.setSettingsText(u"H:\\"));
  EXPECT_EQ(settings.length(), 564u);
  // Setting the text marks SETTING_TEXT here, but adds nothing to the values in byte 41.
  EXPECT_EQ(settings.bytes()[40], SETTING_AUTOMOUNT | SETTING_READ_ONLY | SETTING_TEXT);
  EXPECT_EQ(settings.bytes()[41], SETTING_AUTOMOUNT);
  EXPECT_EQ(PipeRequest::fromMessage(settings.bytes()).settingsText(), u"H:\\");
  EXPECT_EQ(settings.bytes()[44], 'H');
  // 260 units would leave no room for the NUL in the 260-unit field.
  EXPECT_FALSE(settings.setSettingsText(std::u16string(260, u'x')));
  uint32_t kind = 0;
  EXPECT_TRUE(replyKindOf(REQUEST_SETTINGS, kind));
  EXPECT_EQ(kind, REPLY_SETTINGS);
}

TEST(PipeRequest, ShortMessageLeavesTheRestZeroAndLongTextIsRefused) {
  // A bare header, code 9 and length 8. The uid and mount point lie beyond these bytes, so they
  // read as zero and empty and not as leftovers.
  std::vector<uint8_t> msg{9, 0, 0, 0, 8, 0, 0, 0};
  PipeRequest r = PipeRequest::fromMessage(msg);
  EXPECT_EQ(r.code(), 9u);
  EXPECT_EQ(r.uid(), 0);
  EXPECT_EQ(r.mountPoint(), u"");

  PipeRequest m;
  EXPECT_TRUE(m.setMountPoint(std::u16string(259, u'a')));
  // 259 units plus the NUL fill the field exactly, and one more is refused. The refused call must
  // not touch the record, so the text of 'a' is still there afterwards.
  EXPECT_FALSE(m.setMountPoint(std::u16string(260, u'b')));
  EXPECT_EQ(m.mountPoint(), std::u16string(259, u'a'));
}

TEST(PipeReplies, FixedRecordsRoundTripAndRejectShortInput) {
  uint8_t buf[20] = {};
  // The inner parentheses are needed because the preprocessor would otherwise split the macro
  // argument at the comma inside the braces.
  ASSERT_TRUE((StatusReply{REPLY_MOUNT, 7}.encode(buf)));
  EXPECT_EQ(buf[0], 1);
  EXPECT_EQ(buf[4], 7);
  EXPECT_EQ(StatusReply::decode(buf)->status, 7u);
  // A status reply takes 8 bytes, so 7 cannot be decoded. Encoding at offset 13 of a 20-byte
  // buffer fails for the same reason, since only 7 bytes remain.
  EXPECT_FALSE(StatusReply::decode(std::span<const uint8_t>(buf, 7)));
  EXPECT_FALSE((StatusReply{1, 2}.encode(std::span<uint8_t>(buf, 20), 13)));

  ASSERT_TRUE((UgmReply{-1, -1, -1}.encode(buf)));
  EXPECT_EQ(buf[0], 4);
  EXPECT_EQ(buf[8], 0xFF);
  EXPECT_EQ(UgmReply::decode(buf)->gid, -1);
  buf[0] = 6;  // another kind: not a uid/gid/mode reply
  EXPECT_FALSE(UgmReply::decode(buf));

  ASSERT_TRUE((NotifyMessage{NOTIFY_STOPPING}.encode(buf)));
  EXPECT_EQ(NotifyMessage::decode(buf)->code, 8u);
  EXPECT_EQ(NotifyMessage::decode(buf)->length, 8u);
}

// Builds a list reply with one group per element, each holding that many volumes. The layout is a
// header, then for each group its record followed directly by its volume records. The buffer gets
// its full size first, because the encoders write into existing bytes at an offset and do not grow
// it.
std::vector<uint8_t> listMessage(const std::vector<uint32_t>& volumesPerGroup) {
  std::vector<uint8_t> msg(listReplyLength(volumesPerGroup), 0);
  ListReplyHeader{REPLY_LIST, 0, static_cast<uint32_t>(volumesPerGroup.size())}.encode(msg);
  size_t off = ListReplyHeader::kSize;
  // The counter runs on across groups, so {2, 1} yields partitions 1 and 2 in the first group and
  // 3 in the second. This lets a test tell which record it has decoded.
  uint16_t part = 1;
  for (uint32_t k : volumesPerGroup) {
    GroupRecord{kDisk, k, GROUP_GPT_DISK, 2}.encode(msg, off);
    off += GroupRecord::kSize;
    for (uint32_t v = 0; v < k; ++v) {
      VolumeRecord rec;
      rec.totalBytes = 1ull << 40;
      rec.freeBytes = 12345;
      rec.volumeGuid = kVolume;
      rec.stateBits = VOLUME_STATE_READ_ONLY_FS | VOLUME_STATE_UNSUPPORTED_FEATURES;
      rec.partitionNumber = part++;
      rec.fsKind = FS_APFS;
      rec.mounted = 1;
      rec.mountPoint = u"F:\\";
      rec.label = u"Macintosh HD \u00e9";
      // EXPECT and not ASSERT, because a fatal assertion returns without a value and so cannot be
      // used in a function that returns one.
      EXPECT_TRUE(rec.encode(msg, off));
      off += VolumeRecord::kSize;
    }
  }
  return msg;
}

TEST(PipeReplies, ListReplyLengthsAndDecoding) {
  // A list without groups still takes 1656 bytes, the room of a header, one group and one volume:
  // 16 + 32 + 1608.
  EXPECT_EQ(listReplyLength({}), 1656u);
  // Zeros form a valid reply with no groups, and the bytes after the header are not an error.
  std::vector<uint8_t> empty(1656, 0);
  auto none = ListReply::decode(empty);
  ASSERT_TRUE(none);
  EXPECT_EQ(none->groups.size(), 0u);

  auto msg = listMessage({2, 1});
  EXPECT_EQ(msg.size(), 16u + 32 + 2 * 1608 + 32 + 1608);
  auto reply = ListReply::decode(msg);
  ASSERT_TRUE(reply);
  ASSERT_EQ(reply->groups.size(), 2u);
  EXPECT_EQ(reply->groups[0].record.groupGuid, kDisk);
  EXPECT_EQ(reply->groups[0].record.groupKind, GROUP_GPT_DISK);
  ASSERT_EQ(reply->groups[0].volumes.size(), 2u);
  const VolumeRecord& v = reply->groups[1].volumes[0];
  // Partition 3 is the third volume written, so the decoder has stepped over the first group's two
  // volumes and the second group's record correctly.
  EXPECT_EQ(v.partitionNumber, 3);
  EXPECT_EQ(v.totalBytes, 1ull << 40);
  EXPECT_EQ(v.fsKind, FS_APFS);
  EXPECT_EQ(v.mountPoint, u"F:\\");
  EXPECT_EQ(v.label, u"Macintosh HD \u00e9");
}

TEST(PipeReplies, ApfsVolumeBytesSitWhereOlderRecordsHoldZero) {
  VolumeRecord plain;
  // Filling with 0xEE shows that encode writes the zeros itself and does not rely on a cleared
  // buffer.
  std::vector<uint8_t> out(VolumeRecord::kSize, 0xEE);
  ASSERT_TRUE(plain.encode(out));
  EXPECT_EQ(std::vector<uint8_t>(out.begin() + 44, out.begin() + 48), std::vector<uint8_t>(4, 0));

  VolumeRecord apfs;
  apfs.apfsSlot = 3;
  apfs.apfsFlags = VOLUME_APFS_PRESENT | VOLUME_APFS_SYSTEM_ROLE;
  apfs.apfsRole = 0x1C0;
  // The kind of damage sits in the top bits of stateBits, above the state flags. Shifting right by
  // the same amount must give it back alone.
  apfs.stateBits = VOLUME_STATE_APFS_DAMAGED | (uint32_t{VOLUME_DAMAGE_TREE} << kVolumeDamageShift);
  ASSERT_TRUE(apfs.encode(out));
  // Slot 3, then the two flags as 3, then the 16-bit role 0x1C0 low byte first as C0 01.
  EXPECT_EQ(std::vector<uint8_t>(out.begin() + 44, out.begin() + 48), (std::vector<uint8_t>{3, 3, 0xC0, 0x01}));
  auto back = VolumeRecord::decode(out);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->apfsSlot, 3);
  EXPECT_EQ(back->apfsFlags, VOLUME_APFS_PRESENT | VOLUME_APFS_SYSTEM_ROLE);
  EXPECT_EQ(back->apfsRole, 0x1C0);
  EXPECT_EQ(back->stateBits >> kVolumeDamageShift, VOLUME_DAMAGE_TREE);
}

TEST(PipeReplies, UnlockReplyCarriesTheHintAfterItsStatus) {
  std::vector<uint8_t> out(UnlockReply::kSize, 0xEE);
  ASSERT_TRUE((UnlockReply{MOUNTER_WRONG_PASSWORD, u"the cat's name"}.encode(out)));
  EXPECT_EQ(ByteReader(out).u32(0), 14u);
  EXPECT_EQ(ByteReader(out).u32(4), 35u);
  auto back = UnlockReply::decode(out);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->hint, u"the cat's name");
  // An older service's {14, 8} is not an unlock reply.
  std::vector<uint8_t> old(8, 0);
  StatusReply{14, MOUNTER_NOT_IMPLEMENTED}.encode(old);
  EXPECT_FALSE(UnlockReply::decode(old));
  EXPECT_FALSE((UnlockReply{0, std::u16string(260, u'x')}.encode(out)));
}

// Checks the conversion from UTF-8 to the record's UTF-16 text field and back. Well-formed secrets
// of up to 259 units return byte for byte, while malformed or overlong ones are refused and leave
// the field empty.
TEST(PipeRequest, UnlockSecretsCrossAsUtf16AndBackToTheSameUtf8) {
  struct Case {
    std::string utf8;
    // Counted in UTF-16 units, not bytes: a character past U+FFFF takes two. That is why 258
    // letters and one such character need 260 units and do not fit.
    size_t units;  // 0: refused
  };
  const Case cases[] = {
      {"correct horse battery", 21},
      {"caf\xC3\xA9 \xE2\x82\xAC", 6},             // two- and three-byte forms
      {"\xF0\x9F\x94\x91 key", 6},                  // a surrogate pair
      {std::string(259, 'x'), 259},                     // the field's whole room
      {std::string(258, 'x') + "\xF0\x9F\x94\x91", 0},  // a pair past it
      {std::string(260, 'x'), 0},
      {"\xC0\xAF", 0},                                // overlong
      {"\xED\xA0\x80", 0},                           // a surrogate written as UTF-8
      {"abc\xE2\x82", 0},                             // cut short
      {"\x80", 0},                                     // a lone continuation byte
      {"\xF4\x90\x80\x80", 0},                      // past U+10FFFF
      {std::string("ab\0cd", 5), 0},                  // a NUL would end the field early
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.utf8.size());
    PipeRequest r = PipeRequest::unlock(GUID{1}, GUID{2}, UNLOCK_RECOVERY_KEY);
    EXPECT_EQ(r.code(), 14u);
    EXPECT_EQ(r.length(), 564u);
    EXPECT_EQ(r.bytes()[40], 1);
    EXPECT_EQ(r.setSecretUtf8(reinterpret_cast<const uint8_t*>(c.utf8.data()), c.utf8.size()), c.units != 0);
    platform::SecretText back;
    // Reading succeeds even after a refusal, because an empty field is valid text.
    ASSERT_TRUE(r.secretUtf8(back));
    if (c.units == 0) {
      // Refused: nothing of it is left in the record.
      EXPECT_TRUE(back.empty());
      EXPECT_TRUE(r.secretEmpty());
      // Bytes 44 to 563 are the whole text field, 520 bytes. Checking them all catches a
      // conversion that fails midway and leaves the part already written.
      EXPECT_EQ(std::count(r.bytes().begin() + 44, r.bytes().end(), 0), 520);
      continue;
    }
    // The secret lies in the same field as a mount point, so mountPoint gives its length in units.
    EXPECT_EQ(r.mountPoint().size(), c.units);
    EXPECT_EQ(std::string(back.data(), back.data() + back.size()), c.utf8);
    // wipe clears the whole record, with the code and length too, so it cannot be sent afterwards
    // without being built again.
    r.wipe();
    EXPECT_EQ(std::count(r.bytes().begin(), r.bytes().end(), 0), 564);
  }
  // A record whose text is not UTF-16 (a lone surrogate) gives nothing.
  PipeRequest lone = PipeRequest::unlock(GUID{1}, GUID{2}, UNLOCK_PASSWORD);
  lone.setMountPoint(std::u16string{u'a', u'b', static_cast<char16_t>(0xDC00), u'c'});
  platform::SecretText out;
  // The 'z' is there so that the check for empty output proves secretUtf8 clears its target on
  // failure.
  out.push('z');
  EXPECT_FALSE(lone.secretUtf8(out));
  EXPECT_TRUE(out.empty());
  // assign takes a message in place, the rest zero.
  PipeRequest reused = PipeRequest::mount(GUID{3}, GUID{4}, true, u"F:\\");
  const std::vector<uint8_t> shortMessage{14, 0, 0, 0, 8, 0, 0, 0};
  reused.assign(shortMessage);
  EXPECT_EQ(reused.code(), 14u);
  EXPECT_EQ(std::count(reused.bytes().begin() + 8, reused.bytes().end(), 0), 556);
}

TEST(PipeReplies, MalformedListRepliesAreRejected) {
  auto msg = listMessage({2});
  // Truncated inside the second volume record.
  EXPECT_FALSE(ListReply::decode(std::span<const uint8_t>(msg.data(), msg.size() - 1)));
  // Counts far beyond the message.
  auto bigGroups = msg;
  // Offset 8 of the header holds the group count.
  ByteWriter(bigGroups).u32(8, 0xFFFFFFFF);
  EXPECT_FALSE(ListReply::decode(bigGroups));
  auto bigVolumes = msg;
  // The first group record starts at 16 and keeps its volume count 24 bytes in.
  ByteWriter(bigVolumes).u32(16 + 24, 0x7FFFFFFF);
  EXPECT_FALSE(ListReply::decode(bigVolumes));
  // Another reply kind, or fewer bytes than a header.
  auto other = msg;
  other[0] = 1;
  EXPECT_FALSE(ListReply::decode(other));
  EXPECT_FALSE(ListReply::decode(std::span<const uint8_t>(msg.data(), 10)));

  VolumeRecord longText;
  longText.label = std::u16string(260, u'x');
  std::vector<uint8_t> out(VolumeRecord::kSize);
  EXPECT_FALSE(longText.encode(out));
}

// Snapshots: the request names a volume as a mount does and where to start;
// a reply's records sit at the sizes its header states, so a later version
// that adds fields is still read.
TEST(PipeReplies, SnapshotsRequestAndReplyRoundTrip) {
  const PipeRequest request = PipeRequest::snapshots(kDisk, kVolume, 64);
  EXPECT_EQ(request.code(), 17u);
  EXPECT_EQ(request.length(), kSnapshotsRequestLength);
  EXPECT_EQ(request.diskGuid(), kDisk);
  EXPECT_EQ(request.volumeGuid(), kVolume);
  EXPECT_EQ(ByteReader(request.bytes()).u32(40), 64u);
  // Only the first kSnapshotsRequestLength bytes are handed over, as a receiver would get them, so
  // the starting index has to lie within that length.
  EXPECT_EQ(PipeRequest::fromMessage(std::span(request.bytes()).first(kSnapshotsRequestLength)).snapshotsFirst(), 64u);
  uint32_t kind = 0;
  EXPECT_TRUE(replyKindOf(REQUEST_SNAPSHOTS, kind));
  EXPECT_EQ(kind, REPLY_SNAPSHOTS);

  SnapshotsReply reply;
  // With first at 1 and two records, the reply reaches the total of 3, so no MORE_FOLLOW flag is
  // due. INCOMPLETE does not depend on that count.
  reply.total = 3;
  reply.first = 1;
  reply.volumeXid = 0x1122334455ULL;
  reply.flags = SnapshotsReply::INCOMPLETE;
  reply.treeStatus = 0xC0000001;
  reply.records.resize(2);
  reply.records[0] = {41, 1714559400000000000ULL, 0, SnapshotRecord::READABLE, SnapshotRecord::BY_NAME,
                      std::string(255, 'n'), ""};
  reply.records[1] = {42, 0, 0xC0000002, SnapshotRecord::DAMAGED, 0, "x", std::string(119, 'r')};
  const std::vector<uint8_t> bytes = reply.encode();
  ASSERT_EQ(bytes.size(), SnapshotsReply::kHeaderSize + 2 * SnapshotRecord::kSize);
  const auto back = SnapshotsReply::decode(bytes);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->total, 3u);
  EXPECT_EQ(back->first, 1u);
  EXPECT_EQ(back->volumeXid, 0x1122334455ULL);
  EXPECT_EQ(back->treeStatus, 0xC0000001u);
  ASSERT_EQ(back->records.size(), 2u);
  EXPECT_EQ(back->records[0].xid, 41u);
  EXPECT_EQ(back->records[0].createTime, 1714559400000000000ULL);
  EXPECT_EQ(back->records[0].flags, SnapshotRecord::BY_NAME);
  EXPECT_EQ(back->records[0].name, std::string(255, 'n'));
  EXPECT_EQ(back->records[1].state, SnapshotRecord::DAMAGED);
  EXPECT_EQ(back->records[1].engineStatus, 0xC0000002u);
  EXPECT_EQ(back->records[1].reason, std::string(119, 'r'));

  // Version 2 with a longer header and longer records: the known fields are read.
  std::vector<uint8_t> later(48 + 2 * 408, 0);
  ByteWriter w(later);
  for (size_t i = 0; i < 32; ++i) later[i] = bytes[i];
  w.u64(32, reply.volumeXid);
  // Offset 8 is the version, 10 the header size and 12 the record size. The decoder has to take
  // its steps from the last two.
  w.u16(8, 2);
  w.u16(10, 48);
  w.u16(12, 408);
  for (size_t r = 0; r < 2; ++r)
    std::copy_n(bytes.begin() + 40 + r * 400, 400, later.begin() + 48 + r * 408);
  const auto newer = SnapshotsReply::decode(later);
  ASSERT_TRUE(newer);
  // The second record starts at 48 + 408 = 456. A decoder stepping by its own 400 would look at
  // 448 and miss the name.
  EXPECT_EQ(newer->records[1].name, "x");

  // What cannot be sent is not encoded.
  SnapshotRecord withNul;
  // The explicit length keeps the NUL and the 'b' after it, which a plain literal would drop.
  withNul.name = std::string("a\0b", 3);
  std::vector<uint8_t> out(SnapshotRecord::kSize);
  EXPECT_FALSE(withNul.encode(out));
  SnapshotRecord longName;
  longName.name = std::string(256, 'n');
  EXPECT_FALSE(longName.encode(out));
  SnapshotsReply tooMany;
  tooMany.total = 100;
  tooMany.records.resize(SnapshotsReply::kPerReply + 1);
  // encode has no status to return, so an empty vector is its refusal.
  EXPECT_TRUE(tooMany.encode().empty());
}

// Each fault a reply can carry is refused whole, before anything is
// reserved for the counts it states.
TEST(PipeReplies, MalformedSnapshotsRepliesAreRejected) {
  SnapshotsReply good;
  // Starting at 2 with two records reaches 4 of 5, so one remains and MORE_FOLLOW has to be set.
  // The count cases below upset this sum: a total of 3 leaves room for one record only, and a
  // total of 4 leaves nothing to follow.
  good.total = 5;
  good.first = 2;
  good.flags = SnapshotsReply::MORE_FOLLOW;
  good.records.resize(2);
  good.records[0].name = "a";
  good.records[1].name = "b";
  const std::vector<uint8_t> bytes = good.encode();
  // The unchanged reply must decode, or the cases below could be refused for a reason other than
  // their own change.
  ASSERT_TRUE(SnapshotsReply::decode(bytes));
  const size_t second = SnapshotsReply::kHeaderSize + SnapshotRecord::kSize;
  struct Case {
    const char* what;
    std::function<void(std::vector<uint8_t>&)> change;
  } cases[] = {
      {"another kind", [](auto& b) { ByteWriter(b).u32(0, REPLY_LIST); }},
      {"shorter than a header", [](auto& b) { b.resize(SnapshotsReply::kHeaderSize - 1); }},
      {"a status reply", [](auto& b) { b.resize(8); }},
      {"version 0", [](auto& b) { ByteWriter(b).u16(8, 0); }},
      {"header smaller than version 1's", [](auto& b) { ByteWriter(b).u16(10, 32); }},
      {"header past the message", [](auto& b) { ByteWriter(b).u16(10, 0xFFFF); }},
      {"records smaller than version 1's", [](auto& b) { ByteWriter(b).u16(12, 399); }},
      {"records too large for the message", [](auto& b) { ByteWriter(b).u16(12, 0xFFFF); }},
      {"truncated in the last record", [](auto& b) { b.pop_back(); }},
      {"more records than the message holds", [](auto& b) { ByteWriter(b).u32(24, 0xFFFFFFFF); }},
      {"more records than remain", [](auto& b) { ByteWriter(b).u32(16, 3); }},
      {"first past the total", [](auto& b) { ByteWriter(b).u32(20, 6); }},
      {"a total no volume has", [](auto& b) {
         ByteWriter(b).u32(16, SnapshotsReply::kMaxTotal + 1);
       }},
      {"more follow when none remain", [](auto& b) { ByteWriter(b).u32(16, 4); }},
      {"none follow when some remain", [](auto& b) { ByteWriter(b).u16(14, 0); }},
      {"a name without its NUL", [](auto& b) {
         std::fill_n(b.begin() + SnapshotsReply::kHeaderSize + SnapshotRecord::kNameOffset, SnapshotRecord::kNameBytes, 'x');
       }},
      {"a reason without its NUL", [&](auto& b) {
         // The fault is put in the second record, so a decoder that checked only the first would
         // be caught.
         std::fill_n(b.begin() + second + SnapshotRecord::kReasonOffset, SnapshotRecord::kReasonBytes, 'x');
       }},
      {"a state no snapshot has", [&](auto& b) { b[second + 20] = 7; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case changes a fresh copy, so faults do not add up.
    std::vector<uint8_t> bad = bytes;
    c.change(bad);
    EXPECT_FALSE(SnapshotsReply::decode(bad));
  }
}

TEST(Guid, RegistryTextForm) {
  EXPECT_EQ(guidToString(kDisk), u"{11223344-5566-7788-99AA-BBCCDDEEFF01}");
  // 32 hex digits, 4 dashes and 2 braces make 38, so a zero GUID must keep its leading zeros.
  EXPECT_EQ(guidToString(GUID{}).size(), 38u);
}

}  // namespace
