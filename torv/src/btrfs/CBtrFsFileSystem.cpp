/*
 * Brings a Btrfs volume up, opens its objects by id and answers volume and extent-map requests.
 * Init builds the superblock, lets it open its trees and then creates the root directory, in that
 * order, as each step uses the one before. OpenById reads an inode and wraps it in a directory or
 * file object according to its mode. The request handlers read and write the little-endian buffers
 * in the m_request members, with the extent map built straight from the inode's extent items.
 */
#include "btrfs/CBtrFsFileSystem.h"

#include "btrfs/CBtrFsDir.h"
#include "btrfs/CBtrFsFile.h"
#include "btrfs/CBtrFsInode.h"
#include "btrfs/CBtrFsSuperBlock.h"
#include "btrfs/CBtrTree.h"
#include "unixfs/Encoding.h"
#include "unixfs/Endian.h"
#include "unixfs/Log.h"

namespace TORV::Btrfs {

namespace {
constexpr u64 kInfoMaxFileSize = 0x100000000ULL;
constexpr u64 kInfoReserved = 0x7FFFFFF8;
constexpr u32 kInfoFlags = 0x10073;
constexpr u32 kInfoReadOnly = 0x80000;
}  // namespace

CBtrFsFileSystem::CBtrFsFileSystem(api::IMemoryManager* memory, api::IStringManager* strings, api::ITime* time,
                                   api::ILog* log)
    : CUnixFileSystem(memory, strings, time, log) {}

CBtrFsFileSystem* CBtrFsFileSystem::Create(api::IMemoryManager* memory, api::IStringManager* strings,
                                           api::ITime* time, api::ILog* log) {
  if (!memory) return nullptr;
  return new (memory) CBtrFsFileSystem(memory, strings, time, log);
}

CBtrFsSuperBlock* CBtrFsFileSystem::Btr() const { return static_cast<CBtrFsSuperBlock*>(m_superBlock); }

CUnixDir* CBtrFsFileSystem::NewDirObject() { return new (m_memory) CBtrFsDir(this); }

CUnixFile* CBtrFsFileSystem::NewFileObject() { return new (m_memory) CBtrFsFile(this); }

void CBtrFsFileSystem::GetVersion(u8* major, u8* minor) {
  if (major) *major = 4;
  if (minor) *minor = 10;
}

// Gives null and a length of 0 until superblock data has been loaded, so callers can ask at any
// time.
const u8* CBtrFsFileSystem::GetVolumeId(u32* length) {
  const u8* fsid = m_superBlock && m_superBlock->GetSuperBlockData() ? Btr()->Fsid() : nullptr;
  if (length) *length = fsid ? 16 : 0;
  return fsid;
}

const char* CBtrFsFileSystem::GetVolumeName(u32* length) {
  const char* label = m_superBlock ? Btr()->Label() : nullptr;
  if (length) *length = label && m_strings ? m_strings->Length(kEncodingUtf8, label) : 0;
  return label;
}

Status CBtrFsFileSystem::Init(api::IDeviceRWBlock* const* devices, u32 count, u32 options, u32* outFlags) {
  if (!devices || count == 0 || !devices[0]) return TORV_FAIL(m_log, kErrInvalidArgument);
  if (Status s = CUnixFileSystem::Init(devices, count, options, outFlags); s != kOk) return s;
  // A second Init starts from nothing: objects, trees and caches of the first go.
  CloseAll();
  // Directories and files give their trees back through the superblock when destroyed, so CloseAll
  // has to run before this delete.
  if (m_superBlock) {
    delete m_superBlock;
    m_superBlock = nullptr;
  }
  auto* sb = new (m_memory) CBtrFsSuperBlock(m_memory, m_log);
  if (!sb) return TORV_FAIL(m_log, kErrNoMemory);
  // Stored before its own Init runs, so a superblock that fails to start is still owned and is
  // deleted by the next Init.
  m_superBlock = sb;
  if (Status s = sb->Init(m_devices[0], m_strings, m_time, outFlags); s != kOk) return s;
  TORV_TRACE(m_log, kLogStep, "Volume inited as BTRFS");
  if (Status s = sb->OpenTrees(); s != kOk) return TORV_FAIL(m_log, s);
  return OpenBtrRoot();
}

// With no inode passed in, CUnixDir::Init has to supply m_inode, which CBtrFsDir::Init uses right
// after. The null parent keeps the root from being flagged as a snapshot.
Status CBtrFsFileSystem::NewRootObject(CUnixDir** out) {
  auto* dir = static_cast<CBtrFsDir*>(NewDirObject());
  if (!dir) return TORV_FAIL(m_log, kErrNoMemory);
  dir->MarkRoot();
  if (Status s = dir->Init(kRootDirInode, nullptr, nullptr, kEncodingUtf8, "/", 1); s != kOk) {
    dir->Release();
    return TORV_FAIL(m_log, s);
  }
  *out = dir;
  return kOk;
}

Status CBtrFsFileSystem::OpenBtrRoot() {
  TORV_TRACE(m_log, kLogStep, "CBtrFsFileSystem::OpenRoot");
  if (m_root) {
    TORV_TRACE(m_log, kLogError, "Root is already opened");
    return kOk;
  }
  return NewRootObject(&m_root);
}

// With default tree 5, inode 257 of that tree shows as 257, while inode 257 of tree 300 keeps its
// whole id and so stays distinct. A tree part of 0 is treated like the default tree.
u64 CBtrFsFileSystem::ObjectNumber(u64 id) {
  const u64 tree = id >> kTreeIdShift;
  const CBtrTree* defaultTree = m_superBlock ? static_cast<CBtrFsSuperBlock*>(m_superBlock)->DefaultTree() : nullptr;
  if (tree == 0 || (defaultTree && tree == defaultTree->Id())) return id & kInodeMask;
  return id;
}

Status CBtrFsFileSystem::OpenById(u64 id, CFSObject** out, u32 followLink) {
  if (!out) return TORV_FAIL(m_log, kErrInvalidArgument);
  *out = nullptr;
  if (!m_superBlock) return TORV_FAIL(m_log, kErrInvalidArgument);
  TORV_TRACE(m_log, kLogOp, "OpenById: id=%llx, lnk=%x", static_cast<unsigned long long>(id), followLink);
  // Each call builds a new root object for the caller, separate from m_root.
  if (id == kRootDirInode) {
    CUnixDir* dir = nullptr;
    if (Status s = NewRootObject(&dir); s != kOk) return s;
    *out = dir;
    return kOk;
  }
  CUnixInode* inode = nullptr;
  if (Status s = m_superBlock->GetInode(id, &inode, false); s != kOk) return TORV_FAIL(m_log, s);
  const u16 mode = inode->GetMode();
  // Links are not resolved here: following one is refused, and without followLink the link itself
  // opens as a file object.
  if (followLink && (mode & kModeTypeMask) == kModeSymlink) {
    inode->Release();
    return TORV_FAIL(m_log, kErrNotSupported);
  }
  CFSObject* object;
  Status s;
  if ((mode & kModeTypeMask) == kModeDirectory) {
    CUnixDir* dir = NewDirObject();
    object = dir;
    s = dir ? dir->Init(id, nullptr, inode, kEncodingUtf8, "", 0) : kErrNoMemory;
  } else {
    CUnixFile* file = NewFileObject();
    object = file;
    s = file ? file->Init(id, nullptr, inode, kEncodingUtf8, "", 0) : kErrNoMemory;
  }
  // With no object to take the inode over, its reference must be dropped here. Once Init has been
  // called, releasing the object is the whole clean-up.
  if (!object) {
    inode->Release();
    return TORV_FAIL(m_log, kErrNoMemory);
  }
  if (s != kOk) {
    object->Release();
    return TORV_FAIL(m_log, s);
  }
  *out = object;
  return kOk;
}

Status CBtrFsFileSystem::OnFsInfo() {
  if (Status s = CUnixFileSystem::OnFsInfo(); s != kOk) return s;
  u8* out = m_requestOut;
  StoreLe64(out + 152, kInfoMaxFileSize);
  StoreLe64(out + 160, kInfoReserved);
  StoreLe32(out + 168, 255);
  StoreLe32(out + 172, kInfoFlags | (IsReadOnly() ? kInfoReadOnly : 0));
  u64 inodes = 0;
  // The count covers the tree returned by FsTree, not those of other subvolumes, and the same
  // number fills both fields below.
  if (Status s = Btr()->FsTree()->CountInodes(&inodes); s != kOk) return TORV_FAIL(m_log, s);
  StoreLe64(out + 176, inodes);
  StoreLe64(out + 184, inodes);
  *m_requestReturned = kFsInfoRecordSize;
  return kOk;
}

Status CBtrFsFileSystem::OnRetrievalPointers() {
  const u32 extra = LoadLe32(m_requestIn + 8);
  // The sum is made in 64 bits, so an extra of 0xFFFFFFFF gives 0x100000017 instead of wrapping to
  // a small value.
  if (static_cast<u64>(m_requestInSize) < 24ULL + extra) return TORV_FAIL(m_log, kErrInvalidArgument);
  auto* inode = static_cast<CBtrFsInode*>(m_requestObject->GetInode());
  if (!inode) return TORV_FAIL(m_log, kErrInvalidArgument);
  CBtrFsSuperBlock* sb = Btr();
  const u64 sector = sb->SectorSize();
  const u32 start = LoadLe32(m_requestIn + 20);
  const u32 maxPairs = (m_requestOutSize - 16) / 8 + 1;
  u32 pairs = 0;
  StoreLe32(m_requestOut, 0);
  StoreLe32(m_requestOut + 4, start);
  *m_requestReturned = 8;
  CBtrTree* tree = nullptr;
  if (Status s = sb->OpenTree(inode->TreeId(), &tree); s != kOk) return TORV_FAIL(m_log, s);
  // A pair holds the unit just past a run and the run's first device unit, or all ones when it has
  // no plain device address. With 4096-byte sectors and start 0, extents of 8192 bytes at 0 and
  // 4096 bytes at 16384 give (2, device), (4, all ones), (5, device). Count and returned size grow
  // with each pair, so the output is complete wherever the walk stops.
  auto addPair = [&](u64 next, u64 device) -> Status {
    if (pairs >= maxPairs) return kErrMoreData;
    u8* pair = m_requestOut + 8 + 8 * pairs;
    StoreLe32(pair, static_cast<u32>(next));
    StoreLe32(pair + 4, static_cast<u32>(device));
    ++pairs;
    StoreLe32(m_requestOut, pairs);
    *m_requestReturned += 8;
    return kOk;
  };
  u64 units = 0;
  Status s;
  BtrItem item;
  tree->SetFilter(BtrSearchKey{BtrKey{inode->InodeNumber(), kExtentData, 0}, kSearchAny});
  while ((s = tree->Next(&item)) == kOk) {
    FileExtent e;
    if (DecodeFileExtent(item.data, item.size, &e) != kOk) {
      s = kErrCorrupt;
      break;
    }
    // Inline data occupies no device run, so a file stored that way ends with kOk and zero pairs.
    if (e.type == kExtentInline) continue;
    // A gap without items is a hole of its own.
    const u64 first = item.key.offset / sector;
    if (first > units) {
      units = first;
      if (units > start && (s = addPair(units, ~0ULL)) != kOk) break;
    }
    units += e.numBytes / sector;
    // Runs ending at or before the requested start are passed over, though they still advance
    // units.
    if (units <= start) continue;
    // Compressed and unwritten extents, and addresses MapLogical answers with 0, are reported in
    // the same way as holes.
    u64 device = ~0ULL;
    if (e.type == kExtentRegular && e.diskBytenr != 0 && e.compression == kCompressNone) {
      const u64 at = sb->MapLogical(e.diskBytenr + e.offset);
      if (at) device = at / sector;
    }
    if ((s = addPair(units, device)) != kOk) break;
  }
  // Every way out of the loop leads here, so the tree reference is returned exactly once.
  sb->ReleaseTree(tree);
  // Running out of items is the normal end. A full buffer returns kErrMoreData unlogged, with the
  // pairs stored so far.
  if (s == kErrKeyNotFound) return kOk;
  return s == kErrMoreData ? s : TORV_FAIL(m_log, s);
}

}  // namespace TORV::Btrfs
