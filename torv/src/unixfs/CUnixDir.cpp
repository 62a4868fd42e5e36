/*
 * Implements the driver-independent part of a directory: its lists of open children, lookups,
 * opening, enumeration and path walking. Open looks a name up, builds a directory or file object
 * from the record and lets its Init link it into this directory. Lookups and searches end in
 * FindNextImpl or LookupImpl, while the creating calls all lead to Create, which is refused here.
 * Paths and symbolic links are resolved by PathWalk, whose Resolve and Follow call each other
 * until a target is no link.
 */
#include "unixfs/CUnixDir.h"

#include "unixfs/CEntryNumerator.h"
#include "unixfs/CUnixFile.h"
#include "unixfs/CUnixFileSystem.h"
#include "unixfs/CUnixInode.h"
#include "unixfs/CUnixSuperBlock.h"
#include "unixfs/Encoding.h"
#include "unixfs/Log.h"

namespace TORV {

// ---- lifetime ----

Status CUnixDir::Init(u64 id, CUnixDir* parent, CUnixInode* inode, u32 encoding, const void* name,
                      u32 units) {
  api::ILog* log = m_fs->Log();
  m_inode = inode;  // owned from here on, even when a later step fails
  if (!m_inode) {
    // The caller may pass an inode it already holds from a lookup; only without one is it fetched
    // by id.
    if (Status s = m_fs->SuperBlock()->GetInode(id, &m_inode, false); s != kOk) return TORV_FAIL(log, s);
  }
  if (Status s = NewEnumerator(0, &m_enumerator); s != kOk) return TORV_FAIL(log, s);
  // Linking comes before the name is stored, so an object whose name is refused already sits in
  // the parent's list when its opener releases it.
  if (parent) parent->LinkChild(this);
  if (Status s = StoreName(encoding, name, units); s != kOk) return TORV_FAIL(log, s);
  return kOk;
}

// Both loops read the list head again each time, so they rely on Flush(true) taking the released
// child out of this directory's list.
CUnixDir::~CUnixDir() {
  while (m_openDirs) m_openDirs->Flush(true);
  while (m_openFiles) m_openFiles->Flush(true);
  if (m_enumerator) m_enumerator->Release();
}

// Pushes the child at the front of the list for its type. Its old links are overwritten, so it
// must not be in another list; AttachChild unlinks it first for that reason.
void CUnixDir::LinkChild(CFSObject* child) {
  CFSObject*& head = child->IsDir() ? m_openDirs : m_openFiles;
  child->m_parent = this;
  child->m_prevSibling = nullptr;
  child->m_nextSibling = head;
  if (head) head->m_prevSibling = child;
  head = child;
}

void CUnixDir::UnlinkChild(CFSObject* child) {
  CFSObject*& head = child->IsDir() ? m_openDirs : m_openFiles;
  // A child without a predecessor moves the head only if it is the head, so an object that was
  // never linked leaves the list intact.
  if (child->m_prevSibling)
    child->m_prevSibling->m_nextSibling = child->m_nextSibling;
  else if (head == child)
    head = child->m_nextSibling;
  if (child->m_nextSibling) child->m_nextSibling->m_prevSibling = child->m_prevSibling;
  child->m_prevSibling = child->m_nextSibling = nullptr;
  child->m_parent = nullptr;
}

void CUnixDir::AttachChild(CFSObject* object) {
  if (!object || object->m_parent == this) return;
  if (object->m_parent) object->m_parent->UnlinkChild(object);
  LinkChild(object);
}

Status CUnixDir::RenameChild(CFSObject* object, CUnixDir* newParent, u32 encoding, const void* name, u32 units) {
  if (!object || !newParent || object->m_parent != this) return TORV_FAIL(m_fs->Log(), kErrInvalidArgument);
  // The name is stored before the move, so if it is refused the object stays with its old parent.
  if (Status s = object->StoreName(encoding, name, units); s != kOk) return TORV_FAIL(m_fs->Log(), s);
  newParent->AttachChild(object);
  return kOk;
}

// Visits this directory's open subdirectories first, then descends into each. The stop flag is
// shared by the whole recursion, and the count includes the call that set it. The callback must
// not close the object it gets, because the next link is read from it afterwards.
u32 CUnixDir::WalkDirs(ObjectCallback callback, void* context, bool* stop) {
  u32 calls = 0;
  for (CFSObject* d = m_openDirs; d && !*stop; d = d->m_nextSibling) {
    ++calls;
    if (callback(d, context)) *stop = true;
  }
  for (CFSObject* d = m_openDirs; d && !*stop; d = d->m_nextSibling)
    calls += static_cast<CUnixDir*>(d)->WalkDirs(callback, context, stop);
  return calls;
}

u32 CUnixDir::WalkFiles(ObjectCallback callback, void* context, bool* stop) {
  u32 calls = 0;
  for (CFSObject* f = m_openFiles; f && !*stop; f = f->m_nextSibling) {
    ++calls;
    if (callback(f, context)) *stop = true;
  }
  // Files are reached only through open directories, so the descent follows the directory list
  // although directories themselves are not reported.
  for (CFSObject* d = m_openDirs; d && !*stop; d = d->m_nextSibling)
    calls += static_cast<CUnixDir*>(d)->WalkFiles(callback, context, stop);
  return calls;
}

u32 CUnixDir::ForEachOpenDir(ObjectCallback callback, void* context) {
  bool stop = false;
  return callback ? WalkDirs(callback, context, &stop) : 0;
}

u32 CUnixDir::ForEachOpenFile(ObjectCallback callback, void* context) {
  bool stop = false;
  return callback ? WalkFiles(callback, context, &stop) : 0;
}

CUnixFile* CUnixDir::NewFileObject() { return m_fs->NewFileObject(); }

CUnixDir* CUnixDir::NewDirObject() { return m_fs->NewDirObject(); }

// ---- opening children ----

Status CUnixDir::Open(u32 encoding, const void* name, u32 units, CFSObject** out, FileInfo* info) {
  api::ILog* log = m_fs->Log();
  if (out) *out = nullptr;
  // An empty name gets the same answer as one that is too long.
  if (units == 0 || units > kMaxOpenNameUnits) return TORV_FAIL(log, kErrNameTooLong);
  if (!name) return TORV_FAIL(log, kErrInvalidArgument);
  if (log) {
    if (EncodingUnitSize(encoding) == 1 && encoding == kEncodingUtf8) {
      // The name is counted, not terminated, so its length is passed as the precision.
      log->Trace(kLogOp.mask, kLogOp.level, "CUnixDir::Open '%.*s'", static_cast<int>(units),
                 static_cast<const char*>(name));
    } else {
      char printable[512];
      u32 n = 0;
      if (!m_fs->Strings() ||
          m_fs->Strings()->Convert(encoding, name, units, kEncodingUtf8, printable, sizeof printable - 1, &n) != kOk)
        n = 0;
      printable[n] = 0;
      log->Trace(kLogOp.mask, kLogOp.level, "CUnixDir::Open '%s'", printable);
    }
  }
  FileInfo record{};
  CUnixInode* inode = nullptr;
  if (Status s = LookupImpl(encoding, name, units, &record, &inode); s != kOk) {
    // A lookup may hand back an inode even when it fails, and that reference has to be dropped
    // here.
    if (inode) inode->Release();
    return s;
  }
  // The length counts units while the limit is in bytes, so a 2-byte encoding may fill only half
  // as many units. An unknown encoding with unit size 0 is counted as 1 to avoid dividing by zero.
  if (record.nameLength > kFileInfoNameBytes / (EncodingUnitSize(record.nameEncoding) ? EncodingUnitSize(record.nameEncoding) : 1)) {
    if (inode) inode->Release();
    return TORV_FAIL(log, kErrCorrupt);
  }
  Status s;
  CFSObject* child;
  if (record.attributes & kAttrDirectory) {
    CUnixDir* dir = NewDirObject();
    child = dir;
    // From this call on the new object owns the inode, so the failure path below releases the
    // object and not the inode as well.
    s = dir ? dir->Init(record.id, this, inode, record.nameEncoding, record.name, record.nameLength) : kErrNoMemory;
  } else {
    CUnixFile* file = NewFileObject();
    child = file;
    s = file ? file->Init(record.id, this, inode, record.nameEncoding, record.name, record.nameLength) : kErrNoMemory;
  }
  // No object was made, so nobody took the inode over and it is still ours to release.
  if (!child) {
    if (inode) inode->Release();
    return TORV_FAIL(log, kErrNoMemory);
  }
  if (s != kOk) {
    child->Release();
    return TORV_FAIL(log, s);
  }
  // The caller's record is written only once the child is open. Without an out pointer the child
  // is released again and the call serves as a check that the name can be opened.
  if (info) *info = record;
  if (out)
    *out = child;
  else
    child->Release();
  return kOk;
}

Status CUnixDir::OpenOfType(u8 type, u32 encoding, const void* name, u32 units, CFSObject** out, FileInfo* info) {
  if (out) *out = nullptr;
  CFSObject* child = nullptr;
  if (Status s = Open(encoding, name, units, &child, info); s != kOk) return s;
  // A name of the other type is reported as absent. Open has filled info by then, so callers must
  // go by the status.
  if (child->GetType() != type) {
    child->Release();
    return kErrNotFound;
  }
  if (out)
    *out = child;
  else
    child->Release();
  return kOk;
}

Status CUnixDir::OpenDir(u32 encoding, const void* name, u32 units, CFSObject** out, FileInfo* info) {
  return OpenOfType(kObjectDir, encoding, name, units, out, info);
}

// Whatever is not a directory counts as a file here, symbolic links included; ReadLinkByName
// depends on that.
Status CUnixDir::OpenFile(u32 encoding, const void* name, u32 units, CFSObject** out, FileInfo* info) {
  return OpenOfType(kObjectFile, encoding, name, units, out, info);
}

Status CUnixDir::CloseChild(CFSObject* child) {
  if (!child) return TORV_FAIL(m_fs->Log(), kErrInvalidArgument);
  return child->Flush(true);
}

Status CUnixDir::CloseFile(CFSObject* file) { return CloseChild(file); }

Status CUnixDir::SetInfoByName(u32 encoding, const void* name, u32 units, const FileInfo* info, u32 mask) {
  CFSObject* file = nullptr;
  // A directory's name ends here with kErrNotFound, since OpenFile accepts no directories.
  if (Status s = OpenFile(encoding, name, units, &file, nullptr); s != kOk) return TORV_FAIL(m_fs->Log(), s);
  const Status s = file->SetObjectInfo(info, mask);
  file->Flush(true);
  return s == kOk ? kOk : TORV_FAIL(m_fs->Log(), s);
}

Status CUnixDir::ReadLinkByName(u32 encoding, const void* name, u32 units, void* buffer, u32 size, u32* length) {
  CFSObject* file = nullptr;
  if (Status s = OpenFile(encoding, name, units, &file, nullptr); s != kOk) return s;
  // The cast holds because OpenFile has checked the object type.
  const Status s = static_cast<CFile*>(file)->ReadLink(buffer, size, length);
  file->Flush(true);
  return s;
}

Status CUnixDir::Lookup(u32 encoding, const void* name, u32 units, FileInfo* info) {
  if (!info) return TORV_FAIL(m_fs->Log(), kErrInvalidArgument);
  return LookupImpl(encoding, name, units, info, nullptr);
}

Status CUnixDir::LookupId(u32 encoding, const void* name, u32 units, u64* id, bool followLink) {
  if (!id) return TORV_FAIL(m_fs->Log(), kErrInvalidArgument);
  FileInfo record{};
  if (Status s = LookupImpl(encoding, name, units, &record, nullptr); s != kOk) return TORV_FAIL(m_fs->Log(), s);
  if (followLink && (record.mode & kModeTypeMask) == kModeSymlink) {
    // Following replaces the whole record, so the id returned below is the target's and not the
    // link's.
    if (Status s = FollowLink(this, &record); s != kOk) return TORV_FAIL(m_fs->Log(), s);
  }
  *id = record.id;
  return kOk;
}

Status CUnixDir::ResolveLink(u32 encoding, const void* name, u32 units, FileInfo* info) {
  FileInfo record{};
  if (Status s = LookupImpl(encoding, name, units, &record, nullptr); s != kOk) return TORV_FAIL(m_fs->Log(), s);
  // A name that exists but is no link gets its own answer, and info stays untouched.
  if ((record.mode & kModeTypeMask) != kModeSymlink) return kErrLinkNotFollowed;
  if (Status s = FollowLink(this, &record); s != kOk) return TORV_FAIL(m_fs->Log(), s);
  if (info) *info = record;
  return kOk;
}

// ---- creation (read-only in the common layer) ----

Status CUnixDir::Create(u32, const void*, u32, u32, const void*, u32, u64, CFSObject**) {
  // The creating calls below only put together a mode and arguments and come here by a virtual
  // call, so a derived directory that overrides Create serves them all.
  return kErrNotSupported;
}

Status CUnixDir::CreateDir(u32 encoding, const void* name, u32 units, CFSObject** out) {
  TORV_TRACE(m_fs->Log(), kLogOp, "Create dir in id=%llx", static_cast<unsigned long long>(GetId()));
  // The umask only clears permission bits: with a umask of 022, 0777 becomes 0755, and the type
  // bits are added unmasked.
  return Create(encoding, name, units, kModeDirectory | (kCreatePermissions & ~m_fs->Umask()), nullptr, 0, 0, out);
}

Status CUnixDir::CreateFile(u32 encoding, const void* name, u32 units, CFSObject** out) {
  TORV_TRACE(m_fs->Log(), kLogOp, "Create file in id=%llx", static_cast<unsigned long long>(GetId()));
  return Create(encoding, name, units, kModeRegular | (kCreatePermissions & ~m_fs->Umask()), nullptr, 0, 0, out);
}

Status CUnixDir::CreateSymlink(u32 encoding, const void* name, u32 units, const char* target, CFSObject** out) {
  u32 length = 0;
  if (target) while (length < 256 && target[length]) ++length;
  TORV_TRACE(m_fs->Log(), kLogOp, "Create symlink to '%.*s'", length < 256 ? static_cast<int>(length) : 0,
             target ? target : "");
  return Create(encoding, name, units, kModeSymlink | (kCreatePermissions & ~m_fs->Umask()), target, length, 0, out);
}

Status CUnixDir::CreateHardLink(u32 encoding, const void* name, u32 units, u64 targetId, CFSObject** out) {
  TORV_TRACE(m_fs->Log(), kLogOp, "Create hard link in id=%llx for %llx", static_cast<unsigned long long>(GetId()),
             static_cast<unsigned long long>(targetId));
  // The mode is the same as for a symbolic link. What tells the two apart is the null target and
  // the target id passed as the link id.
  return Create(encoding, name, units, kModeSymlink | (kCreatePermissions & ~m_fs->Umask()), nullptr, 0, targetId, out);
}

Status CUnixDir::Unlink(u32, const void*, u32) { return kErrNotSupported; }

Status CUnixDir::Rename(u32, const void*, u32, CDir*, u32, const void*, u32) { return kErrNotSupported; }

// ---- enumeration ----

Status CUnixDir::StartFind(CEntryNumerator** out, u32 flags) {
  if (!out) return TORV_FAIL(m_fs->Log(), kErrInvalidArgument);
  *out = nullptr;
  CEntryNumerator* enumerator = nullptr;
  if (Status s = NewEnumerator(flags, &enumerator); s != kOk) {
    // NewEnumerator may leave an enumerator behind when it fails, so it is released before the
    // error goes out.
    if (enumerator) enumerator->Release();
    return TORV_FAIL(m_fs->Log(), s);
  }
  *out = enumerator;
  return kOk;
}

// Finds a name by restarting the directory's own enumerator with the name as its pattern and
// taking the first match. That enumerator is shared by all lookups made this way, so one lookup
// must finish before the next begins; StartFind makes a separate one for callers that step through
// entries.
Status CUnixDir::LookupByEnumerator(u32 encoding, const void* name, u32 units, FileInfo* info, CUnixInode** inode,
                                    u32 flags) {
  api::ILog* log = m_fs->Log();
  if (inode) *inode = nullptr;
  if (!m_enumerator || !info) return TORV_FAIL(log, kErrInvalidArgument);
  if (Status s = m_enumerator->Init(m_fs, m_inode, encoding, name, units, flags); s != kOk) return TORV_FAIL(log, s);
  return FindNextImpl(m_enumerator, info, inode);
}

// Takes over the enumerator: it is released on each failure and handed out only when it has been
// started on the pattern "*", which stands for all entries.
Status CUnixDir::StartOnAll(CEntryNumerator* enumerator, u32 flags, CEntryNumerator** out) {
  if (!out) {
    if (enumerator) enumerator->Release();
    return kErrInvalidArgument;
  }
  *out = nullptr;
  if (!enumerator) return TORV_FAIL(m_fs->Log(), kErrNoMemory);
  if (Status s = enumerator->Init(m_fs, m_inode, kEncodingUtf8, "*", 1, flags); s != kOk) {
    enumerator->Release();
    return TORV_FAIL(m_fs->Log(), s);
  }
  *out = enumerator;
  return kOk;
}

Status CUnixDir::FindNext(CEntryNumerator* enumerator, FileInfo* info) {
  if (!enumerator || !info) return TORV_FAIL(m_fs->Log(), kErrInvalidArgument);
  return FindNextImpl(enumerator, info, nullptr);
}

Status CUnixDir::GetDirInfo(bool* isEmpty, u32* subdirs, u32* files) {
  CEntryNumerator* enumerator = nullptr;
  if (Status s = StartFind(&enumerator, 0); s != kOk) return s;
  auto* record = static_cast<FileInfo*>(m_memory->Alloc(sizeof(FileInfo), 0));
  if (!record) {
    enumerator->Release();
    return TORV_FAIL(m_fs->Log(), kErrNoMemory);
  }
  u32 dirs = 0;
  u32 others = 0;
  Status s;
  // The loop ends at the first status other than kOk; kErrNotFound is the normal end of the
  // entries and is turned into success below.
  while ((s = FindNextImpl(enumerator, record, nullptr)) == kOk) {
    const bool dot = record->nameEncoding == kEncodingUtf8 &&
                     ((record->nameLength == 1 && record->name[0] == '.') ||
                      (record->nameLength == 2 && record->name[0] == '.' && record->name[1] == '.'));
    if (dot) continue;
    ++((record->attributes & kAttrDirectory) ? dirs : others);
    // One real entry settles whether the directory is empty. Leaving here keeps the status at kOk.
    if (!subdirs && !files) break;  // only emptiness asked
  }
  if (s == kErrNotFound) s = kOk;
  m_memory->Free(record);
  enumerator->Release();
  if (s != kOk) return TORV_FAIL(m_fs->Log(), s);
  // A directory holding ".", "..", one subdirectory and one file gives 1 and 1 and is not empty;
  // with only the two dot entries both counts stay 0.
  if (isEmpty) *isEmpty = dirs + others == 0;
  if (subdirs) *subdirs = dirs;
  if (files) *files = others;
  return kOk;
}

// ---- path walking and link following ----

// Resolves paths from a directory. Every directory opened on the way is kept
// in a list and released, newest first, when the walk ends, so nothing stays
// open however the path wanders with "..".
class PathWalk {
 public:
  explicit PathWalk(CUnixFileSystem* fs) : m_fs(fs), m_memory(fs->Memory()), m_log(fs->Log()) {}
  ~PathWalk() {
    while (m_count) m_opened[--m_count]->Release();
    // The array goes only after its directories. They are released newest first because a later
    // one may be a child of an earlier one, whose destructor would close it and leave a stale
    // pointer in the list.
    if (m_opened) m_memory->Free(m_opened);
  }
  PathWalk(const PathWalk&) = delete;
  PathWalk& operator=(const PathWalk&) = delete;

  // Resolves path from start into info. holder receives the directory that
  // holds the final entry (or the final directory itself for ".", ".." and
  // empty last components).
  Status Resolve(CUnixDir* start, const char* path, u32 length, bool followLast, FileInfo* info, CUnixDir** holder) {
    CUnixDir* dir = nullptr;
    const char* last = nullptr;
    u32 lastLength = 0;
    if (Status s = WalkDirs(start, path, length, &dir, &last, &lastLength); s != kOk) return s;
    // No name is left to look up, as in "/", "." or "a/..", so the answer is the record of a
    // directory that is already open.
    if (lastLength == 0 || IsDot(last, lastLength) || IsDotDot(last, lastLength)) {
      if (IsDotDot(last, lastLength)) {
        if (Status s = Parent(&dir); s != kOk) return s;
      }
      *holder = dir;
      return dir->GetObjectInfo(info);
    }
    if (lastLength > kMaxOpenNameUnits) return TORV_FAIL(m_log, kErrNameTooLong);
    // The last entry is looked up but not opened, so files and links can end a path too.
    if (Status s = dir->LookupImpl(kEncodingUtf8, last, lastLength, info, nullptr); s != kOk) return s;
    *holder = dir;
    if (followLast && IsLink(*info)) return Follow(dir, info, holder);
    return kOk;
  }

  // Follows the link described by info (an entry of holder) until the target
  // is not a link.
  Status Follow(CUnixDir* holder, FileInfo* info, CUnixDir** finalHolder) {
    // The allowance belongs to the whole walk and not to one link, so links that point at each
    // other use it up and end with an error instead of recursing forever.
    if (m_linksLeft == 0) return TORV_FAIL(m_log, kErrLinkNotFollowed);
    --m_linksLeft;
    char* text = nullptr;
    u32 length = 0;
    if (Status s = ReadLinkText(holder, *info, &text, &length); s != kOk) return s;
    // A relative target starts at the directory holding the link, not where the walk began. The
    // record is overwritten with the target's, so the link text had to be read before this. The
    // text can be freed only afterwards, since the walk keeps pointers into it.
    const Status s = Resolve(holder, text, length, true, info, finalHolder);
    m_memory->Free(text);
    return s;
  }

 private:
  static bool IsDot(const char* s, u32 n) { return n == 1 && s[0] == '.'; }
  static bool IsDotDot(const char* s, u32 n) { return n == 2 && s[0] == '.' && s[1] == '.'; }
  static bool IsLink(const FileInfo& info) { return (info.mode & kModeTypeMask) == kModeSymlink; }

  Status Parent(CUnixDir** dir) {
    if (*dir == m_fs->Root()) return kOk;  // ".." of the root is the root
    // Stepping up uses the open parent object, so a directory below the root needs one.
    if (!(*dir)->GetParent()) return TORV_FAIL(m_log, kErrBrokenParentChain);
    *dir = (*dir)->GetParent();
    return kOk;
  }

  Status Keep(CUnixDir* dir) {
    if (m_count == m_capacity) {
      // Capacity runs 16, 32, 64 and so on. If the allocation fails the old array is still in
      // place and the caller keeps the directory.
      const u32 capacity = m_capacity ? m_capacity * 2 : 16;
      auto** grown = static_cast<CUnixDir**>(m_memory->Alloc(capacity * sizeof(CUnixDir*), 0));
      if (!grown) return kErrNoMemory;
      if (m_count) m_memory->Copy(grown, m_opened, m_count * sizeof(CUnixDir*));
      if (m_opened) m_memory->Free(m_opened);
      m_opened = grown;
      m_capacity = capacity;
    }
    m_opened[m_count++] = dir;
    return kOk;
  }

  // Opens a subdirectory of dir, kept for release at the end of the walk.
  Status OpenSub(CUnixDir* dir, u32 encoding, const void* name, u32 length, CUnixDir** out) {
    CFSObject* child = nullptr;
    if (Status s = dir->OpenDir(encoding, name, length, &child, nullptr); s != kOk) return s;
    if (Status s = Keep(static_cast<CUnixDir*>(child)); s != kOk) {
      // The directory did not get into the list, so the destructor would not release it.
      child->Release();
      return TORV_FAIL(m_log, s);
    }
    *out = static_cast<CUnixDir*>(child);
    return kOk;
  }

  // Opens the directories of every component but the last.
  Status WalkDirs(CUnixDir* start, const char* path, u32 length, CUnixDir** dir, const char** last, u32* lastLength) {
    CUnixDir* cur = start;
    u32 i = 0;
    if (length && path[0] == '/') {
      cur = m_fs->Root();
      if (!cur) return TORV_FAIL(m_log, kErrNoRoot);
      i = 1;
    }
    // The last component ends the path; trailing slashes belong to it.
    u32 end = length;
    while (end > i && path[end - 1] == '/') --end;
    // For "/a/b/c//" the end moves back to 6 and the last component starts at 5: the loop opens
    // "a" and "b", and "c" is returned. For "/" nothing remains, and Resolve answers with the
    // root.
    u32 lastStart = end;
    while (lastStart > i && path[lastStart - 1] != '/') --lastStart;
    while (i < lastStart) {
      u32 j = i;
      while (j < lastStart && path[j] != '/') ++j;
      const char* name = path + i;
      const u32 n = j - i;
      i = j + 1;
      // Doubled slashes give empty components, which like "." stay in the same directory.
      if (n == 0 || IsDot(name, n)) continue;
      if (IsDotDot(name, n)) {
        if (Status s = Parent(&cur); s != kOk) return s;
        continue;
      }
      if (n > kMaxOpenNameUnits) return TORV_FAIL(m_log, kErrNameTooLong);
      FileInfo record{};
      // The entry is looked up before it is opened, because a link has to be followed and cannot
      // be opened as a directory.
      if (Status s = cur->LookupImpl(kEncodingUtf8, name, n, &record, nullptr); s != kOk) return s;
      if (IsLink(record)) {
        CUnixDir* holder = nullptr;
        if (Status s = Follow(cur, &record, &holder); s != kOk) return s;
        if (!(record.attributes & kAttrDirectory)) return TORV_FAIL(m_log, kErrNotFound);
        // The final record describes the holder itself, which is already open; looking for its
        // name inside itself would be wrong.
        if (record.id == holder->GetId()) {
          cur = holder;  // the link ended in ".", ".." or "/"
          continue;
        }
        // The target is opened by its own name in the directory where it was found: for a link to
        // "x/y" the holder is x and the record's name is "y".
        if (Status s = OpenSub(holder, record.nameEncoding, record.name, record.nameLength, &cur); s != kOk)
          return s;
        continue;
      }
      if (!(record.attributes & kAttrDirectory)) return kErrNotFound;
      // The old directory is passed by value and cur is replaced only on success.
      if (Status s = OpenSub(cur, kEncodingUtf8, name, n, &cur); s != kOk) return s;
    }
    *dir = cur;
    *last = path + lastStart;
    *lastLength = end - lastStart;
    return kOk;
  }

  Status ReadLinkText(CUnixDir* holder, const FileInfo& info, char** text, u32* length) {
    CUnixSuperBlock* sb = m_fs->SuperBlock();
    const u32 size = sb && sb->BlockSize() > 1024 ? sb->BlockSize() : 1024;
    char* buffer = static_cast<char*>(m_memory->Alloc(size + 1, 0));
    if (!buffer) return TORV_FAIL(m_log, kErrNoMemory);
    u32 n = 0;
    // Asking for one byte more than allowed exposes a target that is too long: with 4096-byte
    // blocks a count of 4097 is refused, while 4096 still leaves room for the terminator.
    Status s = holder->ReadLinkByName(info.nameEncoding, info.name, info.nameLength, buffer, size + 1, &n);
    if (s == kOk && n > size) s = kErrNameTooLong;  // a target longer than a block
    if (s == kOk && n == 0) s = kErrNotFound;       // an empty target names nothing
    if (s != kOk) {
      m_memory->Free(buffer);
      return TORV_FAIL(m_log, s);
    }
    buffer[n] = 0;
    *text = buffer;
    *length = n;
    return kOk;
  }

  CUnixFileSystem* m_fs;
  api::IMemoryManager* m_memory;
  api::ILog* m_log;
  CUnixDir** m_opened = nullptr;
  u32 m_count = 0;
  u32 m_capacity = 0;
  u32 m_linksLeft = kMaxLinkLevels;
};

// Each call starts a walk with a full link allowance. The directories it opened are closed on
// return, so the final holder may no longer be valid and is not passed on.
Status CUnixDir::FollowLink(CUnixDir* holder, FileInfo* info) {
  PathWalk walk(m_fs);
  CUnixDir* finalHolder = nullptr;
  return walk.Follow(holder, info, &finalHolder);
}

Status CUnixDir::ResolvePath(const char* path, u32 length, bool followLast, FileInfo* info) {
  if (!path || !info) return TORV_FAIL(m_fs->Log(), kErrInvalidArgument);
  PathWalk walk(m_fs);
  CUnixDir* holder = nullptr;
  // Only the record leaves this function; the holder may be closed as soon as the walk is
  // destroyed. A path without a leading slash starts at this directory.
  return walk.Resolve(this, path, length, followLast, info, &holder);
}

}  // namespace TORV
