#pragma once
// A volume's snapshots as its snapshot metadata tree names them, where they
// sit in engine inode numbers, and the choices and lines made from them.
#include "apfs/ApfsFormat.h"
#include "apfs/ApfsVolumeList.h"

namespace TORV::apfs {

// Engine inode numbers: the slot in the top byte, the view (0: the live
// tree, n: the volume's n-th snapshot, kSnapshotsFolderView: the folder that
// holds them) in the next 16 bits, the APFS object id in the low 40 bits.
inline constexpr u32 kViewShift = 40;
inline constexpr u64 kViewMask = 0xFFFF;
inline constexpr u16 kLiveView = 0;
inline constexpr u16 kSnapshotsFolderView = 0xFFFF;
inline constexpr u32 kMaxSnapshots = kSnapshotsFolderView - 1u;
constexpr u64 ViewPrefix(u32 slot, u16 view) {
  return (static_cast<u64>(slot & 0xFFu) << 56) | (static_cast<u64>(view) << kViewShift);
}
constexpr u16 ViewOf(u64 id) { return static_cast<u16>((id >> kViewShift) & kViewMask); }

// The folder in a volume's root through which every snapshot is reached by
// name; a listing of the root does not show it.
inline constexpr char kSnapshotsFolderName[] = ".snapshots";

// A volume keeps one per snapshot, and a volume of a backup disk may have thousands: the texts
// are kept beside the array (in the volume's text store), so that an entry stays a few words
// and reading the records touches a few pages, not a page per ten snapshots.
struct SnapshotEntry {
  u64 xid = 0;
  u64 createTime = 0;  // APFS nanoseconds
  u64 superBlock = 0;
  // At most kSnapNameBytes bytes; never null. The volume's entries point into its text store,
  // which lives as long as they do.
  const char* name = "";
  // Reached by its name in the snapshots folder: the name can name a folder
  // and no older snapshot has it. Otherwise only "xid:N" serves it.
  bool byName = false;
  // Its record passed the checks the tree alone allows (it decodes, follows its predecessor's
  // transaction, is not newer than the volume, its copy lies in the container). The folder
  // lists such a snapshot by name before its superblock copy is read, so a copy found damaged
  // later leaves the name listed, answering the copy's status.
  bool recordSound = false;
  // Its superblock copy was read and checked (state and reason tell the outcome).
  bool copyChecked = false;
  VolumeState state = VolumeState::kReadable;  // readable or damaged
  Status status = kOk;
  // Why it is refused, or why it has no folder ("" for neither); never null, shorter than
  // kVolumeReasonBytes, kept as the name is.
  const char* reason = "";
};

// The snapshot a caller's selector names: "xid:N" (decimal or 0x...), else a
// name matched exactly. -1 when none does.
int ResolveSnapshot(const SnapshotEntry* entries, u32 count, const char* selector);

// One line of a snapshot listing: name, transaction, creation time in local
// time, state with its reason; tab-separated.
void FormatSnapshotLine(const SnapshotEntry& entry, char* out, u32 outSize);

}  // namespace TORV::apfs
