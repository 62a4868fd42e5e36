#include "extfs2/CExtEnumerator.h"

#include "extfs2/CExtFsInode.h"
#include "extfs2/CExtSuperBlock.h"
#include "unixfs/CUnixFileSystem.h"
#include "unixfs/Encoding.h"
#include "unixfs/Endian.h"
#include "unixfs/Log.h"

namespace TORV::ExtFS2 {

namespace {
constexpr u32 kInlineParentBytes = 4;
constexpr u32 kInlineAreaEnd = 60;

u16 ModeOfFileType(u8 type) {
  switch (type) {
    case 1: return kModeRegular;
    case 2: return kModeDirectory;
    case 3: return kModeCharDevice;
    case 4: return kModeBlockDevice;
    case 5: return kModeFifo;
    case 6: return kModeSocket;
    case 7: return kModeSymlink;
    default: return 0;
  }
}
}  // namespace

Status CExtEnumerator::Entry(const u8* region, u32 offset, u32 end, FileInfo* info, u32* recLength, bool* used) {
  api::ILog* log = m_fs->Log();
  auto* sb = static_cast<CExtSuperBlock*>(m_superBlock);
  *used = false;
  if (offset + 8 > end) return TORV_FAIL(log, kErrCorrupt);
  const u8* e = region + offset;
  const u32 inode = LoadLe32(e);
  u32 length = LoadLe16(e + 4);
  if (m_blockSize >= 65536 && (length == 0xFFFF || length == 0)) length = 65536;
  const u32 nameLength = e[6];
  if (length < 8 || length % 4 || length > end - offset || 8 + nameLength > length) {
    TORV_ERROR(log, kErrCorrupt, "Directory %llu: entry at 0x%llx with rec_len %u, name_len %u",
               static_cast<unsigned long long>(m_dirInode->GetId()), static_cast<unsigned long long>(m_position), length,
               nameLength);
    return kErrCorrupt;
  }
  *recLength = length;
  if (inode == 0 || nameLength == 0) return kOk;
  if (inode > sb->InodesCount()) {
    TORV_ERROR(log, kErrCorrupt, "Directory %llu: entry names inode %u", static_cast<unsigned long long>(m_dirInode->GetId()),
               inode);
    return kErrCorrupt;
  }
  const char* name = reinterpret_cast<const char*>(e + 8);
  if (!Matches(name, nameLength)) return kOk;
  info->id = inode;
  info->mode = ModeOfFileType(e[7]);
  info->nameLength = static_cast<u16>(nameLength);
  info->nameEncoding = kEncodingUtf8;
  MemoryOf(this)->Copy(info->name, name, nameLength);
  info->name[nameLength] = 0;
  *used = true;
  return kOk;
}

Status CExtEnumerator::Step(FileInfo* info) {
  api::ILog* log = m_fs->Log();
  if (!m_dirInode || !info || m_blockSize == 0) return TORV_FAIL(log, kErrInvalidArgument);
  auto* dir = static_cast<CExtFsInode*>(m_dirInode);
  const u64 size = dir->GetSize();
  if (dir->DataInInode()) {
    // Inline: the parent's number, entries up to the end of i_block, then the rest.
    if (!m_block) {
      m_block = static_cast<u8*>(MemoryOf(this)->Alloc(m_blockSize, api::IMemoryManager::kAllocZeroed));
      if (!m_block) return TORV_FAIL(log, kErrNoMemory);
    }
    u32 done = 0;
    const u32 want = size < m_blockSize ? static_cast<u32>(size) : m_blockSize;
    if (Status s = dir->ReadWrite(0, &done, m_block, want, false); s != kOk) return TORV_FAIL(log, s);
    if (m_position < kInlineParentBytes) m_position = kInlineParentBytes;
    while (m_position < done) {
      const u32 offset = static_cast<u32>(m_position);
      const u32 end = offset < kInlineAreaEnd ? (done < kInlineAreaEnd ? done : kInlineAreaEnd) : done;
      u32 length = 0;
      bool used = false;
      if (Status s = Entry(m_block, offset, end, info, &length, &used); s != kOk) return s;
      m_position += length;
      if (used) return kErrEntryNeedsInode;
    }
    return kErrNotFound;
  }
  while (m_position < size) {
    const u64 blockIndex = m_position / m_blockSize;
    if (!m_haveBlock || m_blockIndex != blockIndex) {
      m_blockIndex = blockIndex;
      m_haveBlock = false;
      if (Status s = ReadBlock(false); s != kOk) return TORV_FAIL(log, s);
      m_haveBlock = true;
    }
    const u32 offset = static_cast<u32>(m_position % m_blockSize);
    u32 length = 0;
    bool used = false;
    if (Status s = Entry(m_block, offset, m_blockSize, info, &length, &used); s != kOk) return s;
    m_position += length;
    if (used) return kErrEntryNeedsInode;
  }
  return kErrNotFound;
}

}  // namespace TORV::ExtFS2
