// The sealed side of CApfsVolume: the integrity object that holds the hash of
// the file-system tree's root, and the separate tree of file extents.
#include <cstring>

#include "apfs/ApfsSha256.h"
#include "apfs/CApfsSuperBlock.h"
#include "apfs/CApfsVolume.h"
#include "unixfs/CUnixBlock.h"
#include "unixfs/Log.h"

namespace TORV::apfs {

namespace {

// Versions 1 and 2 are read. Version 0 is refused as corrupt, and 3 or more as not supported.
constexpr u32 kIntegrityVersionHighest = 2;

}  // namespace

// Finds the integrity object through the object map, checks it, keeps its root hash in m_rootHash
// and compares that with the hash of the root block. Open later gives the same m_rootHash to the
// file-system tree.
Status CApfsVolume::ReadSeal() {
  const u32 blockSize = m_container->BlockSize();
  if (!m_super.integrityMetaOid) return Refuse(VolumeState::kDamaged, kErrCorrupt, "sealed, but it names no integrity object");
  // The type must match exactly, because OpenSealedTrees opens this tree by block number, without
  // an object map.
  if (!m_super.fextTreeOid || m_super.fextTreeType != (kObjPhysical | kObjBtreeRoot))
    return Refuse(VolumeState::kDamaged, kErrCorrupt, "sealed, but its file-extent tree is 0x%llx of type 0x%x",
                  static_cast<unsigned long long>(m_super.fextTreeOid), m_super.fextTreeType);
  // The object map is opened again (and kept) when the volume is served.
  if (Status s = m_objectMap.OpenTree(m_super.objectMapOid, true, nullptr); s != kOk)
    return Refuse(VolumeState::kDamaged, s, "object map cannot be opened (status 0x%08x)", s);
  OmapValue where{};
  if (Status s = m_objectMap.LookupObject(m_super.integrityMetaOid, &where, m_snapXid); s != kOk)
    return Refuse(VolumeState::kDamaged, s, "its integrity object is not in the object map (status 0x%08x)", s);
  // The object must be one plain block inside the container; any mapping flag, the encrypted one
  // included, refuses it.
  if (where.flags != 0 || where.size != blockSize || where.address == 0 || where.address >= m_container->GetTotalBlocks())
    return Refuse(VolumeState::kDamaged, kErrCorrupt, "its integrity object is mapped to block 0x%llx (flags 0x%x, size 0x%x)",
                  static_cast<unsigned long long>(where.address), where.flags, where.size);
  CUnixBlockRef ref;
  if (Status s = ref.Load(m_container, where.address); s != kOk)
    return Refuse(VolumeState::kDamaged, s, "its integrity object cannot be read (status 0x%08x)", s);
  const std::span<const u8> block{ref.GetData(), ref.GetSize()};
  IntegrityMeta meta{};
  // The decode comes first, as the other tests read what it filled in. Comparing the object id
  // catches a mapping that leads to some other integrity object.
  if (!DecodeIntegrityMeta(block, &meta) || meta.header.type != kObjIntegrityMeta ||
      meta.header.oid != m_super.integrityMetaOid || (kVerifyChecksums && !ChecksumMatches(block)))
    return Refuse(VolumeState::kDamaged, kErrCorrupt, "its integrity object fails its checks");
  // The object cannot be newer than the superblock that names it: with the superblock at
  // transaction 0x40, an object at 0x41 is refused.
  if (meta.version == 0 || meta.header.xid > m_super.header.xid)
    return Refuse(VolumeState::kDamaged, kErrCorrupt, "its integrity object has version %u and transaction 0x%llx",
                  meta.version, static_cast<unsigned long long>(meta.header.xid));
  // A hash this build does not compute leaves the seal unchecked: such a volume is not served.
  if (meta.hashType != kHashSha256)
    return Refuse(VolumeState::kSealed, kErrNotSupported, "its seal uses hash type %u, which is not supported",
                  meta.hashType);
  // Settled before the broken mark and the root hash are judged, so a newer version is reported as
  // unsupported, not as damaged.
  if (meta.version > kIntegrityVersionHighest)
    return Refuse(VolumeState::kSealed, kErrNotSupported, "its seal has version %u, which is not supported", meta.version);
  // Either sign is enough: the flag, or a transaction other than zero.
  if ((meta.flags & kSealBroken) || meta.brokenXid)
    return Refuse(VolumeState::kDamaged, kErrCorrupt, "its seal is marked broken (transaction 0x%llx)",
                  static_cast<unsigned long long>(meta.brokenXid));
  // The decode succeeds even when the hash does not fit in the object; a null pointer is how it
  // tells.
  if (!meta.rootHash)
    return Refuse(VolumeState::kDamaged, kErrCorrupt, "its root hash at offset 0x%x lies outside its integrity object",
                  meta.rootHashOffset);
  // Copied before the release below, because meta.rootHash points into the block that `ref` holds.
  std::memcpy(m_rootHash, meta.rootHash, sizeof m_rootHash);
  ref.Release();
  // The root is checked now, so that a listing already calls a seal that fails damaged.
  u64 rootBlock = m_super.rootTreeOid;
  // A physical root's id is its block number, so id 0x1234 is read from block 0x1234. Other roots
  // are looked up in the object map.
  if ((m_super.rootTreeType & kObjStorageMask) != kObjPhysical) {
    OmapValue root{};
    if (Status s = m_objectMap.LookupObject(m_super.rootTreeOid, &root, m_snapXid); s != kOk)
      return Refuse(VolumeState::kDamaged, s, "file-system tree is not in the object map (status 0x%08x)", s);
    rootBlock = root.address;
  }
  // Covers both ways of finding the root, since neither the superblock's id nor the mapped address
  // has been range-checked yet.
  if (rootBlock == 0 || rootBlock >= m_container->GetTotalBlocks())
    return Refuse(VolumeState::kDamaged, kErrCorrupt, "file-system tree root 0x%llx is outside the container",
                  static_cast<unsigned long long>(rootBlock));
  if (Status s = ref.Load(m_container, rootBlock); s != kOk)
    return Refuse(VolumeState::kDamaged, s, "file-system tree root cannot be read (status 0x%08x)", s);
  u8 digest[kSha256Bytes];
  // The hash covers the whole block, header included.
  Sha256({ref.GetData(), ref.GetSize()}, digest);
  // kVerifyChecksums switches this comparison as well as the object checksums; the root must still
  // be readable either way.
  if (kVerifyChecksums && std::memcmp(digest, m_rootHash, kSha256Bytes) != 0)
    return Refuse(VolumeState::kDamaged, kErrCorrupt, "its seal does not match the root of its file-system tree");
  return kOk;
}

// Called by Open once the object map is open. It fills `root` for both kinds of tree, so that Open
// can check flags, size and address in one place.
Status CApfsVolume::OpenSealedTrees(OmapValue* root) {
  if (Status s = m_extentTree.OpenTree(m_super.fextTreeOid, false, nullptr); s != kOk)
    return Refuse(VolumeState::kDamaged, s, "file-extent tree cannot be opened (status 0x%08x)", s);
  // A physical tree names its root by block number, and its children by blocks relative to it.
  m_fsTreePhysical = (m_super.rootTreeType & kObjStorageMask) == kObjPhysical;
  // No mapping exists for a physical root, so one is made up: no flags, one block, and the id as
  // address. It passes Open's flag and size checks as it stands.
  if (m_fsTreePhysical) {
    *root = OmapValue{0, m_container->BlockSize(), m_super.rootTreeOid};
    return kOk;
  }
  if (Status s = m_objectMap.LookupObject(m_super.rootTreeOid, root, m_snapXid); s != kOk)
    return Refuse(VolumeState::kDamaged, s, "file-system tree is not in the object map (status 0x%08x)", s);
  return kOk;
}

}  // namespace TORV::apfs
