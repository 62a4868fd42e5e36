#pragma once
// A group: one basic disk with its partition table, or a logical-volume
// group. It owns its volumes; what the user sees as one entry of the list.
// Groups are owned by the disk manager and handed out as shared pointers, so a
// request handler that found one under the manager's lock may go on using it
// after a device worker has detached it (its volume list is then empty).
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "IFDiskItem.h"
#include "common/Guid.h"
#include "common/ServiceUtils.h"

class CVolume;

enum GroupType : std::uint32_t {
  GROUP_TYPE_MBR = 0,
  GROUP_TYPE_GPT = 1,
  GROUP_TYPE_LVM = 2,
  GROUP_TYPE_LDM = 3,
  GROUP_TYPE_APT = 4,
};

class CGroup {
 public:
  // Creates the group's registry key (named by the GUID text, with "label" =
  // name) when it is missing; an existing key is not touched.
  CGroup(const GUID& guid, std::u16string name, fdisk::IFDiskItem* item, std::uint32_t type);
  virtual ~CGroup();
  CGroup(const CGroup&) = delete;
  CGroup& operator=(const CGroup&) = delete;

  virtual bool isComplete() const { return true; }
  virtual void setComplete(bool) {}

  const GUID& guid() const { return m_guid; }
  std::uint32_t type() const { return m_type; }
  const std::u16string& name() const { return m_name; }
  fdisk::IFDiskItem* item() const { return m_item; }

  // Set when a volume's probe found a file system; groups without it are
  // thinned out.
  bool hasKnownFileSystem() const { return m_knownFileSystem; }
  void setKnownFileSystem(bool known) { m_knownFileSystem = known; }

  // False (and the volume is not taken) when its GUID is present already.
  bool addVolume(std::shared_ptr<CVolume> volume);
  // The volumes in ascending partition number (stable in volume-GUID order).
  std::vector<std::shared_ptr<CVolume>> getVolumes() const;
  std::size_t volumeCount() const;
  // Lookup by volume GUID; null when absent.
  std::shared_ptr<CVolume> findVolume(const GUID& volumeGuid) const;

  // After `container` (a partition or logical volume) was probed: one volume
  // for each further slot of its APFS container, linked to the container's
  // disks, made or brought up to date; the volume of a slot that names no
  // volume any more leaves the group (a mounted one stays, refused, until it
  // is unmounted). Gives the volumes it made. The disk manager's lock is held.
  std::vector<std::shared_ptr<CVolume>> syncApfsVolumes(const std::shared_ptr<CVolume>& container);

  // Unmounts every mounted volume (waiting for its mount thread), drops the
  // volumes (unlinking them from their disks) and releases the group's items.
  // Called by the disk manager with its lock held; afterwards the group is
  // empty and holds no item.
  void destroy();
  // Releases partitions, logical volumes and their parts below `first`,
  // children before parents.
  static void cleanResources(fdisk::IFDiskItem* first);

 private:
  bool m_knownFileSystem = false;
  std::uint32_t m_type;
  std::u16string m_name;
  mutable std::mutex m_volumesLock;
  std::map<GUID, std::shared_ptr<CVolume>, GuidLess> m_volumes;
  GUID m_guid;
  fdisk::IFDiskItem* m_item;
};

// Types 0 (MBR), 1 (GPT) and 4 (Apple partition map).
class CDiskGroup : public CGroup {
 public:
  using CGroup::CGroup;
};

// A dynamic-disk group: its dynamic volumes are the group's volumes.
class CLdmGroup : public CGroup {
 public:
  CLdmGroup(const GUID& guid, std::u16string name, fdisk::IFDiskItem* item)
      : CGroup(guid, std::move(name), item, GROUP_TYPE_LDM) {}
};

// An LVM volume group: its visible logical volumes are the group's volumes.
// An incomplete group (a physical volume missing) gets none and is thinned out.
class CLvmGroup : public CGroup {
 public:
  CLvmGroup(const GUID& guid, std::u16string name, fdisk::IFDiskItem* item, bool complete)
      : CGroup(guid, std::move(name), item, GROUP_TYPE_LVM), m_complete(complete) {}
  bool isComplete() const override { return m_complete; }
  void setComplete(bool complete) override { m_complete = complete; }

 private:
  bool m_complete;
};
