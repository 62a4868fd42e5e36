// The list reply turned into the GUI's rows. Kept free of Qt so that the
// parser can be fuzzed on its own.
#include <string>

#include "ServiceLayer.h"
#include "common/PipeReplies.h"
#include "platform/dokan/MountSpace.h"

namespace {

// The digits are plain ASCII, so widening each char to a char16_t already gives valid UTF-16 and
// no converter is needed.
std::u16string decimal(uint64_t value) {
  std::string text = std::to_string(value);
  return std::u16string(text.begin(), text.end());
}

// Kinds 3 and 4 also steer how ParseVolumesList names and numbers the disk row, so the two places
// must agree on them. A kind outside the list becomes UNKNOWN instead of failing the reply.
const char16_t* schemeName(uint16_t kind) {
  switch (kind) {
    case 0: return u"RAW";
    case 1: return u"MBR";
    case 2: return u"GPT";
    case 3: return u"LVM";
    case 4: return u"Core storage";
    default: return u"UNKNOWN";
  }
}

// The table is indexed by the number in the reply, so the order of its entries is the mapping: 4
// gives ext4, and a new kind must go at its own position. A number past the end, such as 8, falls
// back to entry 0.
void setFileSystem(uint16_t fsKind, DisksControlItemData& row) {
  struct Entry {
    const char16_t* name;
    uint32_t code;
  };
  static const Entry kinds[] = {{u"unknown", GUI_FS_UNKNOWN}, {u"HFS", GUI_FS_HFS},   {u"ext2", GUI_FS_EXT2},
                                {u"ext3", GUI_FS_EXT3},       {u"ext4", GUI_FS_EXT4}, {u"xfs", GUI_FS_XFS},
                                {u"btrfs", GUI_FS_BTRFS},     {u"apfs", GUI_FS_APFS}};
  const Entry& e = fsKind < std::size(kinds) ? kinds[fsKind] : kinds[0];
  row.fsName = e.name;
  row.fsCode = e.code;
}

// Rounds down, so anything under 1,048,576 bytes becomes 0. The result fits its 32 bits for sizes
// below 4 PiB.
uint32_t toMiB(uint64_t bytes) { return static_cast<uint32_t>(bytes >> 20); }

constexpr uint32_t kSharedStateBits = VOLUME_STATE_READ_ONLY_FS | VOLUME_STATE_UNSUPPORTED_FEATURES |
                                      VOLUME_STATE_NEEDS_REPLAY | VOLUME_STATE_ENGINE_800000;

}  // namespace

namespace ServiceLayer {

// Flattens the groups into one list in which each disk row is directly followed by the rows of its
// volumes. The rows are built apart and moved into the caller's list only at the end.
bool ParseVolumesList(std::span<const uint8_t> reply, std::vector<DisksControlItemData>& list) {
  // Every count is checked against the bytes received: a short or lying reply
  // gives nothing and leaves the list as it was.
  std::optional<ListReply> decoded = ListReply::decode(reply);
  if (!decoded) return false;

  std::vector<DisksControlItemData> rows;
  uint32_t lvmCount = 0;
  for (const ListReply::Group& group : decoded->groups) {
    // Skipped before any numbering, so an LVM group without volumes gets no row and uses up no lvm
    // number.
    if (group.volumes.empty()) continue;
    const GroupRecord& g = group.record;

    // This one object is pushed as the disk row and then reused for the volumes, which inherit the
    // GUID, disk number, kind flags and scheme from it. A field that differs between volumes must
    // therefore be set on every pass below, or the previous volume's value stays.
    DisksControlItemData row;
    row.isDisk = true;
    row.diskGuid = g.groupGuid;
    row.diskNumber = g.diskNumber;
    row.sizeMiB = toMiB(g.reservedDiskBytes);
    if (g.groupKind == 3) {
      row.isLvm = true;
      // LVM groups are numbered from 1 in reply order, and that number replaces the one in the
      // record.
      ++lvmCount;
      row.name = u"lvm" + decimal(lvmCount);
      row.diskNumber = static_cast<int32_t>(lvmCount);
    } else if (g.groupKind == 4) {
      row.isCoreStorage = true;
      row.name = u"Core storage";
      row.diskNumber = 0;
    } else {
      row.name = u"disk" + decimal(g.diskNumber);
      // Rounds to the nearest GB of 1024 MiB: 1535 MiB shows as 1 GB, 1536 as 2 GB. Widening to 64
      // bits first keeps the added 512 from wrapping.
      if (row.sizeMiB != 0) row.name += u" (" + decimal((uint64_t{row.sizeMiB} + 512) >> 10) + u" GB)";
    }
    row.partitionScheme = schemeName(g.groupKind);
    // An index and not a reference, because later push_back calls may move the vector's storage.
    size_t diskRowIndex = rows.size();
    rows.push_back(row);

    for (const VolumeRecord& v : group.volumes) {
      row.isDisk = false;
      row.volumeNumber = v.partitionNumber;
      row.volumeGuid = v.volumeGuid;
      row.sizeMiB = toMiB(v.totalBytes);
      row.freeMiB = toMiB(v.freeBytes);
      row.isMounted = v.mounted != 0;
      row.isVolumeOffline = v.offline != 0;
      row.isDiskOffline = v.reservedDiskOffline != 0;
      // One volume reporting its disk offline is enough to mark the disk row, and later volumes
      // never clear the mark.
      if (row.isDiskOffline) rows[diskRowIndex].isDiskOffline = true;

      // An APFS volume's own state (locked, sealed, damaged, ...) has its own
      // icon; only the bits every file system shares make it "unmountable".
      const bool apfs = (v.apfsFlags & VOLUME_APFS_PRESENT) != 0;
      // Without the APFS flag all four fields are written as 0, which also wipes what an APFS
      // volume before this one left in the reused row.
      row.apfsSlot = apfs ? v.apfsSlot : 0;
      row.apfsFlags = apfs ? v.apfsFlags : 0;
      row.apfsRole = apfs ? v.apfsRole : 0;
      row.apfsState = apfs ? v.stateBits : 0;
      const uint32_t sharedBits = apfs ? v.stateBits & kSharedStateBits : v.stateBits;
      bool readOnlyFs = (v.stateBits & 1) != 0;
      row.hasStateBits = sharedBits != 0;
      row.isWritableFs = !readOnlyFs;
      // Wider than the file system's own state: a volume can have isWritableFs true and still be
      // read-only because it is offline or the record says so.
      row.isReadOnly = v.readOnly != 0 || readOnlyFs || v.offline != 0;

      // Cleared first, since the row still holds the previous volume's text. With bits 4 and 8
      // both set the result is "UNSUPPORTED_REPLAY, UNSUPPORTED_BIGALLOC".
      row.unsupportedFeatures.clear();
      if (v.stateBits & 4) row.unsupportedFeatures = u"UNSUPPORTED_REPLAY";
      if (v.stateBits & 8) {
        if (!row.unsupportedFeatures.empty()) row.unsupportedFeatures += u", ";
        row.unsupportedFeatures += u"UNSUPPORTED_BIGALLOC";
      }
      setFileSystem(v.fsKind, row);

      row.mountPoint = v.mountPoint;
      row.name = v.label;
      // Replaces even an existing label, but only when state bits are set on a volume that is
      // neither APFS nor read-only by its file system.
      if (sharedBits != 0 && !readOnlyFs && !apfs)
        row.name = u"Unsupported";
      else if (row.name.empty())
        row.name = u"volume" + decimal(v.partitionNumber);

      row.deviceName = v.reservedDeviceName;
      if (row.deviceName.empty()) {
        row.deviceName = u"/dev/sd";
        // Builds the name from the numbers when the reply has none: disk 1, partition 2 gives
        // /dev/sdb2.
        row.deviceName += static_cast<char16_t>(u'a' + row.diskNumber);
        row.deviceName += decimal(v.partitionNumber);
      }

      platform::dokan::MountSpace space;
      // For a mounted volume the figure from the mount wins. If that query fails, the one from the
      // reply stays.
      if (row.isMounted && platform::dokan::GetMountFreeSpace(row.mountPoint.c_str(), space))
        row.freeMiB = toMiB(space.totalFreeBytes);
      rows.push_back(row);
    }
  }
  list = std::move(rows);
  return true;
}

}  // namespace ServiceLayer
