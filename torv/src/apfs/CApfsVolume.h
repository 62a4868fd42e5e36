#pragma once
// One volume of a container: its superblock, its object map and its
// file-system tree (children translated through that object map). A
// snapshot is served as a view: a volume made from the snapshot's
// superblock copy whose object-map lookups take the newest version not
// newer than the snapshot's transaction.
#include "apfs/ApfsFormat.h"
#include "apfs/ApfsSnapshots.h"
#include "apfs/ApfsVolumeList.h"
#include "apfs/CApfsBTree.h"
#include "apfs/CApfsKeys.h"
#include "unixfs/Status.h"
#include "unixfs/UMemBased.h"

namespace TORV::apfs {

class CApfsSuperBlock;

class CApfsVolume : public UMemBased {
 public:
  CApfsVolume(CApfsSuperBlock* container, u32 slot);
  ~CApfsVolume();
  CApfsVolume(const CApfsVolume&) = delete;
  CApfsVolume& operator=(const CApfsVolume&) = delete;

  // Reads and checks the volume superblock at `block`: cheap, so that every
  // slot of a container can be listed. An encrypted volume has its key
  // records read (with the container's cryptography, never its secret) and
  // is refused as locked, or with the class of its records' refusal; a
  // sealed volume has its integrity object read and is readable when its
  // seal can be checked (a hash this build does not compute: kSealed with
  // kErrNotSupported; a missing or damaged integrity object: damaged).
  // Whatever the outcome, State() and Reason() say what became of the volume.
  Status Load(u64 block);
  // Opens the object map and the file-system tree of a readable volume (once;
  // later calls give the first outcome). A failure leaves the volume damaged.
  Status Open();
  // True for a volume locked for want of a secret: one Unlock may be tried.
  bool WantsSecret() const;
  // Unwraps the key of such a volume with `secret`: kOk makes it readable,
  // a refusal (a wrong secret among them) is recorded as its state.
  Status Unlock(const ApfsSecret* secret);

  u32 Slot() const { return m_slot; }
  // Engine inode numbers of this volume carry its slot and view (ApfsSnapshots.h).
  u64 InodePrefix() const { return ViewPrefix(m_slot, m_view); }
  VolumeState State() const { return m_state; }
  // Why the volume is not readable, for people ("" when it is).
  const char* Reason() const { return m_reason; }
  // The volume's row of a listing.
  void Describe(VolumeEntry* out) const;

  // True once the superblock was read and decoded (even if the trees were refused).
  bool HasSuperBlock() const { return m_hasSuper; }
  // True when both trees are open.
  bool IsOpen() const { return m_fsTree.IsOpen(); }
  const VolumeSuper& Super() const { return m_super; }
  u64 Block() const { return m_block; }
  const char* Name() const { return m_super.name; }
  u64 AllocatedBlocks() const { return m_super.allocatedBlocks; }
  u32 IncompatFeatures() const { return static_cast<u32>(m_super.incompatFeatures); }
  // Names compare without case only on case-insensitive volumes.
  bool IsCaseInsensitive() const { return (IncompatFeatures() & kVolCaseInsensitive) != 0; }
  // Directory keys carry a name hash on case- or normalisation-insensitive
  // volumes, the plain name otherwise.
  bool HasHashedNames() const {
    return (IncompatFeatures() & (kVolCaseInsensitive | kVolNormalisationInsensitive)) != 0;
  }
  bool IsEncrypted() const { return (m_super.flags & kVolFlagUnencrypted) == 0; }
  bool IsSealed() const { return (IncompatFeatures() & kVolSealed) != 0; }

  CApfsBTree* ObjectMap() { return &m_objectMap; }
  CApfsBTree* FsTree() { return &m_fsTree; }
  // The file-extent tree of a sealed volume (keyed by data-stream id and
  // logical address); null for other volumes, whose extents are in FsTree().
  CApfsBTree* ExtentTree() { return IsSealed() && m_extentTree.IsOpen() ? &m_extentTree : nullptr; }
  // Opens another tree over the file-system tree's root (its own cursor).
  Status OpenFsTree(CApfsBTree* tree);
  // The keys of an encrypted volume (unlocked once the trees are open), or null.
  const CApfsKeys* Keys() const { return m_keys; }
  // The password hint of an encrypted volume ("" when none or not read).
  const char* Hint() const;

  // Snapshots (CApfsVolumeSnapshots.cpp). Reads the snapshot metadata tree
  // once (later calls give the first outcome): each snapshot's name,
  // transaction, creation time and superblock copy, checked one by one, so
  // that a damaged snapshot is refused alone. A tree that fails part way
  // keeps the snapshots read before the fault and answers its status.
  // ReadSnapshots also reads and checks every superblock copy, for a full
  // account of each snapshot; ReadSnapshotRecords leaves each copy to be
  // checked when its snapshot is first opened, which is what browsing needs.
  Status ReadSnapshots();
  Status ReadSnapshotRecords();
  u32 SnapshotCount() const { return m_snapshotCount; }
  const SnapshotEntry* Snapshots() const { return m_snapshots; }
  // The view of snapshot `index` with its trees open (made once and kept),
  // or the snapshot's refusal, also recorded in its entry.
  Status OpenSnapshot(u32 index, CApfsVolume** out);
  // 0 for the live volume, n for the view of its n-th snapshot.
  u16 View() const { return m_view; }
  // The transaction a view reads (all ones for the live volume).
  u64 SnapshotXid() const { return m_snapXid; }

 private:
  // Records why the volume cannot be served; returns `status`.
  Status Refuse(VolumeState state, Status status, const char* format, ...) __attribute__((format(printf, 4, 5)));
  // Readable, once a sealed volume's seal was read.
  Status Admit();
  // Reads a sealed volume's integrity object: the hash of its tree's root
  // (CApfsVolumeSeal.cpp).
  Status ReadSeal();
  // Opens the extent tree of a sealed volume and maps the root of its
  // file-system tree, virtual or physical (CApfsVolumeSeal.cpp).
  Status OpenSealedTrees(OmapValue* root);
  // Why a superblock read from `block` cannot be used ("" when it can);
  // `newest` is the last transaction it may carry; `copy`: a snapshot's copy.
  static Status SuperBlockFault(const VolumeSuper& super, std::span<const u8> block, u64 newest, bool copy,
                                char* reason, u32 reasonBytes);
  // Reads snapshot `index`'s superblock copy into `copy` and checks it; a
  // fault is recorded in its entry and logged.
  Status CheckSnapshotCopy(u32 index, VolumeSuper* copy);
  // Makes this volume the view of `live`'s snapshot `view` - 1, whose
  // checked superblock copy is `copy`.
  Status LoadView(CApfsVolume* live, u16 view, const SnapshotEntry& entry, const VolumeSuper& copy);
  void FreeSnapshots();
  // A copy of `text` (its first `length` bytes, terminated) in the text store of the snapshot
  // entries, kept until FreeSnapshots; null without memory.
  const char* KeepSnapshotText(const char* text, u32 length);
  // Records a snapshot's state and the reason for it.
  void NoteSnapshot(SnapshotEntry* entry, VolumeState state, Status status, const char* format, ...)
      __attribute__((format(printf, 5, 6)));
  // The container's cryptography without its secret (empty without one).
  ApfsSecret KeysOnly() const;
  // Records why an encrypted volume stays locked (kErrNoMemory is passed on unrecorded).
  Status RefuseLocked(Status status);

  CApfsSuperBlock* m_container;
  u32 m_slot;
  VolumeState m_state = VolumeState::kAbsent;
  Status m_status = kOk;
  char m_reason[kVolumeReasonBytes]{};
  api::IMemoryManager* m_memory;
  api::ILog* m_log;
  u64 m_block = 0;
  bool m_hasSuper = false;
  bool m_openTried = false;
  VolumeSuper m_super{};
  // Reads the volume's key records and unlocks it with `secret` (no
  // cryptography: locked without reading them).
  Status OpenKeys(const ApfsSecret& secret);

  u64 m_fsRoot = 0;  // physical block of the file-system tree's root
  bool m_fsRootEncrypted = false;
  // A sealed volume's tree may be physical: its ids are then block numbers.
  bool m_fsTreePhysical = false;
  u8 m_rootHash[32]{};
  CApfsKeys* m_keys = nullptr;
  bool m_borrowedKeys = false;  // a view uses its live volume's keys
  CApfsBTree m_objectMap;
  CApfsBTree m_fsTree;
  CApfsBTree m_extentTree;
  u16 m_view = kLiveView;
  u64 m_snapXid = ~0ULL;
  bool m_snapshotsRead = false;
  Status m_snapshotsStatus = kOk;
  bool m_copiesChecked = false;
  u32 m_snapshotCount = 0;
  SnapshotEntry* m_snapshots = nullptr;
  struct TextChunk;
  TextChunk* m_snapshotText = nullptr;  // the newest chunk of the entries' text store
  CApfsVolume** m_views = nullptr;  // one per snapshot, made when first served
};

}  // namespace TORV::apfs
