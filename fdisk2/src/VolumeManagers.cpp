// Volume-manager steps of the scan. The LDM and LVM2 readers build their groups
// here; until they are present no group is built and nothing is added.
#include "VolumeManagers.h"

#include <cstring>

#include "CComputerItem.h"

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

Status ScanLdmGroups(CComputerItem*, const ScanCandidates&) { return kErrNoLdmDatabase; }

Status ScanLvmGroups(CComputerItem*, const ScanCandidates&) { return kOk; }

void FreeVolumeDatabases(CComputerItem* root) {
  root->ldm = nullptr;
  root->lvm = nullptr;
}

void AddVolumeExtents(CComputerItem*, u32, ExtentList&) {}

}  // namespace fdisk
