#pragma once
// One physical drive as seen by the volumes that lie on it. Keyed by GUID in
// the disk manager; deleted by the disk manager when its last volume goes.
#include <cstdint>

#include "IFDiskItem.h"
#include "common/Guid.h"

class CDisk {
 public:
  virtual ~CDisk() = default;
  CDisk(const CDisk&) = delete;
  CDisk& operator=(const CDisk&) = delete;

  std::uint64_t size() const { return m_size; }
  std::int32_t driveNumber() const { return m_driveNumber; }
  const GUID& guid() const { return m_guid; }
  // How many volume items have linked this disk.
  std::uint32_t volumeCount() const { return m_volumeCount; }
  void addVolumeRef() { ++m_volumeCount; }
  // Returns the count left.
  std::uint32_t dropVolumeRef() { return m_volumeCount ? --m_volumeCount : 0; }
  // The disk item it was made from (borrowed); null once its tree is gone.
  fdisk::IFDiskItem* item() const { return m_item; }
  void forgetItem() { m_item = nullptr; }

 protected:
  CDisk(std::uint64_t size, std::int32_t driveNumber, const GUID& guid, fdisk::IFDiskItem* item)
      : m_size(size), m_driveNumber(driveNumber), m_guid(guid), m_item(item) {}

 private:
  std::uint64_t m_size;
  std::int32_t m_driveNumber;
  GUID m_guid;
  std::uint32_t m_volumeCount = 0;
  fdisk::IFDiskItem* m_item;
};

// Basic disks: the GUID comes from the drive's partition table.
class CMbrDisk : public CDisk {
 public:
  CMbrDisk(std::uint64_t size, std::int32_t driveNumber, const GUID& guid, fdisk::IFDiskItem* item)
      : CDisk(size, driveNumber, guid, item) {}
};
class CGptDisk : public CDisk {
 public:
  CGptDisk(std::uint64_t size, std::int32_t driveNumber, const GUID& guid, fdisk::IFDiskItem* item)
      : CDisk(size, driveNumber, guid, item) {}
};
class CAptDisk : public CDisk {
 public:
  CAptDisk(std::uint64_t size, std::int32_t driveNumber, const GUID& guid, fdisk::IFDiskItem* item)
      : CDisk(size, driveNumber, guid, item) {}
};

// A dynamic disk of a dynamic-disk group: the GUID comes from the drive's
// partition table, as for a basic disk. Its item belongs to the group's tree,
// which the partition manager frees as a whole.
class CLdmDisk : public CDisk {
 public:
  CLdmDisk(std::uint64_t size, std::int32_t driveNumber, const GUID& guid, fdisk::IFDiskItem* item)
      : CDisk(size, driveNumber, guid, item) {}
};
// A physical volume of an LVM volume group: the GUID comes from the PV's UUID.
class CLvmDisk : public CDisk {
 public:
  CLvmDisk(std::uint64_t size, std::int32_t driveNumber, const GUID& guid, fdisk::IFDiskItem* item)
      : CDisk(size, driveNumber, guid, item) {}
};
