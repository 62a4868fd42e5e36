#include "TestSupport.h"

namespace fdisktest {

std::unique_ptr<LayoutEx> ReadEx(MemDisk& disk, api::IMemoryManager& memory) {
  auto l = std::make_unique<LayoutEx>();
  l->memory = &memory;
  l->status = fdisk::ReadDriveLayoutEx(&disk, &memory, nullptr, nullptr, &l->layout, &l->size);
  return l;
}

std::vector<std::pair<std::uint64_t, std::uint64_t>> UsedRanges(const fdisk::DRIVE_LAYOUT_INFORMATION_EX& l,
                                                               std::uint32_t sector) {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> out;
  for (std::uint32_t i = 0; i < l.partitionCount; ++i) {
    const auto& e = l.partitionEntry[i];
    if (!fdisk::IsUsedEntry(e)) continue;
    out.emplace_back(static_cast<std::uint64_t>(e.startingOffset) / sector,
                     static_cast<std::uint64_t>(e.partitionLength) / sector);
  }
  return out;
}

}  // namespace fdisktest
