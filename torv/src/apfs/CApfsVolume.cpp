#include "apfs/CApfsVolume.h"

#include "apfs/CApfsSuperBlock.h"
#include "unixfs/Log.h"

namespace TORV::apfs {

CApfsVolume::CApfsVolume(CApfsSuperBlock* container)
    : m_container(container), m_memory(container->Memory()), m_log(container->Log()), m_objectMap(container),
      m_fsTree(container) {}

CApfsVolume::~CApfsVolume() {
  if (m_copy) m_memory->Free(m_copy);
  delete m_keys;
}

Status CApfsVolume::Load(u64 block) {
  const u32 blockSize = m_container->BlockSize();
  m_block = block;
  m_hasSuper = false;
  if (block == 0 || block >= m_container->GetTotalBlocks()) {
    TORV_ERROR(m_log, kErrCorrupt, "volume superblock address 0x%llx is outside the container",
               static_cast<unsigned long long>(block));
    return kErrCorrupt;
  }
  if (!m_copy && !(m_copy = static_cast<u8*>(m_memory->Alloc(blockSize, 0)))) return TORV_FAIL(m_log, kErrNoMemory);
  if (Status s = m_container->ReadBlocks(block, m_copy, 1); s != kOk) return TORV_FAIL(m_log, s);
  DecodeVolumeSuper({m_copy, blockSize}, &m_super);
  const u32 magic = m_super.magic;
  TORV_TRACE(m_log, kLogParams, "=== Parameters of APFS volume #%x ======", m_super.index);
  TORV_TRACE(m_log, kLogParams, "Magic [APSB]    : %c%c%c%c", static_cast<char>(magic), static_cast<char>(magic >> 8),
             static_cast<char>(magic >> 16), static_cast<char>(magic >> 24));
  TORV_TRACE(m_log, kLogParams, "Object id       : 0x%llx", static_cast<unsigned long long>(m_super.header.oid));
  TORV_TRACE(m_log, kLogParams, "Checkpoint id   : 0x%llx", static_cast<unsigned long long>(m_super.header.xid));
  TORV_TRACE(m_log, kLogParams, "Volume name     : %s", m_super.name);
  TORV_TRACE(m_log, kLogParams, "Blocks used     : 0x%llx", static_cast<unsigned long long>(m_super.allocatedBlocks));
  TORV_TRACE(m_log, kLogParams, "LocTree root    : 0x%llx", static_cast<unsigned long long>(m_super.objectMapOid));
  TORV_TRACE(m_log, kLogParams, "ExtentTree root : 0x%llx", static_cast<unsigned long long>(m_super.extentRefTreeOid));
  TORV_TRACE(m_log, kLogParams, "Dirs            : 0x%llx", static_cast<unsigned long long>(m_super.directoryCount));
  TORV_TRACE(m_log, kLogParams, "Files           : 0x%llx", static_cast<unsigned long long>(m_super.fileCount));
  TORV_TRACE(m_log, kLogParams, "=====================================");

  if (magic != kApsbMagic) {
    TORV_TRACE(m_log, kLogError, "Invalid apfs volume superblock magic");
    return kErrWrongFileSystem;
  }
  if (m_super.header.type != kObjVolumeSuper) {
    TORV_TRACE(m_log, kLogError, "block type of volume superblock is %x, should be %x", m_super.header.type,
               static_cast<unsigned>(kObjVolumeSuper));
    return kErrCorrupt;
  }
  if (m_super.header.xid > m_container->Container().header.xid) {
    TORV_TRACE(m_log, kLogError, "Checkpoint id for volume must be less than for container");
    return kErrCorrupt;
  }
  m_hasSuper = true;
  // An encrypted volume is read only once its key is unwrapped (CApfsVolumeKeys.cpp);
  // a sealed volume keeps its tree in a form this driver does not read.
  if (IsEncrypted()) {
    if (Status s = OpenKeys(); s != kOk) return s;
  }
  if (IsSealed()) {
    TORV_ERROR(m_log, kErrNotSupported, "volume '%s' is sealed", m_super.name);
    return kErrNotSupported;
  }
  if (Status s = m_objectMap.OpenTree(m_super.objectMapOid, true, nullptr); s != kOk) return TORV_FAIL(m_log, s);
  OmapValue root{};
  if (Status s = m_objectMap.LookupObject(m_super.rootTreeOid, &root); s != kOk) return TORV_FAIL(m_log, s);
  const bool rootEncrypted = (root.flags & kOmapValEncrypted) != 0;
  if (rootEncrypted && !m_keys) {
    TORV_ERROR(m_log, kErrCorrupt, "volume '%s' is not encrypted but its root node is", m_super.name);
    return kErrCorrupt;
  }
  if ((root.flags & ~kOmapValEncrypted) != 0 || root.size != blockSize) {
    TORV_ERROR(m_log, kErrWrongFileSystem,
               "volume location offset=0x%x length=0x%x and container block size (0x%x) are different", root.flags,
               root.size, blockSize);
    return kErrWrongFileSystem;
  }
  m_fsTree.SetHashedNames(HasHashedNames());
  m_fsTree.SetKeys(m_keys);
  if (Status s = m_fsTree.OpenTree(root.address, false, &m_objectMap, m_super.rootTreeOid, rootEncrypted); s != kOk)
    return TORV_FAIL(m_log, s);
  m_fsRoot = root.address;
  m_fsRootEncrypted = rootEncrypted;
  return kOk;
}

Status CApfsVolume::OpenFsTree(CApfsBTree* tree) {
  if (!tree || !IsOpen()) return TORV_FAIL(m_log, kErrInvalidArgument);
  tree->SetHashedNames(HasHashedNames());
  tree->SetKeys(m_keys);
  return tree->OpenTree(m_fsRoot, false, &m_objectMap, m_super.rootTreeOid, m_fsRootEncrypted);
}

}  // namespace TORV::apfs
