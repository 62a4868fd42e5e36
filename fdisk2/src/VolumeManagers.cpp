// Volume-manager steps of the scan and the extents helper; the LDM and LVM2
// item libraries build their groups and add their metadata areas.
#include "VolumeManagers.h"

#include <cstring>

#include "CComputerItem.h"
#include "CLvmSet.h"
#include "LdmScan.h"
#include "LvmScan.h"

namespace fdisk {

void ExtentList::Add(u64 offset, u64 length) {
  if (m_count > 0 && m_count <= m_capacity) {
    u8* prev = m_record + 8 + 16 * (m_count - 1);
    u64 prevOffset = 0, prevLength = 0;
    std::memcpy(&prevOffset, prev, 8);
    std::memcpy(&prevLength, prev + 8, 8);
    if (m_count < m_capacity && prevOffset + prevLength == offset) {
      prevLength += length;
      std::memcpy(prev + 8, &prevLength, 8);
      return;
    }
  }
  ++m_count;
  if (m_count <= m_capacity) {
    u8* e = m_record + 8 + 16 * (m_count - 1);
    std::memcpy(e, &offset, 8);
    std::memcpy(e + 8, &length, 8);
  }
}

void FreeVolumeDatabases(CComputerItem* root) {
  FreeLdmSet(root->ldm);
  root->ldm = nullptr;
  FreeLvmSet(root->lvm);
  root->lvm = nullptr;
}

Status AddVolumeExtents(CComputerItem* root, u32 diskIndex, ExtentList& extents) {
  AddLdmExtents(root->Log(), root->ldm, diskIndex, extents);
  return AddLvmExtents(root->Manager(), root->lvm, diskIndex, extents);
}

}  // namespace fdisk
