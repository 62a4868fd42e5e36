/*
 * Opens an APFS container through the engine and turns its volume entries into ApfsSlot records.
 * listApfsSlots opens the container and its volumes, then hands each entry that is not absent to
 * describeApfsSlot, which translates the engine's state, status and role into flag bits and the
 * refusal a mount would answer. The records hold values only, so they stay valid after the
 * container they were read from is deleted.
 */
#include "mounter/items/ApfsSlots.h"

#include <cstring>

#include "apfs/ApfsVolumeList.h"
#include "apfs/CApfsSuperBlock.h"
#include "common/PipeReplies.h"
#include "mounter/dokanBridge/torv_thread.h"
#include "platform/Unicode.h"

using TORV::apfs::VolumeEntry;
using TORV::apfs::VolumeState;

bool ApfsSlot::holdsUserFiles() const { return TORV::apfs::RoleHoldsUserFiles(role); }

// The UUID's bytes are read most significant first, whatever the host's byte order: 00 11 22 33 44
// 55 gives Data1 0x00112233 and Data2 0x4455. The last eight bytes are copied in order.
GUID guidFromUuid(const std::uint8_t (&uuid)[16]) {
  GUID guid;
  guid.Data1 = static_cast<std::uint32_t>(uuid[0]) << 24 | static_cast<std::uint32_t>(uuid[1]) << 16 |
               static_cast<std::uint32_t>(uuid[2]) << 8 | uuid[3];
  guid.Data2 = static_cast<std::uint16_t>(uuid[4] << 8 | uuid[5]);
  guid.Data3 = static_cast<std::uint16_t>(uuid[6] << 8 | uuid[7]);
  std::memcpy(guid.Data4.data(), uuid + 8, 8);
  return guid;
}

namespace {

// Why a damaged volume is refused, from what the listing knows of it. The
// listing tries no secret, so an encrypted volume never reaches its trees:
// its damage can only be in its key records.
VolumeDamage damageOf(const VolumeEntry& entry) {
  // The order of the tests decides the reason: an encrypted volume gives the key bag even when its
  // status is kErrNotSupported.
  if (!entry.hasSuper) return VOLUME_DAMAGE_SUPERBLOCK;
  if (entry.encrypted || entry.status == TORV::kErrKeybagDamaged) return VOLUME_DAMAGE_KEYBAG;
  if (entry.status == TORV::kErrNotSupported) return VOLUME_DAMAGE_FEATURES;
  return VOLUME_DAMAGE_TREE;
}

}  // namespace

ApfsSlot describeApfsSlot(const VolumeEntry& entry) {
  ApfsSlot slot;
  slot.slot = entry.slot;
  slot.apfsFlags = VOLUME_APFS_PRESENT;
  // Without a superblock the UUID, role and name keep their defaults, and the system-role flag is
  // not set from a role nobody read.
  if (entry.hasSuper) {
    slot.uuid = guidFromUuid(entry.uuid);
    slot.role = entry.role;
    // A name that fills the whole array has no terminating zero, so the search is bounded by the
    // array's size.
    const std::size_t length = strnlen(entry.name, sizeof entry.name);
    slot.name = platform::utf8ToUtf16(std::string_view(entry.name, length));
    if (!slot.holdsUserFiles()) slot.apfsFlags |= VOLUME_APFS_SYSTEM_ROLE;
    if (entry.snapshots != 0) slot.stateBits |= VOLUME_STATE_HAS_SNAPSHOTS;
  }
  switch (entry.state) {
    case VolumeState::kReadable:
      if (entry.encrypted) slot.stateBits |= VOLUME_STATE_APFS_UNLOCKED;
      break;
    case VolumeState::kLocked:
      slot.stateBits |= VOLUME_STATE_APFS_LOCKED;
      if (entry.status == TORV::kErrKeyInSecurityChip) slot.stateBits |= VOLUME_STATE_APFS_KEY_IN_CHIP;
      slot.refusal = MOUNTER_VOLUME_LOCKED;
      break;
    case VolumeState::kSealed:
      slot.stateBits |= VOLUME_STATE_APFS_SEALED;
      slot.refusal = MOUNTER_VOLUME_SEALED;
      break;
    case VolumeState::kDamaged:
    case VolumeState::kAbsent:
      slot.stateBits |= VOLUME_STATE_APFS_DAMAGED | static_cast<std::uint32_t>(damageOf(entry)) << kVolumeDamageShift;
      slot.refusal = MOUNTER_VOLUME_DAMAGED;
      break;
  }
  return slot;
}

std::optional<std::vector<ApfsSlot>> listApfsSlots(api::IDeviceRWBlock* device) {
  const TorvManagers managers = torvManagers();
  // No value means the container could not be opened; an opened container without volumes gives an
  // empty vector instead.
  if (!device || !managers.memory || !managers.strings || !managers.time || !managers.log) return std::nullopt;
  auto* container = new (managers.memory) TORV::apfs::CApfsSuperBlock(managers.memory, managers.log);
  if (!container) return std::nullopt;
  std::optional<std::vector<ApfsSlot>> slots;
  if (container->Init(device, managers.strings, managers.time, nullptr) == TORV::kOk) {
    // The trees too: a volume whose trees fail their checks is listed as
    // damaged, not offered for a mount that would fail.
    container->OpenAllVolumes();
    slots.emplace();
    for (std::uint32_t i = 0; i < container->VolumeCount(); ++i) {
      const VolumeEntry& entry = container->Entry(i);
      // Positions in the vector are not slot numbers: with volumes in slots 0 and 2, the second
      // record is at index 1 and has slot 2.
      if (entry.state != VolumeState::kAbsent) slots->push_back(describeApfsSlot(entry));
    }
    // The count is known only once absent slots have been skipped, so it is filled in by a second
    // pass.
    for (ApfsSlot& slot : *slots) slot.containerVolumes = static_cast<std::uint32_t>(slots->size());
  }
  delete container;
  return slots;
}
