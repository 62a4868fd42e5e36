/*
 * Reads one volume's snapshots from its container and cuts the result into replies.
 * listApfsSnapshots opens the container anew, checks that the slot still holds the expected,
 * accessible volume, and copies the engine's entries through snapshotRecordOf before deleting the
 * container. snapshotsReplyPage works on that copy alone, so successive pages of one listing agree
 * with each other.
 */
#include "mounter/items/ApfsSnapshotList.h"

#include <algorithm>
#include <cstring>

#include "apfs/ApfsSnapshots.h"
#include "apfs/CApfsSuperBlock.h"
#include "apfs/CApfsVolume.h"
#include "mounter/dokanBridge/torv_thread.h"
#include "mounter/items/ApfsSlots.h"

using TORV::apfs::SnapshotEntry;
using TORV::apfs::VolumeState;

SnapshotRecord snapshotRecordOf(const SnapshotEntry& entry) {
  SnapshotRecord record;
  record.xid = entry.xid;
  record.createTime = entry.createTime;
  record.engineStatus = entry.status;
  record.state = entry.state == VolumeState::kReadable ? SnapshotRecord::READABLE : SnapshotRecord::DAMAGED;
  record.flags = entry.byName ? SnapshotRecord::BY_NAME : 0;
  // A name that reaches the limit is cut at kNameBytes - 1 bytes; the bounded search also copes
  // with a missing terminator.
  record.name.assign(entry.name, strnlen(entry.name, SnapshotRecord::kNameBytes - 1));
  record.reason.assign(entry.reason, strnlen(entry.reason, SnapshotRecord::kReasonBytes - 1));
  return record;
}

ApfsSnapshotListing listApfsSnapshots(api::IDeviceRWBlock* device, std::uint32_t slot, const GUID& uuid,
                                      bool unlocked) {
  ApfsSnapshotListing listing;
  // This answer stands for each early return and for a container whose Init fails.
  listing.status = MOUNTER_DISK_NOT_RECOGNIZED;
  const TorvManagers managers = torvManagers();
  if (!device || !managers.memory || !managers.strings || !managers.time || !managers.log) return listing;
  auto* container = new (managers.memory) TORV::apfs::CApfsSuperBlock(managers.memory, managers.log);
  if (!container) return listing;
  if (container->Init(device, managers.strings, managers.time, nullptr) == TORV::kOk) {
    const TORV::apfs::VolumeEntry& entry = container->Entry(slot);
    TORV::apfs::CApfsVolume* volume = container->Volume(slot);
    // A zero `uuid` skips the comparison, and so does an entry without a superblock, which has no
    // UUID to compare; the latter goes on to the locked or damaged answer.
    if (entry.state == VolumeState::kAbsent || (entry.hasSuper && !(uuid == GUID{}) && !(guidFromUuid(entry.uuid) == uuid))) {
      listing.status = MOUNTER_VOLUME_VANISHED;
    } else if (entry.state == VolumeState::kLocked && !unlocked) {
      listing.status = MOUNTER_VOLUME_LOCKED;
    } else if (!volume || !entry.hasSuper) {
      listing.status = MOUNTER_VOLUME_DAMAGED;
    } else {
      listing.status = MOUNTER_OK;
      // A failure here leaves `status` at MOUNTER_OK and is kept in treeStatus, so the snapshots
      // that were read still reach the client.
      listing.treeStatus = volume->ReadSnapshots();
      listing.volumeXid = volume->Super().header.xid;
      // The engine's count is capped before it sizes the vector.
      const std::uint32_t count = std::min<std::uint32_t>(volume->SnapshotCount(), SnapshotsReply::kMaxTotal);
      listing.snapshots.reserve(count);
      for (std::uint32_t i = 0; i < count; ++i) listing.snapshots.push_back(snapshotRecordOf(volume->Snapshots()[i]));
    }
  }
  delete container;
  return listing;
}

SnapshotsReply snapshotsReplyPage(const ApfsSnapshotListing& listing, std::uint32_t first) {
  SnapshotsReply reply;
  reply.status = listing.status;
  if (listing.status != MOUNTER_OK) return reply;
  const auto total = static_cast<std::uint32_t>(listing.snapshots.size());
  // `first` equal to `total` is allowed and gives an empty page, which is also how an empty
  // listing is answered.
  if (first > total) {
    reply.status = MOUNTER_INVALID_PARAMETERS;
    return reply;
  }
  // Subtracting, after the check above, avoids the overflow that first + kPerReply could have. If
  // kPerReply were 4, a total of 10 with first 8 leaves 2, so the page ends at 10 and MORE_FOLLOW
  // stays clear.
  const std::uint32_t end = total - first > SnapshotsReply::kPerReply ? first + SnapshotsReply::kPerReply : total;
  reply.total = total;
  reply.first = first;
  reply.volumeXid = listing.volumeXid;
  reply.treeStatus = listing.treeStatus;
  reply.records.assign(listing.snapshots.begin() + first, listing.snapshots.begin() + end);
  if (end < total) reply.flags |= SnapshotsReply::MORE_FOLLOW;
  if (listing.treeStatus != TORV::kOk) reply.flags |= SnapshotsReply::INCOMPLETE;
  return reply;
}
