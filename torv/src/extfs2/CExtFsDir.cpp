#include "extfs2/CExtFsDir.h"

#include "extcommon/ExtCryptName.h"
#include "extcommon/ExtInodeFlags.h"
#include "extfs2/CExtDirEditor.h"
#include "extfs2/CExtEnumerator.h"
#include "extfs2/CExtFsInode.h"
#include "extfs2/CExtSuperBlock.h"
#include "extfs2/ExtDirFormat.h"
#include "extfs2/ExtFormat.h"
#include "unixfs/CUnixBlock.h"
#include "unixfs/CUnixSuperBlock.h"
#include "unixfs/CUnixFileSystem.h"
#include "unixfs/CUnixInode.h"
#include "unixfs/CUnixSuperBlock.h"
#include "unixfs/Encoding.h"
#include "unixfs/Log.h"

namespace TORV::ExtFS2 {

namespace {
constexpr u32 kRoCompatDirNlink = 0x0020;
constexpr u32 kFastLinkBytes = 60;
constexpr u32 kMaxNameBytes = 255;
constexpr u32 kMaxDepth = 4096;  // ".." steps before a folder chain counts as a loop

bool IsDots(const u8* name, u32 length) {
  return (length == 1 && name[0] == '.') || (length == 2 && name[0] == '.' && name[1] == '.');
}
}  // namespace

CExtSuperBlock* CExtFsDir::Sb() const { return static_cast<CExtSuperBlock*>(m_fs->SuperBlock()); }
CExtFsInode* CExtFsDir::Inode() const { return static_cast<CExtFsInode*>(m_inode); }
bool CExtFsDir::Encrypted() const { return Inode()->GetFlags() & kInodeFlagEncrypted; }

Status CExtFsDir::RefuseByFlags(const char* what, u64 number) {
  TORV_ERROR(m_fs->Log(), kErrNotPermitted, "Inode %llu or its folder %llu is immutable or append-only: %s refused",
             static_cast<unsigned long long>(number), static_cast<unsigned long long>(GetId()), what);
  return kErrNotPermitted;
}

Status CExtFsDir::RefuseEncrypted(const char* what) {
  TORV_ERROR(m_fs->Log(), kErrNotSupported, "Directory %llu is encrypted: no %s without its key",
             static_cast<unsigned long long>(GetId()), what);
  return kErrNotSupported;
}

Status CExtFsDir::FindNextImpl(CEntryNumerator* enumerator, FileInfo* info, CUnixInode** inode) {
  api::ILog* log = m_fs->Log();
  if (inode) *inode = nullptr;
  if (!enumerator || !info) return TORV_FAIL(log, kErrInvalidArgument);
  auto* e = static_cast<CExtEnumerator*>(enumerator);
  for (;;) {
    *info = FileInfo{};
    const Status s = e->Step(info);
    if (s != kErrEntryNeedsInode) return s;
    // A name shown encoded says so, whatever its inode holds.
    const u32 encoded = (e->Flags() & kEnumEncryptedNames) && CryptNameIsEncoded(info->nameLength) ? kAttrEncrypted : 0;
    // Skip the inode only where the entry says its kind (volumes without
    // file-type bytes leave it 0): a folder must never pass for a file.
    if ((e->Flags() & kEnumNamesOnly) && info->mode != 0) {
      // Listings tell folders by these bits (FUSE's d_type, rm -r, find).
      info->attributes = AttributesFromMode(info->mode) | encoded;
      return kOk;
    }
    CUnixInode* child = nullptr;
    const Status ls = m_fs->SuperBlock()->GetInode(info->id, &child, false);
    if (ls == kOk) {
      child->GetInfo(info, false);
      info->attributes |= encoded;
      if (inode)
        *inode = child;
      else
        child->Release();
      return kOk;
    }
    if (!e->MatchAll()) return TORV_FAIL(log, ls);
    TORV_ERROR(log, ls, "Inode %llu of '%.*s' cannot be loaded: entry skipped", static_cast<unsigned long long>(info->id),
               static_cast<int>(info->nameLength), info->name);
  }
}

Status CExtFsDir::LookupImpl(u32 encoding, const void* name, u32 units, FileInfo* info, CUnixInode** inode) {
  return LookupByEnumerator(encoding, name, units, info, inode, Encrypted() ? kEnumEncryptedNames : 0);
}

Status CExtFsDir::NewEnumerator(u32 flags, CEntryNumerator** out) {
  return StartOnAll(new (m_memory) CExtEnumerator(), flags | (Encrypted() ? kEnumEncryptedNames : 0), out);
}

// ---- helpers ----

Status CExtFsDir::NewName(u32 encoding, const void* name, u32 units, u8* utf8, u32* length, u32 limit) {
  api::ILog* log = m_fs->Log();
  *length = 0;
  if (!name || units == 0) return TORV_FAIL(log, kErrNameTooLong);
  u32 n = 0;
  if (encoding == kEncodingUtf8) {
    if (units > limit) return TORV_FAIL(log, kErrNameTooLong);
    m_memory->Copy(utf8, name, units);
    n = units;
  } else {
    u8 wide[4 * kMaxShownCryptNameBytes + 4];
    if (!m_fs->Strings() || m_fs->Strings()->Convert(encoding, name, units, kEncodingUtf8, wide, sizeof wide, &n) != kOk)
      return TORV_FAIL(log, kErrBadEncoding);
    if (n == 0 || n > limit) return TORV_FAIL(log, kErrNameTooLong);
    m_memory->Copy(utf8, wide, n);
  }
  for (u32 i = 0; i < n; ++i)
    if (utf8[i] == '/' || utf8[i] == 0) return TORV_FAIL(log, kErrInvalidArgument);
  if (IsDots(utf8, n)) return TORV_FAIL(log, kErrInvalidArgument);
  *length = n;
  return kOk;
}

Status CExtFsDir::Find(const u8* name, u32 length, CExtFsInode** inode) {
  *inode = nullptr;
  FileInfo record{};
  CUnixInode* found = nullptr;
  const Status s = LookupImpl(kEncodingUtf8, name, length, &record, &found);
  if (s != kOk) {
    if (found) found->Release();
    return s;
  }
  if (!found) return TORV_FAIL(m_fs->Log(), kErrNotFound);
  *inode = static_cast<CExtFsInode*>(found);
  return kOk;
}

Status CExtFsDir::CheckSubdirLink(CExtFsInode* parent) {
  const u16 links = parent->LinkCount();
  if (links < kMaxLinks || links == 1) return kOk;
  if (Sb32(Sb()->Raw(), sbf::kRoCompat) & kRoCompatDirNlink) return kOk;
  TORV_ERROR(m_fs->Log(), kErrTooManyLinks, "Directory %llu has %u links: no more subfolders",
             static_cast<unsigned long long>(parent->GetId()), links);
  return kErrTooManyLinks;
}

void CExtFsDir::AddSubdirLink(CExtFsInode* parent, int delta) {
  const u16 links = parent->LinkCount();
  // 1 stands for "too many to count" on DIR_NLINK volumes and stays so.
  if (links == 1) return;
  if (delta > 0) {
    // CheckSubdirLink refused this already where DIR_NLINK is off.
    parent->SetLinkCount(links >= kMaxLinks ? 1 : static_cast<u16>(links + 1));
  } else if (links > 2) {
    parent->SetLinkCount(static_cast<u16>(links - 1));
  }
}

Status CExtFsDir::IsAncestor(u64 ancestor, u64 dir, bool* above) {
  *above = false;
  for (u32 steps = 0; steps < kMaxDepth; ++steps) {
    if (dir == ancestor) {
      *above = true;
      return kOk;
    }
    if (dir == kRootInode) return kOk;
    CUnixInode* inode = nullptr;
    if (Status s = Sb()->GetInode(dir, &inode, false); s != kOk) return TORV_FAIL(m_fs->Log(), s);
    u64 parent = 0;
    {
      // The parent is the ".." entry of the folder's first block.
      u8 head[24];
      u32 done = 0;
      Status s = static_cast<CExtFsInode*>(inode)->DataInInode() ? kErrNotSupported
                                                                   : inode->ReadWrite(0, &done, head, sizeof head, false);
      if (s == kOk && (done != sizeof head || head[6] != 1 || DirRecLen(head, Sb()->BlockSize()) != 12 || head[18] != 2))
        s = kErrCorrupt;
      if (s == kErrNotSupported) {
        // Inline folders keep the parent in the first word of their data.
        s = inode->ReadWrite(0, &done, head, 4, false);
        if (s == kOk) parent = LoadLe32(head);
      } else if (s == kOk) {
        parent = LoadLe32(head + 12);
      }
      inode->Release();
      if (s != kOk) return TORV_FAIL(m_fs->Log(), s);
    }
    if (parent == dir) return kOk;
    dir = parent;
  }
  return TORV_FAIL(m_fs->Log(), kErrCorrupt);
}

void CExtFsDir::Stamp(CExtFsInode* inode, bool modified) {
  inode->StampNow(modified ? CExtFsInode::kStampChange | CExtFsInode::kStampModify : CExtFsInode::kStampChange);
  // Callers change other fields of the inode before stamping it.
  inode->MarkDirty();
}

Status CExtFsDir::NewInode(u32 number, u16 mode, const void* data, u32 dataBytes, u32 targetBytes, bool inBlocks,
                           CExtFsInode** out) {
  api::ILog* log = m_fs->Log();
  CExtSuperBlock* sb = Sb();
  *out = nullptr;
  CUnixInode* made = nullptr;
  if (Status s = sb->GetInode(number, &made, true); s != kOk) return TORV_FAIL(log, s);
  auto* inode = static_cast<CExtFsInode*>(made);
  u8* raw = inode->MutableRaw();
  const bool dir = (mode & kModeTypeMask) == kModeDirectory;
  StoreLe16(raw + 0x00, mode);
  inode->StampNow(CExtFsInode::kStampAccess | CExtFsInode::kStampChange | CExtFsInode::kStampModify |
                  CExtFsInode::kStampCreation);
  StoreLe16(raw + 0x1A, dir ? 2 : 1);
  if (!inBlocks) {
    // Fast links, devices, FIFOs and sockets keep what they have in i_block.
    StoreLe32(raw + 0x20, LoadLe32(raw + 0x20) & ~kInodeFlagExtents);
    for (u32 i = 0; i < 60; ++i) raw[kBlockArea + i] = 0;
    if (dataBytes) m_memory->Copy(raw + kBlockArea, data, dataBytes);
  }
  StoreLe32(raw + 0x20, LoadLe32(raw + 0x20) | ExtInheritedFlags(Inode()->GetFlags(), mode & kModeTypeMask));
  // A link's size is its target's length, also before a long target is
  // written into its block (it is no fast link then).
  if ((mode & kModeTypeMask) == kModeSymlink) StoreLe32(raw + 0x04, targetBytes);
  inode->MarkDirty();
  // Loaded again, so that what the inode decodes from its fields (type,
  // flags, size, a fast link's target) follows them.
  inode->Release();
  if (Status s = sb->GetInode(number, &made, false); s != kOk) return TORV_FAIL(log, s);
  *out = static_cast<CExtFsInode*>(made);
  return kOk;
}

Status CExtFsDir::OpenNew(const u8* name, u32 length, CFSObject** out) {
  if (!out) return kOk;
  return Open(kEncodingUtf8, name, length, out, nullptr);
}

// ---- create ----

Status CExtFsDir::Create(u32 encoding, const void* name, u32 units, u32 mode, const void* target, u32 targetBytes,
                         u64 linkId, CFSObject** out) {
  CChangeScope change(Sb(), CExtSuperBlock::kEntryCredits);
  if (Status s = change.Begun(); s != kOk) return change.End(s);
  return change.End(CreateEntry(encoding, name, units, mode, target, targetBytes, linkId, out));
}

Status CExtFsDir::CreateEntry(u32 encoding, const void* name, u32 units, u32 mode, const void* target,
                              u32 targetBytes, u64 linkId, CFSObject** out) {
  api::ILog* log = m_fs->Log();
  if (out) *out = nullptr;
  if (m_fs->IsReadOnly()) return TORV_FAIL(log, kErrReadOnly);
  if (Status s = Inode()->RefuseUntrusted(); s != kOk) return s;
  // A new name must be encrypted with the folder's key.
  if (Encrypted()) return RefuseEncrypted("new name");
  if (Inode()->GetFlags() & kExtInodeImmutable) return RefuseByFlags("new name", GetId());
  u8 utf8[kMaxNameBytes + 1];
  u32 length = 0;
  if (Status s = NewName(encoding, name, units, utf8, &length); s != kOk) return s;
  FileInfo record{};
  if (Status s = LookupImpl(kEncodingUtf8, utf8, length, &record, nullptr); s != kErrNotFound) {
    if (s == kOk) return kErrEntryNeedsInode;  // the name exists
    return TORV_FAIL(log, s);
  }
  const u16 type = static_cast<u16>(mode & kModeTypeMask);
  if (linkId && targetBytes == 0) return CreateLink(utf8, length, linkId, out);
  if (type == kModeSymlink && (!target || targetBytes == 0 || targetBytes >= Sb()->BlockSize()))
    return TORV_FAIL(log, kErrInvalidArgument);
  if ((type == kModeCharDevice || type == kModeBlockDevice) && targetBytes > kFastLinkBytes)
    return TORV_FAIL(log, kErrInvalidArgument);
  if (type == 0 || (type != kModeRegular && type != kModeDirectory && type != kModeSymlink && type != kModeFifo &&
                    type != kModeSocket && type != kModeCharDevice && type != kModeBlockDevice))
    return TORV_FAIL(log, kErrInvalidArgument);
  CExtSuperBlock* sb = Sb();
  if (type == kModeDirectory) {
    if (Status s = CheckSubdirLink(Inode()); s != kOk) return s;
  }
  u32 number = 0;
  if (Status s = sb->AllocInode(&number); s != kOk) return s == kErrNoSpace ? kErrNoSpace : TORV_FAIL(log, s);
  TORV_TRACE(log, kLogOp, "Create %s '%.*s', i=%x", type == kModeDirectory ? "dir" : "file", static_cast<int>(length),
             reinterpret_cast<const char*>(utf8), number);
  const bool fastLink = type == kModeSymlink && targetBytes < kFastLinkBytes;
  const bool inBlocks = type == kModeRegular || type == kModeDirectory || (type == kModeSymlink && !fastLink);
  CExtFsInode* inode = nullptr;
  Status s = NewInode(number, static_cast<u16>(mode), target, fastLink || !inBlocks ? targetBytes : 0, targetBytes,
                      inBlocks, &inode);
  if (s != kOk) {
    sb->FreeInodeNumber(number);
    return TORV_FAIL(log, s);
  }
  // The body first: a failure before the name is added leaves nothing behind
  // once the new inode is deleted.
  if (type == kModeDirectory) {
    CExtDirEditor body(sb, inode);
    s = body.WriteNewBody(static_cast<u32>(GetId()));
  } else if (type == kModeSymlink && !fastLink) {
    u32 done = 0;
    s = inode->ReadWrite(0, &done, const_cast<void*>(target), targetBytes, true);
    if (s == kOk && done != targetBytes) s = kErrDeviceWrite;
  }
  if (s == kOk) {
    CExtDirEditor editor(sb, Inode());
    s = editor.Add(utf8, length, number, FileTypeOfMode(type));
  }
  if (s != kOk) {
    TORV_ERROR(log, s, "Create '%.*s' failed: inode %u deleted again", static_cast<int>(length),
               reinterpret_cast<const char*>(utf8), number);
    inode->SetLinkCount(0);
    inode->SetDeleteOnRelease(true);
    inode->Release();
    return s;
  }
  if (type == kModeDirectory) {
    AddSubdirLink(Inode(), +1);
    sb->AdjustUsedDirs(number, true);
  }
  Stamp(Inode(), true);
  inode->Release();
  return OpenNew(utf8, length, out);
}

Status CExtFsDir::CreateLink(const u8* name, u32 length, u64 linkId, CFSObject** out) {
  api::ILog* log = m_fs->Log();
  CUnixInode* found = nullptr;
  if (linkId > Sb()->InodesCount()) return TORV_FAIL(log, kErrInvalidArgument);
  if (Status s = Sb()->GetInode(linkId, &found, false); s != kOk) return TORV_FAIL(log, s);
  auto* target = static_cast<CExtFsInode*>(found);
  Status s = target->RefuseUntrusted();
  if (s == kOk) s = Inode()->RefuseUntrusted();
  // A new link changes the inode's count and ctime.
  if (s == kOk && ExtKeepsNames(target->GetFlags())) s = RefuseByFlags("hard link", linkId);
  if (s != kOk) {
    target->Release();
    return s;
  }
  if ((target->GetMode() & kModeTypeMask) == kModeDirectory) {
    TORV_ERROR(log, kErrWrongType, "Inode %llu is a folder: no hard link to it", static_cast<unsigned long long>(linkId));
    s = kErrWrongType;
  } else if (target->LinkCount() == 0) {
    s = TORV_FAIL(log, kErrNotFound);
  } else if (target->LinkCount() >= kMaxLinks) {
    TORV_ERROR(log, kErrTooManyLinks, "Can't create a hardlink for the file: too many links");
    s = kErrTooManyLinks;
  } else {
    CExtDirEditor editor(Sb(), Inode());
    s = editor.Add(name, length, static_cast<u32>(linkId), FileTypeOfMode(target->GetMode()));
    if (s == kOk) {
      target->SetLinkCount(static_cast<u16>(target->LinkCount() + 1));
      Stamp(target, false);
      Stamp(Inode(), true);
    }
  }
  target->Release();
  if (s != kOk) return s;
  return OpenNew(name, length, out);
}

// ---- unlink ----

Status CExtFsDir::Unlink(u32 encoding, const void* name, u32 units) {
  CChangeScope change(Sb(), CExtSuperBlock::kEntryCredits);
  if (Status s = change.Begun(); s != kOk) return change.End(s);
  return change.End(UnlinkEntry(encoding, name, units));
}

Status CExtFsDir::UnlinkEntry(u32 encoding, const void* name, u32 units) {
  api::ILog* log = m_fs->Log();
  if (m_fs->IsReadOnly()) return TORV_FAIL(log, kErrReadOnly);
  if (!name || units == 0) return TORV_FAIL(log, kErrInvalidArgument);
  // An encrypted folder's names are given in their shown form; the entry is
  // removed by its stored bytes (as the kernel does without the key).
  const bool encrypted = Encrypted();
  u8 utf8[kMaxShownCryptNameBytes + 1];
  u32 length = 0;
  if (Status s = NewName(encoding, name, units, utf8, &length, encrypted ? kMaxShownCryptNameBytes : kMaxNameBytes);
      s != kOk)
    return s == kErrInvalidArgument ? kErrNotFound : s;
  CExtFsInode* inode = nullptr;
  if (Status s = Find(utf8, length, &inode); s != kOk) return s;
  u8 stored[kMaxCryptNameBytes];
  const u8* entryName = utf8;
  u32 entryLength = length;
  if (encrypted && CryptNameIsEncoded(length)) {
    if (Status s = DecodeCryptName(reinterpret_cast<const char*>(utf8), length, stored, sizeof stored, &entryLength);
        s != kOk) {
      inode->Release();
      return TORV_FAIL(log, s);
    }
    entryName = stored;
  }
  CExtSuperBlock* sb = Sb();
  const u64 number = inode->GetId();
  const bool dir = (inode->GetMode() & kModeTypeMask) == kModeDirectory;
  // Neither the name nor the inode goes when either record is damaged.
  Status s = inode->RefuseUntrusted();
  if (s == kOk) s = Inode()->RefuseUntrusted();
  if (s != kOk) {
    inode->Release();
    return s;
  }
  if (ExtKeepsNames(inode->GetFlags()) || ExtKeepsNames(Inode()->GetFlags())) {
    s = RefuseByFlags("unlink", number);
  } else if (number == kRootInode || number == GetId()) {
    s = kErrNotFound;
  } else if (dir) {
    bool empty = false;
    CExtDirEditor child(sb, inode);
    if ((s = child.IsEmpty(&empty)) == kOk && !empty) {
      TORV_ERROR(log, kErrDirNotEmpty, "Directory isn't empty - can't delete it!");
      s = kErrDirNotEmpty;
    }
  }
  // The last name of the inode: its deletion must be able to run to the end
  // (a bitmap that fails its checksum would keep its blocks) before the name goes.
  if (s == kOk && (dir || inode->LinkCount() <= 1)) s = inode->TrustDelete();
  if (s != kOk) {
    inode->Release();
    return s;
  }
  TORV_TRACE(log, kLogOp, "Unlink id=%llx", static_cast<unsigned long long>(number));
  {
    CExtDirEditor editor(sb, Inode());
    s = editor.Remove(entryName, entryLength);
  }
  if (s != kOk) {
    inode->Release();
    return TORV_FAIL(log, s);
  }
  if (dir) {
    inode->SetLinkCount(0);
    AddSubdirLink(Inode(), -1);
    sb->AdjustUsedDirs(static_cast<u32>(number), false);
  } else if (inode->LinkCount() > 0) {
    inode->SetLinkCount(static_cast<u16>(inode->LinkCount() - 1));
  }
  Stamp(inode, false);
  Stamp(Inode(), true);
  // The blocks go with the last reference: now, or when the last open
  // object of the inode is closed.
  if (inode->LinkCount() == 0) inode->SetDeleteOnRelease(true);
  inode->Release();
  return kOk;
}

// ---- rename ----

Status CExtFsDir::Rename(u32 encoding, const void* name, u32 units, CDir* newParent, u32 newEncoding,
                         const void* newName, u32 newUnits) {
  const Move move{encoding, name, units, newParent, newEncoding, newName, newUnits, false, nullptr, nullptr, 0};
  CChangeScope change(Sb(), CExtSuperBlock::kEntryCredits);
  if (Status s = change.Begun(); s != kOk) return change.End(s);
  return change.End(MoveEntry(move));
}

Status CExtFsDir::RenameOver(u32 encoding, const void* name, u32 units, CDir* newParent, u32 newEncoding,
                             const void* newName, u32 newUnits, CDir* holdParent, const void* holdName,
                             u32 holdUnits) {
  const Move move{encoding, name, units, newParent, newEncoding, newName, newUnits, true, holdParent, holdName,
                  holdUnits};
  CChangeScope change(Sb(), CExtSuperBlock::kEntryCredits);
  if (Status s = change.Begun(); s != kOk) return change.End(s);
  return change.End(MoveEntry(move));
}

Status CExtFsDir::CheckDisplaced(CExtFsInode* displaced, bool dir, bool hold) {
  api::ILog* log = m_fs->Log();
  if (Status s = displaced->RefuseUntrusted(); s != kOk) return s;
  const bool displacedDir = (displaced->GetMode() & kModeTypeMask) == kModeDirectory;
  if (displacedDir != dir) return displacedDir ? kErrWrongType : kErrNotDirectory;
  if (displaced->GetId() == kRootInode) return kErrInvalidArgument;
  if (displacedDir) {
    // A held folder would need its ".." moved as well: the caller holds it first.
    if (hold) return kErrNotSupported;
    bool empty = false;
    CExtDirEditor child(Sb(), displaced);
    if (Status s = child.IsEmpty(&empty); s != kOk) return s;
    if (!empty) {
      TORV_ERROR(log, kErrDirNotEmpty, "Directory %llu isn't empty: no rename over it",
                 static_cast<unsigned long long>(displaced->GetId()));
      return kErrDirNotEmpty;
    }
  }
  // Its last name: the deletion must be able to run to the end before the name changes hands.
  if (!hold && (displacedDir || displaced->LinkCount() <= 1)) return displaced->TrustDelete();
  return kOk;
}

Status CExtFsDir::MoveEntry(const Move& move) {
  api::ILog* log = m_fs->Log();
  if (!move.newParent) return TORV_FAIL(log, kErrInvalidArgument);
  if (m_fs->IsReadOnly()) return TORV_FAIL(log, kErrReadOnly);
  auto* target = static_cast<CExtFsDir*>(move.newParent);
  auto* holdDir = static_cast<CExtFsDir*>(move.holdParent);
  if (target->GetFileSystem() != m_fs || (holdDir && holdDir->GetFileSystem() != m_fs))
    return TORV_FAIL(log, kErrInvalidArgument);
  // A name cannot be re-encrypted (nor encrypted for the target) without the key.
  if (Encrypted() || target->Encrypted() || (holdDir && holdDir->Encrypted())) {
    const Status refused = RefuseEncrypted("rename");
    // Over a name the refusal must be final: kErrNotSupported would send the
    // caller the two-step way, which removes the taken name before the
    // rename is refused again.
    return move.over ? kErrKeyNotFound : refused;
  }
  u8 from[kMaxNameBytes + 1], to[kMaxNameBytes + 1], held[kMaxNameBytes + 1];
  u32 fromLength = 0, toLength = 0, heldLength = 0;
  if (Status s = NewName(move.encoding, move.name, move.units, from, &fromLength); s != kOk)
    return s == kErrInvalidArgument ? kErrNotFound : s;
  if (Status s = target->NewName(move.newEncoding, move.newName, move.newUnits, to, &toLength); s != kOk) return s;
  if (holdDir) {
    if (Status s = holdDir->NewName(kEncodingUtf8, move.holdName, move.holdUnits, held, &heldLength); s != kOk) return s;
    FileInfo record{};
    if (Status s = holdDir->LookupImpl(kEncodingUtf8, held, heldLength, &record, nullptr); s != kErrNotFound)
      return s == kOk ? kErrEntryNeedsInode : TORV_FAIL(log, s);
  }
  if (target == this && fromLength == toLength && m_memory->Compare(from, to, fromLength) == 0) return kOk;
  // What the new name holds now: refused for a plain rename, replaced by a rename over it.
  CExtFsInode* displaced = nullptr;
  if (!move.over) {
    FileInfo record{};
    if (Status s = target->LookupImpl(kEncodingUtf8, to, toLength, &record, nullptr); s != kErrNotFound)
      return s == kOk ? kErrEntryNeedsInode : TORV_FAIL(log, s);
  } else if (Status s = target->Find(to, toLength, &displaced); s != kOk && s != kErrNotFound) {
    return TORV_FAIL(log, s);
  }
  // Released on every return.
  struct Refs {
    CExtFsInode* displaced;
    CExtFsInode* inode = nullptr;
    ~Refs() {
      if (displaced) displaced->Release();
      if (inode) inode->Release();
    }
  } refs{displaced};
  if (Status s = Find(from, fromLength, &refs.inode); s != kOk) return s;
  CExtFsInode* inode = refs.inode;
  const u64 number = inode->GetId();
  // Two names of one inode: a rename of one over the other changes nothing.
  if (displaced && displaced->GetId() == number) return kOk;
  const u16 mode = inode->GetMode();
  const bool dir = (mode & kModeTypeMask) == kModeDirectory;
  const bool moved = dir && target->GetId() != GetId();
  const bool hold = displaced && holdDir;
  // Every check comes before the first change, so a refusal leaves every name as it was.
  Status s = inode->RefuseUntrusted();
  if (s == kOk) s = Inode()->RefuseUntrusted();
  if (s == kOk) s = target->Inode()->RefuseUntrusted();
  if (s == kOk && hold) s = holdDir->Inode()->RefuseUntrusted();
  // The name leaves its folder and the inode changes (its ctime, a folder's
  // ".."): the flags of all three may forbid it, and those of what it replaces.
  // A name replaced in the target leaves it too, which an append-only folder
  // forbids as it forbids an unlink.
  if (s == kOk && (ExtKeepsNames(inode->GetFlags()) || ExtKeepsNames(Inode()->GetFlags()) ||
                   (target->Inode()->GetFlags() & kExtInodeImmutable) ||
                   (displaced && ExtKeepsNames(target->Inode()->GetFlags())) ||
                   (displaced && ExtKeepsNames(displaced->GetFlags()))))
    s = RefuseByFlags("rename", number);
  if (s == kOk && displaced) s = target->CheckDisplaced(displaced, dir, hold);
  if (s == kOk && moved) {
    // A folder cannot go below itself.
    bool above = false;
    if ((s = IsAncestor(number, target->GetId(), &above)) == kOk && above) {
      TORV_ERROR(log, kErrInvalidArgument, "Folder %llu cannot move into its own subtree",
                 static_cast<unsigned long long>(number));
      s = kErrInvalidArgument;
    }
    // A folder it replaces leaves the count as it was.
    if (s == kOk && !displaced) s = target->CheckSubdirLink(target->Inode());
    // Its ".." must be readable to be changed.
    u32 parent = 0;
    if (s == kOk) {
      CExtDirEditor child(Sb(), inode);
      s = child.GetParent(&parent);
    }
  }
  if (s != kOk) return s;
  s = WriteMove(target, from, fromLength, to, toLength, inode, displaced, hold ? holdDir : nullptr, held, heldLength);
  if (s != kOk) return s == kErrNoSpace ? s : TORV_FAIL(log, s);
  if (moved) {
    AddSubdirLink(Inode(), -1);
    target->AddSubdirLink(target->Inode(), +1);
  }
  if (displaced && !hold) {
    if ((displaced->GetMode() & kModeTypeMask) == kModeDirectory) {
      displaced->SetLinkCount(0);
      target->AddSubdirLink(target->Inode(), -1);
      Sb()->AdjustUsedDirs(static_cast<u32>(displaced->GetId()), false);
    } else if (displaced->LinkCount() > 0) {
      displaced->SetLinkCount(static_cast<u16>(displaced->LinkCount() - 1));
    }
    // The blocks go with the last reference: now, or when its last open object is closed.
    if (displaced->LinkCount() == 0) displaced->SetDeleteOnRelease(true);
  }
  if (displaced) Stamp(displaced, false);
  Stamp(inode, false);
  Stamp(Inode(), true);
  if (target != this) Stamp(target->Inode(), true);
  if (hold && holdDir != target && holdDir != this) Stamp(holdDir->Inode(), true);
  if (hold) FollowOpen(target, displaced->GetId(), dir, to, toLength, holdDir, held, heldLength);
  FollowOpen(this, number, dir, from, fromLength, target, to, toLength);
  return kOk;
}

Status CExtFsDir::WriteMove(CExtFsDir* target, const u8* from, u32 fromLength, const u8* to, u32 toLength,
                            CExtFsInode* inode, CExtFsInode* displaced, CExtFsDir* holdDir, const u8* held,
                            u32 heldLength) {
  const u32 number = static_cast<u32>(inode->GetId());
  const u8 type = FileTypeOfMode(inode->GetMode());
  const bool dir = (inode->GetMode() & kModeTypeMask) == kModeDirectory;
  // Without a journal every step below is on the disk alone, and a kill
  // between two of them is what e2fsck finds. A file must not keep its old
  // name beside the new one there: e2fsck counts the two names as two links
  // and mends nothing, and the next safe save, truncating its temporary
  // file, would empty the saved one with it. A file's old name goes first.
  if (!dir && !Sb()->Journalling())
    return WriteMoveOldNameFirst(target, from, fromLength, to, toLength, number, type, displaced, holdDir, held,
                                 heldLength);
  // Each step adds or points a name before one goes, so a stop between two
  // writes (a kill, a full volume, a block that fails its checksum) leaves
  // every object named; a failed step takes the earlier ones back. A folder
  // left with two names by a kill keeps one of them after e2fsck, which
  // also mends its "..".
  Status s = kOk;
  if (holdDir) {
    CExtDirEditor editor(Sb(), holdDir->Inode());
    s = editor.Add(held, heldLength, static_cast<u32>(displaced->GetId()), FileTypeOfMode(displaced->GetMode()));
    if (s != kOk) return s;
  }
  auto undoHold = [&] {
    if (!holdDir) return;
    CExtDirEditor editor(Sb(), holdDir->Inode());
    Undone(editor.Remove(held, heldLength), "held name");
  };
  {
    CExtDirEditor editor(Sb(), target->Inode());
    s = displaced ? editor.Retarget(to, toLength, number, type) : editor.Add(to, toLength, number, type);
  }
  if (s != kOk) {
    undoHold();
    return s;
  }
  auto undoTarget = [&] {
    CExtDirEditor editor(Sb(), target->Inode());
    Undone(displaced ? editor.Retarget(to, toLength, static_cast<u32>(displaced->GetId()),
                                       FileTypeOfMode(displaced->GetMode()))
                     : editor.Remove(to, toLength),
           "new name");
    undoHold();
  };
  {
    CExtDirEditor editor(Sb(), Inode());
    s = editor.Remove(from, fromLength);
  }
  if (s != kOk) {
    undoTarget();
    return s;
  }
  if (dir && target->GetId() != GetId()) {
    CExtDirEditor child(Sb(), inode);
    s = child.SetParent(static_cast<u32>(target->GetId()));
    if (s != kOk) {
      CExtDirEditor editor(Sb(), Inode());
      Undone(editor.Add(from, fromLength, number, type), "old name");
      undoTarget();
      return s;
    }
  }
  return kOk;
}

Status CExtFsDir::WriteMoveOldNameFirst(CExtFsDir* target, const u8* from, u32 fromLength, const u8* to,
                                        u32 toLength, u32 number, u8 type, CExtFsInode* displaced,
                                        CExtFsDir* holdDir, const u8* held, u32 heldLength) {
  // A stop after the old name is gone and before the new one is there
  // leaves the file without a name, which e2fsck keeps in lost+found: the
  // rename never answered. What it replaces keeps the name until the file
  // takes it, and gets its held name last, so it never has two either.
  Status s = kOk;
  {
    CExtDirEditor editor(Sb(), Inode());
    if ((s = editor.Remove(from, fromLength)) != kOk) return s;
  }
  auto undoOld = [&] {
    CExtDirEditor editor(Sb(), Inode());
    const Status undone = editor.Add(from, fromLength, number, type);
    if (undone != kOk)
      TORV_ERROR(m_fs->Log(), undone,
                 "Directory %llu: a failed rename could not give inode %u its old name back; e2fsck will find it "
                 "without a name and keep it in lost+found",
                 static_cast<unsigned long long>(GetId()), number);
  };
  {
    CExtDirEditor editor(Sb(), target->Inode());
    s = displaced ? editor.Retarget(to, toLength, number, type) : editor.Add(to, toLength, number, type);
  }
  if (s != kOk) {
    undoOld();
    return s;
  }
  if (holdDir) {
    CExtDirEditor editor(Sb(), holdDir->Inode());
    s = editor.Add(held, heldLength, static_cast<u32>(displaced->GetId()), FileTypeOfMode(displaced->GetMode()));
    if (s != kOk) {
      CExtDirEditor back(Sb(), target->Inode());
      Undone(back.Retarget(to, toLength, static_cast<u32>(displaced->GetId()), FileTypeOfMode(displaced->GetMode())),
             "new name");
      undoOld();
      return s;
    }
  }
  return kOk;
}

void CExtFsDir::Undone(Status s, const char* what) {
  if (s != kOk)
    TORV_ERROR(m_fs->Log(), s, "Directory %llu: a failed rename could not take its %s back",
               static_cast<unsigned long long>(GetId()), what);
}

void CExtFsDir::FollowOpen(CExtFsDir* parent, u64 number, bool dir, const u8* name, u32 length, CExtFsDir* newParent,
                           const u8* newName, u32 newLength) {
  for (CFSObject* o = dir ? parent->FirstOpenDir() : parent->FirstOpenFile(); o; o = NextSibling(o)) {
    if (!o->GetInode() || o->GetInode()->GetId() != number) continue;
    if (o->CompareName(kEncodingUtf8, name, length) != kOk) continue;
    parent->RenameChild(o, newParent, kEncodingUtf8, newName, newLength);
    return;
  }
}

}  // namespace TORV::ExtFS2
