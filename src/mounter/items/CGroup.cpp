#include "mounter/items/CGroup.h"

#include <algorithm>
#include <set>
#include <utility>

#include "common/CLogger.h"
#include "common/Configuration.h"
#include "common/LogLevels.h"
#include "common/Registry.h"
#include "mounter/diskManager/CDiskManager.h"
#include "mounter/items/CDisk.h"
#include "mounter/items/CVolume.h"

CGroup::CGroup(const GUID& guid, std::u16string name, fdisk::IFDiskItem* item, std::uint32_t type)
    : m_type(type), m_name(std::move(name)), m_guid(guid), m_item(item) {
  HKEY service = CDiskManager::instance().serviceKey();
  const std::u16string key = guidToString(m_guid);
  if (service && !key.empty() && !RegKeyExists(service, key)) {
    if (regCreateKey(service, key) == REG_RESULT_OK) regWriteString(service, key, kValueGroupLabel, m_name);
  }
}

CGroup::~CGroup() = default;

bool CGroup::addVolume(std::shared_ptr<CVolume> volume) {
  if (!volume) return false;
  std::lock_guard<std::mutex> guard(m_volumesLock);
  return m_volumes.emplace(volume->guid(), std::move(volume)).second;
}

std::vector<std::shared_ptr<CVolume>> CGroup::getVolumes() const {
  std::vector<std::shared_ptr<CVolume>> volumes;
  {
    std::lock_guard<std::mutex> guard(m_volumesLock);
    for (const auto& [guid, volume] : m_volumes) volumes.push_back(volume);
  }
  // The volumes of one APFS container share their partition's number and
  // follow one another in slot order.
  std::stable_sort(volumes.begin(), volumes.end(), [](const auto& a, const auto& b) {
    const auto ka = std::pair(a->partitionNumber(), a->apfsSlotNumber());
    const auto kb = std::pair(b->partitionNumber(), b->apfsSlotNumber());
    return ka < kb;
  });
  return volumes;
}

namespace {

// The GUID a further slot's volume is known by: its UUID, unless the volume
// has none that sets it apart (an unreadable superblock, a copy's UUID), when
// one is made from the container's GUID and the slot, stable over rebuilds.
GUID slotVolumeGuid(const ApfsSlot& slot, const GUID& containerGuid, const std::set<GUID, GuidLess>& taken) {
  if (!(slot.uuid == GUID{}) && !(slot.uuid == containerGuid) && !taken.count(slot.uuid)) return slot.uuid;
  GUID made = containerGuid;
  made.Data3 = static_cast<std::uint16_t>(made.Data3 ^ 0xA500u);
  made.Data4[6] = static_cast<std::uint8_t>(made.Data4[6] ^ 0x5A);
  made.Data4[7] = static_cast<std::uint8_t>(made.Data4[7] ^ slot.slot);
  return made;
}

}  // namespace

std::vector<std::shared_ptr<CVolume>> CGroup::syncApfsVolumes(const std::shared_ptr<CVolume>& container) {
  std::vector<std::shared_ptr<CVolume>> made;
  if (!container || container->isApfsSlotVolume()) return made;
  CDiskManager& manager = CDiskManager::instance();
  const GUID containerGuid = container->guid();
  if (container->apfsSlot()) manager.noteApfsVolume(m_guid, containerGuid);
  std::set<GUID, GuidLess> kept;
  for (const ApfsSlot& slot : container->apfsListing()) {
    if (slot.slot == 0) continue;
    GUID guid = slotVolumeGuid(slot, containerGuid, kept);
    std::shared_ptr<CVolume> volume = findVolume(guid);
    // Another container of the group holds a volume of this UUID already (a
    // copy of the container, an LVM snapshot of its volume): this one is
    // known by a GUID made from its own container's.
    if (volume && volume->apfsContainerGuid() != containerGuid) {
      std::set<GUID, GuidLess> taken = kept;
      taken.insert(guid);
      guid = slotVolumeGuid(slot, containerGuid, taken);
      volume = findVolume(guid);
    }
    kept.insert(guid);
    manager.noteApfsVolume(m_guid, guid);
    if (volume && volume->apfsContainerGuid() == containerGuid) {
      volume->setApfsSlot(slot);
      continue;
    }
    if (volume) {
      CLogger::instance().reportW(0, 0, LOG_LEVEL_SERVICE,
                                  u"APFS volume " + guidToString(guid) + u" has the GUID of another volume\n");
      continue;
    }
    volume = std::make_shared<CApfsSlotVolume>(this, *container, guid, slot);
    if (!addVolume(volume)) continue;
    for (CDisk* disk : container->getDisks()) {
      disk->addVolumeRef();
      volume->addDisk(disk);
    }
    made.push_back(volume);
  }
  for (const auto& volume : getVolumes()) {
    if (volume->apfsContainerGuid() != containerGuid || kept.count(volume->guid())) continue;
    if (volume->isMounted()) {
      ApfsSlot gone = volume->apfsSlot().value_or(ApfsSlot{});
      gone.refusal = MOUNTER_VOLUME_VANISHED;
      volume->setApfsSlot(gone);
      continue;
    }
    volume->detach();
    std::lock_guard<std::mutex> guard(m_volumesLock);
    m_volumes.erase(volume->guid());
  }
  return made;
}

std::size_t CGroup::volumeCount() const {
  std::lock_guard<std::mutex> guard(m_volumesLock);
  return m_volumes.size();
}

std::shared_ptr<CVolume> CGroup::findVolume(const GUID& volumeGuid) const {
  std::lock_guard<std::mutex> guard(m_volumesLock);
  auto it = m_volumes.find(volumeGuid);
  return it == m_volumes.end() ? nullptr : it->second;
}

void CGroup::destroy() {
  for (const auto& volume : getVolumes()) {
    if (volume->isMounted()) volume->unmount();
    volume->detach();
    // A mount that a request handler had under way at the first check ended
    // before detach() could run; the detached volume takes no new one.
    if (volume->isMounted()) volume->unmount();
  }
  {
    std::lock_guard<std::mutex> guard(m_volumesLock);
    m_volumes.clear();
  }
  // A basic disk's subtree is released here. A volume-manager group's items
  // (its disks hold extra references on their partitions) are left to the
  // partition manager, which frees its whole tree, each item once, when the
  // tree is cleared.
  if (m_item && m_type != GROUP_TYPE_LDM && m_type != GROUP_TYPE_LVM) {
    cleanResources(m_item->GetFirstChild());
    m_item->Release();
  }
  m_item = nullptr;
}

void CGroup::cleanResources(fdisk::IFDiskItem* first) {
  std::vector<fdisk::IFDiskItem*> released;
  for (fdisk::IFDiskItem* item = first; item; item = item->GetNextSibling()) {
    fdisk::FDISK_ITEM_INFO info{};
    fdisk::u32 returned = 0;
    if (item->IoCtl(fdisk::FDISK_IOCTL_GET_INFO, nullptr, 0, &info, sizeof info, &returned) != fdisk::kOk) {
      CLogger::instance().report(
          0, 0, LOG_LEVEL_SERVICE,
          "ManagementByDiskHierrarhy RecursiveCleanResources: population fdisk tree (Error IoCtl)\n");
      break;
    }
    switch (info.type) {
      case 3: case 4: case 5: case 7: case 8: case 9: case 14: case 16: case 18: case 19: case 20: case 21:
        released.push_back(item);
        break;
      default:
        break;
    }
    cleanResources(item->GetFirstChild());
  }
  for (fdisk::IFDiskItem* item : released) item->Release();
}
