#pragma once
// One volume of a container: its superblock, its object map and its
// file-system tree (children translated through that object map).
#include "apfs/ApfsFormat.h"
#include "apfs/CApfsBTree.h"
#include "unixfs/Status.h"
#include "unixfs/UMemBased.h"

namespace TORV::apfs {

class CApfsSuperBlock;
class CApfsKeys;

class CApfsVolume : public UMemBased {
 public:
  explicit CApfsVolume(CApfsSuperBlock* container);
  ~CApfsVolume();
  CApfsVolume(const CApfsVolume&) = delete;
  CApfsVolume& operator=(const CApfsVolume&) = delete;

  // Reads and checks the volume superblock at `block`, then opens the object
  // map and the file-system tree. An encrypted or sealed volume is refused
  // with kErrNotSupported after its superblock has been read.
  Status Load(u64 block);

  // True once the superblock was read and decoded (even if the trees were refused).
  bool HasSuperBlock() const { return m_hasSuper; }
  // True when both trees are open.
  bool IsOpen() const { return m_fsTree.IsOpen(); }
  const VolumeSuper& Super() const { return m_super; }
  const u8* SuperBlockData() const { return m_copy; }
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
  // Opens another tree over the file-system tree's root (its own cursor).
  Status OpenFsTree(CApfsBTree* tree);
  // The keys of an encrypted volume (unlocked once the trees are open), or null.
  const CApfsKeys* Keys() const { return m_keys; }
  // The password hint of an encrypted volume ("" when none or not read).
  const char* Hint() const;

 private:
  CApfsSuperBlock* m_container;
  api::IMemoryManager* m_memory;
  api::ILog* m_log;
  u64 m_block = 0;
  u8* m_copy = nullptr;
  bool m_hasSuper = false;
  VolumeSuper m_super{};
  // Unlocks an encrypted volume with the container's secret.
  Status OpenKeys();

  u64 m_fsRoot = 0;  // physical block of the file-system tree's root
  bool m_fsRootEncrypted = false;
  CApfsKeys* m_keys = nullptr;
  CApfsBTree m_objectMap;
  CApfsBTree m_fsTree;
};

}  // namespace TORV::apfs
