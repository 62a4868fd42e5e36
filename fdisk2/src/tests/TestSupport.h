#pragma once
// Helpers shared by the partition-library tests.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "DriveLayout.h"
#include "Fixtures.h"
#include "MemDisk.h"
#include "RecordingHooks.h"
#include "testhost/SharedFixture.h"
#include "testhost/TestHost.h"

namespace fdisktest {

// Heap memory that also remembers the largest single request.
class TrackingMemory : public testhost::HeapMemory {
 public:
  void* Alloc(std::uint32_t size, std::uint32_t flags) override {
    if (size > m_largest) m_largest = size;
    return HeapMemory::Alloc(size, flags);
  }
  std::uint32_t Largest() const { return m_largest; }

 private:
  std::uint32_t m_largest = 0;
};

// An extended layout read through ReadDriveLayoutEx, freed with the object.
struct LayoutEx {
  api::IMemoryManager* memory;
  fdisk::DRIVE_LAYOUT_INFORMATION_EX* layout = nullptr;
  std::uint32_t size = 0;
  fdisk::Status status = 0;
  ~LayoutEx() {
    if (layout) memory->Free(layout);
  }
  const fdisk::PARTITION_INFORMATION_EX& operator[](std::uint32_t i) const { return layout->partitionEntry[i]; }
};
std::unique_ptr<LayoutEx> ReadEx(MemDisk& disk, api::IMemoryManager& memory);

// Used entries of a layout as (start sector, sector count), 512-byte units unless told.
std::vector<std::pair<std::uint64_t, std::uint64_t>> UsedRanges(const fdisk::DRIVE_LAYOUT_INFORMATION_EX& l,
                                                               std::uint32_t sector = 512);

// What the real partitioning tools make of an image: "sfdisk -d" (device
// names replaced by IMG), "sfdisk -J", "sgdisk -v" and "parted -m unit s print";
// sfdiskMbr is the MBR beside a GPT ("sfdisk -d --label-nested dos").
// A sector size other than 512 attaches the image to a loop device of that size.
struct ToolView {
  std::string sfdiskDump, sfdiskJson, sgdiskVerify, parted, sfdiskMbr;
  bool sgdiskClean() const { return sgdiskVerify.find("No problems found") != std::string::npos; }
};
ToolView RunTools(const Bytes& image, std::uint32_t sectorSize = 512);
// Partition lines of "sfdisk -d" ("IMG<n> : start=..."), one per partition.
std::vector<std::string> SfdiskLines(const std::string& dump);
// The three tools accept the image and show exactly these partitions, given
// as "sfdisk -d" lines: sfdisk -d and -J list them, parted prints each one's
// number, start, end and size, and sgdisk finds no problems.
void ExpectToolsShow(const Bytes& image, const std::vector<std::string>& sfdiskLines, std::uint32_t sectorSize = 512);
// Copy of an image with the given byte ranges zeroed, for comparing the rest.
Bytes Masked(const Bytes& image, const std::vector<std::pair<std::uint64_t, std::uint64_t>>& ranges);

#define SKIP_WITHOUT(tool) \
  if (!HaveTool(tool)) GTEST_SKIP() << tool << " is not installed"

// Tests of table writes compare with all three partitioning tools.
#define SKIP_WITHOUT_PARTITION_TOOLS() \
  SKIP_WITHOUT("sfdisk");              \
  SKIP_WITHOUT("sgdisk");              \
  SKIP_WITHOUT("parted")

}  // namespace fdisktest
