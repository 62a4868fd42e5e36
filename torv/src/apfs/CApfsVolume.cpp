/*
 * Takes one volume from the block number of its superblock to an open file-system tree, in steps
 * that run in order. Load decodes the superblock into m_super, checks it and settles a state;
 * Unlock can turn a volume locked for want of a secret into a readable one; Open then opens the
 * object map, finds the tree's root and opens the tree. Refusals are recorded by Refuse as a
 * state, a status and a sentence, which Describe copies into a listing row. OpenFsTree reuses the
 * root that Open found.
 */
#include "apfs/CApfsVolume.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "apfs/CApfsSuperBlock.h"
#include "unixfs/Log.h"

namespace TORV::apfs {

CApfsVolume::CApfsVolume(CApfsSuperBlock* container, u32 slot)
    : m_container(container), m_slot(slot), m_memory(container->Memory()), m_log(container->Log()), m_objectMap(container),
      m_fsTree(container), m_extentTree(container) {}

CApfsVolume::~CApfsVolume() {
  FreeSnapshots();
  // A view shares the key set of its live volume; deleting it here too would free it twice.
  if (!m_borrowedKeys) delete m_keys;
}

// Hands `status` back so that a caller can refuse and return in one statement. A reason longer
// than m_reason is cut, but still terminated.
Status CApfsVolume::Refuse(VolumeState state, Status status, const char* format, ...) {
  m_state = state;
  m_status = status;
  va_list args;
  va_start(args, format);
  std::vsnprintf(m_reason, sizeof m_reason, format, args);
  va_end(args);
  // The volume's name is logged only when m_hasSuper is set: before that, m_super may hold bytes
  // that failed the checks.
  if (m_view != kLiveView)
    TORV_ERROR(m_log, status, "volume %u, snapshot of transaction %llu: %s", m_slot,
               static_cast<unsigned long long>(m_snapXid), m_reason);
  else
    TORV_ERROR(m_log, status, "volume %u%s%s%s: %s", m_slot, m_hasSuper ? " '" : "", m_hasSuper ? m_super.name : "",
               m_hasSuper ? "'" : "", m_reason);
  return status;
}

// The status matters as much as the state: a wrong password also gives kLocked, but WantsSecret
// accepts only kErrVolumeLocked, so no second secret is tried on that volume.
Status CApfsVolume::RefuseLocked(Status status) {
  switch (status) {
    case kErrNoMemory:
      return status;
    case kErrVolumeLocked:
      return Refuse(VolumeState::kLocked, status, "encrypted, and no key was given");
    case kErrWrongPassword:
      return Refuse(VolumeState::kLocked, status, "encrypted, and the key given does not unlock it");
    case kErrKeyInSecurityChip:
      return Refuse(VolumeState::kLocked, status, "encrypted, and its key is held by a security chip");
    case kErrNotSupported:
      return Refuse(VolumeState::kLocked, status, "encrypted with a key per file, which is not supported");
    case kErrKeybagDamaged:
      return Refuse(VolumeState::kDamaged, status, "its key records are damaged");
    default:
      return Refuse(VolumeState::kDamaged, status, "its key records cannot be read (status 0x%08x)", status);
  }
}

Status CApfsVolume::Load(u64 block) {
  const u32 blockSize = m_container->BlockSize();
  m_block = block;
  m_hasSuper = false;
  m_openTried = false;
  // The volume counts as damaged until Admit says otherwise, so an early return cannot leave it
  // readable.
  m_state = VolumeState::kDamaged;
  m_status = kOk;
  m_reason[0] = 0;
  // In a container of 1000 blocks, addresses 1 to 999 pass.
  if (block == 0 || block >= m_container->GetTotalBlocks())
    return Refuse(VolumeState::kDamaged, kErrCorrupt, "superblock address 0x%llx is outside the container",
                  static_cast<unsigned long long>(block));
  // The container's scratch block: a listing of many volumes touches no new memory per volume.
  u8* copy = m_container->ScratchBlock();
  if (Status s = m_container->ReadBlocks(block, copy, 1); s != kOk)
    return Refuse(VolumeState::kDamaged, s, "superblock cannot be read (status 0x%08x)", s);
  // Decoded before the checks, so that the trace also shows a superblock that is then refused. The
  // scratch block is shared, so nothing may reuse it before SuperBlockFault has verified the
  // checksum.
  DecodeVolumeSuper({copy, blockSize}, &m_super);
  const u32 magic = m_super.magic;
  TORV_TRACE(m_log, kLogParams, "=== Parameters of APFS volume #%x ======", m_super.index);
  // Printed lowest byte first: 0x42535041 comes out as APSB.
  TORV_TRACE(m_log, kLogParams, "Magic [APSB]    : %c%c%c%c", static_cast<char>(magic), static_cast<char>(magic >> 8),
             static_cast<char>(magic >> 16), static_cast<char>(magic >> 24));
  TORV_TRACE(m_log, kLogParams, "Object id       : 0x%llx", static_cast<unsigned long long>(m_super.header.oid));
  TORV_TRACE(m_log, kLogParams, "Checkpoint id   : 0x%llx", static_cast<unsigned long long>(m_super.header.xid));
  TORV_TRACE(m_log, kLogParams, "Volume name     : %s", m_super.name);
  TORV_TRACE(m_log, kLogParams, "Role            : 0x%x", static_cast<unsigned>(m_super.role));
  TORV_TRACE(m_log, kLogParams, "Blocks used     : 0x%llx", static_cast<unsigned long long>(m_super.allocatedBlocks));
  TORV_TRACE(m_log, kLogParams, "LocTree root    : 0x%llx", static_cast<unsigned long long>(m_super.objectMapOid));
  TORV_TRACE(m_log, kLogParams, "ExtentTree root : 0x%llx", static_cast<unsigned long long>(m_super.extentRefTreeOid));
  TORV_TRACE(m_log, kLogParams, "Dirs            : 0x%llx", static_cast<unsigned long long>(m_super.directoryCount));
  TORV_TRACE(m_log, kLogParams, "Files           : 0x%llx", static_cast<unsigned long long>(m_super.fileCount));
  TORV_TRACE(m_log, kLogParams, "=====================================");

  // The text needs its own buffer: Refuse formats into m_reason, and vsnprintf must not read from
  // the buffer it writes.
  char fault[kVolumeReasonBytes];
  if (Status s = SuperBlockFault(m_super, {copy, blockSize}, m_container->Container().header.xid, false, fault,
                                    sizeof fault);
      s != kOk) {
    if (magic != kApsbMagic) TORV_TRACE(m_log, kLogError, "Invalid apfs volume superblock magic");
    Refuse(VolumeState::kDamaged, s, "%s", fault);
    return s;
  }
  // From here on the fields of m_super may be shown by Refuse and Describe, even if the keys or
  // the seal are refused next.
  m_hasSuper = true;
  // An encrypted volume is read only once its key is unwrapped
  // (CApfsVolumeKeys.cpp); a sealed one once its seal was read.
  // Every slot is listed without the secret: its key records are read (the
  // hint, the refusals that no secret can change), and the secret is tried
  // by Unlock on the one volume chosen, so that a password costs one
  // derivation and is handed to no other volume.
  if (IsEncrypted()) {
    if (Status s = OpenKeys(KeysOnly()); s != kOk) return RefuseLocked(s);
  }
  return Admit();
}

// The first fault found decides the answer. The magic is tested first, so that a block of
// something else is reported as a wrong file system and not as corruption.
Status CApfsVolume::SuperBlockFault(const VolumeSuper& super, std::span<const u8> block, u64 newest, bool copy,
                                    char* reason, u32 reasonBytes) {
  reason[0] = 0;
  if (super.magic != kApsbMagic) {
    std::snprintf(reason, reasonBytes, "superblock has no volume magic");
    return kErrWrongFileSystem;
  }
  if (super.header.type != kObjVolumeSuper) {
    std::snprintf(reason, reasonBytes, "superblock has object type 0x%x", super.header.type);
    return kErrCorrupt;
  }
  // With `newest` at 0x50, transaction 0x50 passes and 0x51 is refused: nothing in a checkpoint
  // can be later than the checkpoint itself.
  if (super.header.xid > newest) {
    std::snprintf(reason, reasonBytes, "superblock is newer than the %s",
                  copy ? "snapshot it belongs to" : "container's checkpoint");
    return kErrCorrupt;
  }
  if (kVerifyChecksums && !ChecksumMatches(block)) {
    std::snprintf(reason, reasonBytes, "superblock checksum does not match");
    return kErrCorrupt;
  }
  return kOk;
}

// The last step of both Load and Unlock. It overwrites the state, status and reason that an
// earlier locked refusal left; a seal that fails keeps the refusal ReadSeal recorded.
Status CApfsVolume::Admit() {
  if (IsSealed()) {
    if (Status s = ReadSeal(); s != kOk) return s;
  }
  m_state = VolumeState::kReadable;
  m_status = kOk;
  m_reason[0] = 0;
  return kOk;
}

// Without a secret in the container the result has no cryptography, and OpenKeys then hands null
// to the key set.
ApfsSecret CApfsVolume::KeysOnly() const {
  ApfsSecret keysOnly;
  if (const ApfsSecret* secret = m_container->Secret()) keysOnly.crypto = secret->crypto;
  return keysOnly;
}

bool CApfsVolume::WantsSecret() const { return m_state == VolumeState::kLocked && m_status == kErrVolumeLocked; }

// A volume that wants no secret answers its recorded status, which is kOk if it is already
// readable. A null or empty-handed secret leaves the locked state as it was, so a later call can
// still try.
Status CApfsVolume::Unlock(const ApfsSecret* secret) {
  if (!WantsSecret()) return m_status;
  if (!secret || !secret->bytes) return m_status;
  // A fresh set of keys: the listing's answered "locked" and keeps that answer.
  delete m_keys;
  // OpenKeys allocates only when m_keys is null. A stale pointer would be used again there, or
  // deleted again by the destructor.
  m_keys = nullptr;
  if (Status s = OpenKeys(*secret); s != kOk) return RefuseLocked(s);
  return Admit();
}

Status CApfsVolume::Open() {
  if (m_openTried) return m_state == VolumeState::kReadable ? kOk : m_status;
  // Returns before m_openTried is set, so a locked volume can be unlocked and then opened.
  if (m_state != VolumeState::kReadable) return m_status;
  m_openTried = true;
  const u32 blockSize = m_container->BlockSize();
  // The map must be open before the root lookups below, and the file-system tree keeps using it
  // for its children.
  if (Status s = m_objectMap.OpenTree(m_super.objectMapOid, true, nullptr); s != kOk)
    return Refuse(VolumeState::kDamaged, s, "object map cannot be opened (status 0x%08x)", s);
  OmapValue root{};
  if (IsSealed()) {
    // Also sets m_fsTreePhysical, which decides below whether the tree gets the object map.
    if (Status s = OpenSealedTrees(&root); s != kOk) return s;
  } else if (Status s = m_objectMap.LookupObject(m_super.rootTreeOid, &root, m_snapXid); s != kOk) {
    return Refuse(VolumeState::kDamaged, s, "file-system tree is not in the object map (status 0x%08x)", s);
  }
  const bool rootEncrypted = (root.flags & kOmapValEncrypted) != 0;
  if (rootEncrypted && !m_keys)
    return Refuse(VolumeState::kDamaged, kErrCorrupt, "volume is not encrypted but its file-system tree root is");
  // An ordinary volume's root may carry only the encrypted flag; a sealed one may also have no
  // header. The root must fill exactly one block: with 4096-byte blocks, a size of 8192 is
  // refused.
  if ((root.flags & ~(kOmapValEncrypted | (IsSealed() ? kOmapValNoHeader : 0))) != 0 || root.size != blockSize) {
    Refuse(VolumeState::kDamaged, kErrWrongFileSystem, "file-system tree root has flags 0x%x and size 0x%x",
           root.flags, root.size);
    return kErrWrongFileSystem;
  }
  // Keep these four settings in step with OpenFsTree, which applies them to further trees over the
  // same root.
  m_fsTree.SetHashedNames(HasHashedNames());
  m_fsTree.SetKeys(m_keys);
  m_fsTree.SetSeal(IsSealed() ? m_rootHash : nullptr);
  m_fsTree.SetObjectMapXid(m_snapXid);
  if (Status s = m_fsTree.OpenTree(root.address, false, m_fsTreePhysical ? nullptr : &m_objectMap, m_super.rootTreeOid,
                                   rootEncrypted);
      s != kOk)
    return Refuse(VolumeState::kDamaged, s, "file-system tree cannot be opened (status 0x%08x)", s);
  // Kept for OpenFsTree, which can then open the root without another lookup.
  m_fsRoot = root.address;
  m_fsRootEncrypted = rootEncrypted;
  return kOk;
}

void CApfsVolume::Describe(VolumeEntry* out) const {
  *out = VolumeEntry{};
  out->slot = m_slot;
  out->state = m_state;
  out->status = m_status;
  std::memcpy(out->reason, m_reason, sizeof out->reason);
  out->hasSuper = m_hasSuper;
  // Slot, state and reason are filled in for every volume; the rest would come from an unchecked
  // superblock.
  if (!m_hasSuper) return;
  static_assert(sizeof out->name == sizeof m_super.name);
  std::memcpy(out->name, m_super.name, sizeof out->name);
  std::memcpy(out->uuid, m_super.uuid, sizeof out->uuid);
  out->role = m_super.role;
  out->caseInsensitive = IsCaseInsensitive();
  out->encrypted = IsEncrypted();
  out->sealed = IsSealed();
  out->snapshots = m_super.snapshotCount;
  out->blocksUsed = m_super.allocatedBlocks;
}

// Needs a successful Open first, since m_fsRoot and m_fsRootEncrypted are set there.
Status CApfsVolume::OpenFsTree(CApfsBTree* tree) {
  if (!tree || !IsOpen()) return TORV_FAIL(m_log, kErrInvalidArgument);
  tree->SetHashedNames(HasHashedNames());
  tree->SetKeys(m_keys);
  tree->SetSeal(IsSealed() ? m_rootHash : nullptr);
  tree->SetObjectMapXid(m_snapXid);
  return tree->OpenTree(m_fsRoot, false, m_fsTreePhysical ? nullptr : &m_objectMap, m_super.rootTreeOid,
                        m_fsRootEncrypted);
}

}  // namespace TORV::apfs
