/*
 * Gives the partition library one shared vocabulary of item types, control codes, status values
 * and data records. Disk items take the codes from 256 up, while block devices take those from 512
 * up plus 290, and results come back as a Status with a record or a counted layout. A layout
 * exists in a legacy MBR form and an extended form whose style field tells which union member
 * holds the data. Both end in an array that runs past its declared single element, so buffers are
 * sized with the helper functions rather than sizeof. Static assertions stop the build when a
 * field change would shift the main records.
 */
#pragma once
// Records, codes and status values of the partition library. The layout and
// information records keep the byte layout of the Windows structures they
// follow; they are in-memory records, never laid over disk bytes.
#include <cstddef>
#include <cstdint>

#include "unixfs/Status.h"
#include "unixfs/Types.h"

namespace fdisk {

using TORV::i32;
using TORV::i64;
using TORV::Status;
using TORV::u16;
using TORV::u32;
using TORV::u64;
using TORV::u8;

// ---- status values -------------------------------------------------------
inline constexpr Status kOk = 0;
inline constexpr Status kErrInvalid = 0xA0001001;
inline constexpr Status kErrReadOnly = 0xA0001020;
inline constexpr Status kErrDamaged = 0xA0001006;
inline constexpr Status kErrNoMemory = 0xA0001007;
// Doubles as a signal: a device answering this to code 515 makes SetDriveLayout fall back to
// writing the sectors itself.
inline constexpr Status kErrNotImplemented = 0xA0001024;
inline constexpr Status kErrBufferTooSmall = 0xA0001025;
inline constexpr Status kErrMoreData = 0xA0001026;

inline constexpr Status kErrNotFreeBlock = 0x80040403;
inline constexpr Status kErrNoPrimarySlot = 0x80040404;
inline constexpr Status kErrExtendedExists = 0x80040405;
inline constexpr Status kErrTableChanged = 0x80040406;
inline constexpr Status kErrUnalignedOffset = 0x80040407;
inline constexpr Status kErrNoLdmDatabase = 0x80040410;
inline constexpr Status kErrNoLdmHeader = 0x80040411;
// The values 0x80040422 to 0x80040427 are taken by the kErrDyn refusals in DriveLayoutWrite.h, so
// a new status must avoid them too.
inline constexpr Status kErrTooManyPartitions = 0x80040421;
inline constexpr Status kErrLdmLinkedTwice = 0x8004042B;

// Tests that three bits are set rather than comparing a prefix: 0x80040407 passes, while
// 0xA0001007 fails because it lacks 0x40000 and 0x400.
inline constexpr bool IsFDiskStatus(Status s) { return (s & 0x80040400u) == 0x80040400u; }

// ---- item types ----------------------------------------------------------
enum ItemType : u32 {
  FDISK_ITEM_COMP = 1,
  FDISK_ITEM_MBR_DISK = 2,
  FDISK_ITEM_MBR_PRIMARY = 3,
  FDISK_ITEM_MBR_EXTENDED = 4,
  FDISK_ITEM_MBR_LOGICAL = 5,
  FDISK_ITEM_DYN_GROUP = 6,
  FDISK_ITEM_DYN_VOLUME = 7,
  FDISK_ITEM_DYN_PLEX = 8,
  FDISK_ITEM_DYN_PART = 9,
  FDISK_ITEM_DYN_DISK = 10,
  FDISK_ITEM_SCO = 11,
  FDISK_ITEM_SCO_SLICE = 12,
  FDISK_ITEM_GPT_DISK = 13,
  FDISK_ITEM_GPT_PART = 14,
  FDISK_ITEM_APT_DISK = 15,
  FDISK_ITEM_APT_PART = 16,
  FDISK_ITEM_LVM_GROUP = 17,
  FDISK_ITEM_LVM_LV = 18,
  FDISK_ITEM_LVM_LE = 19,
  FDISK_ITEM_LVM_PE = 20,
  // The numbering skips 21, so item types can't be treated as a gapless range.
  FDISK_ITEM_LVM_DISK = 22,
};

// ---- item control codes --------------------------------------------------
enum ItemCode : u32 {
  FDISK_IOCTL_GET_INFO = 256,
  FDISK_IOCTL_RESCAN = 257,
  FDISK_IOCTL_GET_CHANGED = 258,
  FDISK_IOCTL_GET_DISK_NUMBER = 259,
  FDISK_IOCTL_GET_SECTOR_SIZE = 260,
  FDISK_IOCTL_GET_START_SECTOR = 261,
  FDISK_IOCTL_GET_RESIZE_LIMITS = 262,
  FDISK_IOCTL_RESIZE_MOVE = 263,
  FDISK_IOCTL_CHECK_RESIZE_MOVE = 264,
  FDISK_IOCTL_GROW = 265,
  FDISK_IOCTL_CAN_SET_TYPE = 266,
  FDISK_IOCTL_SET_TYPE = 267,
  FDISK_IOCTL_GET_CREATE_OPTIONS = 268,
  FDISK_IOCTL_GET_CREATE_LIMITS = 269,
  FDISK_IOCTL_CREATE = 271,
  FDISK_IOCTL_CAN_DELETE = 273,
  FDISK_IOCTL_DELETE = 274,
  FDISK_IOCTL_GET_EXTENTS = 275,
  FDISK_IOCTL_MAP_SECTORS = 276,
  // From here to 288 each odd code asks whether the operation in the following even code is
  // possible; 289 has no such query.
  FDISK_IOCTL_CAN_FORMAT_MBR = 277,
  FDISK_IOCTL_FORMAT_MBR = 278,
  FDISK_IOCTL_CAN_FORMAT_GPT = 279,
  FDISK_IOCTL_FORMAT_GPT = 280,
  FDISK_IOCTL_CAN_FORMAT_APT = 281,
  FDISK_IOCTL_FORMAT_APT = 282,
  FDISK_IOCTL_CAN_REVERT_BASIC = 283,
  FDISK_IOCTL_REVERT_BASIC = 284,
  FDISK_IOCTL_CAN_MAKE_DYNAMIC = 285,
  FDISK_IOCTL_MAKE_DYNAMIC = 286,
  FDISK_IOCTL_CAN_RETAIN = 287,
  FDISK_IOCTL_RETAIN = 288,
  FDISK_IOCTL_UNRETAIN = 289,
};

// ---- device control codes (sent to disk block devices) -------------------
enum DeviceCode : u32 {
  FDISK_DEV_CREATE_GUID = 512,
  FDISK_DEV_GET_DRIVE_INFO = 513,
  FDISK_DEV_GET_LAYOUT = 514,
  FDISK_DEV_SET_LAYOUT = 515,
  FDISK_DEV_GET_LAYOUT_EX = 516,
  FDISK_DEV_SET_LAYOUT_EX = 517,
  FDISK_DEV_GROW_PARTITION = 518,
  FDISK_DEV_UPDATE_PROPERTIES = 519,
  // Lies just past the item codes, which end at 289, so it collides with neither enum despite
  // being far from the other device codes.
  FDISK_DEV_SET_READ_ONLY = 290,
};

// ---- partition styles and types ------------------------------------------
enum PartitionStyle : u32 { kStyleMbr = 0, kStyleGpt = 1, kStyleApple = 128 };

inline constexpr u64 kMiB = u64{1} << 20;

inline constexpr u32 kMediaRemovable = 11;
inline constexpr u32 kMediaFixed = 12;

inline constexpr u8 kTypeExtended = 0x05;
inline constexpr u8 kTypeExtendedLba = 0x0F;
inline constexpr u8 kTypeProtective = 0xEE;
// True for the two types that mark an extended container or a link to the next EBR, not a
// partition holding data; 0x05 and 0x0F match, 0xEE does not.
inline constexpr bool IsLinkType(u8 t) { return t == kTypeExtended || t == kTypeExtendedLba; }

// The first three GUID fields are stored little-endian, so E3C9E316-0B5C-4DB8-817D-... starts with
// the bytes 16 E3 C9 E3 5C 0B B8 4D 81 7D. Text order would never match.
struct Guid {
  u8 bytes[16];
};
bool IsZeroGuid(const Guid& g);
bool GuidEquals(const Guid& a, const Guid& b);

// Type GUIDs the readers look for, in on-disk byte order.
extern const Guid kGuidEfiSystem;       // C12A7328-F81F-11D2-BA4B-00A0C93EC93B
extern const Guid kGuidMsReserved;      // E3C9E316-0B5C-4DB8-817D-F92DF00215AE
extern const Guid kGuidLdmData;         // AF9B60A0-1431-4F62-BC68-3311714A69AD
extern const Guid kGuidLdmMetadata;     // 5808C8AA-7E8F-42E0-85D2-E1E90434CFB3
extern const Guid kGuidBasicData;       // EBD0A0A2-B9E5-4433-87C0-68B6B72699C7

// ---- records -------------------------------------------------------------

// Geometry, size and identity of a disk, delivered by device code 513.
struct FDISK_DRIVE_INFO {
  u64 cylinders;
  u32 mediaType;
  u32 tracksPerCylinder;
  u32 sectorsPerTrack;
  u32 bytesPerSector;
  u64 totalSectors;
  u32 diskNumber;
  u32 reserved1;
  char model[40];
  u8 reserved2[40];
  char firmwareRevision[8];
  char serialNumber[20];
  u8 reserved3[12];
};
static_assert(sizeof(FDISK_DRIVE_INFO) == 160);
static_assert(offsetof(FDISK_DRIVE_INFO, totalSectors) == 24);
static_assert(offsetof(FDISK_DRIVE_INFO, serialNumber) == 128);

struct PARTITION_INFORMATION {
  i64 startingOffset;
  // Counted in bytes, hence 64 bits: the protective entry's 0xFFFFFFFF sectors of 512 bytes make
  // 2199023255040.
  i64 partitionLength;
  u32 hiddenSectors;
  u32 partitionNumber;
  u8 partitionType;
  u8 bootIndicator;
  u8 recognizedPartition;
  // Set this after changing an entry, or the MBR writer leaves the old bytes on disk. Emptying a
  // slot takes type 0 together with this byte.
  u8 rewritePartition;
};
static_assert(sizeof(PARTITION_INFORMATION) == 32);

struct DRIVE_LAYOUT_INFORMATION {
  u32 partitionCount;
  u32 signature;
  PARTITION_INFORMATION partitionEntry[1];
};
inline constexpr u32 kLegacyHeaderSize = 8;
// Four entries need 8 + 32 * 4 = 136 bytes. The arithmetic is 32-bit, so count must stay below
// 2^27 or the size wraps.
inline constexpr u32 LegacyLayoutSize(u32 count) { return kLegacyHeaderSize + 32 * count; }

struct PARTITION_INFORMATION_MBR {
  u8 partitionType;
  u8 bootIndicator;
  u8 recognizedPartition;
  u8 reserved;
  u32 hiddenSectors;
};

struct PARTITION_INFORMATION_GPT {
  Guid partitionType;
  Guid partitionId;
  u64 attributes;
  char16_t name[36];
};

// The library's own Apple-map variant.
struct PARTITION_INFORMATION_APT {
  char name[32];
  char type[32];
  u32 dataStart;
  u32 dataCount;
  u32 status;
  u32 bootStart;
  u32 bootSize;
  u32 bootAddress;
  u32 bootEntry;
  u32 bootChecksum;
  char processor[16];
};

// Check partitionStyle before touching the union, as its members overlap. The u64 in the GPT
// member aligns the union to 8, which puts it at 32 rather than 29; the GPT and Apple members both
// fill 112 bytes, giving 144.
struct PARTITION_INFORMATION_EX {
  u32 partitionStyle;
  i64 startingOffset;
  i64 partitionLength;
  u32 partitionNumber;
  u8 rewritePartition;
  union {
    PARTITION_INFORMATION_MBR mbr;
    PARTITION_INFORMATION_GPT gpt;
    PARTITION_INFORMATION_APT apt;
    u8 raw[112];
  };
};
static_assert(sizeof(PARTITION_INFORMATION_EX) == 144);
static_assert(offsetof(PARTITION_INFORMATION_EX, mbr) == 32);
static_assert(offsetof(PARTITION_INFORMATION_EX, gpt.attributes) == 64);
static_assert(offsetof(PARTITION_INFORMATION_EX, gpt.name) == 72);
static_assert(offsetof(PARTITION_INFORMATION_EX, apt.dataStart) == 96);
static_assert(offsetof(PARTITION_INFORMATION_EX, apt.processor) == 128);

struct DRIVE_LAYOUT_INFORMATION_GPT {
  Guid diskId;
  i64 startingUsableOffset;
  i64 usableLength;
  u32 maxPartitionCount;
  u32 reserved;
};

// The header is 4 + 4 + 40 = 48 bytes whatever the style, so entries start at the same offset even
// for MBR, where only the signature is used.
struct DRIVE_LAYOUT_INFORMATION_EX {
  u32 partitionStyle;
  u32 partitionCount;
  union {
    u32 mbrSignature;
    DRIVE_LAYOUT_INFORMATION_GPT gpt;
    u64 aptDiskSize;
    u8 raw[40];
  };
  PARTITION_INFORMATION_EX partitionEntry[1];
};
inline constexpr u32 kLayoutExHeaderSize = 48;
static_assert(offsetof(DRIVE_LAYOUT_INFORMATION_EX, partitionEntry) == kLayoutExHeaderSize);
// Computed in 64 bits, so a large u32 count can't wrap; 128 entries need 48 + 144 * 128 = 18480
// bytes.
inline constexpr u64 LayoutExSize(u64 count) { return kLayoutExHeaderSize + 144 * count; }

// Record filled by GetInfo and control code 256: u32 type, u32 not written, payload.
inline constexpr u32 kItemInfoMaxSize = 304;
// The type value decides how payload is read. The payload offers 296 bytes, which bounds any
// record added for an item; FDISK_GPT_DISK_INFO takes 208 of them.
struct FDISK_ITEM_INFO {
  u32 type;
  u32 reserved;
  u8 payload[kItemInfoMaxSize - 8];
};

// Payload of the root (type 1).
struct FDISK_COMP_INFO {
  u32 diskSlots;
  u32 ldmCandidates;
  u32 gptDisks;
  u32 aptDisks;
  u32 lvmCandidates;
};

// Payload of MBR partition items (types 3 to 5).
struct FDISK_MBR_PART_INFO {
  PARTITION_INFORMATION entry;
  u32 tableIndex;
  u32 reserved;
};
static_assert(sizeof(FDISK_MBR_PART_INFO) == 40);

// Payload of the GPT disk item (type 13).
struct FDISK_GPT_DISK_INFO {
  FDISK_DRIVE_INFO drive;
  DRIVE_LAYOUT_INFORMATION_GPT gpt;
  u32 retained;
  u32 reserved;
};
static_assert(sizeof(FDISK_GPT_DISK_INFO) == 208);

// Extents record (code 275 and GetFDiskExtentsHlp).
struct FDISK_EXTENT {
  u64 offset;
  u64 length;
  u32 diskNumber;
  u32 reserved;
};

// Used-entry tests of the extended layout.
bool IsUsedEntry(const PARTITION_INFORMATION_EX& e);

}  // namespace fdisk
