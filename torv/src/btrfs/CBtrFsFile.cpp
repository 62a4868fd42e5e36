/*
 * Serves reads, object information and offset mapping for an open file. Init finds the tree the
 * inode lives in and keeps it until destruction, so GetMap can search that tree for extent items
 * at any time in between. Reading itself is left to CUnixFile, while GetMap translates one file
 * offset into a device offset or a marker for data without a plain one.
 */
#include "btrfs/CBtrFsFile.h"

#include "btrfs/CBtrFsInode.h"
#include "btrfs/CBtrFsSuperBlock.h"
#include "btrfs/CBtrTree.h"
#include "unixfs/CUnixFileSystem.h"
#include "unixfs/Log.h"

namespace TORV::Btrfs {

CBtrFsFile::~CBtrFsFile() {
  if (m_holdsTree) static_cast<CBtrFsSuperBlock*>(m_fs->SuperBlock())->ReleaseTree(m_tree);
}

Status CBtrFsFile::Init(u64 id, CUnixDir* parent, CUnixInode* inode, u32 encoding, const void* name, u32 units) {
  if (Status s = CUnixFile::Init(id, parent, inode, encoding, name, units); s != kOk) return s;
  auto* sb = static_cast<CBtrFsSuperBlock*>(m_fs->SuperBlock());
  if (Status s = sb->OpenTree(static_cast<CBtrFsInode*>(m_inode)->TreeId(), &m_tree); s != kOk)
    return TORV_FAIL(m_fs->Log(), s);
  m_holdsTree = m_tree != sb->DefaultTree();
  return kOk;
}

Status CBtrFsFile::GetObjectInfo(FileInfo* info) {
  if (Status s = CUnixFile::GetObjectInfo(info); s != kOk) return s;
  info->id = GetId();
  if (static_cast<CBtrFsInode*>(m_inode)->FirstExtentInline()) info->attributes |= kAttrDriverFlag;
  return kOk;
}

Status CBtrFsFile::Read(const u64* position, u32* done, void* buffer, u32 bytes) {
  const Status s = CUnixFile::Read(position, done, buffer, bytes);
  // With 100 bytes asked and 40 read, buffer[40] becomes zero; a full read has no room for it and
  // gets none.
  if (s == kOk && buffer && *done < bytes) static_cast<u8*>(buffer)[*done] = 0;
  return s;
}

Status CBtrFsFile::GetMap(const u64* vbo, const u64* bytes, u32 flags, MapInfo* info) {
  api::ILog* log = m_fs->Log();
  if (!info || !vbo || !bytes) return TORV_FAIL(log, kErrInvalidArgument);
  if (flags & kMapAllocate) return TORV_FAIL(log, kErrNotSupported);
  if ((m_inode->GetMode() & kModeTypeMask) != kModeRegular) return TORV_FAIL(log, kErrWrongType);
  TORV_TRACE(log, kLogOp, "CBtrFsFile::GetMap: Vbo = 0x%llx, Bytes = 0x%llx, Flags = 0x%x",
             static_cast<unsigned long long>(*vbo), static_cast<unsigned long long>(*bytes), flags);
  *info = MapInfo{};
  auto* inode = static_cast<CBtrFsInode*>(m_inode);
  auto* sb = static_cast<CBtrFsSuperBlock*>(m_fs->SuperBlock());
  BtrItem item;
  // The floor search yields the extent item starting at or before the offset. Finding none, or one
  // that ends too early, is no error: the caller gets kOk with a blank MapInfo.
  const Status s =
      m_tree->Search(BtrSearchKey{BtrKey{inode->InodeNumber(), kExtentData, *vbo}, kSearchFloor}, &item);
  if (s == kErrKeyNotFound) return kOk;
  if (s != kOk) return TORV_FAIL(log, s);
  FileExtent e;
  if (Status d = DecodeFileExtent(item.data, item.size, &e); d != kOk) return TORV_FAIL(log, d);
  const u64 v = *vbo;
  if (e.type == kExtentInline) {
    info->deviceOffset = kMapForbidden;
    info->length = e.ramBytes;
  } else {
    // If start plus length wraps around, the end is pinned to the highest offset.
    const u64 end = item.key.offset + e.numBytes < item.key.offset ? ~0ULL : item.key.offset + e.numBytes;
    if (v >= end) return kOk;
    // Compressed data has no device byte matching a given file byte, so a marker is returned
    // instead.
    if (e.compression != kCompressNone)
      info->deviceOffset = kMapCompressed;
    else if (e.type == kExtentRegular && e.diskBytenr != 0) {
      BtrMapping map;
      // For an extent at file offset 8192 with e.offset 4096, offset 12288 maps to diskBytenr +
      // 4096 + 4096.
      if (Status m = sb->Map(e.diskBytenr + e.offset + (v - item.key.offset), false, &map); m != kOk)
        return TORV_FAIL(log, m == kErrKeyNotFound ? kErrCorrupt : m);
      info->deviceOffset = map.offsets[0];
    } else
      info->deviceOffset = kMapHole;
    info->length = end - v;
    // A requested size of 0 means no limit, giving the rest of the extent.
    if (*bytes && *bytes < info->length) info->length = *bytes;
    info->fileSize = info->fileSize2 = e.diskNumBytes;
  }
  TORV_TRACE(log, kLogOp, "CBtrFsFile::GetMap:MapInfo: Lbo=0x%llx, Len=0x%llx, Flags=0x%x",
             static_cast<unsigned long long>(info->deviceOffset), static_cast<unsigned long long>(info->length),
             info->flags);
  return kOk;
}

}  // namespace TORV::Btrfs
