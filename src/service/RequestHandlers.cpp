#include "service/RequestHandlers.h"

#include <algorithm>
#include <array>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "common/CLogger.h"
#include "common/CNotifyServer.h"
#include "common/LogLevels.h"
#include "common/PipeReplies.h"
#include "common/ServiceUtils.h"
#include "apfs/CApfsKeys.h"
#include "enginehost/CTORVCryptoManager.h"
#include "platform/SecretInput.h"
#include "mounter/diskManager/CDiskManager.h"
#include "mounter/items/ApfsSlots.h"
#include "mounter/items/ApfsSnapshotList.h"
#include "service/CService.h"
#include "service/RequestAuthority.h"
#include "service/UnlockThrottle.h"

namespace {

using VolumeList = std::vector<std::shared_ptr<CVolume>>;

const GUID kZeroGuid{};

void replyStatus(platform::IPipeConnection& pipe, uint32_t kind, uint32_t status) {
  std::array<uint8_t, StatusReply::kSize> bytes;
  StatusReply{kind, status}.encode(bytes);
  pipe.write(bytes);
}

// "X:\" for the first free letter from D to Z (" :\" when none is free).
std::u16string freeLetterMountPoint() { return std::u16string{findFreeDriveLetter(), u':', u'\\'}; }

// The volumes of one group, or of every group in the manager's order.
VolumeList volumesOf(const std::shared_ptr<CGroup>& group) {
  if (group) return group->getVolumes();
  VolumeList all;
  for (const auto& g : CDiskManager::instance().getGroups()) {
    VolumeList part = g->getVolumes();
    all.insert(all.end(), part.begin(), part.end());
  }
  return all;
}

void handleMountAllOfDisk(platform::IPipeConnection& pipe, const PipeRequest& request) {
  std::shared_ptr<CGroup> group;
  GUID diskGuid = request.diskGuid();
  if (!(diskGuid == kZeroGuid)) {
    group = CDiskManager::instance().findGroup(diskGuid);
    if (!group) {
      replyStatus(pipe, REPLY_MOUNT, MOUNTER_BAD_GROUP);
      return;
    }
  }
  VolumeList volumes = volumesOf(group);
  const MountRequester requester = requesterOf(pipe.caller());
  // First at the stored points whose letters are free, then at free letters.
  for (const auto& volume : volumes) {
    volume->reloadSettings();
    std::u16string stored = volume->mountPoint();
    if (volume->isMounted() || !volume->automountable() || stored.empty()) continue;
    if (isDriveLetterFree(stored[0])) volume->mount(stored, volume->isReadOnly(), &requester);
  }
  for (const auto& volume : volumes) {
    if (volume->isMounted() || !volume->automountable()) continue;
    volume->mount(freeLetterMountPoint(), volume->isReadOnly(), &requester);
  }
  replyStatus(pipe, REPLY_MOUNT, MOUNTER_OK);
}

void handleUnmountAllOfDisk(platform::IPipeConnection& pipe, const PipeRequest& request) {
  std::shared_ptr<CGroup> group;
  GUID diskGuid = request.diskGuid();
  if (!(diskGuid == kZeroGuid)) {
    group = CDiskManager::instance().findGroup(diskGuid);
    if (!group) {
      replyStatus(pipe, REPLY_UNMOUNT, MOUNTER_BAD_GROUP);
      return;
    }
  }
  for (const auto& volume : volumesOf(group)) {
    volume->unmount();
    volume->forgetRequester();
  }
  replyStatus(pipe, REPLY_UNMOUNT, MOUNTER_OK);
}

// Group and volume of a mount or unmount request; the failing status, or 0.
uint32_t lookUp(const PipeRequest& request, std::shared_ptr<CVolume>& volume) {
  return CDiskManager::instance().findRequestedVolume(request.diskGuid(), request.volumeGuid(), volume);
}

// The volume an unlock request names and the APFS slot its secret is for
// (-1: the container's default volume, for a record that is not one volume of
// a listed container).
struct UnlockTarget {
  std::shared_ptr<CVolume> volume;
  int slot = -1;
};

uint32_t lookUpUnlockTarget(const PipeRequest& request, UnlockTarget& target) {
  target = {};
  if (uint32_t status = lookUp(request, target.volume)) return status;
  if (const std::optional<ApfsSlot> apfs = target.volume->apfsSlot()) target.slot = static_cast<int>(apfs->slot);
  return MOUNTER_OK;
}

UnlockThrottle g_unlockThrottle;

void replyUnlock(platform::IPipeConnection& pipe, uint32_t status, const std::u16string& hint) {
  std::array<uint8_t, UnlockReply::kSize> bytes{};
  UnlockReply{status, hint.substr(0, UnlockReply::kHintUnits - 1)}.encode(bytes);
  pipe.write(bytes);
}

uint16_t groupKind(const CGroup& group) {
  switch (group.type()) {
    case GROUP_TYPE_GPT: return GROUP_GPT_DISK;
    case GROUP_TYPE_LVM: return GROUP_LVM;
    default: return GROUP_MBR_DISK;
  }
}

uint16_t groupDiskNumber(const CGroup& group, const VolumeList& volumes) {
  if (group.type() == GROUP_TYPE_LVM || volumes.empty()) return 0;
  int32_t number = volumes.front()->firstDriveNumber();
  return number < 0 ? 0 : static_cast<uint16_t>(number);
}

// Probes a partition's own volume again (unless it is mounted); an APFS
// container's further volumes follow its new listing.
MounterError rescanPartition(CGroup& group, uint32_t partitionNumber) {
  for (const auto& volume : group.getVolumes()) {
    if (volume->partitionNumber() != partitionNumber || volume->isApfsSlotVolume()) continue;
    const MounterError status = volume->probeIfNotMounted();
    {
      std::lock_guard<std::recursive_mutex> guard(CDiskManager::instance().lock());
      for (const auto& made : group.syncApfsVolumes(volume)) {
        if (CDiskManager::instance().isAutoMount()) made->mountPerSettings();
      }
    }
    return status;
  }
  return MOUNTER_BAD_VOLUME;
}

// A mount refused because the volume left its slot (deleted, or another made
// there, or the disk changed under its device) found the container changed:
// its volumes are listed again as they are now, and clients told to look.
// While the partition's own volume is mounted it is not probed again, and
// its old listing would bring the gone volume back: the container is left
// as it is until that volume is unmounted.
void relistChangedContainer(const PipeRequest& request, const CVolume& volume, uint32_t status) {
  if (status != MOUNTER_VOLUME_VANISHED) return;
  if (std::shared_ptr<CGroup> group = CDiskManager::instance().findGroup(request.diskGuid())) {
    const VolumeList volumes = group->getVolumes();
    const bool containerMounted = std::any_of(volumes.begin(), volumes.end(), [&](const auto& other) {
      return other->partitionNumber() == volume.partitionNumber() && !other->isApfsSlotVolume() && other->isMounted();
    });
    if (!containerMounted) rescanPartition(*group, volume.partitionNumber());
    pipeServer().notify(1);
  }
}

}  // namespace

void handleMount(platform::IPipeConnection& pipe, const PipeRequest& request) {
  if (request.diskGuid() == kZeroGuid || request.volumeGuid() == kZeroGuid) {
    handleMountAllOfDisk(pipe, request);
    return;
  }
  std::shared_ptr<CVolume> volume;
  if (uint32_t status = lookUp(request, volume)) {
    replyStatus(pipe, REPLY_MOUNT, status);
    return;
  }
  bool readOnly = request.readOnly();
  const MountRequester requester = requesterOf(pipe.caller());
  std::u16string mountPoint = request.mountPoint();
  if (!mountPoint.empty()) {
    const MounterError status = volume->mount(mountPoint, readOnly, &requester);
    relistChangedContainer(request, *volume, status);
    replyStatus(pipe, REPLY_MOUNT, status);
    return;
  }
  std::u16string stored = volume->mountPoint();
  MounterError status = MOUNTER_MOUNT_ERROR;
  if (!stored.empty()) status = volume->mount(stored, readOnly, &requester);
  // A volume that left its slot is not tried again at another point: the
  // slot may hold another volume by now.
  if (status != MOUNTER_OK && status != MOUNTER_VOLUME_VANISHED)
    status = volume->mount(freeLetterMountPoint(), readOnly, &requester);
  relistChangedContainer(request, *volume, status);
  replyStatus(pipe, REPLY_MOUNT, status);
}

void handleUnmount(platform::IPipeConnection& pipe, const PipeRequest& request) {
  if (request.diskGuid() == kZeroGuid || request.volumeGuid() == kZeroGuid) {
    handleUnmountAllOfDisk(pipe, request);
    return;
  }
  std::shared_ptr<CVolume> volume;
  if (uint32_t status = lookUp(request, volume)) {
    replyStatus(pipe, REPLY_UNMOUNT, status);
    return;
  }
  const uint32_t status = volume->unmount();
  volume->forgetRequester();
  replyStatus(pipe, REPLY_UNMOUNT, status);
}

void handleList(platform::IPipeConnection& pipe, const PipeRequest&) {
  auto groups = CDiskManager::instance().getGroups();
  // Taken once: a volume probed again meanwhile must not make the records
  // outgrow the length computed from them.
  std::vector<VolumeList> known(groups.size());
  std::vector<uint32_t> counts;
  for (size_t i = 0; i < groups.size(); ++i) {
    for (const auto& volume : groups[i]->getVolumes())
      if (volume->isListed()) known[i].push_back(volume);
    counts.push_back(static_cast<uint32_t>(known[i].size()));
  }
  std::vector<uint8_t> message(listReplyLength(counts), 0);
  ListReplyHeader header;
  header.groupCount = static_cast<uint32_t>(groups.size());
  size_t position = ListReplyHeader::kSize;
  for (size_t i = 0; i < groups.size(); ++i) {
    if (known[i].empty()) {
      --header.groupCount;
      continue;
    }
    GroupRecord record;
    record.groupGuid = groups[i]->guid();
    record.volumeCount = counts[i];
    record.groupKind = groupKind(*groups[i]);
    record.diskNumber = groupDiskNumber(*groups[i], groups[i]->getVolumes());
    record.encode(message, position);
    position += GroupRecord::kSize;
    for (const auto& volume : known[i]) {
      volume->volumeRecord().encode(message, position);
      position += VolumeRecord::kSize;
    }
  }
  header.encode(message);
  pipe.write(message);
}

void handleSetLogging(platform::IPipeConnection& pipe, const PipeRequest& request) {
  if (request.loggingOn())
    CLogger::instance().setMasks(LOG_SERVICE_FULL_TRACE, LOG_SERVICE_FULL_LEVEL);
  else
    CLogger::instance().setMasks(0, 0);
  replyStatus(pipe, REPLY_LOGGING, 0);
}

void handleRescanDisk(platform::IPipeConnection& pipe, const PipeRequest& request) {
  std::shared_ptr<CGroup> group = CDiskManager::instance().findGroup(request.diskGuid());
  if (!group) {
    CDiskManager::instance().attachDevice(request.diskNumber());
    replyStatus(pipe, REPLY_REPROBE, MOUNTER_OK);
    return;
  }
  replyStatus(pipe, REPLY_REPROBE, rescanPartition(*group, request.partitionNumber()));
}

void handleUgm(platform::IPipeConnection& pipe, const PipeRequest& request) {
  UgmRecord asked{request.uid(), request.gid(), request.mode()};
  UgmReply reply;
  if (asked.uid == -1 && asked.gid == -1 && asked.mode == -1) {
    UgmRecord stored = CDiskManager::instance().getUgm();
    reply.uid = stored.uid;
    reply.gid = stored.gid;
    reply.mode = stored.mode;
  } else {
    CDiskManager::instance().setUgm(asked);
  }
  std::array<uint8_t, UgmReply::kSize> bytes;
  reply.encode(bytes);
  pipe.write(bytes);
}

void handleRefreshTree(platform::IPipeConnection&, const PipeRequest& request) {
  if (request.refreshAction() == 0)
    CDiskManager::instance().clearTree();
  else if (request.refreshAction() == 1)
    CDiskManager::instance().createTree();
}

void handleMountAll(platform::IPipeConnection& pipe, const PipeRequest&) {
  const MountRequester requester = requesterOf(pipe.caller());
  for (const auto& volume : volumesOf(nullptr))
    if (!volume->isMounted() && volume->eligibleForMountAll()) volume->mount(freeLetterMountPoint(), false, &requester);
  pipeServer().notify(1);
}

void handleUnlock(platform::IPipeConnection& pipe, const PipeRequest& request) {
  if (request.secretKind() != UNLOCK_PASSWORD && request.secretKind() != UNLOCK_RECOVERY_KEY) {
    replyUnlock(pipe, MOUNTER_INVALID_PARAMETERS, u"");
    return;
  }
  UnlockTarget target;
  if (uint32_t status = lookUpUnlockTarget(request, target)) {
    replyUnlock(pipe, status, u"");
    return;
  }
  // The secret goes from the request (secret memory, see CServer) into a
  // page of secret memory as UTF-8, the form the engine derives keys from,
  // and is wiped when this scope ends: only the mount's volume key outlives it.
  platform::SecretText text;
  if (!request.secretUtf8(text)) {
    replyUnlock(pipe, MOUNTER_INVALID_PARAMETERS, u"");
    return;
  }
  const uint32_t uid = pipe.caller().uid;
  if (!text.empty() && !g_unlockThrottle.mayTry(uid, request.volumeGuid(), UnlockThrottle::Clock::now())) {
    text.clear();
    replyUnlock(pipe, MOUNTER_UNLOCK_PAUSED, u"");
    return;
  }
  TORV::apfs::ApfsSecret secret;
  secret.crypto = &CTORVCryptoManager::instance();
  secret.bytes = text.empty() ? nullptr : text.data();
  secret.length = static_cast<std::uint32_t>(text.size());
  secret.recoveryKey = request.secretKind() == UNLOCK_RECOVERY_KEY;
  std::u16string hint;
  const MounterError status = target.volume->unlock(secret, target.slot, unlockRequesterOf(pipe.caller()), &hint);
  // Only a secret given counts as a try: without one, "no recovery key" is an answer, not a guess.
  const bool wrong = !text.empty() && (status == MOUNTER_WRONG_PASSWORD || status == MOUNTER_NO_RECOVERY_KEY);
  text.clear();
  g_unlockThrottle.note(uid, request.volumeGuid(), wrong, status == MOUNTER_OK, UnlockThrottle::Clock::now());
  CLogger::instance().report(0, 0, LOG_LEVEL_SERVICE, "Unlock request of uid %u answered %u\n", uid,
                             static_cast<unsigned>(status));
  replyUnlock(pipe, status, hint);
}

void handleSnapshots(platform::IPipeConnection& pipe, const PipeRequest& request) {
  std::shared_ptr<CVolume> volume;
  ApfsSnapshotListing listing;
  if (uint32_t status = lookUp(request, volume))
    listing.status = static_cast<MounterError>(status);
  else
    listing = volume->listSnapshots();
  if (listing.status != MOUNTER_OK)
    CLogger::instance().report(0, 0, LOG_LEVEL_SERVICE, "Snapshots request answered %u\n",
                               static_cast<unsigned>(listing.status));
  else if (listing.treeStatus != 0)
    CLogger::instance().report(0, 0, LOG_LEVEL_ERROR,
                               "Snapshot tree read only in part (status 0x%08x): %zu snapshots listed\n",
                               static_cast<unsigned>(listing.treeStatus), listing.snapshots.size());
  const std::vector<uint8_t> bytes = snapshotsReplyPage(listing, request.snapshotsFirst()).encode();
  pipe.write(bytes);
}

HandlerTable makeHandlerTable() {
  HandlerTable table;
  table[handlerSlot(REQUEST_MOUNT)] = handleMount;
  table[handlerSlot(REQUEST_UNMOUNT)] = handleUnmount;
  table[handlerSlot(REQUEST_LIST)] = handleList;
  table[handlerSlot(REQUEST_LOGGING)] = handleSetLogging;
  table[handlerSlot(REQUEST_REPROBE)] = handleRescanDisk;
  table[handlerSlot(REQUEST_UGM)] = handleUgm;
  table[handlerSlot(REQUEST_REFRESH)] = handleRefreshTree;
  table[handlerSlot(REQUEST_MOUNT_ALL)] = handleMountAll;
  table[handlerSlot(REQUEST_UNLOCK)] = handleUnlock;
  table[handlerSlot(REQUEST_SETTINGS)] = handleSettings;
  table[handlerSlot(REQUEST_SNAPSHOTS)] = handleSnapshots;
  return table;
}
