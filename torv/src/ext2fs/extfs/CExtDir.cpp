#include "ext2fs/extfs/CExtDir.h"

#include <cstring>
#include <functional>
#include <new>
#include <utility>

#include "ext2fs/extfs/CExtEntryNumerator.h"
#include "ext2fs/extfs/CExtFile.h"
#include "ext2fs/extfs/CExtFileSystem.h"
#include "ext2fs/lib/ext2fs/Ext2Error.h"
#include "ext2fs/lib/ext2fs/TvTimes.h"
#include "extcommon/ExtCryptName.h"
#include "extcommon/ExtInodeFlags.h"
#include "unixfs/Encoding.h"
#include "unixfs/Log.h"

namespace TORV::ExtFS {

using ExtFS2::CryptNameIsEncoded;
using ExtFS2::kMaxCryptNameBytes;
using ExtFS2::kMaxShownCryptNameBytes;

namespace {
enum Kind { kAny, kDirOnly, kFileOnly };
// More folders above one than any real tree holds.
constexpr u32 kMaxDepth = 4096;

// One entry of an encrypted folder, found or removed by its stored bytes and
// inode (the library compares names as C strings, which encrypted bytes are not).
struct StoredEntry {
  const char* name;
  u32 length;
  ext2_ino_t ino = 0;  // found: its inode; remove: the inode it must name
  bool remove = false;
  bool done = false;
  ext2_dir_entry* previous = nullptr;  // the entry before, in the same block
  ext2_filsys volume = nullptr;
};

int VisitStored(ext2_ino_t, int entry, struct ext2_dir_entry* dirent, int offset, int, char*, void* data) {
  auto* d = static_cast<StoredEntry*>(data);
  ext2_dir_entry* previous = offset ? d->previous : nullptr;
  d->previous = dirent;
  if (entry == DIRENT_DOT_FILE || entry == DIRENT_DOT_DOT_FILE || entry == DIRENT_CHECKSUM || dirent->inode == 0)
    return 0;
  if (static_cast<u32>(ext2fs_dirent_name_len(dirent)) != d->length ||
      std::memcmp(dirent->name, d->name, d->length) != 0)
    return 0;
  if (!d->remove) {
    d->ino = dirent->inode;
    d->done = true;
    return DIRENT_ABORT;
  }
  if (dirent->inode != d->ino) return 0;
  d->done = true;
  unsigned int length = 0, before = 0;
  // The entry before takes its room; the first of a block becomes free.
  if (!previous || ext2fs_get_rec_len(d->volume, dirent, &length) || ext2fs_get_rec_len(d->volume, previous, &before) ||
      ext2fs_set_rec_len(d->volume, before + length, previous))
    dirent->inode = 0;
  return DIRENT_CHANGED | DIRENT_ABORT;
}
}  // namespace

CExtDir* CExtDir::Create(CExtFileSystem* fs, ext2_ino_t ino, CExtDir* parent, const char* utf8, u32 length,
                         Status* status) {
  Status dummy = kOk;
  if (!status) status = &dummy;
  *status = kErrNoMemory;
  auto* d = new (fs->Memory()) CExtDir(fs, ino, parent);
  if (!d) return nullptr;
  InodeCache* cache = fs->Cache();
  errcode_t rc = 0;
  d->m_held = cache && cache->Handler(ino, &rc);
  if (!d->m_held) {
    d->Release();
    if (cache) *status = Ext2ToStatus(rc);
    return nullptr;
  }
  *status = kOk;
  {
    ext2_inode inode{};
    if (ext2fs_read_inode(fs->Volume(), ino, &inode) == 0) d->m_encrypted = inode.i_flags & EXT4_ENCRYPT_FL;
  }
  // An object whose name cannot be stored keeps none.
  if (length) d->StoreName(kEncodingUtf8, utf8, length);
  return d;
}

CExtDir::CExtDir(CExtFileSystem* fs, ext2_ino_t ino, CExtDir* parent)
    : CDir(nullptr), m_owner(fs), m_parentIno(parent ? parent->Ino() : 0), m_ino(ino) {
  m_memory = fs->Memory();
}

CExtDir::~CExtDir() {
  m_owner->ForgetParent(this);
  if (!m_held) return;
  if (InodeCache* cache = m_owner->Cache())
    if (errcode_t rc = cache->Release(m_ino); rc)
      TORV_ERROR(m_owner->Log(), Ext2ToStatus(rc), "CExtDir: inode %u not released (%ld)", m_ino, static_cast<long>(rc));
}

Status CExtDir::GetObjectInfo(FileInfo* info) {
  if (Status s = m_owner->FillInfo(m_ino, info); s != kOk) return s;
  AddNameTo(info);
  return kOk;
}


Status CExtDir::SetObjectInfo(const FileInfo* info, u32 mask) { return m_owner->ApplyInfo(m_ino, info, mask); }

u64 CExtDir::GetParentId() { return m_parentIno ? m_parentIno : 0xFFFFFFFFULL; }

Status CExtDir::Flush(bool release) {
  if (!release) return kOk;
  // A directory a path handle still uses stays.
  if (RefCount() > 0) return kErrDirNotEmpty;
  Release();
  return kOk;
}

Status CExtDir::EnumXattr(void* buffer, u32 size, u32* total) { return m_owner->ListEa(m_ino, buffer, size, total); }

Status CExtDir::GetXattr(const char* name, u32 nameBytes, void* buffer, u32 size, u32* length) {
  return m_owner->GetEa(m_ino, name, nameBytes, buffer, size, length);
}

Status CExtDir::SetXattr(const char* name, u32 nameBytes, const void* data, u32 size, u32) {
  if (m_encrypted) return RefuseEncrypted("attribute change");
  return m_owner->SetEa(m_ino, name, nameBytes, data, size);
}

Status CExtDir::RefuseEncrypted(const char* what) {
  TORV_ERROR(m_owner->Log(), kErrNotSupported, "Directory %u is encrypted: no %s without its key", m_ino, what);
  return kErrNotSupported;
}

Status CExtDir::KeepFlags(const char* what, ext2_ino_t ino, u32 inodeFlags, u32 folderFlags) {
  ext2_filsys volume = m_owner->Volume();
  for (const auto& [number, mask] : {std::pair<ext2_ino_t, u32>{ino, inodeFlags}, {m_ino, folderFlags}}) {
    if (number == 0 || mask == 0) continue;
    ext2_inode inode{};
    if (errcode_t rc = ext2fs_read_inode(volume, number, &inode); rc) return TORV_FAIL(m_owner->Log(), Ext2ToStatus(rc));
    if (inode.i_flags & mask) {
      TORV_ERROR(m_owner->Log(), kErrNotPermitted, "Inode %u is immutable or append-only: %s refused", number, what);
      return kErrNotPermitted;
    }
  }
  return kOk;
}

errcode_t CExtDir::RemoveEntry(const char* stored, u32 length, ext2_ino_t ino) {
  ext2_filsys volume = m_owner->Volume();
  if (!m_encrypted) return ext2fs_unlink(volume, m_ino, stored, ino, 0);
  StoredEntry d{stored, length, ino, true, false, nullptr, volume};
  if (errcode_t rc = ext2fs_dir_iterate2(volume, m_ino, DIRENT_FLAG_INCLUDE_EMPTY, nullptr, &VisitStored, &d); rc)
    return rc;
  return d.done ? 0 : EXT2_ET_DIR_CORRUPTED;
}

errcode_t CExtDir::StampInode(ext2_ino_t ino, unsigned which) { return m_owner->StampInode(ino, which); }

u32 CExtDir::ShownName(const char* stored, u32 length, char* shown) const {
  if (!m_encrypted || !CryptNameIsEncoded(length)) {
    std::memcpy(shown, stored, length);
    return length;
  }
  return ExtFS2::EncodeCryptName(reinterpret_cast<const u8*>(stored), length, shown, kMaxShownCryptNameBytes);
}

Status CExtDir::Find(u32 encoding, const void* name, u32 units, bool follow, ext2_ino_t* ino, char* utf8,
                     u32* length) {
  if (Status s = m_owner->VolumeStatus(); s != kOk) return s;
  ext2_filsys volume = m_owner->Volume();
  if (m_encrypted && units > 2) {
    // The shown form (ExtCryptName.h) names the stored bytes.
    char shown[kMaxShownCryptNameBytes + 1];
    u32 shownLength = 0;
    if (Status s = m_owner->NameToUtf8(encoding, name, units, shown, &shownLength, kMaxShownCryptNameBytes); s != kOk)
      return s;
    if (Status s = ExtFS2::DecodeCryptName(shown, shownLength, reinterpret_cast<u8*>(utf8), kMaxCryptNameBytes, length);
        s != kOk) {
      TORV_ERROR(m_owner->Log(), s, "Directory %u is encrypted: '%.*s' is no encoded name", m_ino,
                 static_cast<int>(shownLength < 64 ? shownLength : 64), shown);
      return s;
    }
    StoredEntry d{utf8, *length};
    if (errcode_t rc = ext2fs_dir_iterate2(volume, m_ino, 0, nullptr, &VisitStored, &d); rc) return Ext2ToStatus(rc);
    if (!d.done) return kErrNotFound;
    *ino = d.ino;
  } else {
    if (Status s = m_owner->NameToUtf8(encoding, name, units, utf8, length); s != kOk) return s;
    if (errcode_t rc = ext2fs_lookup(volume, m_ino, utf8, static_cast<int>(*length), nullptr, ino); rc)
      return Ext2ToStatus(rc);
    TORV_TRACE(m_owner->Log(), kLogOp, "lookup_proc FOUND name='%.*s'", static_cast<int>(*length), utf8);
  }
  if (follow && m_encrypted) {
    // The target of an encrypted link is encrypted too.
    ext2_inode inode{};
    if (errcode_t rc = ext2fs_read_inode(volume, *ino, &inode); rc) return Ext2ToStatus(rc);
    if (LINUX_S_ISLNK(inode.i_mode) && (inode.i_flags & EXT4_ENCRYPT_FL)) {
      TORV_ERROR(m_owner->Log(), kErrAccessDenied, "Inode %u is encrypted: its target needs the key", *ino);
      return kErrAccessDenied;
    }
  }
  if (follow) {
    ext2_ino_t target = 0;
    errcode_t rc = ext2fs_follow_link(volume, EXT2_ROOT_INO, m_ino, *ino, &target);
    // A link whose target is missing (or that leads round in a loop) is what
    // the name holds: it opens as itself, so that it can still be renamed
    // and removed, as through the kernel.
    // A link to a folder opens as itself too, as through the ext driver:
    // shown as the folder, a rename onto its name would move the file into
    // the folder instead of replacing the link, as the kernel does.
    ext2_inode reached{};
    if (rc == EXT2_ET_FILE_NOT_FOUND || rc == EXT2_ET_SYMLINK_LOOP) {
      TORV_TRACE(m_owner->Log(), kLogOp, "Inode %u: its link leads nowhere; the link itself opens", *ino);
    } else if (rc) {
      return Ext2ToStatus(rc);
    } else if (target != *ino && (rc = ext2fs_read_inode(volume, target, &reached)) != 0) {
      return Ext2ToStatus(rc);
    } else if (target != *ino && LINUX_S_ISDIR(reached.i_mode)) {
      TORV_TRACE(m_owner->Log(), kLogOp, "Inode %u: its link leads to folder %u; the link itself opens", *ino, target);
    } else {
      *ino = target;
    }
  }
  m_owner->SaveLookup(this, *ino, utf8, *length);
  return kOk;
}

Status CExtDir::OpenKind(u32 encoding, const void* name, u32 units, int kind, CFSObject** out, FileInfo* info) {
  if (!out) return TORV_FAIL(m_owner->Log(), kErrInvalidArgument);
  *out = nullptr;
  char utf8[256];
  u32 length = 0;
  ext2_ino_t ino = 0;
  // A file is opened as it is named, a final symbolic link included, so that
  // its target can be read (the engine's other drivers do the same). The
  // target of a link in an encrypted folder is encrypted: the link itself opens.
  if (Status s = Find(encoding, name, units, kind != kFileOnly && !m_encrypted, &ino, utf8, &length); s != kOk)
    return s;
  ext2_inode inode{};
  if (errcode_t rc = ext2fs_read_inode(m_owner->Volume(), ino, &inode); rc) return Ext2ToStatus(rc);
  if (Status s = m_owner->CheckSize(ino, inode); s != kOk) return s;
  const bool dir = LINUX_S_ISDIR(inode.i_mode);
  if ((kind == kDirOnly && !dir) || (kind == kFileOnly && dir)) return kErrNotDirectory;
  Status s = kOk;
  CFSObject* object = nullptr;
  char shown[kMaxShownCryptNameBytes + 1];
  const u32 shownLength = ShownName(utf8, length, shown);
  if (dir) {
    object = CExtDir::Create(m_owner, ino, this, shown, shownLength, &s);
  } else {
    object = CExtFile::Create(m_owner, ino, this, shown, shownLength, &s);
  }
  if (!object) return TORV_FAIL(m_owner->Log(), s);
  if (info) {
    if (s = object->GetObjectInfo(info); s != kOk) {
      object->Release();
      return s;
    }
  }
  *out = object;
  return kOk;
}

Status CExtDir::Open(u32 encoding, const void* name, u32 units, CFSObject** out, FileInfo* info) {
  return OpenKind(encoding, name, units, kAny, out, info);
}

Status CExtDir::OpenDir(u32 encoding, const void* name, u32 units, CFSObject** out, FileInfo* info) {
  return OpenKind(encoding, name, units, kDirOnly, out, info);
}

Status CExtDir::OpenFile(u32 encoding, const void* name, u32 units, CFSObject** out, FileInfo* info) {
  return OpenKind(encoding, name, units, kFileOnly, out, info);
}

Status CExtDir::CloseChild(CFSObject* child) {
  if (!child) return TORV_FAIL(m_owner->Log(), kErrInvalidArgument);
  child->Release();
  return kOk;
}

Status CExtDir::PrepareNewName(u32 encoding, const void* name, u32 units, char* utf8, u32* length) {
  ext2_ino_t ino = 0;
  const Status s = Find(encoding, name, units, false, &ino, utf8, length);
  if (s == kOk) return kErrEntryNeedsInode;  // 0xA000100F: the name exists
  if (s != kErrNotFound) return s;
  m_owner->StampTime();
  if (errcode_t rc = ext2fs_read_bitmaps(m_owner->Volume()); rc) return TORV_FAIL(m_owner->Log(), Ext2ToStatus(rc));
  return kOk;
}

namespace {

// The directory-entry type of a mode (-1 for none).
int EntryType(u16 mode) {
  switch (mode & kModeTypeMask) {
    case 0x4000: return EXT2_FT_DIR;
    case 0x8000: return EXT2_FT_REG_FILE;
    case 0x2000: return EXT2_FT_CHRDEV;
    case 0x6000: return EXT2_FT_BLKDEV;
    case 0x1000: return EXT2_FT_FIFO;
    case 0xC000: return EXT2_FT_SOCK;
    case 0xA000: return EXT2_FT_SYMLINK;
    default: return -1;
  }
}

// Links a name, expanding the directory once when it is full.
errcode_t LinkName(ext2_filsys volume, ext2_ino_t dir, const char* utf8, ext2_ino_t ino, int type) {
  errcode_t rc = ext2fs_link(volume, dir, utf8, ino, type);
  if (rc == EXT2_ET_DIR_NO_SPACE && (rc = ext2fs_expand_dir(volume, dir)) == 0)
    rc = ext2fs_link(volume, dir, utf8, ino, type);
  return rc;
}

}  // namespace

Status CExtDir::Create(u32 encoding, const void* name, u32 units, u32 mode, const void* target, u32 targetBytes,
                       u64 linkId, CFSObject** out) {
  if (out) *out = nullptr;
  if (m_owner->ReadOnly()) return TORV_FAIL(m_owner->Log(), m_owner->ReadOnlyStatus());
  if (Status s = m_owner->VolumeStatus(); s != kOk) return s;
  // A new name must be encrypted with the folder's key.
  if (m_encrypted) return RefuseEncrypted("new name");
  if (Status s = KeepFlags("new name", 0, 0, kExtInodeImmutable); s != kOk) return s;
  if (linkId) return CreateHardLink(encoding, name, units, linkId, out);
  const u16 type = static_cast<u16>(mode & kModeTypeMask);
  const int entryType = EntryType(type);
  if (entryType < 0) return TORV_FAIL(m_owner->Log(), kErrInvalidArgument);
  ext2_filsys volume = m_owner->Volume();
  // A link's target is its data; other kinds take none. A target of a block
  // or more is no link the checker accepts.
  if (type == kModeSymlink ? (!target || targetBytes == 0 || targetBytes >= volume->blocksize)
                           : (target != nullptr || targetBytes != 0))
    return TORV_FAIL(m_owner->Log(), kErrInvalidArgument);
  char utf8[256];
  u32 length = 0;
  if (Status s = PrepareNewName(encoding, name, units, utf8, &length); s != kOk) return s;
  errcode_t rc = 0;
  ext2_inode folder{};
  if ((rc = ext2fs_read_inode(volume, m_ino, &folder))) return TORV_FAIL(m_owner->Log(), Ext2ToStatus(rc));
  const u32 folderFlags = folder.i_flags;
  if (type == kModeDirectory) {
    // The library's directory maker decides the new directory's inode, and
    // writes its block and inode before the entry naming it.
    rc = m_owner->InOrder([&] {
      errcode_t made = ext2fs_mkdir(volume, m_ino, 0, utf8);
      if (made == EXT2_ET_DIR_NO_SPACE && (made = ext2fs_expand_dir(volume, m_ino)) == 0)
        made = ext2fs_mkdir(volume, m_ino, 0, utf8);
      return made;
    });
    if (!rc) rc = StampInode(m_ino, kStampChange | kStampModify);
    if (rc) return TORV_FAIL(m_owner->Log(), Ext2ToStatus(rc));
    // The library gives a new directory the volume's umask; it gets the mode asked for.
    ext2_ino_t dirIno = 0;
    if ((rc = ext2fs_lookup(volume, m_ino, utf8, static_cast<int>(length), nullptr, &dirIno)))
      return TORV_FAIL(m_owner->Log(), Ext2ToStatus(rc));
    InodeCache::Entry* created = m_owner->Cache()->Handler(dirIno, &rc);
    if (!created) return TORV_FAIL(m_owner->Log(), Ext2ToStatus(rc));
    created->Inode()->i_mode = static_cast<u16>(kModeDirectory | (mode & 07777));
    created->Inode()->i_flags |= ExtInheritedFlags(folderFlags, kModeDirectory);
    // The library stamps whole seconds: the new folder takes the stamp its parent took.
    StampInodeTimes(volume, created->Inode(), TvStampUnits(volume),
                    kStampAccess | kStampChange | kStampModify | kStampCreation);
    created->dirty = true;
    if ((rc = m_owner->Cache()->Release(dirIno))) return TORV_FAIL(m_owner->Log(), Ext2ToStatus(rc));
    return out ? OpenKind(kEncodingUtf8, utf8, length, kDirOnly, out, nullptr) : kOk;
  }
  ext2_ino_t ino = 0;
  if ((rc = ext2fs_new_inode(volume, m_ino, type | 0644, nullptr, &ino))) return TORV_FAIL(m_owner->Log(), Ext2ToStatus(rc));
  InodeCache* cache = m_owner->Cache();
  InodeCache::Entry* entry = cache->Create(ino);
  if (!entry) return TORV_FAIL(m_owner->Log(), kErrNoMemory);
  ext2_inode* inode = entry->Inode();
  inode->i_mode = static_cast<u16>(type | (type == kModeSymlink ? 0755 : (mode & 07777)));
  inode->i_links_count = 1;
  inode->i_flags |= ExtInheritedFlags(folderFlags, type);
  if (type == kModeRegular && ext2fs_has_feature_extents(volume->super)) {
    // An empty extent root: magic, no entries, room for four, depth 0.
    inode->i_flags |= EXT4_EXTENTS_FL;
    inode->i_block[0] = 0xF30A;
    inode->i_block[1] = 4;
  }
  if (type == kModeSymlink && targetBytes < sizeof inode->i_block) {
    std::memcpy(inode->i_block, target, targetBytes);
    inode->i_size = targetBytes;
  }
  if ((rc = cache->Flush(ino)) ||
      (rc = m_owner->InOrder([&] { return LinkName(volume, m_ino, utf8, ino, entryType); }))) {
    // Nothing of the inode stays: it was never counted used.
    std::memset(entry->bytes.data(), 0, entry->bytes.size());
    entry->dirty = true;
    cache->Release(ino);
    return TORV_FAIL(m_owner->Log(), Ext2ToStatus(rc));
  }
  ext2fs_inode_alloc_stats2(volume, ino, +1, 0);
  if (type == kModeSymlink && targetBytes >= sizeof inode->i_block) {
    // A long target is file data.
    TvFile* file = nullptr;
    u32 done = 0;
    if (!(rc = TvFile::Open(volume, ino, TvFile::kWrite, &file))) {
      rc = file->Write(target, targetBytes, &done);
      if (!rc && done != targetBytes) rc = EXT2_ET_SHORT_WRITE;
      if (!rc) rc = file->SetSize(false, targetBytes);
      if (errcode_t closed = TvFile::Close(file); !rc) rc = closed;
    }
  }
  if (errcode_t flushed = cache->Flush(ino); !rc) rc = flushed;
  cache->Release(ino);
  if (!rc) rc = StampInode(m_ino, kStampChange | kStampModify);
  if (rc) return TORV_FAIL(m_owner->Log(), Ext2ToStatus(rc));
  return out ? OpenKind(kEncodingUtf8, utf8, length, kFileOnly, out, nullptr) : kOk;
}

Status CExtDir::CreateDir(u32 encoding, const void* name, u32 units, CFSObject** out) {
  return Create(encoding, name, units, kModeDirectory | 0777, nullptr, 0, 0, out);
}

Status CExtDir::CreateFile(u32 encoding, const void* name, u32 units, CFSObject** out) {
  return Create(encoding, name, units, kModeRegular | 0666, nullptr, 0, 0, out);
}

Status CExtDir::CreateSymlink(u32 encoding, const void* name, u32 units, const char* target, CFSObject** out) {
  if (out) *out = nullptr;
  if (!target) return TORV_FAIL(m_owner->Log(), kErrInvalidArgument);
  return Create(encoding, name, units, kModeSymlink | 0755, target, static_cast<u32>(std::strlen(target)), 0, out);
}

Status CExtDir::CreateHardLink(u32 encoding, const void* name, u32 units, u64 targetId, CFSObject** out) {
  if (out) *out = nullptr;
  if (m_owner->ReadOnly()) return TORV_FAIL(m_owner->Log(), m_owner->ReadOnlyStatus());
  if (Status s = m_owner->VolumeStatus(); s != kOk) return s;
  if (m_encrypted) return RefuseEncrypted("new name");
  ext2_filsys volume = m_owner->Volume();
  if (targetId == 0 || targetId > volume->super->s_inodes_count) return TORV_FAIL(m_owner->Log(), kErrInvalidArgument);
  const auto target = static_cast<ext2_ino_t>(targetId);
  // A new link changes the inode's count and ctime.
  if (Status s = KeepFlags("hard link", target, kExtInodeImmutable | kExtInodeAppendOnly, kExtInodeImmutable); s != kOk)
    return s;
  InodeCache* cache = m_owner->Cache();
  errcode_t rc = 0;
  InodeCache::Entry* entry = cache->Handler(target, &rc);
  if (!entry) return TORV_FAIL(m_owner->Log(), Ext2ToStatus(rc));
  ext2_inode* inode = entry->Inode();
  // Only regular files and devices take further names.
  const int type = LINUX_S_ISREG(inode->i_mode) ? EXT2_FT_REG_FILE
                   : LINUX_S_ISCHR(inode->i_mode) ? EXT2_FT_CHRDEV
                   : LINUX_S_ISBLK(inode->i_mode) ? EXT2_FT_BLKDEV
                                                  : -1;
  Status s = type < 0                         ? kErrNotSupported
             : inode->i_links_count == 0      ? kErrBrokenParentChain
             : inode->i_links_count >= 65000  ? 0xA0000138  // too many links
                                              : kOk;
  char utf8[256];
  u32 length = 0;
  if (s == kOk) s = PrepareNewName(encoding, name, units, utf8, &length);
  if (s == kOk) {
    // The count first: a cut before the entry leaves one link too many, which
    // e2fsck lowers, never an entry more than the count.
    ++inode->i_links_count;
    StampInodeTimes(volume, inode, TvStampUnits(volume), kStampChange);
    entry->dirty = true;
    if ((rc = cache->Flush(target)) || (rc = m_owner->InOrder([&] { return LinkName(volume, m_ino, utf8, target, type); }))) {
      --inode->i_links_count;
      entry->dirty = true;
      s = TORV_FAIL(m_owner->Log(), Ext2ToStatus(rc));
    }
  }
  if ((rc = cache->Release(target)) && s == kOk) s = TORV_FAIL(m_owner->Log(), Ext2ToStatus(rc));
  if (s == kOk && (rc = StampInode(m_ino, kStampChange | kStampModify))) s = TORV_FAIL(m_owner->Log(), Ext2ToStatus(rc));
  if (s != kOk) return s;
  return out ? OpenKind(kEncodingUtf8, utf8, length, kFileOnly, out, nullptr) : kOk;
}

Status CExtDir::SetInfoByName(u32 encoding, const void* name, u32 units, const FileInfo* info, u32 mask) {
  if (m_owner->ReadOnly()) return TORV_FAIL(m_owner->Log(), m_owner->ReadOnlyStatus());
  char utf8[256];
  u32 length = 0;
  ext2_ino_t ino = 0;
  if (Status s = Find(encoding, name, units, true, &ino, utf8, &length); s != kOk) return s;
  return m_owner->ApplyInfo(ino, info, mask);
}

Status CExtDir::Unlink(u32 encoding, const void* name, u32 units) {
  if (m_owner->ReadOnly()) return TORV_FAIL(m_owner->Log(), m_owner->ReadOnlyStatus());
  char utf8[256];
  u32 length = 0;
  ext2_ino_t ino = 0;
  if (Status s = Find(encoding, name, units, false, &ino, utf8, &length); s != kOk) return s;
  if (ino == m_ino || ino == EXT2_ROOT_INO) return kErrNotFound;
  constexpr u32 kKeep = kExtInodeImmutable | kExtInodeAppendOnly;
  if (Status s = KeepFlags("unlink", ino, kKeep, kKeep); s != kOk) return s;
  ext2_filsys volume = m_owner->Volume();
  InodeCache* cache = m_owner->Cache();
  errcode_t rc = 0;
  InodeCache::Entry* entry = cache->Handler(ino, &rc);
  if (!entry) return TORV_FAIL(m_owner->Log(), Ext2ToStatus(rc));
  ext2_inode* inode = entry->Inode();
  const bool dir = LINUX_S_ISDIR(inode->i_mode);
  if (dir) {
    Status s = kOk;
    CExtDir* child = CExtDir::Create(m_owner, ino, nullptr, nullptr, 0, &s);
    bool empty = false;
    if (child) s = child->GetDirInfo(&empty, nullptr, nullptr);
    if (child) child->Release();
    if (s != kOk || !empty) {
      cache->Release(ino);
      return s != kOk ? s : kErrDirNotEmpty;
    }
  }
  m_owner->StampTime();
  if ((rc = ext2fs_read_bitmaps(volume)) || (rc = m_owner->InOrder([&] { return RemoveEntry(utf8, length, ino); }))) {
    cache->Release(ino);
    return TORV_FAIL(m_owner->Log(), Ext2ToStatus(rc));
  }
  inode->i_links_count = dir || inode->i_links_count == 0 ? 0 : static_cast<u16>(inode->i_links_count - 1);
  const u64 now = TvStampUnits(volume);
  StampInodeTimes(volume, inode, now, kStampChange);
  if (inode->i_links_count == 0) inode->i_dtime = TvStampSeconds(now);
  entry->dirty = true;
  if (dir) {
    // The removed directory's ".." no longer counts as a link of this one.
    InodeCache::Entry* self = cache->Handler(m_ino, &rc);
    if (self) {
      if (self->Inode()->i_links_count > 2) --self->Inode()->i_links_count;
      self->dirty = true;
      rc = cache->Flush(m_ino);
      cache->Release(m_ino);
    }
    if (rc) {
      cache->Release(ino);
      return TORV_FAIL(m_owner->Log(), Ext2ToStatus(rc));
    }
  }
  if ((rc = StampInode(m_ino, kStampChange | kStampModify))) {
    cache->Release(ino);
    return TORV_FAIL(m_owner->Log(), Ext2ToStatus(rc));
  }
  m_owner->ForgetChild(ino);
  // The last release of an inode without links frees its blocks and the inode.
  if ((rc = cache->Release(ino))) return TORV_FAIL(m_owner->Log(), Ext2ToStatus(rc));
  return kOk;
}

namespace {

// Points a directory's ".." entry at its new parent.
struct DotDot {
  ext2_ino_t parent;
  bool done = false;
};

int SetDotDot(ext2_ino_t, int entry, struct ext2_dir_entry* dirent, int, int, char*, void* data) {
  auto* d = static_cast<DotDot*>(data);
  if (entry != DIRENT_DOT_DOT_FILE) return 0;
  dirent->inode = d->parent;
  d->done = true;
  return DIRENT_CHANGED | DIRENT_ABORT;
}

// Points the entry `name` at another inode, in place.
struct Retarget {
  const char* name;
  u32 length;
  ext2_ino_t from;
  ext2_ino_t to;
  int type;
  bool fileTypes;
  bool done = false;
};

int RetargetEntry(ext2_ino_t, int, struct ext2_dir_entry* dirent, int, int, char*, void* data) {
  auto* r = static_cast<Retarget*>(data);
  if (dirent->inode != r->from || static_cast<u32>(ext2fs_dirent_name_len(dirent)) != r->length ||
      std::memcmp(dirent->name, r->name, r->length) != 0)
    return 0;
  dirent->inode = r->to;
  if (r->fileTypes) ext2fs_dirent_set_file_type(dirent, r->type);
  r->done = true;
  return DIRENT_CHANGED | DIRENT_ABORT;
}

Status AddLinks(ext2_filsys volume, ext2_ino_t ino, int delta) {
  ext2_inode inode{};
  if (errcode_t rc = ext2fs_read_inode(volume, ino, &inode); rc) return Ext2ToStatus(rc);
  if (delta < 0 && inode.i_links_count == 0) return kOk;
  inode.i_links_count = static_cast<u16>(inode.i_links_count + delta);
  if (errcode_t rc = ext2fs_write_inode(volume, ino, &inode); rc) return Ext2ToStatus(rc);
  return kOk;
}

}  // namespace

Status CExtDir::ResolveRename(u32 encoding, const void* name, u32 units, CDir* newParent, u32 newEncoding,
                              const void* newName, u32 newUnits, RenameNames* n) {
  if (m_owner->ReadOnly()) return TORV_FAIL(m_owner->Log(), m_owner->ReadOnlyStatus());
  n->target = newParent ? dynamic_cast<CExtDir*>(newParent) : this;
  if (!n->target) return TORV_FAIL(m_owner->Log(), kErrInvalidArgument);
  // A name cannot be re-encrypted (nor encrypted for the target) without the key.
  if (m_encrypted || n->target->m_encrypted) return RefuseEncrypted("rename");
  Status s = n->target->Find(newEncoding, newName, newUnits, false, &n->existing, n->to, &n->toLength);
  if (s == kErrNotFound) n->existing = 0;
  if (s != kOk && s != kErrNotFound) return s;
  if (s = Find(encoding, name, units, false, &n->ino, n->from, &n->fromLength); s != kOk) return s;
  // The name leaves this folder and the inode changes (its ctime, a folder's
  // ".."): the flags of all three may forbid it, and those of what it replaces.
  constexpr u32 kKeep = kExtInodeImmutable | kExtInodeAppendOnly;
  if (s = KeepFlags("rename", n->ino, kKeep, kKeep); s != kOk) return s;
  // A name replaced in the target leaves it, which an append-only folder forbids.
  return n->target->KeepFlags("rename", n->existing, kKeep, n->existing ? kKeep : kExtInodeImmutable);
}

Status CExtDir::Rename(u32 encoding, const void* name, u32 units, CDir* newParent, u32 newEncoding,
                       const void* newName, u32 newUnits) {
  RenameNames n;
  Status s = ResolveRename(encoding, name, units, newParent, newEncoding, newName, newUnits, &n);
  if (s != kOk) return s;
  if (n.existing) return kErrEntryNeedsInode;  // 0xA000100F: the new name exists
  CExtDir* target = n.target;
  const ext2_ino_t ino = n.ino;
  ext2_filsys volume = m_owner->Volume();
  ext2_inode inode{};
  if (errcode_t rc = ext2fs_read_inode(volume, ino, &inode); rc) return TORV_FAIL(m_owner->Log(), Ext2ToStatus(rc));
  const int type = EntryType(inode.i_mode);
  if (type < 0) return TORV_FAIL(m_owner->Log(), kErrInvalidArgument);
  const bool movedDir = type == EXT2_FT_DIR && target->m_ino != m_ino;
  if (movedDir) {
    // A directory may not move below itself. The walk up is bounded: ".."
    // entries that form a cycle never reach the root.
    ext2_ino_t up = target->m_ino;
    for (u32 steps = 0; up != EXT2_ROOT_INO; ++steps) {
      if (up == ino) return TORV_FAIL(m_owner->Log(), kErrInvalidArgument);
      if (steps == kMaxDepth) {
        TORV_ERROR(m_owner->Log(), kErrCorrupt, "Rename: the parents of folder %u never reach the root", target->m_ino);
        return kErrCorrupt;
      }
      ext2_ino_t parent = 0;
      if (errcode_t rc = ext2fs_lookup(volume, up, "..", 2, nullptr, &parent); rc || parent == up) break;
      up = parent;
    }
  }
  m_owner->StampTime();
  if (errcode_t rc = ext2fs_read_bitmaps(volume); rc) return TORV_FAIL(m_owner->Log(), Ext2ToStatus(rc));
  errcode_t rc = 0;
  if (type == EXT2_FT_DIR) {
    // A folder's new name is on the disk before the old one goes: a cut in
    // between leaves two names, of which e2fsck keeps one and mends "..".
    if ((rc = m_owner->InOrder([&] { return LinkName(volume, target->m_ino, n.to, ino, type); })))
      return TORV_FAIL(m_owner->Log(), Ext2ToStatus(rc));
    if ((rc = m_owner->InOrder([&] { return ext2fs_unlink(volume, m_ino, n.from, ino, 0); }))) {
      if (m_owner->InOrder([&] { return ext2fs_unlink(volume, target->m_ino, n.to, ino, 0); }))
        TORV_ERROR(m_owner->Log(), Ext2ToStatus(rc), "Rename: folder %u keeps its new name beside the old one", ino);
      return TORV_FAIL(m_owner->Log(), Ext2ToStatus(rc));
    }
  } else if ((rc = MoveFileName(n, type, [&] {
                return LinkName(volume, target->m_ino, n.to, ino, type);
              }))) {
    return TORV_FAIL(m_owner->Log(), Ext2ToStatus(rc));
  }
  m_owner->ForgetChild(ino);
  if (movedDir) {
    DotDot d{target->m_ino};
    if ((rc = m_owner->InOrder(
             [&] { return ext2fs_dir_iterate2(volume, ino, DIRENT_FLAG_INCLUDE_EMPTY, nullptr, &SetDotDot, &d); })))
      return TORV_FAIL(m_owner->Log(), Ext2ToStatus(rc));
    if (s = AddLinks(volume, m_ino, -1); s != kOk) return TORV_FAIL(m_owner->Log(), s);
    if (s = AddLinks(volume, target->m_ino, +1); s != kOk) return TORV_FAIL(m_owner->Log(), s);
  }
  return StampMoved(target, ino);
}

errcode_t CExtDir::MoveFileName(const RenameNames& n, int type, const std::function<errcode_t()>& name) {
  // The old name goes first: a file left with both names by a stop in
  // between would count two links for e2fsck, which mends nothing, and the
  // next safe save, truncating its temporary file, would empty the saved
  // one with it. A stop after the old name is gone leaves the file without
  // a name, which e2fsck keeps in lost+found: the rename never answered.
  ext2_filsys volume = m_owner->Volume();
  if (errcode_t rc = m_owner->InOrder([&] { return ext2fs_unlink(volume, m_ino, n.from, n.ino, 0); }); rc) return rc;
  const errcode_t rc = m_owner->InOrder(name);
  if (!rc) return 0;
  if (errcode_t undone = m_owner->InOrder([&] { return LinkName(volume, m_ino, n.from, n.ino, type); }); undone)
    TORV_ERROR(m_owner->Log(), Ext2ToStatus(undone),
               "Rename: file %u could not get its old name back in folder %u; e2fsck will keep it in lost+found",
               n.ino, m_ino);
  return rc;
}

Status CExtDir::StampMoved(CExtDir* target, ext2_ino_t ino) {
  // Both folders changed, and so did the moved inode.
  errcode_t rc = 0;
  if ((rc = StampInode(m_ino, kStampChange | kStampModify)) ||
      (target->m_ino != m_ino && (rc = StampInode(target->m_ino, kStampChange | kStampModify))) ||
      (rc = StampInode(ino, kStampChange)))
    return TORV_FAIL(m_owner->Log(), Ext2ToStatus(rc));
  return kOk;
}

Status CExtDir::RenameOver(u32 encoding, const void* name, u32 units, CDir* newParent, u32 newEncoding,
                           const void* newName, u32 newUnits, CDir* holdParent, const void*, u32) {
  // Refusals are final: kErrNotSupported sends the caller the two-step way,
  // which removes the taken name before the rename is refused again.
  if (const CExtDir* target = newParent ? dynamic_cast<CExtDir*>(newParent) : this;
      target && (m_encrypted || target->m_encrypted)) {
    RefuseEncrypted("rename");
    return kErrKeyNotFound;
  }
  RenameNames n;
  if (Status s = ResolveRename(encoding, name, units, newParent, newEncoding, newName, newUnits, &n); s != kOk)
    return s;
  // Holding what an open object was named, and folders, go the two-step way.
  if (holdParent) return kErrNotSupported;
  if (!n.existing) return Rename(encoding, name, units, newParent, newEncoding, newName, newUnits);
  CExtDir* target = n.target;
  const ext2_ino_t ino = n.ino, existing = n.existing;
  if (ino == existing) return kOk;
  ext2_filsys volume = m_owner->Volume();
  ext2_inode inode{}, displaced{};
  if (errcode_t rc = ext2fs_read_inode(volume, ino, &inode); rc) return TORV_FAIL(m_owner->Log(), Ext2ToStatus(rc));
  if (errcode_t rc = ext2fs_read_inode(volume, existing, &displaced); rc)
    return TORV_FAIL(m_owner->Log(), Ext2ToStatus(rc));
  const int type = EntryType(inode.i_mode);
  if (type < 0) return TORV_FAIL(m_owner->Log(), kErrInvalidArgument);
  if (LINUX_S_ISDIR(inode.i_mode) || LINUX_S_ISDIR(displaced.i_mode)) return kErrNotSupported;
  m_owner->StampTime();
  if (errcode_t rc = ext2fs_read_bitmaps(volume); rc) return TORV_FAIL(m_owner->Log(), Ext2ToStatus(rc));
  // Each entry change is durable before the next, and before the displaced
  // inode is freed: a cut never leaves the name on an inode gone free.
  Retarget r{n.to, n.toLength, existing, ino, type, ext2fs_has_feature_filetype(volume->super) != 0};
  if (errcode_t rc = MoveFileName(n, type, [&] {
        const errcode_t found = ext2fs_dir_iterate2(volume, target->m_ino, 0, nullptr, &RetargetEntry, &r);
        return found ? found : r.done ? 0 : EXT2_ET_FILE_NOT_FOUND;
      });
      rc)
    return TORV_FAIL(m_owner->Log(), rc == EXT2_ET_FILE_NOT_FOUND ? kErrNotFound : Ext2ToStatus(rc));
  m_owner->ForgetChild(ino);
  m_owner->ForgetChild(existing);
  // The displaced inode loses the link; its last release frees it.
  InodeCache* cache = m_owner->Cache();
  errcode_t rc = 0;
  if (InodeCache::Entry* entry = cache->Handler(existing, &rc)) {
    ext2_inode* old = entry->Inode();
    old->i_links_count = old->i_links_count ? static_cast<u16>(old->i_links_count - 1) : 0;
    const u64 now = TvStampUnits(volume);
    StampInodeTimes(volume, old, now, kStampChange);
    if (old->i_links_count == 0) old->i_dtime = TvStampSeconds(now);
    entry->dirty = true;
    rc = cache->Release(existing);
  }
  if (rc) return TORV_FAIL(m_owner->Log(), Ext2ToStatus(rc));
  return StampMoved(target, ino);
}

Status CExtDir::LookupId(u32 encoding, const void* name, u32 units, u64* id, bool followLink) {
  char utf8[256];
  u32 length = 0;
  ext2_ino_t ino = 0;
  if (Status s = Find(encoding, name, units, followLink, &ino, utf8, &length); s != kOk) return s;
  if (id) *id = ino;
  return kOk;
}

Status CExtDir::Lookup(u32 encoding, const void* name, u32 units, FileInfo* info) {
  char utf8[256];
  u32 length = 0;
  ext2_ino_t ino = 0;
  if (Status s = Find(encoding, name, units, true, &ino, utf8, &length); s != kOk) return s;
  if (!info) return kOk;
  if (Status s = m_owner->FillInfo(ino, info); s != kOk) return s;
  info->nameLength = static_cast<u16>(ShownName(utf8, length, reinterpret_cast<char*>(info->name)));
  info->nameEncoding = kEncodingUtf8;
  if (m_encrypted && CryptNameIsEncoded(length)) info->attributes |= kAttrEncrypted;
  return kOk;
}

Status CExtDir::ResolveLink(u32 encoding, const void* name, u32 units, FileInfo* info) {
  char utf8[256];
  u32 length = 0;
  ext2_ino_t ino = 0;
  if (Status s = Find(encoding, name, units, false, &ino, utf8, &length); s != kOk) return s;
  ext2_inode inode{};
  if (errcode_t rc = ext2fs_read_inode(m_owner->Volume(), ino, &inode); rc) return Ext2ToStatus(rc);
  if (!LINUX_S_ISLNK(inode.i_mode)) return kErrNotFound;
  ext2_ino_t target = 0;
  if (errcode_t rc = ext2fs_follow_link(m_owner->Volume(), EXT2_ROOT_INO, m_ino, ino, &target); rc)
    return Ext2ToStatus(rc);
  return info ? m_owner->FillInfo(target, info) : kOk;
}

Status CExtDir::ReadLinkByName(u32 encoding, const void* name, u32 units, void* buffer, u32 size, u32* length) {
  CFSObject* object = nullptr;
  char utf8[256];
  u32 nameLength = 0;
  ext2_ino_t ino = 0;
  if (Status s = Find(encoding, name, units, false, &ino, utf8, &nameLength); s != kOk) return s;
  Status s = kOk;
  object = CExtFile::Create(m_owner, ino, this, utf8, nameLength, &s);
  if (!object) return s;
  s = static_cast<CExtFile*>(object)->ReadLink(buffer, size, length);
  object->Release();
  return s;
}

Status CExtDir::StartFind(CEntryNumerator** out, u32 flags) {
  if (!out) return TORV_FAIL(m_owner->Log(), kErrInvalidArgument);
  *out = nullptr;
  if (Status s = m_owner->VolumeStatus(); s != kOk) return s;
  Status s = kOk;
  *out = CExtEntryNumerator::Create(m_owner->Memory(), m_owner->Volume(), m_ino, flags, &s);
  return *out ? kOk : TORV_FAIL(m_owner->Log(), s);
}

Status CExtDir::FindNext(CEntryNumerator* enumerator, FileInfo* info) {
  if (!enumerator || !info) return TORV_FAIL(m_owner->Log(), kErrInvalidArgument);
  if (Status s = m_owner->VolumeStatus(); s != kOk) return s;
  auto* e = static_cast<CExtEntryNumerator*>(enumerator);
  const CExtEntryNumerator::Entry* entry = e->Next();
  if (!entry) return kErrNotFound;
  const bool namesOnly = (e->Flags() & kEnumNamesOnly) &&
                         ext2fs_has_feature_filetype(m_owner->Volume()->super);
  if (namesOnly) {
    std::memset(info, 0, sizeof *info);
    info->id = entry->ino;
    info->attributes = entry->fileType == EXT2_FT_DIR ? 0x10u : entry->fileType == EXT2_FT_SYMLINK ? 0x400u : 0u;
  } else if (Status s = m_owner->FillInfo(entry->ino, info); s != kOk) {
    TORV_TRACE(m_owner->Log(), kLogError, "assert CExtDir::FindNext GetObjectInfo err=%x", s);
    return s;
  }
  // Entries hold at most 255 bytes, and their shown form 340.
  const u32 length = static_cast<u32>(entry->name.size() <= kMaxCryptNameBytes ? entry->name.size() : kMaxCryptNameBytes);
  info->nameLength = static_cast<u16>(ShownName(entry->name.data(), length, reinterpret_cast<char*>(info->name)));
  info->nameEncoding = kEncodingUtf8;
  if (m_encrypted && CryptNameIsEncoded(length)) info->attributes |= kAttrEncrypted;
  return kOk;
}

Status CExtDir::GetDirInfo(bool* isEmpty, u32* subdirs, u32* files) {
  if (Status s = m_owner->VolumeStatus(); s != kOk) return s;
  Status s = kOk;
  CExtEntryNumerator* e = CExtEntryNumerator::Create(m_owner->Memory(), m_owner->Volume(), m_ino, 0, &s);
  if (!e) return s;
  u32 dirs = 0, others = 0;
  while (const CExtEntryNumerator::Entry* entry = e->Next()) {
    if (entry->name == "." || entry->name == "..") continue;
    (entry->fileType == EXT2_FT_DIR ? dirs : others)++;
  }
  e->Release();
  if (isEmpty) *isEmpty = dirs + others == 0;
  if (subdirs) *subdirs = dirs;
  if (files) *files = others;
  return kOk;
}

}  // namespace TORV::ExtFS
