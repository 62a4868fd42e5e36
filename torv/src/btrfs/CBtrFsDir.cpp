/*
 * Lists a directory and looks names up in it, both through FindNextImpl, which turns one directory
 * item into a FileInfo and, if asked, a child inode. A listing steps along DIR_INDEX keys from the
 * position kept in its enumerator; a lookup reinitialises m_enumerator with the name and goes by
 * hash to a DIR_ITEM. ResolveEntry then turns the entry's location into an object id holding both
 * tree and inode number. Init has to succeed first, because it sets the m_tree that these searches
 * use.
 */
#include "btrfs/CBtrFsDir.h"

#include "btrfs/CBtrFsEntryNumerator.h"
#include "btrfs/CBtrFsInode.h"
#include "btrfs/CBtrFsSuperBlock.h"
#include "btrfs/CBtrTree.h"
#include "unixfs/CUnixFileSystem.h"
#include "unixfs/Encoding.h"
#include "unixfs/Log.h"

namespace TORV::Btrfs {

namespace {
// Directory-entry file types.
constexpr u8 kFtRegular = 1;
constexpr u8 kFtDirectory = 2;
constexpr u8 kFtSymlink = 7;
// Attributes the root directory reports besides its inode's.
constexpr u32 kRootAttributes = 0x4000016;
}  // namespace

CBtrFsSuperBlock* CBtrFsDir::Sb() const { return static_cast<CBtrFsSuperBlock*>(m_fs->SuperBlock()); }

// The reference goes back through the superblock, so a directory must be destroyed before its file
// system deletes that superblock. If Init failed before m_holdsTree was set, nothing is released.
CBtrFsDir::~CBtrFsDir() {
  if (m_holdsTree) Sb()->ReleaseTree(m_tree);
}

Status CBtrFsDir::Init(u64 id, CUnixDir* parent, CUnixInode* inode, u32 encoding, const void* name, u32 units) {
  api::ILog* log = m_fs->Log();
  if (Status s = CUnixDir::Init(id, parent, inode, encoding, name, units); s != kOk) return s;
  auto* dirInode = static_cast<CBtrFsInode*>(m_inode);
  CBtrFsSuperBlock* sb = Sb();
  if (Status s = sb->OpenTree(dirInode->TreeId(), &m_tree); s != kOk) return TORV_FAIL(log, s);
  m_holdsTree = m_tree != sb->DefaultTree();
  // In a tree other than the default, a root key offset of 0 or ~0 leaves the directory listable,
  // while 1234 marks a snapshot. In the default tree only a directory with a parent can be
  // flagged, so the root, created with a null parent, still lists.
  const u64 snapshotOf = m_tree->rootKey.offset;
  // A snapshot's tree, or an entry that leads back to the default tree's top:
  // not listed, so a walk never loops or lists a tree twice.
  m_snapshot = (m_holdsTree && snapshotOf != 0 && snapshotOf != ~0ULL) ||
               (!m_holdsTree && parent && dirInode->InodeNumber() == m_tree->rootDirId);
  return kOk;
}

Status CBtrFsDir::GetObjectInfo(FileInfo* info) {
  if (Status s = CFSObject::GetObjectInfo(info); s != kOk) return s;
  info->id = GetId();
  if (m_isRoot) info->attributes |= kRootAttributes;
  return kOk;
}

// The caller owns the new enumerator and must release it. The pattern "*" is what selects the
// listing branch of FindNextImpl.
Status CBtrFsDir::NewEnumerator(u32 flags, CEntryNumerator** out) {
  if (!out) return kErrInvalidArgument;
  *out = nullptr;
  auto* enumerator = new (m_memory) CBtrFsEntryNumerator();
  if (!enumerator) return TORV_FAIL(m_fs->Log(), kErrNoMemory);
  if (Status s = enumerator->Init(m_fs, m_inode, kEncodingUtf8, "*", 1, flags); s != kOk) {
    enumerator->Release();
    return TORV_FAIL(m_fs->Log(), s);
  }
  *out = enumerator;
  return kOk;
}

Status CBtrFsDir::ResolveEntry(const DirEntry& entry, u64* id) {
  api::ILog* log = m_fs->Log();
  const BtrKey& at = entry.location;
  if (at.type == kRootItem) {
    // The id has limited room for the tree number; a larger one would spill out of its field and
    // could name another object.
    if (at.objectid > kMaxTreeIdInId) {
      TORV_ERROR(log, kErrUnsupported, "Subvolume %llx does not fit an object id",
                 static_cast<unsigned long long>(at.objectid));
      return kErrUnsupported;
    }
    // The tree is opened just to learn the inode number of its top directory, which is copied
    // before the reference is given back.
    CBtrTree* tree = nullptr;
    if (Status s = Sb()->OpenTree(at.objectid, &tree); s != kOk) return TORV_FAIL(log, s);
    const u64 dirId = tree->rootDirId;
    Sb()->ReleaseTree(tree);
    if (dirId > kInodeMask) return TORV_FAIL(log, kErrUnsupported);
    *id = MakeId(at.objectid, dirId);
    return kOk;
  }
  if (at.type == kInodeItem && at.offset == 0) {
    if (at.objectid > kInodeMask) {
      TORV_ERROR(log, kErrUnsupported, "Inode %llx does not fit an object id",
                 static_cast<unsigned long long>(at.objectid));
      return kErrUnsupported;
    }
    *id = MakeId(m_tree->Id(), at.objectid);
    return kOk;
  }
  TORV_ERROR(log, kErrCorrupt, "Entry '%.*s' points at (%llx %02X %lld)", static_cast<int>(entry.nameLength),
             reinterpret_cast<const char*>(entry.name), static_cast<unsigned long long>(at.objectid), at.type,
             static_cast<long long>(at.offset));
  return kErrCorrupt;
}

// Returns one entry with kOk, or kErrNotFound when none is left. On success a non-null inode
// receives a reference the caller must release, except under kEnumNamesOnly, where it stays null.
Status CBtrFsDir::FindNextImpl(CEntryNumerator* enumerator, FileInfo* info, CUnixInode** inode) {
  api::ILog* log = m_fs->Log();
  if (inode) *inode = nullptr;
  if (!enumerator || !info) return TORV_FAIL(log, kErrInvalidArgument);
  // Lookups pass through here too, so names inside such a directory are not found either.
  if (m_snapshot) {
    TORV_TRACE(log, kLogOp, "Snapshot enumeration skipped");
    return kErrNotFound;
  }
  auto* e = static_cast<CBtrFsEntryNumerator*>(enumerator);
  const u64 dir = static_cast<CBtrFsInode*>(m_inode)->InodeNumber();
  for (;;) {
    BtrItem item;
    DirEntry entry;
    bool found = false;
    if (e->MatchAll()) {
      const u64 position = e->GetPosition();
      if (position >= kEnumEnd) return kErrNotFound;
      const Status s = m_tree->Search(BtrSearchKey{BtrKey{dir, kDirIndex, position}, kSearchCeil}, &item);
      if (s == kErrKeyNotFound) {
        e->SetPosition(&kEnumEnd);
        return kErrNotFound;
      }
      if (s != kOk) return TORV_FAIL(log, s);
      // The position moves on before the item is decoded, so a decoding failure does not make the
      // next call meet the same item. Index 5 stores 6; index 0x7FFFFFF7 stores kEnumEnd, which
      // ends the listing.
      const u64 next = item.key.offset + 1 < kEnumEnd ? item.key.offset + 1 : kEnumEnd;
      e->SetPosition(&next);
      if (Status d = DecodeDirEntry(item.data, item.size, 0, &entry); d != kOk) return TORV_FAIL(log, d);
      found = true;
    } else {
      // One name: once answered, the enumeration is over.
      if (e->GetPosition() != 0) return kErrNotFound;
      e->SetPosition(&kEnumEnd);
      const Status s = m_tree->Search(BtrSearchKey{BtrKey{dir, kDirItem, e->PatternHash()}, kSearchExact}, &item);
      if (s == kErrKeyNotFound) return kErrNotFound;
      if (s != kOk) return TORV_FAIL(log, s);
      // Names that share a hash share the item: compare each stored name.
      for (u32 at = 0; at < item.size && !found;) {
        if (Status d = DecodeDirEntry(item.data, item.size, at, &entry); d != kOk) return TORV_FAIL(log, d);
        // Entries lie back to back: in a 79-byte item holding entries of 38 and 41 bytes, they are
        // decoded at 0 and 38, and reaching 79 ends the loop.
        at += entry.encodedSize;
        found = entry.nameLength == e->PatternLength() &&
                m_memory->Compare(entry.name, e->Pattern(), entry.nameLength) == 0;
      }
      if (!found) return kErrNotFound;
    }
    *info = FileInfo{};
    m_memory->Copy(info->name, entry.name, entry.nameLength);
    info->name[entry.nameLength] = 0;
    info->nameLength = entry.nameLength;
    info->nameEncoding = kEncodingUtf8;
    TORV_TRACE(log, kLogDetail, "Current Tree (%llx  %02X  %lld)", static_cast<unsigned long long>(m_tree->rootKey.objectid),
               m_tree->rootKey.type, static_cast<long long>(m_tree->rootKey.offset));
    TORV_TRACE(log, kLogDetail, "Found: Key=(%llx  %02X  %lld) '%.*s' Loc=(%llx  %02X  %lld)",
               static_cast<unsigned long long>(item.key.objectid), item.key.type,
               static_cast<long long>(item.key.offset), static_cast<int>(entry.nameLength),
               reinterpret_cast<const char*>(entry.name), static_cast<unsigned long long>(entry.location.objectid),
               entry.location.type, static_cast<long long>(entry.location.offset));
    u64 id = 0;
    Status s = ResolveEntry(entry, &id);
    info->id = id;
    // The type comes from the entry alone, so no inode is read. A subvolume counts as a directory
    // whatever type its entry stores.
    if (s == kOk && (e->Flags() & kEnumNamesOnly)) {
      const bool subvolume = entry.location.type == kRootItem;
      switch (subvolume ? kFtDirectory : entry.type) {
        case kFtDirectory: info->attributes = kAttrDirectory; info->mode = kModeDirectory; break;
        case kFtRegular: info->mode = kModeRegular; break;
        case kFtSymlink: info->attributes = kAttrSymlink; info->mode = kModeSymlink; break;
        default: info->attributes = kAttrSpecial; break;
      }
      return kOk;
    }
    CUnixInode* child = nullptr;
    if (s == kOk) s = m_fs->SuperBlock()->GetInode(id, &child, false);
    if (s == kOk) {
      s = child->GetInfo(info, false);
      info->id = id;
      // The child's reference is either handed to the caller or dropped here, also when GetInfo
      // fails.
      if (s == kOk && inode) {
        *inode = child;
      } else {
        child->Release();
      }
      if (s == kOk) return kOk;
    }
    // A lookup has a single candidate, so its error is returned; a listing loops on from the
    // position already stored.
    if (!e->MatchAll()) return TORV_FAIL(log, s);
    // One broken entry does not hide the rest of the listing.
    TORV_ERROR(log, s, "Entry '%.*s' of directory %llx cannot be read: skipped", static_cast<int>(entry.nameLength),
               reinterpret_cast<const char*>(entry.name), static_cast<unsigned long long>(GetId()));
  }
}

Status CBtrFsDir::LookupImpl(u32 encoding, const void* name, u32 units, FileInfo* info, CUnixInode** inode) {
  api::ILog* log = m_fs->Log();
  if (inode) *inode = nullptr;
  if (units == 0 || units > kMaxNameBytes) return TORV_FAIL(log, kErrNameTooLong);
  if (!name || !info || !m_enumerator) return TORV_FAIL(log, kErrInvalidArgument);
  // Each lookup reuses the one enumerator, and the by-name branch answers only from position 0, so
  // it has to be set up afresh every time. Flags of 0 make FindNextImpl read the inode in full.
  if (Status s = m_enumerator->Init(m_fs, m_inode, encoding, name, units, 0); s != kOk) return TORV_FAIL(log, s);
  if (static_cast<CBtrFsEntryNumerator*>(m_enumerator)->MatchAll()) {
    // "*" is a name here, not a pattern.
    static_cast<CBtrFsEntryNumerator*>(m_enumerator)->SetLiteral();
  }
  return FindNextImpl(m_enumerator, info, inode);
}

}  // namespace TORV::Btrfs
