/*
 * Walks the entries of an ext directory and hands out one match per Step call, with
 * kErrEntryNeedsInode for a match and kErrNotFound at the end. Init must succeed first: it picks
 * between a scan from the start and, for a single name in a hashed directory, a descent through
 * the index to one leaf. The index nodes of that descent stay in m_path, so that NextLeaf can move
 * on when names with the same hash spill into another leaf. m_position, a byte offset into the
 * directory's content, is the cursor these share, and Entry checks and decodes the record found
 * there.
 */
#include "extfs2/CExtEnumerator.h"

#include "extcommon/ExtCryptName.h"
#include "extfs2/CExtFsInode.h"
#include "extfs2/CExtSuperBlock.h"
#include "extfs2/DxHash.h"
#include "extfs2/ExtFormat.h"
#include "unixfs/CUnixFileSystem.h"
#include "unixfs/Encoding.h"
#include "unixfs/Endian.h"
#include "unixfs/Log.h"

namespace TORV::ExtFS2 {

namespace {
constexpr u32 kInlineParentBytes = 4;
constexpr u32 kInlineAreaEnd = 60;
// The index root begins with the 12-byte entries "." and "..", so its info starts at 12 + 12 = 24.
constexpr u32 kRootInfoAt = 24;
// A lower index node begins with one unused 8-byte entry header, which makes it look like an empty
// block to a linear scan.
constexpr u32 kNodeHeaderAt = 8;
// Set in an index hash when names with that same hash already begin in the preceding leaf.
constexpr u32 kCollisionBit = 1;

// Gives the file type bits without permissions; 0 means the entry does not tell the type.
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

CExtEnumerator::~CExtEnumerator() {
  for (Node& n : m_path)
    if (n.data) MemoryOf(this)->Free(n.data);
}

// Returning kOk with m_hashed still false selects the linear scan in Step.
Status CExtEnumerator::Init(CUnixFileSystem* fs, CUnixInode* dirInode, u32 encoding, const void* pattern, u32 units,
                            u32 flags) {
  m_haveBlock = false;
  m_hashed = false;
  // In an encrypted folder a name is searched by its stored bytes.
  u8 stored[kMaxCryptNameBytes];
  // Patterns of one or two units pass unchanged, which covers "." and "..": ext4 stores these
  // unencrypted even in an encrypted folder.
  if ((flags & kEnumEncryptedNames) && pattern && units > 2) {
    u32 length = 0;
    if (Status s = StoredCryptName(fs, dirInode, encoding, pattern, units, stored, &length); s != kOk) return s;
    pattern = stored;
    units = length;
    encoding = kEncodingUtf8;
  }
  if (Status s = CUnixEnumerator::Init(fs, dirInode, encoding, pattern, units, flags); s != kOk) return s;
  auto* dir = static_cast<CExtFsInode*>(m_dirInode);
  auto* sb = static_cast<CExtSuperBlock*>(m_superBlock);
  // Without the volume's DIR_INDEX feature an index flag is stale (the kernel
  // and e2fsck ignore it): such a folder is searched block by block.
  if (MatchAll() || dir->DataInInode() || !(dir->GetFlags() & kInodeFlagIndex) || m_blockSize == 0 ||
      !(Sb32(sb->Raw(), sbf::kCompat) & kCompatDirIndex))
    return kOk;
  api::ILog* log = m_fs->Log();
  // LoadNode checks block numbers against this count, so it must be set before the root is loaded.
  m_dirBlocks = dir->GetSize() / m_blockSize;
  if (Status s = LoadNode(0, 0); s != kOk) return s;
  const u8* root = m_path[0].data;
  u32 version = root[kRootInfoAt + 4];
  const u32 infoLength = root[kRootInfoAt + 5];
  // Counts the levels below the root: with 0 the root's entries name leaves directly and the
  // descent loop further down does not run.
  m_levels = root[kRootInfoAt + 6];
  if (infoLength != 8 || m_levels >= kMaxIndexLevels) {
    TORV_ERROR(log, kErrCorrupt, "Directory %llu: index root with info length %u and %u levels",
               static_cast<unsigned long long>(m_dirInode->GetId()), infoLength, m_levels);
    return kErrCorrupt;
  }
  // The root keeps the plain hash number even where name bytes were hashed as unsigned; the
  // superblock flag tells, and a wrong choice would lead names with bytes above 127 to the wrong
  // leaf.
  if (version <= kDxHashTea && (Sb32(sb->Raw(), sbf::kFlags) & sbf::kFlagUnsignedHash))
    version += kDxHashUnsignedDelta;
  if (DxHash(version, reinterpret_cast<const u8*>(Pattern()), PatternLength(), sb->Raw() + sbf::kHashSeed, &m_nameHash,
             nullptr) != kOk) {
    // The leaves hold every name whatever the hash: search them all.
    TORV_TRACE(log, kLogOp, "Directory %llu: hash version %u is not known, searched block by block",
               static_cast<unsigned long long>(m_dirInode->GetId()), version);
    m_position = 0;
    return kOk;
  }
  PickEntry(0);
  for (u32 level = 1; level <= m_levels; ++level) {
    if (Status s = LoadNode(level, EntryBlock(level - 1, m_path[level - 1].chosen)); s != kOk) return s;
    PickEntry(level);
  }
  // Set after the whole path has loaded, because Step then relies on m_leafBlock and NextLeaf on
  // every level of m_path.
  m_hashed = true;
  m_leafBlock = EntryBlock(m_levels, m_path[m_levels].chosen);
  m_position = m_leafBlock * m_blockSize;
  return kOk;
}

// Turns the shown form of an encrypted name back into its stored bytes, going through UTF-8 when
// the pattern has another encoding. *length receives the count of stored bytes.
Status CExtEnumerator::StoredCryptName(CUnixFileSystem* fs, CUnixInode* dir, u32 encoding, const void* pattern,
                                       u32 units, u8* stored, u32* length) {
  api::ILog* log = fs ? fs->Log() : nullptr;
  if (!fs) return kErrInvalidArgument;
  char text[4 * kMaxShownCryptNameBytes + 4];
  u32 textLength = units;
  const char* shown = static_cast<const char*>(pattern);
  if (EncodingBase(encoding) != kEncodingUtf8) {
    if (!fs->Strings() || EncodingUnitSize(encoding) == 0) return TORV_FAIL(log, kErrBadEncoding);
    if (Status s = fs->Strings()->Convert(encoding, pattern, units, kEncodingUtf8, text, sizeof text, &textLength);
        s != kOk)
      return TORV_FAIL(log, s);
    shown = text;
  }
  if (const Status s = DecodeCryptName(shown, textLength, stored, kMaxCryptNameBytes, length); s != kOk) {
    TORV_ERROR(log, s, "Directory %llu is encrypted: '%.*s' is no encoded name",
               static_cast<unsigned long long>(dir ? dir->GetId() : 0),
               static_cast<int>(textLength < 64 ? textLength : 64), shown);
    return s;
  }
  return kOk;
}

// Reads one index node into the buffer of its level and checks it before its entries are used. The
// buffer is allocated once and reused when NextLeaf loads another node at that level.
Status CExtEnumerator::LoadNode(u32 level, u64 block) {
  api::ILog* log = m_fs->Log();
  Node& n = m_path[level];
  if (!n.data && !(n.data = static_cast<u8*>(MemoryOf(this)->Alloc(m_blockSize, 0)))) return TORV_FAIL(log, kErrNoMemory);
  if (block >= m_dirBlocks) {
    TORV_ERROR(log, kErrCorrupt, "Directory %llu: index names block %llu of %llu",
               static_cast<unsigned long long>(m_dirInode->GetId()), static_cast<unsigned long long>(block),
               static_cast<unsigned long long>(m_dirBlocks));
    return kErrCorrupt;
  }
  u32 done = 0;
  if (Status s = m_dirInode->ReadWrite(block * m_blockSize, &done, n.data, m_blockSize, false); s != kOk)
    return TORV_FAIL(log, s);
  if (done != m_blockSize) return TORV_FAIL(log, kErrCorrupt);
  n.entries = level == 0 ? kRootInfoAt + n.data[kRootInfoAt + 5] : kNodeHeaderAt;
  // The first entry's hash slot holds two 16-bit numbers instead: the limit, then the count.
  const u32 limit = LoadLe16(n.data + n.entries);
  n.count = LoadLe16(n.data + n.entries + 2);
  // A count of 0 would leave no first entry to descend through. With 4096-byte blocks and entries
  // at 32, a limit of 508 just fits (32 + 8 * 508 = 4096), while 509 is refused.
  if (n.count == 0 || n.count > limit || n.entries + 8ull * limit > m_blockSize) {
    TORV_ERROR(log, kErrCorrupt, "Directory %llu: index node %llu with count %u and limit %u",
               static_cast<unsigned long long>(m_dirInode->GetId()), static_cast<unsigned long long>(block), n.count,
               limit);
    return kErrCorrupt;
  }
  n.chosen = 0;
  return kOk;
}

u64 CExtEnumerator::EntryBlock(u32 level, u32 index) const {
  // The first entry keeps its block where the others keep their hash.
  return LoadLe32(m_path[level].data + m_path[level].entries + 8 * index + 4) & 0x0FFFFFFF;
}

// The first entry has no hash of its own and covers everything from 0 up to the second entry's
// hash.
u32 CExtEnumerator::EntryHash(u32 level, u32 index) const {
  return index == 0 ? 0 : LoadLe32(m_path[level].data + m_path[level].entries + 8 * index);
}

// Takes the last entry whose hash is not above the name's, relying on ascending order. For name
// hash 0x5000 and entries 0, 0x3000, 0x5001 it picks 0x3000: the collision bit puts 0x5001 above
// the name, so the search starts in the earlier leaf.
void CExtEnumerator::PickEntry(u32 level) {
  Node& n = m_path[level];
  n.chosen = 0;
  for (u32 i = 1; i < n.count && EntryHash(level, i) <= m_nameHash; ++i) n.chosen = i;
}

// Moves to the following leaf if it can still hold the name. In the 0x5000 example the next hash
// is 0x5001: its collision bit is set and the rest equals the name's hash, so the search goes on
// there. Otherwise *more stays false.
Status CExtEnumerator::NextLeaf(bool* more) {
  *more = false;
  // The deepest level with an entry after the chosen one.
  u32 level = m_levels + 1;
  while (level > 0 && m_path[level - 1].chosen + 1 >= m_path[level - 1].count) --level;
  if (level == 0) return kOk;
  Node& n = m_path[--level];
  const u32 hash = EntryHash(level, n.chosen + 1);
  if (!(hash & kCollisionBit) || (hash & ~kCollisionBit) != m_nameHash) return kOk;
  ++n.chosen;
  // LoadNode resets the choice to 0, so the levels below restart at their first entry.
  for (u32 below = level + 1; below <= m_levels; ++below) {
    if (Status s = LoadNode(below, EntryBlock(below - 1, m_path[below - 1].chosen)); s != kOk) return s;
  }
  m_leafBlock = EntryBlock(m_levels, m_path[m_levels].chosen);
  m_position = m_leafBlock * m_blockSize;
  *more = true;
  return kOk;
}

// Checks the record at `offset` and fills `info` if its name matches. On kOk *recLength is set
// even for a skipped record, so the caller can step over it.
Status CExtEnumerator::Entry(const u8* region, u32 offset, u32 end, FileInfo* info, u32* recLength, bool* used) {
  api::ILog* log = m_fs->Log();
  auto* sb = static_cast<CExtSuperBlock*>(m_superBlock);
  *used = false;
  if (offset + 8 > end) return TORV_FAIL(log, kErrCorrupt);
  const u8* e = region + offset;
  const u32 inode = LoadLe32(e);
  u32 length = LoadLe16(e + 4);
  // A 16-bit field cannot hold 65536, so a record filling a 64 KiB block is stored as 0xFFFF or 0.
  if (m_blockSize >= 65536 && (length == 0xFFFF || length == 0)) length = 65536;
  const u32 nameLength = e[6];
  // The minimum of 8 also guarantees that the loops in Step advance; the bound against `end` keeps
  // the name inside the region.
  if (length < 8 || length % 4 || length > end - offset || 8 + nameLength > length) {
    TORV_ERROR(log, kErrCorrupt, "Directory %llu: entry at 0x%llx with rec_len %u, name_len %u",
               static_cast<unsigned long long>(m_dirInode->GetId()), static_cast<unsigned long long>(m_position), length,
               nameLength);
    return kErrCorrupt;
  }
  *recLength = length;
  // Free records have inode 0, and so do the checksum tail and the header of a lower index node,
  // which lets a linear scan pass over them.
  if (inode == 0 || nameLength == 0) return kOk;
  // Tested before the name, so a bad inode number stops the search even in an entry nobody asked
  // for.
  if (inode > sb->InodesCount()) {
    TORV_ERROR(log, kErrCorrupt, "Directory %llu: entry names inode %u", static_cast<unsigned long long>(m_dirInode->GetId()),
               inode);
    return kErrCorrupt;
  }
  const char* name = reinterpret_cast<const char*>(e + 8);
  if (!Matches(name, nameLength)) return kOk;
  info->id = inode;
  info->mode = ModeOfFileType(e[7]);
  info->nameEncoding = kEncodingUtf8;
  if ((m_flags & kEnumEncryptedNames) && CryptNameIsEncoded(nameLength)) {
    const u32 shown = EncodeCryptName(e + 8, nameLength, reinterpret_cast<char*>(info->name), kFileInfoNameBytes - 1);
    info->nameLength = static_cast<u16>(shown);
    info->name[shown] = 0;
  } else {
    info->nameLength = static_cast<u16>(nameLength);
    MemoryOf(this)->Copy(info->name, name, nameLength);
    info->name[nameLength] = 0;
  }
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
      // Records do not cross the end of i_block. With 100 bytes of content, a record at offset 4
      // must end by 60, and one at offset 60 by 100.
      const u32 end = offset < kInlineAreaEnd ? (done < kInlineAreaEnd ? done : kInlineAreaEnd) : done;
      u32 length = 0;
      bool used = false;
      if (Status s = Entry(m_block, offset, end, info, &length, &used); s != kOk) return s;
      // Advanced before the match is returned, so the next Step resumes behind it.
      m_position += length;
      if (used) return kErrEntryNeedsInode;
    }
    return kErrNotFound;
  }
  while (m_position < size) {
    const u64 blockIndex = m_position / m_blockSize;
    // With 4096-byte blocks, leaf 7 starts at 28672; once the position reaches 32768 the index is
    // 8, which need not be the next leaf in hash order.
    if (m_hashed && blockIndex != m_leafBlock) {
      // The end of a leaf: the name can only continue in the next one.
      bool more = false;
      if (Status s = NextLeaf(&more); s != kOk) return s;
      if (!more) break;
      continue;
    }
    if (!m_haveBlock || m_blockIndex != blockIndex) {
      m_blockIndex = blockIndex;
      // Cleared before the read, so a failed read is not taken for a cached block by the next
      // Step.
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
