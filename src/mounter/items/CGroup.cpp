#include "mounter/items/CGroup.h"

#include <algorithm>

#include "common/CLogger.h"
#include "common/Configuration.h"
#include "common/LogLevels.h"
#include "common/Registry.h"
#include "mounter/diskManager/CDiskManager.h"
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
  std::stable_sort(volumes.begin(), volumes.end(),
                   [](const auto& a, const auto& b) { return a->partitionNumber() < b->partitionNumber(); });
  return volumes;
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
