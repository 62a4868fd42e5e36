/*
 * Walks the drive table after a fresh rescan, reads each drive's layout and turns the partitions
 * that pass the filters into volume rows. The facts come through the function pointers of the
 * given source, while the drive paths come from the shared drive table. Rows are collected first,
 * so that the header is added only when something was found.
 */
#include "LocalVolumeScan.h"

#include <algorithm>

#include "platform/DriveTable.h"
#include "platform/Unicode.h"

namespace {

// Disk, LVM and CoreStorage rows are passed over, so one with the same numbers does not hide a
// partition.
bool listedByService(const std::vector<DisksControlItemData>& rows, uint32_t drive, uint32_t partition) {
  return std::any_of(rows.begin(), rows.end(), [&](const DisksControlItemData& r) {
    return !r.isDisk && !r.isLvm && !r.isCoreStorage && r.diskNumber == static_cast<int32_t>(drive) &&
           r.volumeNumber == static_cast<int32_t>(partition);
  });
}

std::u16string deviceNameOf(uint32_t drive, uint32_t partition) {
  return u"\\\\.\\Harddisk" + platform::utf8ToUtf16(std::to_string(drive)) + u"Partition" +
         platform::utf8ToUtf16(std::to_string(partition));
}

}  // namespace

std::vector<DisksControlItemData> ScanLocalVolumeRows(const std::vector<DisksControlItemData>& serviceRows,
                                                      const LocalScanSource& source) {
  // Not cached: disks may have come and gone since the last scan.
  platform::DriveTable::instance().rescan();
  const auto system = source.systemPartition();
  std::vector<DisksControlItemData> found;
  for (uint32_t drive = 0; drive < platform::kMaxDrives; ++drive) {
    if (platform::DriveTable::instance().path(drive).empty()) continue;
    const auto layout = source.layout(drive);
    // A drive whose layout cannot be read is skipped like one of another style; the scan goes on
    // with the next.
    if (!layout || layout->style == LayoutStyle::Other) continue;
    const bool gpt = layout->style == LayoutStyle::Gpt;
    GUID diskGuid;
    if (gpt) diskGuid = layout->diskId;
    else diskGuid.Data1 = layout->mbrSignature;
    const bool diskOffline = source.driveOffline(drive);
    for (const LocalPartition& p : layout->partitions) {
      // The system partition is matched by drive and start offset, not by number; when it is
      // unknown, none is left out here.
      if (system && system->drive == drive && system->offset == p.offset) continue;
      if (listedByService(serviceRows, drive, p.number)) continue;
      DisksControlItemData row;
      row.diskNumber = static_cast<int32_t>(drive);
      row.volumeNumber = static_cast<int32_t>(p.number);
      row.diskGuid = diskGuid;
      if (gpt) {
        row.volumeGuid = p.partitionId;
      } else {
        row.volumeGuid = diskGuid;
        // MBR partitions get an id built from the disk's: signature 0xA1B2C3D4 and partition 2
        // give Data1 0xA1B2C3D4 and a last byte of 2. Only the low eight bits of the number fit.
        row.volumeGuid.Data4[7] = static_cast<uint8_t>(p.number & 0xFF);
      }
      row.partitionScheme = gpt ? u"GPT" : u"MBR";
      row.deviceName = deviceNameOf(drive, p.number);
      // Every row starts from its own defaults: nothing of the partition
      // before it carries over when this one has no readable file system.
      if (auto facts = source.fileSystem(drive, platform::PartitionExtent{p.offset, p.length})) {
        row.name = platform::utf8ToUtf16(facts->label);
        row.fsName = platform::utf8ToUtf16(facts->type);
        row.isReadOnly = facts->readOnly;
      }
      // Whole MiB, rounded down: 52428800 bytes give 50, and less than 1 MiB gives 0. The cap
      // keeps a huge length from wrapping in the cast.
      row.sizeMiB = static_cast<uint32_t>(std::min<uint64_t>(p.length / 0x100000, UINT32_MAX));
      // The format dialog offers no partition the kernel has mounted.
      row.isMounted = source.mounted(drive, platform::PartitionExtent{p.offset, p.length});
      row.isVolumeOffline = source.volumeOffline(drive, platform::PartitionExtent{p.offset, p.length});
      row.isDiskOffline = diskOffline;
      row.isBootable = p.bootable;
      found.push_back(std::move(row));
    }
  }
  std::vector<DisksControlItemData> rows;
  if (found.empty()) return rows;
  DisksControlItemData header;
  header.isDisk = true;
  // Drive numbers start at 0, so -1 matches no scanned drive.
  header.diskNumber = -1;
  header.name = u"Unsupported FS";
  rows.push_back(header);
  rows.insert(rows.end(), found.begin(), found.end());
  return rows;
}
