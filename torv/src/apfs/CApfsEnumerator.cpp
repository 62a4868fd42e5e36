/*
 * Produces a directory's entries one at a time, either all of them or those matching one name.
 * Init chooses the source: the snapshot list for the snapshots folder and for its name in the live
 * root, otherwise a cursor over the directory records of the volume's tree. Step then draws from
 * that source and fills in name, attributes and id, answering kErrEntryNeedsInode for each entry
 * found and kErrNotFound at the end. Init must come first, since Step finds nothing until it has
 * set m_started. In a full listing m_counter numbers the records passed and m_position says where
 * to resume.
 */
#include "apfs/CApfsEnumerator.h"

#include <cstring>

#include "apfs/ApfsNameHash.h"
#include "apfs/CApfsBTree.h"
#include "apfs/CApfsInode.h"
#include "apfs/CApfsVolume.h"
#include "unixfs/CUnixFileSystem.h"
#include "unixfs/CUnixSuperBlock.h"
#include "unixfs/Endian.h"
#include "unixfs/Log.h"

namespace TORV::apfs {

namespace {

// Two u64 fields and the u16 flags at offset 16: 8 + 8 + 2.
constexpr u32 kDirRecordValueBytes = 18;

// The cases are the DT_ numbers of dirent.h; a regular file, 8, falls to the default and gets no
// attribute.
u32 AttributesOfRecord(u16 flags) {
  switch (flags) {
    case 1:
      return kAttrSpecial;
    case 4:
      return kAttrDirectory;
    case 10:
      return kAttrSymlink;
    case 12:
      return kAttrSocket;
    default:
      return 0;
  }
}

}  // namespace

CApfsEnumerator::~CApfsEnumerator() {
  if (m_tree) delete m_tree;
}

CApfsInode* CApfsEnumerator::Dir() const { return static_cast<CApfsInode*>(m_dirInode); }

bool CApfsEnumerator::CaseSensitive() const {
  CApfsInode* dir = Dir();
  return dir && !dir->Volume()->IsCaseInsensitive();
}

Status CApfsEnumerator::Init(CUnixFileSystem* fs, CUnixInode* dirInode, u32 encoding, const void* pattern, u32 units,
                             u32 flags) {
  api::ILog* log = fs ? fs->Log() : nullptr;
  m_started = false;
  m_counter = 0;
  // The hash depends on the directory's volume: keep the inode before the common part hashes.
  m_dirInode = dirInode;
  if (Status s = CUnixEnumerator::Init(fs, dirInode, encoding, pattern, units, flags); s != kOk) return TORV_FAIL(log, s);
  if (!dirInode) return TORV_FAIL(log, kErrInvalidArgument);
  CApfsVolume* volume = Dir()->Volume();
  // Cleared on every Init, because the enumerator may be used again and Step tests m_snapshotSteps
  // before it looks at the tree.
  m_offerFolder = m_listSnapshots = m_snapshotSteps = false;
  const u16 view = ViewOf(Dir()->GetId());
  if (view == kSnapshotsFolderView) {
    volume->ReadSnapshotRecords();
    m_listSnapshots = m_snapshotSteps = m_started = true;
    return kOk;
  }
  // The snapshots folder is found by its name in the live root, never listed
  // there, so that a walk of the volume does not walk every snapshot; it
  // stands in for an entry of the same name.
  if (view == kLiveView && Dir()->ObjectId() == kRootInode && !m_matchAll &&
      m_patternLength == sizeof kSnapshotsFolderName - 1 &&
      std::memcmp(m_pattern, kSnapshotsFolderName, m_patternLength) == 0) {
    volume->ReadSnapshotRecords();
    // With no snapshots the name is searched in the tree like any other, so a real entry of that
    // name can still be found.
    if (volume->SnapshotCount() > 0) {
      m_offerFolder = m_snapshotSteps = m_started = true;
      return kOk;
    }
  }
  // The tree object is kept across Inits and freed by the destructor; only its opening is
  // repeated.
  if (!m_tree && !(m_tree = new (MemoryOf(this)) CApfsBTree(m_superBlock))) return TORV_FAIL(log, kErrNoMemory);
  if (Status s = volume->OpenFsTree(m_tree); s != kOk) return TORV_FAIL(log, s);
  const u64 header = KeyHeader(Dir()->ObjectId(), kRecDirRecord);
  Status s;
  if (m_matchAll) {
    s = m_tree->Start(header, kCursorMatchKey);
  } else {
    TORV_TRACE(log, kLogOp, "Hash = %#x", m_patternHash);
    // The length passed counts the terminating zero, as the stored name's does: "abc" is searched
    // with 4.
    s = m_tree->StartName(header, m_patternHash, reinterpret_cast<const u8*>(m_pattern),
                          static_cast<u16>(m_patternLength + 1));
  }
  if (s == kErrKeyNotFound) return kOk;  // an empty tree: nothing to list
  if (s != kOk) return TORV_FAIL(log, s);
  m_started = true;
  return kOk;
}

// Returns only a hash, so a name that cannot be hashed is traced and yields 0 instead of an error.
u32 CApfsEnumerator::HashName(const char* utf8, u32 length) {
  u32 hash = 0;
  if (Status s = DirectoryNameHash(utf8, length, CaseSensitive(), &hash); s != kOk) {
    TORV_TRACE(m_fs ? m_fs->Log() : nullptr, kLogError, "Error %x while hash calculation", s);
    return 0;
  }
  return hash;
}

Status CApfsEnumerator::StepSnapshots(FileInfo* info) {
  // Keeps the bits of the directory's id outside the object id and view fields, which are filled
  // in anew for each entry.
  const u64 prefix = Dir()->GetId() & ~(kInodeIdMask | (kViewMask << kViewShift));
  // The folder is offered once; the next call finds the flag cleared and, as m_listSnapshots is
  // not set, ends with kErrNotFound.
  if (m_offerFolder) {
    m_offerFolder = false;
    constexpr u32 length = sizeof kSnapshotsFolderName - 1;
    info->nameEncoding = 1;
    info->nameLength = static_cast<u16>(length);
    std::memcpy(info->name, kSnapshotsFolderName, length + 1);
    info->attributes = kAttrDirectory;
    info->id = prefix | (static_cast<u64>(kSnapshotsFolderView) << kViewShift) | kRootInode;
    return kErrEntryNeedsInode;
  }
  if (!m_listSnapshots) return kErrNotFound;
  const CApfsVolume* volume = Dir()->Volume();
  // m_counter counts the snapshots passed, shown or not: positions stay put.
  while (m_counter < volume->SnapshotCount()) {
    const u64 index = m_counter++;
    const SnapshotEntry& e = volume->Snapshots()[index];
    if (!e.byName || !e.recordSound) continue;
    const u32 length = static_cast<u32>(std::strlen(e.name));
    if (!m_matchAll) {
      if (length != m_patternLength || std::memcmp(e.name, m_pattern, length) != 0) continue;
    } else if (index < m_position) {
      continue;
    }
    if (length > kFileInfoNameBytes) continue;
    info->nameEncoding = 1;
    info->nameLength = static_cast<u16>(length);
    std::memcpy(info->name, e.name, length);
    // A name of exactly kFileInfoNameBytes is stored without a terminating zero, so nameLength is
    // what bounds it.
    if (length < kFileInfoNameBytes) info->name[length] = 0;
    info->attributes = kAttrDirectory;
    // The view number is the index plus one: the snapshot at index 2 is view 3, and its entry is
    // the root inode seen in that view.
    info->id = prefix | (static_cast<u64>(index + 1) << kViewShift) | kRootInode;
    m_position = index;
    return kErrEntryNeedsInode;
  }
  return kErrNotFound;
}

Status CApfsEnumerator::Step(FileInfo* info) {
  api::ILog* log = m_fs ? m_fs->Log() : nullptr;
  if (!info) return TORV_FAIL(log, kErrInvalidArgument);
  // Answered without the tree, whose cursor may still sit where an earlier use left it.
  if (m_snapshotSteps) return StepSnapshots(info);
  if (!m_started || !m_tree) return kErrNotFound;
  const bool hashed = m_tree->HashedNames();
  const u64 dirId = Dir()->ObjectId();
  for (;;) {
    ApfsRecord r;
    const Status s = m_tree->Next(&r);
    if (s == kErrKeyNotFound) return kErrNotFound;
    if (s != kOk) return TORV_FAIL(log, s);
    // The cursor may stop on records of another type or object; these are passed without being
    // counted.
    if (KeyType(r.Header()) != kRecDirRecord || KeyObjectId(r.Header()) != dirId) continue;
    // Key: {header, u32 length and hash | u16 length, name}; value: {u64 id, u64 date added, u16 flags}.
    const u32 nameAt = hashed ? 12 : 10;
    u32 field = 0, nameField = 0;
    if (r.keyLength >= nameAt) {
      field = hashed ? LoadLe32(r.key + 8) : LoadLe16(r.key + 8);
      // The low 10 bits hold the name length with its zero, the upper 22 the hash. A field of
      // 0x1406 means hash 5 and length 6: five name bytes, and a key of at least 12 + 6 = 18
      // bytes.
      nameField = hashed ? (field & 0x3FF) : field;
    }
    // The zero test must precede nameField - 1, which would otherwise wrap around. A record that
    // fails ends a name search with an error, but a full listing goes on without it.
    if (r.keyLength < nameAt || nameField == 0 || nameAt + nameField > r.keyLength ||
        nameField - 1 > kFileInfoNameBytes || r.valueLength < kDirRecordValueBytes) {
      TORV_ERROR(log, kErrCorrupt, "directory 0x%llx: record of key %u, value %u bytes does not fit",
                 static_cast<unsigned long long>(dirId), r.keyLength, r.valueLength);
      if (!m_matchAll) return kErrCorrupt;
      ++m_counter;  // keeps the positions of the records after it
      continue;
    }
    const u32 nameLength = nameField - 1;
    const u8* name = r.key + nameAt;
    if (!m_matchAll) {
      // Different names can share a hash, so the bytes decide.
      if (nameLength != m_patternLength || std::memcmp(name, m_pattern, nameLength) != 0) continue;
    } else if (m_counter < m_position) {
      ++m_counter;
      continue;
    }
    info->nameEncoding = 1;
    info->nameLength = static_cast<u16>(nameLength);
    std::memcpy(info->name, name, nameLength);
    if (nameLength < kFileInfoNameBytes) info->name[nameLength] = 0;
    info->attributes = AttributesOfRecord(LoadLe16(r.value + 16));
    const u64 child = LoadLe64(r.value);
    if (child > kInodeIdMask) {
      // Above the bits an engine number keeps for the object id: it would
      // name another view's object.
      TORV_ERROR(log, kErrCorrupt, "directory 0x%llx: entry '%.*s' names object 0x%llx, past the ids served",
                 static_cast<unsigned long long>(dirId), static_cast<int>(nameLength), reinterpret_cast<const char*>(name),
                 static_cast<unsigned long long>(child));
      if (!m_matchAll) return kErrCorrupt;
      ++m_counter;
      continue;
    }
    // The child takes over the directory's view bits, so entries below a snapshot's root stay
    // within that snapshot.
    info->id = child | (Dir()->GetId() & ~kInodeIdMask);
    // The position is the number of the record just returned while the counter moves past it:
    // after record 4 they are 4 and 5.
    m_position = m_counter++;
    TORV_TRACE(log, kLogDetail, "Found: '%.*s', r=%llx, hash=%#x", static_cast<int>(nameLength),
               reinterpret_cast<const char*>(name), static_cast<unsigned long long>(info->id), hashed ? field >> 10 : 0);
    return kErrEntryNeedsInode;
  }
}

}  // namespace TORV::apfs
