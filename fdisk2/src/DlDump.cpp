// Log dumps of drive records and layouts.
#include <cstring>

#include "DlUtil.h"
#include "DriveLayout.h"
#include "FDiskHooks.h"

namespace fdisk {

namespace {
using ull = unsigned long long;

// Text of a fixed-size field from its first non-blank character, or null when blank.
const char* FieldText(const char* field, u32 size, char* out) {
  // The field need not end in a zero, so both loops also stop at its size. The output needs room
  // for size + 1 characters. Only leading blanks are dropped; trailing ones stay in the text.
  u32 i = 0;
  while (i < size && field[i] == ' ') ++i;
  u32 n = 0;
  while (i < size && field[i]) out[n++] = field[i++];
  out[n] = 0;
  return n ? out : nullptr;
}
}  // namespace

// Writes the drive record as a block of log lines. Sizes are worked out with integers only, and a
// sector size of 0 is taken as 512 so that an incomplete record still gives a usable figure.
void DumpDriveInfo(void* log, u32 diskIndex, const FDISK_DRIVE_INFO& d) {
  const u64 bytes = d.totalSectors * (d.bytesPerSector ? d.bytesPerSector : 512);
  const u64 gib = bytes >> 30;
  // The remainder below one GiB is scaled to hundredths and cut, not rounded. For 500107862016
  // bytes the whole part is 465 and the remainder 817913856 gives 76, printed as 465.76. The
  // remainder is under 2^30, so multiplying by 100 cannot overflow 64 bits.
  const u64 hundredths = ((bytes & ((1ull << 30) - 1)) * 100) >> 30;
  FDiskPrintf(log, "============== PhysicalDrive %d ,%5.u.%02u Gb ==============", static_cast<int>(diskIndex),
              static_cast<unsigned>(gib), static_cast<unsigned>(hundredths));
  // One buffer serves all three text fields, so each line must be logged before the next FieldText
  // call overwrites it. A blank field gets no line at all.
  char text[48];
  if (FieldText(d.model, sizeof d.model, text)) FDiskPrintf(log, "  Model             : \"%s\"", text);
  if (FieldText(d.firmwareRevision, sizeof d.firmwareRevision, text))
    FDiskPrintf(log, "  FirmwareRev       : \"%s\"", text);
  if (FieldText(d.serialNumber, sizeof d.serialNumber, text))
    FDiskPrintf(log, "  SerialNumber      : \"%s\"", text);
  FDiskPrintf(log, "  Media type        : %s",
              d.mediaType == kMediaRemovable ? "Removable media other than floppy"
              : d.mediaType == kMediaFixed   ? "Fixed hard disk"
                                             : "Unknown");
  // The geometry counts whole cylinders only, so this product is usually a little below the real
  // sector count.
  const u64 chs = d.cylinders * d.tracksPerCylinder * d.sectorsPerTrack;
  FDiskPrintf(log, "  Cylinders         : %10.llu, 0x%llx", static_cast<ull>(d.cylinders), static_cast<ull>(d.cylinders));
  FDiskPrintf(log, "  TracksPerCylinder : %10.u, 0x%x", d.tracksPerCylinder, d.tracksPerCylinder);
  FDiskPrintf(log, "  SectorsPerTrack   : %10.u, 0x%x", d.sectorsPerTrack, d.sectorsPerTrack);
  FDiskPrintf(log, "  BytesPerSector    : %10.u, 0x%x", d.bytesPerSector, d.bytesPerSector);
  FDiskPrintf(log, "  Total sectors     : %10.llu, 0x%llx", static_cast<ull>(d.totalSectors), static_cast<ull>(d.totalSectors));
  FDiskPrintf(log, "  C*H*S             : %10.llu, 0x%llx", static_cast<ull>(chs), static_cast<ull>(chs));
  // Both values are unsigned, so the guard keeps the difference from wrapping; when the geometry
  // claims more sectors than the disk has, the delta line is left out. With 976773168 sectors and
  // 60801 cylinders of 255 tracks and 63 sectors, the product is 976768065 and the delta 5103
  // sectors, shown as 2.49 MB.
  if (d.totalSectors >= chs) {
    const u64 delta = d.totalSectors - chs;
    const u64 deltaBytes = delta * (d.bytesPerSector ? d.bytesPerSector : 512);
    FDiskPrintf(log, "  delta             : %10.llu, 0x%llx, %u.%02u MB", static_cast<ull>(delta), static_cast<ull>(delta),
                static_cast<unsigned>(deltaBytes >> 20), static_cast<unsigned>(((deltaBytes & 0xFFFFF) * 100) >> 20));
  }
  FDiskPrintf(log, "==========================================================");
}

// Offsets and lengths are printed in hexadecimal units of 512 bytes whatever the drive's sector
// size is, so a partition at byte 1048576 shows as 800. The partition number is shown as 0 unless
// the entry is marked recognized.
void DumpMbrRows(void* log, const DRIVE_LAYOUT_INFORMATION* layout) {
  FDiskPrintf(log, "PartEntry#   StartingOffSet   PartitionLength   HidSect  PartNumber  PT  BI  Recgnz");
  FDiskPrintf(log, "-------------------------------------------------------------------------------");
  for (u32 i = 0; i < layout->partitionCount; ++i) {
    const PARTITION_INFORMATION& p = layout->partitionEntry[i];
    FDiskPrintf(log, "  %7u  %16llX  %16llX  %8X  %10X  %02X  %02X %7u", i, static_cast<ull>(p.startingOffset) >> 9,
                static_cast<ull>(p.partitionLength) >> 9, p.hiddenSectors,
                p.recognizedPartition ? p.partitionNumber : 0u, p.partitionType, p.bootIndicator,
                p.recognizedPartition);
  }
}

// Takes the legacy layout structure; DumpLayoutEx prints the same table from the extended one. The
// column headings come from DumpMbrRows, so an empty layout ends after its count.
void DumpMbrLayout(void* log, u32 diskIndex, const DRIVE_LAYOUT_INFORMATION* layout) {
  FDiskPrintf(log, "============== Layout of PhysicalDrive %d (Mbr partition style) ===========",
              static_cast<int>(diskIndex));
  FDiskPrintf(log, "Signature       0x%x", layout->signature);
  FDiskPrintf(log, "PartitionCount  %u", layout->partitionCount);
  if (layout->partitionCount) DumpMbrRows(log, layout);
}

// The layout's own style picks the table format and also which part of each entry is read; the
// style stored in the entry is not consulted. Any style other than MBR, GPT or Apple is logged as
// a raw disk.
void DumpLayoutEx(void* log, u32 diskIndex, const DRIVE_LAYOUT_INFORMATION_EX* l) {
  const int disk = static_cast<int>(diskIndex);
  if (l->partitionStyle == kStyleMbr) {
    FDiskPrintf(log, "============== Layout of PhysicalDrive %d (Mbr partition style) ===========", disk);
    FDiskPrintf(log, "Signature       0x%x", l->mbrSignature);
    FDiskPrintf(log, "PartitionCount  %u", l->partitionCount);
    if (!l->partitionCount) return;
    FDiskPrintf(log, "PartEntry#   StartingOffSet   PartitionLength   HidSect  PartNumber  PT  BI  Recgnz");
    FDiskPrintf(log, "-------------------------------------------------------------------------------");
    for (u32 i = 0; i < l->partitionCount; ++i) {
      const PARTITION_INFORMATION_EX& p = l->partitionEntry[i];
      FDiskPrintf(log, "  %7u  %16llX  %16llX  %8X  %10X  %02X  %02X %7u", i, static_cast<ull>(p.startingOffset) >> 9,
                  static_cast<ull>(p.partitionLength) >> 9, p.mbr.hiddenSectors,
                  p.mbr.recognizedPartition ? p.partitionNumber : 0u, p.mbr.partitionType, p.mbr.bootIndicator,
                  p.mbr.recognizedPartition);
    }
  } else if (l->partitionStyle == kStyleGpt) {
    // GuidToText needs at least 37 bytes. The first buffer holds the disk id and is then reused
    // for each partition type, so the disk id has to be logged before the loop starts.
    char guid[40], part[40];
    GuidToText(l->gpt.diskId, guid, sizeof guid, true);
    FDiskPrintf(log, "============== Layout of PhysicalDrive %d (Gpt partition style) ===========", disk);
    FDiskPrintf(log, "DiskId                : {%s}", guid);
    FDiskPrintf(log, "PartitionCount        : %u", l->partitionCount);
    // As in the MBR table, the shift by 9 gives units of 512 bytes, not the drive's own sectors.
    FDiskPrintf(log, "StartingUsableOffset  : 0x%llx sec", static_cast<ull>(l->gpt.startingUsableOffset) >> 9);
    FDiskPrintf(log, "UsableLength          : 0x%llx sec", static_cast<ull>(l->gpt.usableLength) >> 9);
    FDiskPrintf(log, "MaxPartitionCount     : 0x%x", l->gpt.maxPartitionCount);
    FDiskPrintf(log, "  # StartingOffSet    PartitionLength   Number PartitionType                          PartitionId                            Attributes        Name");
    FDiskPrintf(log, "-------------------------------------------------------------------------------");
    for (u32 i = 0; i < l->partitionCount; ++i) {
      const PARTITION_INFORMATION_EX& p = l->partitionEntry[i];
      GuidToText(p.gpt.partitionType, guid, sizeof guid, true);
      GuidToText(p.gpt.partitionId, part, sizeof part, true);
      char name[64];
      // At most 36 characters and a terminator are written, which fits the 64 bytes. Each
      // character keeps only its low byte, so names outside Latin-1 do not come out readable.
      NarrowName(p.gpt.name, 36, name);
      FDiskPrintf(log, "%3u %16llX  %16llX %8X {%s} {%s} %16llX  %.*s", i, static_cast<ull>(p.startingOffset) >> 9,
                  static_cast<ull>(p.partitionLength) >> 9, p.partitionNumber, guid, part,
                  static_cast<ull>(p.gpt.attributes), 36, name);
    }
  } else if (l->partitionStyle == kStyleApple) {
    FDiskPrintf(log, "============== Layout of PhysicalDrive %d (Apt partition style) ===========", disk);
    FDiskPrintf(log, "PartitionCount        : %u", l->partitionCount);
    FDiskPrintf(log, "UsableLength          : 0x%llx sec", static_cast<ull>(l->aptDiskSize) >> 9);
    FDiskPrintf(log, "  # StartingOffSet    PartitionLength   Number   Status  Name                             Type                             Processor");
    FDiskPrintf(log, "-------------------------------------------------------------------------------");
    for (u32 i = 0; i < l->partitionCount; ++i) {
      const PARTITION_INFORMATION_EX& p = l->partitionEntry[i];
      // The precisions 32 and 16 limit how much of each text field is read, so a field filled to
      // that width needs no terminating zero.
      FDiskPrintf(log, "%3u %16llX  %16llX %8X %8X  %32.32s %32.32s %.16s", i, static_cast<ull>(p.startingOffset) >> 9,
                  static_cast<ull>(p.partitionLength) >> 9, p.partitionNumber, p.apt.status, p.apt.name, p.apt.type,
                  p.apt.processor);
    }
    FDiskPrintf(log, "%s", "");
  } else {
    FDiskPrintf(log, "Raw disk");
  }
}

}  // namespace fdisk
