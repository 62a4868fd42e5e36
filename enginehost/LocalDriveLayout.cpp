/*
 * Reads a drive's partition table through the partition library and reduces it to the entries the
 * program can use. ReadLocalDriveLayout opens the drive, checks the returned buffer and copies it
 * into plain structures; LocateDrivePartition searches that result for one number, and
 * ToolDeviceResolves passes it as the locator when it checks a device name.
 */
#include "enginehost/LocalDriveLayout.h"

#include <cstring>
#include <memory>
#include <span>

#include "DlUtil.h"
#include "DriveLayout.h"
#include "platform/DriveTable.h"
#include "enginehost/CFDISKRwBlock.h"
#include "enginehost/CTORVMemoryManager.h"

void LinkSilentFDiskHooks();

namespace {

GUID toGuid(const fdisk::Guid& g) { return readGuid(ByteReader(std::span<const uint8_t>(g.bytes, 16)), 0); }

// The EFI system partition's type, {C12A7328-F81F-11D2-BA4B-00A0C93EC93B}.
constexpr GUID kEfiSystemPartition{0xC12A7328, 0xF81F, 0x11D2, {0xBA, 0x4B, 0x00, 0xA0, 0xC9, 0x3E, 0xC9, 0x3B}};

struct BlockRelease {
  void operator()(CFDISKRwBlock* block) const { block->Release(); }
};

}  // namespace

std::optional<LocalDriveLayout> ReadLocalDriveLayout(uint32_t driveNumber) {
  LinkSilentFDiskHooks();
  std::unique_ptr<CFDISKRwBlock, BlockRelease> disk(CFDISKRwBlock::open(driveNumber, true));
  if (!disk) return std::nullopt;
  api::IMemoryManager* memory = &CTORVMemoryManager::instance();
  fdisk::DRIVE_LAYOUT_INFORMATION_EX* raw = nullptr;
  uint32_t size = 0;
  const fdisk::Status status = fdisk::ReadDriveLayoutEx(disk.get(), memory, nullptr, nullptr, &raw, &size);
  // Takes charge of raw before the status is looked at, so a buffer is freed on every return path,
  // through the same memory manager the library was given.
  std::unique_ptr<fdisk::DRIVE_LAYOUT_INFORMATION_EX, void (*)(fdisk::DRIVE_LAYOUT_INFORMATION_EX*)> layout(
      raw, [](fdisk::DRIVE_LAYOUT_INFORMATION_EX* p) {
        if (p) CTORVMemoryManager::instance().Free(p);
      });
  if (status != 0 || !layout || size < fdisk::kLayoutExHeaderSize) return std::nullopt;
  // The number of whole entries that follow the header in the buffer. A larger partitionCount
  // would carry the loop below past its end. The header check above keeps this subtraction from
  // going below zero.
  const uint64_t fits = (size - fdisk::kLayoutExHeaderSize) / sizeof(fdisk::PARTITION_INFORMATION_EX);
  if (layout->partitionCount > fits) return std::nullopt;

  LocalDriveLayout out;
  switch (layout->partitionStyle) {
    case fdisk::kStyleMbr:
      out.style = LayoutStyle::Mbr;
      out.mbrSignature = layout->mbrSignature;
      break;
    case fdisk::kStyleGpt:
      out.style = LayoutStyle::Gpt;
      out.diskId = toGuid(layout->gpt.diskId);
      break;
    default: out.style = LayoutStyle::Other;
  }
  for (uint32_t i = 0; i < layout->partitionCount; ++i) {
    const fdisk::PARTITION_INFORMATION_EX& e = layout->partitionEntry[i];
    // Offset and length are signed in the library's structure, so negative values are dropped
    // before the casts below would turn them into huge unsigned ones.
    if (!fdisk::IsUsedEntry(e) || e.partitionNumber == 0 || e.startingOffset < 0 || e.partitionLength <= 0) continue;
    LocalPartition p;
    p.number = e.partitionNumber;
    p.offset = static_cast<uint64_t>(e.startingOffset);
    p.length = static_cast<uint64_t>(e.partitionLength);
    if (e.partitionStyle == fdisk::kStyleMbr) {
      p.bootable = e.mbr.bootIndicator != 0;
    } else if (e.partitionStyle == fdisk::kStyleGpt) {
      p.partitionId = toGuid(e.gpt.partitionId);
      p.bootable = toGuid(e.gpt.partitionType) == kEfiSystemPartition;
    }
    out.partitions.push_back(p);
  }
  return out;
}

bool ToolDeviceResolves(std::string_view name, std::string* error, platform::ToolAccess access) {
  // The name is checked against the drives present now, not those of an earlier scan.
  platform::DriveTable::instance().rescan();
  auto location = platform::locateToolDevice(name, LocateDrivePartition, error);
  if (!location) return false;
  // Read-only access needs no more than a name that resolves; the mount check runs only for a tool
  // that will write.
  return access == platform::ToolAccess::ReadOnly || platform::toolDeviceWritable(*location, error);
}

// Reads the layout from the drive anew on each call. An unreadable layout and an unknown number
// both give an empty result.
std::optional<platform::PartitionExtent> LocateDrivePartition(uint32_t driveNumber, uint32_t partitionNumber) {
  auto layout = ReadLocalDriveLayout(driveNumber);
  if (!layout) return std::nullopt;
  for (const LocalPartition& p : layout->partitions)
    if (p.number == partitionNumber) return platform::PartitionExtent{p.offset, p.length};
  return std::nullopt;
}
