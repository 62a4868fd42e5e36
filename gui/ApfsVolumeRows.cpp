/*
 * Turns the volume rows the service reports into what a list displays: role names, state icons and
 * tooltips, and the order and folding of lines. Nothing is kept between calls; the caller owns the
 * list of expanded disks, which ToggleExpandedDisk edits and ArrangeRows reads. State bits are
 * ranked in one place, ApfsVolumeState, and the locked-row test asks it rather than the bits. The
 * tooltip likewise builds on SnapshotBrowsingOf, so its words agree with the action offered.
 */
#include "ApfsVolumeRows.h"

#include <algorithm>
#include <cstdio>

#include "common/PipeReplies.h"

namespace {

// Each byte becomes one UTF-16 unit, which is right for ASCII only. The cast through unsigned char
// keeps a byte above 0x7F from being sign-extended into 0xFFxx where char is signed.
std::u16string widen(const char* text) {
  std::u16string out;
  for (const char* p = text; *p; ++p) out += static_cast<char16_t>(static_cast<unsigned char>(*p));
  return out;
}

std::u16string damageReason(uint32_t reason) {
  switch (reason) {
    case VOLUME_DAMAGE_SUPERBLOCK: return u"its superblock fails its checks";
    case VOLUME_DAMAGE_TREE: return u"its object map or file tree fails its checks";
    case VOLUME_DAMAGE_FEATURES: return u"it uses features this version cannot read";
    case VOLUME_DAMAGE_KEYBAG: return u"its key bag fails its checks";
    default: {
      char text[32];
      std::snprintf(text, sizeof text, "reason %u", reason);
      return widen(text);
    }
  }
}

}  // namespace

constexpr uint16_t kApfsRoleBackup = 0x180;

std::u16string ApfsRoleName(uint16_t role) {
  // The role is compared as a whole value, not bit by bit: 0xC0 is Update, not Data plus Baseband,
  // and 0x41 matches no case and comes out as "0x41".
  switch (role) {
    case 0x0: return {};
    case 0x1: return u"System";
    case 0x2: return u"User";
    case 0x4: return u"Recovery";
    case 0x8: return u"VM";
    case 0x10: return u"Preboot";
    case 0x20: return u"Installer";
    case 0x40: return u"Data";
    case 0x80: return u"Baseband";
    case 0xC0: return u"Update";
    case 0x100: return u"xART";
    case 0x140: return u"Hardware";
    case kApfsRoleBackup: return u"Backup";
    case 0x1C0: return u"Sidecar";
    case 0x200: return u"Enterprise";
    case 0x240: return u"Reserved";
    case 0x280: return u"Prelogin";
    default: {
      char text[16];
      std::snprintf(text, sizeof text, "0x%X", static_cast<unsigned>(role));
      return widen(text);
    }
  }
}

ApfsStateView ApfsVolumeState(uint32_t bits) {
  // The order of these tests is the ranking, so moving one changes which state wins. The damage
  // reason is everything above kVolumeDamageShift, unmasked, and is read only when the damaged bit
  // is set.
  if (bits & VOLUME_STATE_APFS_DAMAGED)
    return {ApfsStateIcon::Damaged, u"Damaged: " + damageReason(bits >> kVolumeDamageShift)};
  if (bits & VOLUME_STATE_APFS_KEY_IN_CHIP)
    return {ApfsStateIcon::KeyInChip,
            u"Encrypted with a key held by the security chip of the Mac it came from: it can only be opened on that "
            u"Mac"};
  if (bits & VOLUME_STATE_APFS_LOCKED)
    return {ApfsStateIcon::Locked, u"Locked: encrypted. Mounting it asks for its password or recovery key"};
  if (bits & VOLUME_STATE_APFS_SEALED)
    return {ApfsStateIcon::Sealed, u"Sealed: the Mac's signed System volume, which this version cannot read"};
  if (bits & VOLUME_STATE_APFS_UNLOCKED)
    return {ApfsStateIcon::Unlocked, u"Unlocked: its key is held while it is mounted and forgotten at unmount"};
  return {};
}

const char* ApfsStateIconResource(ApfsStateIcon icon) {
  switch (icon) {
    case ApfsStateIcon::Locked: return ":/Resources/ico_state_locked@3x.png";
    case ApfsStateIcon::Unlocked: return ":/Resources/ico_state_unlocked@3x.png";
    case ApfsStateIcon::Sealed: return ":/Resources/ico_state_sealed@3x.png";
    case ApfsStateIcon::Damaged: return ":/Resources/ico_state_damaged@3x.png";
    case ApfsStateIcon::KeyInChip: return ":/Resources/ico_state_chip@3x.png";
    case ApfsStateIcon::None: break;
  }
  return "";
}

bool IsLockedApfsRow(const DisksControlItemData& row) {
  // Going through ApfsVolumeState means a higher-ranked state hides the lock: a row with both the
  // locked and damaged bits gives false.
  return !row.isDisk && (row.apfsFlags & VOLUME_APFS_PRESENT) && ApfsVolumeState(row.apfsState).icon == ApfsStateIcon::Locked;
}

bool IsSystemVolumeRow(const DisksControlItemData& row) {
  return !row.isDisk && (row.apfsFlags & VOLUME_APFS_PRESENT) && (row.apfsFlags & VOLUME_APFS_SYSTEM_ROLE);
}

bool IsBackupVolumeRow(const DisksControlItemData& row) {
  return !row.isDisk && (row.apfsFlags & VOLUME_APFS_PRESENT) && row.apfsRole == kApfsRoleBackup;
}

SnapshotBrowsing SnapshotBrowsingOf(const DisksControlItemData& row) {
  if (row.isDisk || !(row.apfsFlags & VOLUME_APFS_PRESENT) || !(row.apfsState & VOLUME_STATE_HAS_SNAPSHOTS))
    return SnapshotBrowsing::NotOffered;
  return row.isMounted ? SnapshotBrowsing::Offered : SnapshotBrowsing::MountFirst;
}

std::u16string SnapshotBrowsingHint(SnapshotBrowsing browsing) {
  if (browsing != SnapshotBrowsing::MountFirst) return {};
  return u"Mount the volume first: its snapshots are reached through its mount point";
}

std::u16string ApfsRowTooltip(const DisksControlItemData& row) {
  if (!IsBackupVolumeRow(row)) return {};
  const std::u16string what = u"Time Machine backup volume. ";
  switch (SnapshotBrowsingOf(row)) {
    case SnapshotBrowsing::Offered:
      return what + u"Its backups are snapshots: open them with " + kBrowseSnapshotsText;
    case SnapshotBrowsing::MountFirst:
      return what + u"Its backups are snapshots: mount it, then choose " + kBrowseSnapshotsText;
    // The backup test above has already ruled out disk headers and non-APFS rows, so NotOffered
    // can only mean here that the snapshots bit is clear.
    case SnapshotBrowsing::NotOffered: break;
  }
  return what + u"Its backups are snapshots; it holds none yet";
}

// For a folded disk, rows [disk, system, data, disk] give lines for row 0, row 2, a switch {0,
// true, 1, false}, then row 3. The last disk has no system volumes and so gets no switch.
std::vector<ArrangedRow> ArrangeRows(const std::vector<DisksControlItemData>& rows,
                                     const std::vector<GUID>& expandedDisks) {
  std::vector<ArrangedRow> out;
  size_t disk = rows.size();  // none yet: volumes before any header are shown as they come
  size_t system = 0;
  bool expanded = false;
  // Works on the disk just finished through captured references, so it must run before disk,
  // system and expanded are reset for the next header, and once more after the loop for the last
  // disk.
  auto closeDisk = [&] {
    if (disk < rows.size() && system > 0) out.push_back({disk, true, system, expanded});
  };
  for (size_t i = 0; i < rows.size(); ++i) {
    const DisksControlItemData& r = rows[i];
    if (r.isDisk) {
      closeDisk();
      disk = i;
      system = 0;
      expanded = std::any_of(expandedDisks.begin(), expandedDisks.end(),
                             [&](const GUID& g) { return g == r.diskGuid; });
      out.push_back({i});
      continue;
    }
    if (IsSystemVolumeRow(r) && disk < rows.size()) {
      // Counted before the fold is checked, so the switch carries the same number whether the
      // volumes are shown or hidden.
      ++system;
      if (!expanded) continue;
    }
    out.push_back({i});
  }
  closeDisk();
  return out;
}

// Disks are remembered by GUID rather than row index, so a choice still fits when the rows are
// reordered.
void ToggleExpandedDisk(std::vector<GUID>& expandedDisks, const GUID& disk) {
  auto shown = std::find(expandedDisks.begin(), expandedDisks.end(), disk);
  if (shown != expandedDisks.end())
    expandedDisks.erase(shown);
  else
    expandedDisks.push_back(disk);
}

std::u16string SystemSwitchText(size_t systemVolumes, bool expanded) {
  if (expanded) return u"Hide system volumes";
  return u"Show system volumes (" + widen(std::to_string(systemVolumes).c_str()) + u")";
}
