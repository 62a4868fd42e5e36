#pragma once
// What the lists show of one volume of an APFS container: its role's name, the
// picture and words for its state, and which rows stay folded under a disk
// until the user asks for the system volumes. Plain functions over the rows,
// shared by the main window and the tray popup.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "DisksControlItemData.h"
#include "common/Guid.h"

// The role as the volume stores it, by the name people know; empty for a
// volume without a role, the number itself ("0x3C0") for one we do not know.
std::u16string ApfsRoleName(uint16_t role);

enum class ApfsStateIcon { None, Locked, Unlocked, Sealed, Damaged, KeyInChip };

struct ApfsStateView {
  ApfsStateIcon icon = ApfsStateIcon::None;
  std::u16string tooltip;  // empty with no icon
};

// From the record's state bits; when several are set, the one that decides
// what a mount does wins (damaged, then the chip, locked, sealed, unlocked).
ApfsStateView ApfsVolumeState(uint32_t stateBits);
// The resource picture for an icon (empty for None).
const char* ApfsStateIconResource(ApfsStateIcon icon);
// The row is an APFS volume whose key no secret of ours can open, or that the
// service cannot read at all: a mount would only be refused.
bool IsLockedApfsRow(const DisksControlItemData& row);
bool IsSystemVolumeRow(const DisksControlItemData& row);
// A volume with the Backup role: where Time Machine keeps its backups, each
// one a snapshot of the volume.
bool IsBackupVolumeRow(const DisksControlItemData& row);

// The words of the action that opens a volume's snapshots folder.
inline constexpr char16_t kBrowseSnapshotsText[] = u"Browse snapshots\u2026";
// Whether a row offers "Browse snapshots…": not for a volume without
// snapshots; for one that is not mounted it is shown but waits for a mount,
// since the folder exists only on the mounted volume.
enum class SnapshotBrowsing { NotOffered, MountFirst, Offered };
SnapshotBrowsing SnapshotBrowsingOf(const DisksControlItemData& row);
// Why the action waits (MountFirst); empty otherwise.
std::u16string SnapshotBrowsingHint(SnapshotBrowsing browsing);
// The row's own tooltip: what a Time Machine volume holds and how to reach
// it; empty for every other row.
std::u16string ApfsRowTooltip(const DisksControlItemData& row);

// One line of a list: a row of the service's (a disk header or a volume), or,
// after a disk's volumes, the switch that shows or folds its system volumes.
struct ArrangedRow {
  size_t row = 0;            // index into the rows given (for a switch: its disk's header)
  bool systemSwitch = false;
  size_t systemVolumes = 0;  // a switch: how many system volumes the disk has
  bool expanded = false;     // a switch: they are shown
};

// The lines to show, in the order given: each disk's system volumes are left
// out unless its GUID is among `expandedDisks`, and a disk that has any gets
// a switch after its other volumes.
std::vector<ArrangedRow> ArrangeRows(const std::vector<DisksControlItemData>& rows,
                                     const std::vector<GUID>& expandedDisks);
// A click on a disk's switch: shown becomes folded and folded shown.
void ToggleExpandedDisk(std::vector<GUID>& expandedDisks, const GUID& disk);
// The switch's words.
std::u16string SystemSwitchText(size_t systemVolumes, bool expanded);
