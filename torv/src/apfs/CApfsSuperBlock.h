#pragma once
// An APFS container opened read-only: block 0, the newest valid checkpoint,
// the container object map and every volume of the container. A volume that
// cannot be read is kept out alone; the container and its other volumes are
// still served.
#include "apfs/ApfsFormat.h"
#include "apfs/CApfsBTree.h"
#include "apfs/CApfsKeys.h"
#include "apfs/CApfsSpaceManager.h"
#include "apfs/CApfsVolume.h"
#include "unixfs/CUnixSuperBlock.h"

namespace TORV::apfs {

// Bytes of block 0 read before the block size is known.
inline constexpr u32 kBlock0Bytes = 4096;

class CApfsSuperBlock : public CUnixSuperBlock {
 public:
  // Idle blocks kept by a container (1 MiB of 4 KiB blocks): enough for the
  // upper levels of the object map and file-system tree and the nodes of the
  // folder being walked. A larger cache mostly holds leaves a walk never
  // comes back to, and each of its blocks is memory the process touches for
  // the first time: on a virtual machine a fresh page costs tens of
  // microseconds, more than reading the block again from the page cache.
  static constexpr u32 kContainerBlockCacheLimit = 256;

  CApfsSuperBlock(api::IMemoryManager* memory, api::ILog* log, u32 blockCacheLimit = kContainerBlockCacheLimit);
  ~CApfsSuperBlock() override;

  Status Init(api::IDeviceRWBlock* device, api::IStringManager* strings, api::ITime* time,
              u32* outFlags) override;
  // The current container superblock (one block).
  const void* GetSuperBlockData() override { return m_current; }
  // The container's block count minus the blocks allocated by its volumes.
  u64 GetFreeBlocks() override;
  u64 GetTotalBlocks() override { return m_container.blockCount; }
  // Files and directories of the presented volume.
  u64 GetTotalObjects() override;
  u64 GetFreeObjects() override { return ~0ULL; }

  // Bytes of the space-manager bitmap (bit n = container block n).
  Status ReadBitmap(void* dst, u32 byteOffset, u32 bytes) override;
  CApfsSpaceManager* SpaceManager() const { return m_spaceManager; }

  // A block buffer of the container's own, free once the checkpoint is chosen.
  u8* ScratchBlock() const { return m_scratch; }
  // Opens the trees of every volume whose superblock allows it, so that a
  // listing also shows the volumes whose trees fail their checks. Serving
  // a volume opens its own trees; this is for callers that list.
  void OpenAllVolumes();

  // Count 0 or 1: one block through the block cache; more: one direct read.
  Status ReadBlock(u64 block, void* buffer, u32 count);
  // ReadBlock of one block holding an object: kErrCorrupt, and a log line,
  // when its checksum does not match.
  Status ReadObject(u64 block, void* buffer);

  bool IsInitialised() const { return m_initialised; }
  const ContainerSuper& Container() const { return m_container; }
  const u8* Block0() const { return m_block0; }
  const u8* Uuid() const { return m_block0 ? m_block0 + 0x48 : nullptr; }
  u64 CheckpointMapBlock() const { return m_mapBlock; }
  u64 CheckpointSuperBlock() const { return m_superBlockBlock; }
  CApfsBTree* ObjectMap() { return &m_objectMap; }
  // Slots of the volume array that were walked: one past the last slot that
  // names a volume (0 when none does).
  u16 VolumeCount() const { return m_volumeCount; }
  // The volume of a slot whose superblock could be read, or null.
  CApfsVolume* Volume(u32 index) const;
  // What became of a slot: absent, readable, locked, sealed or damaged with
  // the reason. Every slot of the array has one, also those past VolumeCount.
  const VolumeEntry& Entry(u32 slot) const;
  const VolumeEntry* Entries() const { return m_entries; }
  // Makes `slot` the one presented, its trees opened: kErrNotFound for a
  // slot that names no volume, the volume's own refusal for one that cannot
  // be read (its entry then says why).
  Status Serve(u32 slot);
  // The slot served when the caller names none (DefaultSlot); with a secret,
  // a volume that waits for one counts as readable. -1 when none is named.
  int ChooseDefault() const;
  u32 ServedSlot() const { return m_servedSlot; }
  // The presented volume (slot 0 until Serve says otherwise); its trees are open.
  CApfsVolume* ServedVolume() const { return Volume(m_servedSlot); }
  // The snapshot view presented as the root instead of the live tree (null:
  // the live tree); its superblock copy gives the object counts.
  void SetServedView(CApfsVolume* view) { m_servedView = view; }
  // What unlocks the encrypted volume Serve is given (null: volumes stay
  // locked); its cryptography alone reads every volume's key records while
  // Init runs. The secret stays the caller's: it is set back to null once
  // the volume is served.
  void SetSecret(const ApfsSecret* secret) { m_secret = secret; }
  const ApfsSecret* Secret() const { return m_secret; }

 protected:
  Status LoadInode(u64 id, bool create, CUnixInode** out) override;

 private:
  Status CheckSuper(const ContainerSuper& sb, bool logFailures);
  Status ReadCandidate(u32 index, ContainerSuper* out, bool* valid);
  Status FindNewestCheckpoint();
  Status ScanForNewest(bool* found);
  Status CheckMapBlock();
  Status LoadVolumes();
  void FreeVolumes();
  void Dump(const char* title, const ContainerSuper& sb);

  u8* m_block0 = nullptr;    // first kBlock0Bytes bytes of block 0
  u8* m_current = nullptr;   // current container superblock
  u8* m_scratch = nullptr;   // candidate being checked
  u8* m_mapCopy = nullptr;   // checkpoint map block
  ContainerSuper m_block0Super{};
  ContainerSuper m_container{};
  u64 m_mapBlock = 0;
  u64 m_superBlockBlock = 0;
  CApfsBTree m_objectMap;
  u16 m_volumeCount = 0;
  u32 m_servedSlot = 0;
  CApfsVolume* m_servedView = nullptr;
  CApfsVolume* m_volumes[kVolumeIdSlots] = {};
  VolumeEntry m_entries[kVolumeIdSlots] = {};
  CApfsSpaceManager* m_spaceManager = nullptr;
  const ApfsSecret* m_secret = nullptr;
  bool m_block0Valid = false;
  bool m_initialised = false;
};

}  // namespace TORV::apfs
