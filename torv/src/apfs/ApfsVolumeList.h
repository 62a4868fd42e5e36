#pragma once
// What a container says of each of its volumes, and the choices made from
// that alone: the role names, which volume is served when the caller names
// none, and which one a caller's "SLOT", "NAME" or "role:ROLE" means.
#include "unixfs/Status.h"
#include "unixfs/Types.h"

namespace TORV::apfs {

// Volume roles as the volume superblock stores them. The first six are bits;
// the later ones are small numbers shifted past them.
inline constexpr u16 kRoleNone = 0x0000;
inline constexpr u16 kRoleSystem = 0x0001;
inline constexpr u16 kRoleUser = 0x0002;
inline constexpr u16 kRoleRecovery = 0x0004;
inline constexpr u16 kRoleVm = 0x0008;
inline constexpr u16 kRolePreboot = 0x0010;
inline constexpr u16 kRoleInstaller = 0x0020;
inline constexpr u16 kRoleData = 0x0040;
inline constexpr u16 kRoleBaseband = 0x0080;
inline constexpr u16 kRoleUpdate = 0x00C0;
inline constexpr u16 kRoleXart = 0x0100;
inline constexpr u16 kRoleHardware = 0x0140;
inline constexpr u16 kRoleBackup = 0x0180;
inline constexpr u16 kRoleEnterprise = 0x0240;
inline constexpr u16 kRolePrelogin = 0x02C0;

// Name of a known role ("System", "Data", ...); "" for none; null for a value
// this build does not know.
const char* RoleName(u16 role);
// The role as shown to people: its name, "-" for none, or its number ("0x1c0").
void RoleText(u16 role, char* out, u32 outSize);
// Volumes a person keeps files on: Data, Backup, or no role at all. The
// others (System, Preboot, Recovery, VM, Update, ...) belong to the system
// that made the disk.
bool RoleHoldsUserFiles(u16 role);
// "data", "System", "none" or a number (decimal or 0x...) as a role value.
bool ParseRole(const char* text, u16* role);

enum class VolumeState : u8 {
  kAbsent = 0,    // an empty slot of the volume array
  kReadable = 1,  // served on request
  kLocked = 2,    // encrypted, and no key was given
  kSealed = 3,    // sealed, with a seal this build cannot check
  kDamaged = 4,   // its superblock or trees fail their checks
};
// "readable", "locked", "sealed", "damaged" ("" for an absent slot).
const char* StateName(VolumeState state);

inline constexpr u32 kVolumeReasonBytes = 120;
inline constexpr u32 kVolumeEntryNameBytes = 257;

// One slot of the container's volume array as the container was opened.
struct VolumeEntry {
  u32 slot = 0;
  VolumeState state = VolumeState::kAbsent;
  Status status = kOk;                // why it cannot be served (kOk when readable)
  char reason[kVolumeReasonBytes]{};  // the same for people ("" when readable)
  bool hasSuper = false;              // name, UUID, role, case and counts below are known
  char name[kVolumeEntryNameBytes]{};
  u8 uuid[16]{};
  u16 role = kRoleNone;
  bool caseInsensitive = false;
  bool encrypted = false;  // a readable one was unlocked
  bool sealed = false;     // a sealed System volume (readable unless its state says otherwise)
  u64 snapshots = 0;
  u64 blocksUsed = 0;
};

// The slot served when the caller names none: the first Data volume; else
// slot 0 when it is readable; else the first readable volume that holds user
// files; else slot 0, or the first volume there is, so that its refusal is
// what the caller hears. -1 when no slot holds a volume.
int DefaultSlot(const VolumeEntry* entries, u32 count);

// The slot a caller's selector names: a slot number; "role:ROLE" (the first
// volume of that role); or a name, matched exactly first, then ignoring the
// case of ASCII letters. kErrNotFound when nothing matches; kErrInvalidArgument
// when a name matches more than one volume (the caller must use the slot).
Status ResolveVolume(const VolumeEntry* entries, u32 count, const char* selector, u32* slot);

// One line of a volume listing: slot, role, name, UUID, case rule, state
// with its reason ("sealed" or "unlocked" for a readable volume that is),
// snapshot count, tab-separated.
void FormatVolumeLine(const VolumeEntry& entry, char* out, u32 outSize);

}  // namespace TORV::apfs
