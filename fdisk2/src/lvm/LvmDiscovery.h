#pragma once
// Finding LVM2 PVs on disks and partitions and building their volume groups.
#include "CLvmSet.h"

namespace fdisk {

// A place on a disk that may hold a PV: a whole disk (offset 0, length the
// disk size) or a partition.
struct LvmCandidate {
  api::IDeviceRWBlock* disk = nullptr;
  u32 diskIndex = 0;
  u32 partitionStyle = 0;  // 0 MBR, 1 GPT
  u64 offset = 0;          // bytes
  u64 length = 0;          // bytes
};

// Reads the labels, PV headers and metadata of the candidates that carry an
// LVM2 label and builds their volume groups. On failure nothing is handed
// out and the status is returned.
Status DiscoverLvm(const LvmCandidate* candidates, u32 count, api::IMemoryManager* memory, void* log,
                   CLvmSet** out);

// Logs the volume groups of a set.
void LogLvmSet(const CLvmSet* set);

}  // namespace fdisk
