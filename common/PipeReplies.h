#pragma once
// Reply records the service writes on the request pipe and the notification
// message it writes on the GUI's pipe. Each record encodes itself at an offset of
// a byte buffer and decodes from one; decoding fails when the bytes are too few.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/Guid.h"

enum ReplyKind : uint32_t {
  REPLY_LIST = 0,
  REPLY_MOUNT = 1,
  REPLY_UNMOUNT = 2,
  REPLY_LOGGING = 3,
  REPLY_UGM = 4,
  REPLY_REPROBE = 6,
  REPLY_UNLOCK = 14,
  REPLY_SETTINGS = 16,  // {16, status}
  REPLY_SNAPSHOTS = 17,
};

enum NotifyCode : uint32_t {
  NOTIFY_CHANGED = 6,
  NOTIFY_STOPPING = 8,
};

// The reply kind a request code is answered with; false for the codes that
// get no reply (10 and 12) and for unknown ones.
bool replyKindOf(uint32_t requestCode, uint32_t& kind);

// {reply kind, status}; also {code, 8} for a code without a handler.
struct StatusReply {
  static constexpr size_t kSize = 8;
  uint32_t kind = 0;
  uint32_t status = 0;

  bool encode(std::span<uint8_t> out, size_t offset = 0) const;
  static std::optional<StatusReply> decode(std::span<const uint8_t> in, size_t offset = 0);
};

// Answer to code 9: {4, 0, uid, gid, mode}.
struct UgmReply {
  static constexpr size_t kSize = 20;
  int32_t uid = -1;
  int32_t gid = -1;
  int32_t mode = -1;

  bool encode(std::span<uint8_t> out, size_t offset = 0) const;
  // Fails unless the first two words are {4, 0}.
  static std::optional<UgmReply> decode(std::span<const uint8_t> in, size_t offset = 0);
};

// Answer to code 14: {14, status} and then, whatever the status, the password
// hint the volume stores (UTF-16, 260 units with the NUL; empty when it has
// none). A client sends code 14 with an empty secret to learn the hint first:
// the service answers MOUNTER_VOLUME_LOCKED without trying anything.
struct UnlockReply {
  static constexpr size_t kSize = 8 + 520;
  static constexpr size_t kHintUnits = 260;
  uint32_t status = 0;
  std::u16string hint;  // at most 259 units; a longer one is cut by the service

  bool encode(std::span<uint8_t> out, size_t offset = 0) const;
  // Fails unless the first word is 14.
  static std::optional<UnlockReply> decode(std::span<const uint8_t> in, size_t offset = 0);
};

// One snapshot of a SnapshotsReply: what the volume's snapshot tree says of
// it. Texts are the volume's bytes (UTF-8 as a Mac writes them), each
// NUL-terminated within its field.
struct SnapshotRecord {
  static constexpr size_t kSize = 400;
  static constexpr size_t kNameOffset = 24;
  static constexpr size_t kNameBytes = 256;  // 255 and the NUL
  static constexpr size_t kReasonOffset = kNameOffset + kNameBytes;
  static constexpr size_t kReasonBytes = 120;
  enum State : uint8_t { READABLE = 0, DAMAGED = 1 };
  enum Flags : uint8_t { BY_NAME = 1 };  // reached by its name under the mount's .snapshots
  uint64_t xid = 0;
  uint64_t createTime = 0;    // nanoseconds since 1970 in UTC; 0 unknown
  uint32_t engineStatus = 0;  // why a damaged one is refused (the engine's status)
  uint8_t state = READABLE;
  uint8_t flags = 0;
  std::string name;    // at most 255 bytes, no NUL
  std::string reason;  // at most 119 bytes: why it is damaged, or why it has no folder

  // Fails when a text does not fit or holds a NUL.
  bool encode(std::span<uint8_t> out, size_t offset = 0) const;
  // Fails when a text has no NUL within its field or the state is unknown.
  static std::optional<SnapshotRecord> decode(std::span<const uint8_t> in, size_t offset = 0);
};
static_assert(SnapshotRecord::kReasonOffset + SnapshotRecord::kReasonBytes == SnapshotRecord::kSize);

// Answer to code 17: a header and then `count` records, the snapshots
// first .. first + count - 1 of the `total` the volume has, oldest first.
// Many snapshots come in several replies: while MORE_FOLLOW is set the client
// asks again from first + count, and every reply of one listing carries the
// same volumeXid (a volume changed meanwhile gives another: start again).
//   0 kind 17, 4 status, 8 u16 version, 10 u16 header size, 12 u16 record
//   size, 14 u16 flags, 16 total, 20 first, 24 count, 28 the engine's status
//   of a snapshot tree that could not be read whole, 32 u64 volumeXid.
// A later version may only add fields after those of this one (header and
// record sizes grow): a client reads what it knows at the sizes stated.
// A failure is this header with its status and no record, never shorter; a
// reply of 8 bytes {17, 8} comes from a service that does not know code 17.
struct SnapshotsReply {
  static constexpr uint16_t kVersion = 1;
  static constexpr size_t kHeaderSize = 40;
  // At most this many records in one reply (a reply of 25 KiB).
  static constexpr uint32_t kPerReply = 64;
  // No volume has more (the engine serves no more).
  static constexpr uint32_t kMaxTotal = 65534;
  enum Flags : uint16_t {
    MORE_FOLLOW = 1,
    // The snapshot tree failed part way: the snapshots before the fault are listed.
    INCOMPLETE = 2,
  };
  uint32_t status = 0;
  uint16_t flags = 0;
  uint32_t total = 0;
  uint32_t first = 0;
  uint32_t treeStatus = 0;
  uint64_t volumeXid = 0;
  std::vector<SnapshotRecord> records;

  // The reply's bytes (header and records); empty when a record does not
  // encode or there are more than kPerReply.
  std::vector<uint8_t> encode() const;
  // Checks every size and count against the message and against each other
  // (first + count within total, MORE_FOLLOW exactly when snapshots remain).
  static std::optional<SnapshotsReply> decode(std::span<const uint8_t> message);
};

struct ListReplyHeader {
  static constexpr size_t kSize = 16;
  uint32_t kind = REPLY_LIST;
  uint32_t status = 0;
  uint32_t groupCount = 0;

  bool encode(std::span<uint8_t> out, size_t offset = 0) const;
  static std::optional<ListReplyHeader> decode(std::span<const uint8_t> in, size_t offset = 0);
};

enum GroupKind : uint16_t {
  GROUP_MBR_DISK = 1,  // MBR, LDM or Apple partition map
  GROUP_GPT_DISK = 2,
  GROUP_LVM = 3,
};

struct GroupRecord {
  static constexpr size_t kSize = 32;
  GUID groupGuid;
  uint32_t volumeCount = 0;
  uint16_t groupKind = 0;
  uint16_t diskNumber = 0;
  // Bytes 0-7: reserved, zero from the service; the GUI reads them as the
  // disk's size in bytes.
  uint64_t reservedDiskBytes = 0;

  bool encode(std::span<uint8_t> out, size_t offset = 0) const;
  static std::optional<GroupRecord> decode(std::span<const uint8_t> in, size_t offset = 0);
};

// VolumeStateBits
enum : uint32_t {
  VOLUME_STATE_READ_ONLY_FS = 1,
  VOLUME_STATE_UNSUPPORTED_FEATURES = 2,
  VOLUME_STATE_NEEDS_REPLAY = 4,
  VOLUME_STATE_ENGINE_800000 = 8,
  // One volume of an APFS container (the record's APFS bytes are set).
  VOLUME_STATE_APFS_LOCKED = 0x10,         // encrypted, no key held
  VOLUME_STATE_APFS_UNLOCKED = 0x20,       // encrypted, key held while mounted
  VOLUME_STATE_APFS_SEALED = 0x40,         // a sealed volume whose seal this build cannot check
  VOLUME_STATE_APFS_DAMAGED = 0x80,        // refused alone; the reason is in bits 24..31
  VOLUME_STATE_APFS_KEY_IN_CHIP = 0x100,   // encrypted with no usable password record
  VOLUME_STATE_HAS_SNAPSHOTS = 0x200,
};

// Why an APFS volume is listed as damaged: stateBits >> 24.
enum VolumeDamage : uint8_t {
  VOLUME_DAMAGE_NONE = 0,
  VOLUME_DAMAGE_SUPERBLOCK = 1,  // its superblock fails its checksum or checks
  VOLUME_DAMAGE_TREE = 2,        // its object map or file-system tree fails its checks
  VOLUME_DAMAGE_FEATURES = 3,    // it uses features this build does not read
  VOLUME_DAMAGE_KEYBAG = 4,      // its key bag fails its checks
};
constexpr uint32_t kVolumeDamageShift = 24;

// apfsFlags
enum : uint8_t {
  VOLUME_APFS_PRESENT = 1,      // the record is one volume of an APFS container
  VOLUME_APFS_SYSTEM_ROLE = 2,  // a role that holds the Mac's system, not user files
};

enum FsKind : uint16_t {
  FS_NONE = 0,
  FS_TYPE_20 = 1,
  FS_EXT2 = 2,
  FS_EXT3 = 3,
  FS_EXT4 = 4,
  FS_XFS = 5,
  FS_BTRFS = 6,
  FS_APFS = 7,
};

struct VolumeRecord {
  static constexpr size_t kSize = 1608;
  static constexpr size_t kMountPointOffset = 48;
  static constexpr size_t kLabelOffset = 568;
  static constexpr size_t kReservedOffset = 1088;
  static constexpr size_t kTextUnits = 260;
  uint64_t totalBytes = 0;
  uint64_t freeBytes = 0;
  GUID volumeGuid;
  uint32_t stateBits = 0;
  uint16_t partitionNumber = 0;
  uint16_t fsKind = FS_NONE;
  uint8_t readOnly = 0;
  uint8_t mounted = 0;
  uint8_t offline = 0;
  std::u16string mountPoint;  // at most 259 units
  std::u16string label;       // at most 259 units
  // Reserved, zero from the service; the GUI reads byte 43 as the disk's
  // offline flag and the text at 1088 as a device name.
  uint8_t reservedDiskOffline = 0;
  // Bytes 44..47, zero for everything but an APFS volume: its slot in the
  // container, VOLUME_APFS_* flags, and its role exactly as the volume stores it.
  uint8_t apfsSlot = 0;
  uint8_t apfsFlags = 0;
  uint16_t apfsRole = 0;
  std::u16string reservedDeviceName;  // at most 259 units

  // Fails (nothing usable written) when a text is longer than 259 units.
  bool encode(std::span<uint8_t> out, size_t offset = 0) const;
  static std::optional<VolumeRecord> decode(std::span<const uint8_t> in, size_t offset = 0);
};

static_assert(VolumeRecord::kMountPointOffset + 2 * VolumeRecord::kTextUnits == VolumeRecord::kLabelOffset);
static_assert(VolumeRecord::kLabelOffset + 2 * VolumeRecord::kTextUnits == VolumeRecord::kReservedOffset);
static_assert(VolumeRecord::kReservedOffset + 520 == VolumeRecord::kSize);

// A whole list reply, as a client reads it. Decoding checks every count against
// the message length; what follows the last record is ignored.
struct ListReply {
  struct Group {
    GroupRecord record;
    std::vector<VolumeRecord> volumes;
  };
  ListReplyHeader header;
  std::vector<Group> groups;

  static std::optional<ListReply> decode(std::span<const uint8_t> message);
};

// Length of the list message: 16 + sum of (32 + 1608 * K(g)); 1656 with no group.
size_t listReplyLength(std::span<const uint32_t> volumesPerGroup);

struct NotifyMessage {
  static constexpr size_t kSize = 8;
  uint32_t code = NOTIFY_CHANGED;
  uint32_t length = kSize;

  bool encode(std::span<uint8_t> out, size_t offset = 0) const;
  static std::optional<NotifyMessage> decode(std::span<const uint8_t> in, size_t offset = 0);
};
