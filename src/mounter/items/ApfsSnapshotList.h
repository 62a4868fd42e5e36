#pragma once
// The snapshots of one volume of an APFS container as the service answers a
// client: read from the container itself, read-only, whether the volume is
// mounted or not. The snapshot tree is never encrypted, so no key is needed;
// a volume still locked is refused all the same, as everything else of it is.
#include <cstdint>
#include <vector>

#include "common/Guid.h"
#include "common/MounterError.h"
#include "common/PipeReplies.h"
#include "unixfs/Status.h"
#include "unixfs/api/IDeviceRWBlock.h"

namespace TORV::apfs {
struct SnapshotEntry;
}

struct ApfsSnapshotListing {
  // 0, or why the volume's snapshots cannot be listed: locked (30), damaged
  // (28: no readable superblock), gone from its slot (27), or no container (9).
  MounterError status = MOUNTER_OK;
  // The engine's answer when the snapshot tree fails part way: the snapshots
  // read before the fault are listed.
  TORV::Status treeStatus = TORV::kOk;
  // The volume's transaction when it was read.
  std::uint64_t volumeXid = 0;
  std::vector<SnapshotRecord> snapshots;  // oldest first, damaged ones with their reason
};

// What a reply says of one of the engine's snapshots.
SnapshotRecord snapshotRecordOf(const TORV::apfs::SnapshotEntry& entry);

// The snapshots of the volume in `slot` of the container on `device`. `uuid`
// (when not zero) is the volume the caller listed there: another volume in
// the slot is one gone. `unlocked`: its key is held by a mount, so that its
// being encrypted refuses nothing.
ApfsSnapshotListing listApfsSnapshots(api::IDeviceRWBlock* device, std::uint32_t slot, const GUID& uuid, bool unlocked);

// One reply of a listing: the snapshots from `first` on, at most
// SnapshotsReply::kPerReply of them; MOUNTER_INVALID_PARAMETERS past the end.
SnapshotsReply snapshotsReplyPage(const ApfsSnapshotListing& listing, std::uint32_t first);
