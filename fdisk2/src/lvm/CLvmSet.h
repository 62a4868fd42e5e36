#pragma once
// In-memory model of the LVM2 volume groups found on a set of disks: PV
// devices (one per label), volume groups with their PVs, logical volumes,
// segments and PE runs. Every object is allocated through the memory manager
// the set was created with and freed with the set.
#include "unixfs/Types.h"
#include "unixfs/UMemBased.h"
#include "unixfs/api/IDeviceRWBlock.h"
#include "unixfs/api/IMemoryManager.h"

namespace fdisk {

using TORV::i32;
using TORV::i64;
using TORV::Status;
using TORV::u32;
using TORV::u64;
using TORV::u8;

inline constexpr Status kLvmOk = 0;
inline constexpr Status kLvmErrInvalid = 0xA0001001;
inline constexpr Status kLvmErrNoMemory = 0xA0001007;
inline constexpr Status kLvmErrRead = 0xA000100C;
inline constexpr Status kLvmErrWrite = 0xA000100D;
inline constexpr Status kLvmErrReadOnly = 0xA0001020;
inline constexpr Status kLvmErrNotImplemented = 0xA0001024;
inline constexpr Status kLvmErrDiskMissing = 0x8004041E;

// VG status bits.
inline constexpr u32 kVgPartial = 0x1;
inline constexpr u32 kVgExported = 0x2;
inline constexpr u32 kVgResizeable = 0x4;
inline constexpr u32 kVgRead = 0x100;
inline constexpr u32 kVgWrite = 0x200;
inline constexpr u32 kVgClustered = 0x400;
inline constexpr u32 kVgShared = 0x800;
inline constexpr u32 kVgPvmove = 0x2000;
// PV status bits.
inline constexpr u32 kPvExported = 0x2;
inline constexpr u32 kPvAllocatable = 0x8;
// LV status bits (the last group is added by the parser).
inline constexpr u32 kLvVisible = 0x40;
inline constexpr u32 kLvFixedMinor = 0x80;
inline constexpr u32 kLvRead = 0x100;
inline constexpr u32 kLvWrite = 0x200;
inline constexpr u32 kLvPvmove = 0x2000;
inline constexpr u32 kLvLocked = 0x4000;
inline constexpr u32 kLvNotSynced = 0x80000;
inline constexpr u32 kLvSnapshot = 0x1000;
inline constexpr u32 kLvMirrored = 0x8000;
inline constexpr u32 kLvOtherSegment = 0x10000;
inline constexpr u32 kLvMirrorLog = 0x20000;
inline constexpr u32 kLvMirrorImage = 0x40000;
inline constexpr u32 kLvMirrorTmpImage = 0x400000;
// Segment status bits.
inline constexpr u32 kSegPvmove = 0x2000;

enum LvmAllocPolicy : u32 {
  kAllocContiguous = 0,
  kAllocCling = 1,
  kAllocNormal = 2,
  kAllocAnywhere = 3,
  kAllocInherit = 4,
};

enum LvmSegmentType : u32 {
  kSegError = 0,
  kSegLinear = 1,
  kSegMirror = 2,
  kSegSnapshot = 3,
  kSegSnapshotOrigin = 4,
  kSegStriped = 5,
  kSegZero = 6,
};

inline constexpr u32 kLvmUuidLength = 32;
inline constexpr u32 kLvmUuidTextSize = 39;  // 38 characters and a terminator
inline constexpr u32 kLvmNameMax = 128;       // VG, PV and system-id names
inline constexpr u32 kLvmLvNameMax = 127;

class CLvmDevice;
class CLvmVg;
class CLvmPv;
class CLvmLv;
class CLvmSegment;

// One PV found on a disk by its label.
class CLvmDevice : public TORV::UMemBased {
 public:
  CLvmDevice* next = nullptr;
  api::IDeviceRWBlock* disk = nullptr;  // borrowed
  u32 diskIndex = 0;
  u32 partitionStyle = 0;  // 0 MBR, 1 GPT
  u64 pvOffset = 0;        // bytes on the disk, 0 for a whole-disk PV
  u64 pvLength = 0;        // bytes of the partition or disk that holds the PV
  char uuid[kLvmUuidLength + 1] = {};
  u8 label[512] = {};
  u64 devSize = 0;  // from the PV header, 512-byte units
  // Metadata area relative to the PV start (size 0: none read).
  u64 mdaOffset = 0;
  u64 mdaSize = 0;
  // Data area: byte offset on the disk and length in bytes.
  u64 dataOffset = 0;
  u64 dataSize = 0;

  // I/O on the data area, range-checked (0xA0001001 outside it).
  Status ReadData(u64 offset, void* buffer, u32 bytes, u32 flags);
  Status WriteData(u64 offset, const void* buffer, u32 bytes, u32 flags);
};

// A run of PEs of one PV, free or used by one area of a segment.
class CLvmArea : public TORV::UMemBased {
 public:
  CLvmArea* next = nullptr;
  CLvmPv* pv = nullptr;
  u32 startPe = 0;
  u32 peCount = 0;
  CLvmSegment* segment = nullptr;  // null for free PEs
  u32 indexInSegment = 0;
};

class CLvmPv : public TORV::UMemBased {
 public:
  CLvmPv* next = nullptr;
  char name[kLvmNameMax + 1] = {};
  char uuid[kLvmUuidLength + 1] = {};
  char vgUuid[kLvmUuidLength + 1] = {};
  CLvmVg* vg = nullptr;
  CLvmDevice* device = nullptr;  // null when no disk carries the UUID
  u32 status = 0;
  u64 devSize = 0;  // 512-byte units
  u64 peStart = 0;  // 512-byte units
  u32 peCount = 0;
  u32 peSize = 0;  // 512-byte units
  u32 allocated = 0;
  CLvmArea* areas = nullptr;  // ordered by start PE
};

// One area of a segment: a run of PEs or another LV.
struct CLvmSegArea {
  enum Kind : u32 { kNone = 0, kPv = 1, kLv = 2 };
  u32 kind = kNone;
  CLvmArea* pe = nullptr;
  CLvmLv* lv = nullptr;
  u32 lvStartExtent = 0;
};

class CLvmSegment : public TORV::UMemBased {
 public:
  ~CLvmSegment();
  CLvmSegment* next = nullptr;
  CLvmLv* lv = nullptr;
  u32 startExtent = 0;
  u32 extentCount = 0;
  u32 type = kSegStriped;
  u32 status = 0;
  u32 stripeSize = 0;  // 512-byte units
  u32 areaCount = 0;
  u32 areaLength = 0;  // extents per area
  // Mirror.
  u32 regionSize = 0;
  u32 extentsMoved = 0;
  CLvmLv* logLv = nullptr;
  // Snapshot.
  u32 chunkSize = 0;
  CLvmLv* origin = nullptr;
  CLvmLv* cow = nullptr;
  CLvmSegArea* areas = nullptr;  // areaCount entries
};

// A segment that uses an LV as one of its areas.
class CLvmLvUser : public TORV::UMemBased {
 public:
  CLvmLvUser* next = nullptr;
  CLvmSegment* segment = nullptr;
};

class CLvmLv : public TORV::UMemBased {
 public:
  ~CLvmLv();
  CLvmLv* next = nullptr;
  CLvmVg* vg = nullptr;
  char name[kLvmLvNameMax + 1] = {};
  char uuid[kLvmUuidLength + 1] = {};
  char vgUuid[kLvmUuidLength + 1] = {};
  u32 status = 0;
  u32 allocPolicy = kAllocInherit;
  u32 extentCount = 0;
  u64 size = 0;  // 512-byte units
  i32 major = -1;
  i32 minor = -1;
  u32 segmentCount = 0;
  CLvmSegment* segments = nullptr;  // ordered by start extent
  CLvmLvUser* users = nullptr;
};

class CLvmVg : public TORV::UMemBased {
 public:
  ~CLvmVg();
  CLvmVg* next = nullptr;
  char name[kLvmNameMax + 1] = {};
  char uuid[kLvmUuidLength + 1] = {};
  char systemId[kLvmNameMax + 1] = {};
  u64 seqno = 0;
  u32 extentSize = 0;  // 512-byte units, a power of two
  u32 extentShift = 0;
  u32 maxLv = 0;
  u32 maxPv = 0;
  u32 allocPolicy = kAllocNormal;
  u32 status = 0;
  u32 pvCount = 0;
  u32 lvCount = 0;
  u64 totalExtents = 0;
  u64 freeExtents = 0;
  CLvmPv* pvs = nullptr;
  CLvmLv* lvs = nullptr;
  CLvmLv* dropped = nullptr;  // snapshot LVs, kept until the VG is freed

  CLvmPv* FindPv(const char* name) const;
  CLvmLv* FindLv(const char* name) const;
};

class CLvmSet : public TORV::UMemBased {
 public:
  ~CLvmSet();
  api::IMemoryManager* memory = nullptr;
  void* log = nullptr;
  CLvmDevice* devices = nullptr;
  CLvmVg* groups = nullptr;

  CLvmDevice* FindDevice(const char* uuid) const;
  CLvmVg* FindVg(const char* uuid) const;
};

// The area of a PV that holds a PE, or null.
CLvmArea* FindLvmArea(const CLvmPv* pv, u32 pe);

void FreeLvmSet(CLvmSet* set);

}  // namespace fdisk
