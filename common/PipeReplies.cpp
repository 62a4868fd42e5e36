/*
 * Packs replies and notifications into records with fixed offsets, and unpacks them again. A
 * single record first narrows the buffer to its own window, moves its fields, and asks ok() at the
 * end, so decoded values count only after that check. List replies put a header before their
 * records, and their decoders compare record counts with the bytes at hand before reserving
 * memory. Encoders report failure as false or an empty vector, and may have written part of the
 * output by then.
 */
#include "common/PipeReplies.h"

#include "common/ByteOrder.h"
#include "common/PipeRequest.h"

#include <utility>

namespace {
// Confines a record to [offset, offset + size) of the buffer: an empty span when
// it does not fit, so that the writer's and reader's own checks fail.
template <typename Byte>
std::span<Byte> window(std::span<Byte> bytes, size_t offset, size_t size) {
  // Comparing with the remainder avoids the sum offset + size, which could wrap. The first test
  // keeps the subtraction from going below zero. With 12 bytes, offset 8 and size 8, the record is
  // refused because 8 > 4.
  if (offset > bytes.size() || size > bytes.size() - offset) return {};
  return bytes.subspan(offset, size);
}


// StatusReply and NotifyMessage are both two u32 words.
bool encodeWordPair(std::span<uint8_t> out, size_t offset, uint32_t first, uint32_t second) {
  ByteWriter w(window(out, offset, 8));
  w.u32(0, first);
  w.u32(4, second);
  return w.ok();
}

std::optional<std::pair<uint32_t, uint32_t>> decodeWordPair(std::span<const uint8_t> in, size_t offset) {
  ByteReader r(window(in, offset, 8));
  std::pair<uint32_t, uint32_t> words{r.u32(0), r.u32(4)};
  if (!r.ok()) return std::nullopt;
  return words;
}
}  // namespace

bool StatusReply::encode(std::span<uint8_t> out, size_t offset) const {
  return encodeWordPair(out, offset, kind, status);
}

std::optional<StatusReply> StatusReply::decode(std::span<const uint8_t> in, size_t offset) {
  auto words = decodeWordPair(in, offset);
  if (!words) return std::nullopt;
  return StatusReply{words->first, words->second};
}

bool UgmReply::encode(std::span<uint8_t> out, size_t offset) const {
  ByteWriter w(window(out, offset, kSize));
  w.u32(0, REPLY_UGM);
  w.u32(4, 0);
  w.i32(8, uid);
  w.i32(12, gid);
  w.i32(16, mode);
  return w.ok();
}

std::optional<UgmReply> UgmReply::decode(std::span<const uint8_t> in, size_t offset) {
  ByteReader r(window(in, offset, kSize));
  UgmReply u{r.i32(8), r.i32(12), r.i32(16)};
  // The word at 4 is where a StatusReply carries its status. encode writes 0 there, so a message
  // with anything else in it is not taken for a UGM reply.
  if (!r.ok() || r.u32(0) != REPLY_UGM || r.u32(4) != 0) return std::nullopt;
  return u;
}

bool UnlockReply::encode(std::span<uint8_t> out, size_t offset) const {
  ByteWriter w(window(out, offset, kSize));
  w.u32(0, REPLY_UNLOCK);
  w.u32(4, status);
  // When the hint is refused the result is false, although kind and status are already in the
  // buffer.
  return writeFixedUtf16(w, 8, kHintUnits, hint) && w.ok();
}

std::optional<UnlockReply> UnlockReply::decode(std::span<const uint8_t> in, size_t offset) {
  ByteReader r(window(in, offset, kSize));
  UnlockReply u{r.u32(4), readFixedUtf16(r, 8, kHintUnits)};
  // The status is not judged here: a refusal is a whole record of the same kind, so the caller
  // must look at status itself.
  if (!r.ok() || r.u32(0) != REPLY_UNLOCK) return std::nullopt;
  return u;
}

namespace {
// A text of at most bytes - 1 bytes and no NUL, zero-filled to the field's end.
bool writeFixedText(ByteWriter& w, size_t offset, size_t bytes, const std::string& text) {
  // One byte stays free for the NUL that readFixedText needs: a field of 8 bytes takes 7 at most.
  // A NUL inside the text would cut it short on reading.
  if (text.size() >= bytes || text.find('\0') != std::string::npos) return false;
  for (size_t i = 0; i < bytes; ++i) w.u8(offset + i, i < text.size() ? static_cast<uint8_t>(text[i]) : 0);
  return true;
}

// The text before the field's first NUL; nothing when the field has none.
std::optional<std::string> readFixedText(const ByteReader& r, size_t offset, size_t bytes) {
  std::string text;
  for (size_t i = 0; i < bytes; ++i) {
    const uint8_t c = r.u8(offset + i);
    // ok() is asked as well, so that a zero from a failed read is not taken for the end of the
    // text.
    if (c == 0) return r.ok() ? std::optional<std::string>(text) : std::nullopt;
    text += static_cast<char>(c);
  }
  return std::nullopt;
}
}  // namespace

bool SnapshotRecord::encode(std::span<uint8_t> out, size_t offset) const {
  ByteWriter w(window(out, offset, kSize));
  w.u64(0, xid);
  w.u64(8, createTime);
  w.u32(16, engineStatus);
  w.u8(20, state);
  w.u8(21, flags);
  // decode does not read these two bytes; they are cleared so that old buffer contents are not
  // sent.
  w.u16(22, 0);
  const bool textsFit =
      writeFixedText(w, kNameOffset, kNameBytes, name) && writeFixedText(w, kReasonOffset, kReasonBytes, reason);
  return textsFit && w.ok();
}

std::optional<SnapshotRecord> SnapshotRecord::decode(std::span<const uint8_t> in, size_t offset) {
  ByteReader r(window(in, offset, kSize));
  SnapshotRecord s;
  s.xid = r.u64(0);
  s.createTime = r.u64(8);
  s.engineStatus = r.u32(16);
  s.state = r.u8(20);
  s.flags = r.u8(21);
  auto name = readFixedText(r, kNameOffset, kNameBytes);
  auto reason = readFixedText(r, kReasonOffset, kReasonBytes);
  // An unknown state fails the record, and with it the whole SnapshotsReply; flags are passed on
  // unchecked.
  if (!r.ok() || !name || !reason || (s.state != READABLE && s.state != DAMAGED)) return std::nullopt;
  s.name = std::move(*name);
  s.reason = std::move(*reason);
  return s;
}

std::vector<uint8_t> SnapshotsReply::encode() const {
  // Empty means failure. It can't be confused with a reply without records, which still has its
  // header.
  if (records.size() > kPerReply) return {};
  // Sized in full before the writer is made, because w and the record encoders write into this
  // storage and it must not move.
  std::vector<uint8_t> bytes(kHeaderSize + records.size() * SnapshotRecord::kSize, 0);
  ByteWriter w(bytes);
  w.u32(0, REPLY_SNAPSHOTS);
  w.u32(4, status);
  w.u16(8, kVersion);
  w.u16(10, kHeaderSize);
  w.u16(12, SnapshotRecord::kSize);
  w.u16(14, flags);
  w.u32(16, total);
  w.u32(20, first);
  w.u32(24, static_cast<uint32_t>(records.size()));
  w.u32(28, treeStatus);
  w.u64(32, volumeXid);
  for (size_t i = 0; i < records.size(); ++i)
    if (!records[i].encode(bytes, kHeaderSize + i * SnapshotRecord::kSize)) return {};
  return w.ok() ? bytes : std::vector<uint8_t>{};
}

std::optional<SnapshotsReply> SnapshotsReply::decode(std::span<const uint8_t> message) {
  ByteReader r(message);
  SnapshotsReply reply;
  const uint32_t kind = r.u32(0);
  reply.status = r.u32(4);
  const uint16_t version = r.u16(8);
  const size_t headerSize = r.u16(10);
  const size_t recordSize = r.u16(12);
  reply.flags = r.u16(14);
  reply.total = r.u32(16);
  reply.first = r.u32(20);
  const uint32_t count = r.u32(24);
  reply.treeStatus = r.u32(28);
  reply.volumeXid = r.u64(32);
  // The message states its own header and record sizes, and larger ones are accepted along with a
  // higher version. Records are then found by the stated size, so extra bytes at the end of each
  // are skipped. Smaller sizes are refused, which also keeps the divisor below from being zero.
  if (!r.ok() || kind != REPLY_SNAPSHOTS || version < kVersion || headerSize < kHeaderSize ||
      recordSize < SnapshotRecord::kSize || headerSize > message.size())
    return std::nullopt;
  // Counts are checked against what the message holds before anything is reserved.
  if (reply.total > kMaxTotal || reply.first > reply.total || count > reply.total - reply.first ||
      count > (message.size() - headerSize) / recordSize)
    return std::nullopt;
  // The flag must agree with the counts both ways. Total 10, first 0 and count 4 leave six
  // records, so MORE_FOLLOW must be set; with first 6 and count 4 it must be clear.
  const bool remain = reply.first + count < reply.total;
  if (remain != ((reply.flags & MORE_FOLLOW) != 0)) return std::nullopt;
  reply.records.reserve(count);
  for (uint32_t i = 0; i < count; ++i) {
    auto record = SnapshotRecord::decode(message, headerSize + size_t{i} * recordSize);
    if (!record) return std::nullopt;
    reply.records.push_back(std::move(*record));
  }
  return reply;
}

bool ListReplyHeader::encode(std::span<uint8_t> out, size_t offset) const {
  ByteWriter w(window(out, offset, kSize));
  w.u32(0, kind);
  w.u32(4, status);
  w.u32(8, groupCount);
  w.u32(12, 0);
  return w.ok();
}

std::optional<ListReplyHeader> ListReplyHeader::decode(std::span<const uint8_t> in, size_t offset) {
  ByteReader r(window(in, offset, kSize));
  // The kind is taken as it comes; ListReply::decode is the one to insist on REPLY_LIST.
  ListReplyHeader h{r.u32(0), r.u32(4), r.u32(8)};
  if (!r.ok()) return std::nullopt;
  return h;
}

bool GroupRecord::encode(std::span<uint8_t> out, size_t offset) const {
  ByteWriter w(window(out, offset, kSize));
  w.u64(0, reservedDiskBytes);
  writeGuid(w, 8, groupGuid);
  w.u32(24, volumeCount);
  w.u16(28, groupKind);
  w.u16(30, diskNumber);
  return w.ok();
}

std::optional<GroupRecord> GroupRecord::decode(std::span<const uint8_t> in, size_t offset) {
  ByteReader r(window(in, offset, kSize));
  // The u64 at offset 0 comes last because the braces fill the members in their declared order,
  // not in wire order.
  GroupRecord g{readGuid(r, 8), r.u32(24), r.u16(28), r.u16(30), r.u64(0)};
  if (!r.ok()) return std::nullopt;
  return g;
}

bool VolumeRecord::encode(std::span<uint8_t> out, size_t offset) const {
  std::span<uint8_t> rec = window(out, offset, kSize);
  ByteWriter w(rec);
  w.u64(0, totalBytes);
  w.u64(8, freeBytes);
  writeGuid(w, 16, volumeGuid);
  w.u32(32, stateBits);
  w.u16(36, partitionNumber);
  w.u16(38, fsKind);
  w.u8(40, readOnly);
  w.u8(41, mounted);
  w.u8(42, offline);
  w.u8(43, reservedDiskOffline);
  w.u8(44, apfsSlot);
  w.u8(45, apfsFlags);
  w.u16(46, apfsRole);
  // The chain stops at the first text refused and leaves the later ones unwritten, so a record
  // that failed must not be sent.
  bool textsFit = writeFixedUtf16(w, kMountPointOffset, kTextUnits, mountPoint) &&
                  writeFixedUtf16(w, kLabelOffset, kTextUnits, label) &&
                  writeFixedUtf16(w, kReservedOffset, kTextUnits, reservedDeviceName);
  return textsFit && w.ok();
}

std::optional<VolumeRecord> VolumeRecord::decode(std::span<const uint8_t> in, size_t offset) {
  ByteReader r(window(in, offset, kSize));
  VolumeRecord v;
  v.totalBytes = r.u64(0);
  v.freeBytes = r.u64(8);
  v.volumeGuid = readGuid(r, 16);
  v.stateBits = r.u32(32);
  v.partitionNumber = r.u16(36);
  v.fsKind = r.u16(38);
  v.readOnly = r.u8(40);
  v.mounted = r.u8(41);
  v.offline = r.u8(42);
  v.mountPoint = readFixedUtf16(r, kMountPointOffset, kTextUnits);
  v.label = readFixedUtf16(r, kLabelOffset, kTextUnits);
  v.reservedDiskOffline = r.u8(43);
  v.apfsSlot = r.u8(44);
  v.apfsFlags = r.u8(45);
  v.apfsRole = r.u16(46);
  v.reservedDeviceName = readFixedUtf16(r, kReservedOffset, kTextUnits);
  if (!r.ok()) return std::nullopt;
  return v;
}

std::optional<ListReply> ListReply::decode(std::span<const uint8_t> message) {
  auto header = ListReplyHeader::decode(message);
  if (!header || header->kind != REPLY_LIST) return std::nullopt;
  ListReply reply;
  reply.header = *header;
  size_t offset = ListReplyHeader::kSize;
  // Nothing is reserved for groupCount, so an excessive count just ends at the first group that no
  // longer fits.
  for (uint32_t g = 0; g < header->groupCount; ++g) {
    auto group = GroupRecord::decode(message, offset);
    if (!group) return std::nullopt;
    // The group has just been decoded, so offset stays within the message and the subtraction
    // below can't wrap.
    offset += GroupRecord::kSize;
    // Check the count against what is left before reserving anything for it.
    if (group->volumeCount > (message.size() - offset) / VolumeRecord::kSize) return std::nullopt;
    ListReply::Group entry{*group, {}};
    entry.volumes.reserve(group->volumeCount);
    for (uint32_t v = 0; v < group->volumeCount; ++v) {
      // Dereferenced without a test: this relies on the count check above, which made sure a full
      // record's bytes are there for each volume.
      entry.volumes.push_back(*VolumeRecord::decode(message, offset));
      offset += VolumeRecord::kSize;
    }
    reply.groups.push_back(std::move(entry));
  }
  return reply;
}

size_t listReplyLength(std::span<const uint32_t> volumesPerGroup) {
  // An empty list still takes the room of one group with one volume. ListReply::decode accepts
  // that, since with groupCount 0 it ignores whatever follows the header.
  if (volumesPerGroup.empty()) return ListReplyHeader::kSize + GroupRecord::kSize + VolumeRecord::kSize;
  size_t length = ListReplyHeader::kSize;
  // A group without volumes still takes its own record: counts {2, 0} give the header, two groups
  // and two volumes.
  for (uint32_t k : volumesPerGroup) length += GroupRecord::kSize + VolumeRecord::kSize * size_t{k};
  return length;
}

bool NotifyMessage::encode(std::span<uint8_t> out, size_t offset) const {
  return encodeWordPair(out, offset, code, length);
}

std::optional<NotifyMessage> NotifyMessage::decode(std::span<const uint8_t> in, size_t offset) {
  auto words = decodeWordPair(in, offset);
  if (!words) return std::nullopt;
  return NotifyMessage{words->first, words->second};
}

// On false, kind is left untouched and CServer::handle refuses without a reply. An unlock has an
// entry too, though handle answers its refusal with an UnlockReply before asking here.
bool replyKindOf(uint32_t requestCode, uint32_t& kind) {
  switch (requestCode) {
    case REQUEST_MOUNT: kind = REPLY_MOUNT; return true;
    case REQUEST_UNMOUNT: kind = REPLY_UNMOUNT; return true;
    case REQUEST_LIST: kind = REPLY_LIST; return true;
    case REQUEST_LOGGING: kind = REPLY_LOGGING; return true;
    case REQUEST_REPROBE: kind = REPLY_REPROBE; return true;
    case REQUEST_UGM: kind = REPLY_UGM; return true;
    case REQUEST_UNLOCK: kind = REPLY_UNLOCK; return true;
    case REQUEST_SETTINGS: kind = REPLY_SETTINGS; return true;
    case REQUEST_SNAPSHOTS: kind = REPLY_SNAPSHOTS; return true;
    default: return false;
  }
}
