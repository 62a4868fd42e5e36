#pragma once
// The volumes of an APFS container as the tools show them (--volumes) and
// the slot a tool's --volume SLOT|NAME|role:ROLE names.
#include <string>
#include <vector>

#include "apfs/ApfsVolumeList.h"
#include "apfs/CApfsVolume.h"
#include "apfs/CApfsKeys.h"
#include "unixfs/api/Api.h"

namespace apfsls {

// What each slot of the container's volume array holds, up to the last slot
// that names a volume; the container's own status when it cannot be opened.
// A secret is tried on one volume alone, the one a mount would serve: `slot`,
// or the default one when it is -1; that volume is then listed as unlocked
// or still locked, with the reason.
TORV::Status ListVolumes(api::IDeviceRWBlock* device, api::IMemoryManager* memory, api::IStringManager* strings,
                         api::ITime* time, api::ILog* log, std::vector<TORV::apfs::VolumeEntry>* out,
                         const TORV::apfs::ApfsSecret* secret = nullptr, int slot = -1);

// One line per slot that names a volume: slot, role, name, UUID, case rule,
// state with its reason ("unlocked" for an encrypted volume that is
// readable), snapshot count, tab-separated.
std::vector<std::string> VolumeLines(const std::vector<TORV::apfs::VolumeEntry>& entries);

// The slot `selector` names. When it names none, or more than one, false and
// a message saying so that lists the volumes there are.
bool ChooseVolume(const std::vector<TORV::apfs::VolumeEntry>& entries, const char* selector, TORV::u32* slot,
                  std::string* error);

// One line per snapshot of a volume (name, transaction, creation time in
// local time, state with its reason, tab-separated); the status of reading
// its snapshot tree (the lines read before a fault are kept).
TORV::Status SnapshotLines(TORV::apfs::CApfsVolume* volume, std::vector<std::string>* lines);

}  // namespace apfsls
