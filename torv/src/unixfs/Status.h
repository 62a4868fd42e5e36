#pragma once
// Engine status family: 0 is success, every failure is 0xA000xxxx.
// Operations declared with a 64-bit result carry the status in the low 32 bits.
#include "unixfs/Types.h"

namespace TORV {

inline constexpr Status kOk = 0x00000000;
inline constexpr Status kErrNoSpace = 0xA0000123;            // no free blocks or inodes
inline constexpr Status kErrReplayNeeded = 0xA000012B;       // a journal must be replayed
inline constexpr Status kErrHandleNotOpen = 0xA0000108;      // handle that is not open
inline constexpr Status kErrNotMounted = 0xA0000111;         // no file system mounted in the probe
inline constexpr Status kErrInvalidArgument = 0xA0001001;    // null pointer, short buffer, range, order
inline constexpr Status kErrAccessDenied = 0xA0001002;       // kept for other drivers
inline constexpr Status kErrAccessDeniedWrite = 0xA0001003;  // kept for other drivers
inline constexpr Status kErrAccessDeniedShare = 0xA0001009;  // kept for other drivers
inline constexpr Status kErrWrongFileSystem = 0xA0001006;    // not this file system
inline constexpr Status kErrNoMemory = 0xA0001007;           // out of memory / decompressor missing
inline constexpr Status kErrLinkNotFollowed = 0xA000100A;    // not a link, or too many levels
inline constexpr Status kErrDeviceRead = 0xA000100C;
inline constexpr Status kErrDeviceWrite = 0xA000100D;
inline constexpr Status kErrNotFound = 0xA000100E;
inline constexpr Status kErrEntryNeedsInode = 0xA000100F;    // enumerator step: name ready, read its inode
inline constexpr Status kErrNoRoot = 0xA0001010;
inline constexpr Status kErrNoCurrentDir = 0xA0001012;
inline constexpr Status kErrBadUtf8 = 0xA0001013;
inline constexpr Status kErrBadEncoding = 0xA0001014;
inline constexpr Status kErrNameTooLong = 0xA0001015;        // also: empty name or pattern
inline constexpr Status kErrBrokenParentChain = 0xA0001017;
inline constexpr Status kErrNotDirectory = 0xA0001019;       // kept for other drivers
inline constexpr Status kErrCannotDelete = 0xA000101B;       // kept for other drivers
inline constexpr Status kErrCorrupt = 0xA000101C;
inline constexpr Status kErrWrongType = 0xA000101F;
inline constexpr Status kErrReadOnly = 0xA0001020;
inline constexpr Status kErrDirNotEmpty = 0xA0001021;        // kept for other drivers
inline constexpr Status kErrShortRead = 0xA0001022;
inline constexpr Status kErrNotSupported = 0xA0001024;
inline constexpr Status kErrBufferTooSmall = 0xA0001025;
inline constexpr Status kErrMoreData = 0xA0001026;
inline constexpr Status kErrDecompress = 0xA0001029;
inline constexpr Status kErrNamesDiffer = 0xA0001034;
inline constexpr Status kErrKeyNotFound = 0xA000103A;
// The inode's own flags forbid the change, whatever the caller may do
// elsewhere: an immutable inode takes none, an append-only one only bytes at
// its end, and neither loses a name.
inline constexpr Status kErrNotPermitted = 0xA000103B;
// A size or write past the largest file the volume can hold.
inline constexpr Status kErrFileTooLarge = 0xA000103C;
// Encrypted volumes: no secret was given for a locked volume; the secret
// unwraps none of the volume's keys; the key is held only by the security
// chip of the computer that made the volume (no password or recovery
// record); the key records fail their checks.
inline constexpr Status kErrVolumeLocked = 0xA0001060;
inline constexpr Status kErrWrongPassword = 0xA0001061;
inline constexpr Status kErrKeyInSecurityChip = 0xA0001062;
inline constexpr Status kErrKeybagDamaged = 0xA0001063;

// Every status above, for tables that must decide something for each one.
#define TORV_STATUS_LIST(X) \
  X(kOk) \
  X(kErrNoSpace) \
  X(kErrReplayNeeded) \
  X(kErrHandleNotOpen) \
  X(kErrNotMounted) \
  X(kErrInvalidArgument) \
  X(kErrAccessDenied) \
  X(kErrAccessDeniedWrite) \
  X(kErrAccessDeniedShare) \
  X(kErrWrongFileSystem) \
  X(kErrNoMemory) \
  X(kErrLinkNotFollowed) \
  X(kErrDeviceRead) \
  X(kErrDeviceWrite) \
  X(kErrNotFound) \
  X(kErrEntryNeedsInode) \
  X(kErrNoRoot) \
  X(kErrNoCurrentDir) \
  X(kErrBadUtf8) \
  X(kErrBadEncoding) \
  X(kErrNameTooLong) \
  X(kErrBrokenParentChain) \
  X(kErrNotDirectory) \
  X(kErrCannotDelete) \
  X(kErrCorrupt) \
  X(kErrWrongType) \
  X(kErrReadOnly) \
  X(kErrDirNotEmpty) \
  X(kErrShortRead) \
  X(kErrNotSupported) \
  X(kErrBufferTooSmall) \
  X(kErrMoreData) \
  X(kErrDecompress) \
  X(kErrNamesDiffer) \
  X(kErrKeyNotFound) \
  X(kErrNotPermitted) \
  X(kErrFileTooLarge) \
  X(kErrVolumeLocked) \
  X(kErrWrongPassword) \
  X(kErrKeyInSecurityChip) \
  X(kErrKeybagDamaged)

inline constexpr Status kAllStatuses[] = {
#define TORV_STATUS_VALUE(name) name,
    TORV_STATUS_LIST(TORV_STATUS_VALUE)
#undef TORV_STATUS_VALUE
};

inline constexpr bool Succeeded(Status s) { return s == kOk; }
inline constexpr bool Failed(Status s) { return s != kOk; }

// Short symbolic name of a status ("kErrNotFound"), or "unknown".
const char* StatusName(Status s);

}  // namespace TORV
