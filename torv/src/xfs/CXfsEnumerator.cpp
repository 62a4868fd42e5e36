/*
 * Finds directory entries one per Step call, either in the short-form list inside the inode or in
 * directory blocks. Init takes the pattern and establishes the layout, and has to run before Step.
 * A listing resumes from m_position, while a name in a block directory is found through the hash
 * entries. Hits end in Fill, which returns kErrEntryNeedsInode as its success code. m_data holds
 * one data block, named by m_current, and m_leaf is a separate buffer, so a hash search can load
 * data blocks without losing its leaf.
 */
#include "xfs/CXfsEnumerator.h"

#include "unixfs/CUnixFileSystem.h"
#include "unixfs/Encoding.h"
#include "unixfs/Log.h"
#include "xfs/CXfsInode.h"
#include "xfs/CXfsSuperBlock.h"
#include "xfs/XfsFormat.h"

namespace TORV::Xfs {

namespace {
// Leaves followed while equal hashes continue, at most.
constexpr u32 kMaxEqualHashLeafWalk = 1u << 20;
// The tail closes a block-form directory; its first 4 bytes count the leaf entries stored in front
// of it.
constexpr u32 kBlockTailBytes = 8;

u32 AttributeOfType(int fileType) {
  switch (fileType) {
    case kDirFileTypeRegular:
      return 0;
    case kDirFileTypeDirectory:
      return kAttrDirectory;
    case kDirFileTypeSymlink:
      return kAttrSymlink;
    default:
      return kAttrSpecial;
  }
}
}  // namespace

// ---- common ----

u32 CXfsEntryNumerator::HashName(const char* utf8, u32 length) {
  return NameHash(reinterpret_cast<const u8*>(utf8), length);
}

CXfsInode* CXfsEntryNumerator::Dir() const { return static_cast<CXfsInode*>(m_dirInode); }

CXfsSuperBlock* CXfsEntryNumerator::Volume() const { return Dir()->Volume(); }

Status CXfsEntryNumerator::Fill(FileInfo* info, const u8* name, u32 length, u64 ino, int fileType) {
  // Keeps one byte free for the closing zero.
  if (length > kFileInfoNameBytes - 1) return TORV_FAIL(Volume()->Log(), kErrCorrupt);
  MemoryOf(this)->Copy(info->name, name, length);
  info->name[length] = 0;
  info->nameLength = static_cast<u16>(length);
  info->nameEncoding = static_cast<u8>(kEncodingUtf8);
  info->id = ino;
  // A negative type means the volume stores none; the attributes are then left for the inode to
  // supply.
  if (fileType >= 0) info->attributes = AttributeOfType(fileType);
  TORV_TRACE(Volume()->Log(), kLogDetail, "Found: '%.*s', r=%llx", static_cast<int>(length), name,
             static_cast<unsigned long long>(ino));
  return kErrEntryNeedsInode;
}

// ---- short form ----

Status CSFEnumerator::Init(CUnixFileSystem* fs, CUnixInode* dirInode, u32 encoding, const void* pattern, u32 units,
                           u32 flags) {
  // Has to come first: Volume() and Dir() work through the directory inode it sets.
  if (Status s = CUnixEnumerator::Init(fs, dirInode, encoding, pattern, units, flags); s != kOk) return s;
  api::ILog* log = fs->Log();
  m_fileType = Volume()->HasFileType();
  const ForkView& fork = Dir()->DataFork();
  // The smallest header is two count bytes and a 4-byte parent inode number.
  if (fork.size < 6) return TORV_FAIL(log, kErrCorrupt);
  const u32 count = fork.data[0];
  const u32 count8 = fork.data[1];
  if (count && count8) {
    TORV_ERROR(log, kErrCorrupt, "Short-form directory %llx with both entry counts",
               static_cast<unsigned long long>(Dir()->GetId()));
    return kErrCorrupt;
  }
  // A nonzero second count means inode numbers take 8 bytes, which puts the first entry at 2 + 8 =
  // 10. Otherwise they take 4 and it is at 6.
  m_count = count8 ? count8 : count;
  m_inodeBytes = count8 ? 8 : 4;
  m_first = 2 + m_inodeBytes;
  return kOk;
}

// Entries vary in length, so each call measures its way from the first one again. m_position is
// the index of the next entry to report; those before it are checked but not matched.
Status CSFEnumerator::Step(FileInfo* info) {
  api::ILog* log = Volume()->Log();
  const ForkView& fork = Dir()->DataFork();
  const u32 end = Dir()->Core().size < fork.size ? static_cast<u32>(Dir()->Core().size) : fork.size;
  u32 at = m_first;
  for (u32 i = 0; i < m_count; ++i) {
    if (at + 3 > end) break;
    const u32 length = fork.data[at];
    // Length byte, two bytes not used here, name, optional type byte, inode number: "abc" with a
    // type and a 4-byte number takes 3 + 3 + 1 + 4 = 11 bytes.
    const u32 next = at + 3 + length + (m_fileType ? 1 : 0) + m_inodeBytes;
    if (length == 0 || next > end) {
      TORV_ERROR(log, kErrCorrupt, "Short-form directory %llx: entry %u passes the fork",
                 static_cast<unsigned long long>(Dir()->GetId()), i);
      return kErrCorrupt;
    }
    if (i >= m_position) {
      // Moved on before the match, so neither a hit nor a miss is looked at again by the next
      // call.
      m_position = i + 1;
      const u8* name = fork.data + at + 3;
      if (Matches(reinterpret_cast<const char*>(name), length)) {
        const u8* number = name + length + (m_fileType ? 1 : 0);
        const u64 ino = m_inodeBytes == 8 ? LoadBe64(number) : LoadBe32(number);
        return Fill(info, name, length, ino, m_fileType ? name[length] : -1);
      }
    }
    at = next;
  }
  // A loop that ran to its end leaves m_position at m_count, so this catches a count that promises
  // more entries than the data holds.
  if (m_position < m_count && at + 3 > end) {
    TORV_ERROR(log, kErrCorrupt, "Short-form directory %llx: %u entries do not fit",
               static_cast<unsigned long long>(Dir()->GetId()), m_count);
    return kErrCorrupt;
  }
  m_position = m_count;
  if (!MatchAll()) TORV_TRACE(log, kLogDetail, "Not Found: '%s'", Pattern());
  return kErrNotFound;
}

// ---- block, leaf and node directories ----

CBlockEnumerator::~CBlockEnumerator() {
  api::IMemoryManager* memory = MemoryOf(this);
  if (m_data) memory->Free(m_data);
  if (m_leaf) memory->Free(m_leaf);
}

Status CBlockEnumerator::ReadBlock(bool write) {
  if (write) return kErrReadOnly;
  return LoadData(m_blockIndex);
}

Status CBlockEnumerator::Init(CUnixFileSystem* fs, CUnixInode* dirInode, u32 encoding, const void* pattern, u32 units,
                              u32 flags) {
  // Read before the base Init replaces it, to tell whether the blocks held belong to the same
  // directory.
  const CUnixInode* previous = m_dirInode;
  if (Status s = CUnixEnumerator::Init(fs, dirInode, encoding, pattern, units, flags); s != kOk) return s;
  api::ILog* log = fs->Log();
  m_fileType = Volume()->HasFileType();
  m_lookupDone = false;
  if (!m_data && !(m_data = static_cast<u8*>(MemoryOf(this)->Alloc(m_blockSize, 0)))) return TORV_FAIL(log, kErrNoMemory);
  // The volume is read-only: a folder looked up again keeps its form and the blocks held.
  if (previous != dirInode || m_current == ~0ULL) {
    // Stays invalid until CheckData accepts block 0, so after a failure the next Init reads it
    // again.
    m_current = ~0ULL;
    if (Status s = ReadDaBlock(0, m_data); s != kOk) return TORV_FAIL(log, s);
    const u32 magic = LoadBe32(m_data);
    // Block form keeps the entries and their hash table in a single block. CheckData depends on
    // this flag, so it must be set first.
    m_blockForm = magic == kDirBlockMagicV4 || magic == kDirBlockMagicV5;
    if (Status s = CheckData(0); s != kOk) return TORV_FAIL(log, s);
  }
  if (MatchAll()) m_position = m_header;
  return kOk;
}

Status CBlockEnumerator::ReadDaBlock(u64 block, u8* buffer) {
  CXfsSuperBlock* sb = Volume();
  api::ILog* log = sb->Log();
  u64 device = 0;
  u32 run = 0;
  if (Status s = Dir()->LoadBlocks(block, 1, &device, &run, false); s != kOk) return TORV_FAIL(log, s);
  // Callers ask for blocks that have to exist, so a hole is an error here. StepAll, which may meet
  // holes, checks the mapping itself before loading.
  if (run == 0 || device == kHoleBlock) {
    TORV_ERROR(log, kErrCorrupt, "Directory %llx: block %llx is not mapped", static_cast<unsigned long long>(Dir()->GetId()),
               static_cast<unsigned long long>(block));
    return kErrCorrupt;
  }
  if (Status s = sb->ReadBlocks(device, buffer, 1); s != kOk) return TORV_FAIL(log, s);
  return kOk;
}

Status CBlockEnumerator::LoadData(u64 block) {
  if (m_current == block) return kOk;
  // The read overwrites m_data and can fail, so the old block number must not survive it.
  m_current = ~0ULL;
  if (Status s = ReadDaBlock(block, m_data); s != kOk) return s;
  return CheckData(block);
}

// Works out the bounds of the entries in m_data and marks the block as current only after its
// checks pass.
Status CBlockEnumerator::CheckData(u64 block) {
  api::ILog* log = Volume()->Log();
  const u32 magic = LoadBe32(m_data);
  const bool v5 = magic == kDirBlockMagicV5 || magic == kDirDataMagicV5;
  const bool ok = m_blockForm ? (block == 0 && (magic == kDirBlockMagicV4 || magic == kDirBlockMagicV5))
                              : (magic == kDirDataMagicV4 || magic == kDirDataMagicV5);
  if (!ok) {
    TORV_ERROR(log, kErrCorrupt, "Directory %llx: block %llx has magic %x", static_cast<unsigned long long>(Dir()->GetId()),
               static_cast<unsigned long long>(block), magic);
    return kErrCorrupt;
  }
  m_header = v5 ? kDirHeaderV5 : kDirHeaderV4;
  m_dataEnd = m_blockSize;
  if (m_blockForm) {
    const u32 leaves = LoadBe32(m_data + m_blockSize - kBlockTailBytes);
    // Checked before the subtraction below, so m_dataEnd cannot fall under m_header. Ten leaf
    // entries in a 4096-byte block give 4096 - 8 - 80 = 4008.
    if (leaves > (m_blockSize - kBlockTailBytes - m_header) / 8) {
      TORV_ERROR(log, kErrCorrupt, "Block directory %llx: %u leaf entries", static_cast<unsigned long long>(Dir()->GetId()),
                 leaves);
      return kErrCorrupt;
    }
    m_dataEnd = m_blockSize - kBlockTailBytes - 8 * leaves;
  }
  m_blockIndex = block;
  m_current = block;
  return kOk;
}

Status CBlockEnumerator::ParseEntry(u32 offset, DataEntry* out) const {
  api::ILog* log = Volume()->Log();
  // Nine bytes are the inode number and the name length, the least needed to go on. Entries start
  // on 8-byte boundaries, and the free tag marks a region without an entry.
  if (offset < m_header || offset % 8 || offset + 9 > m_dataEnd || LoadBe16(m_data + offset) == kDirFreeTag) {
    TORV_ERROR(log, kErrCorrupt, "Directory %llx: no entry at %x of block %llx", static_cast<unsigned long long>(Dir()->GetId()),
               offset, static_cast<unsigned long long>(m_current));
    return kErrCorrupt;
  }
  out->ino = LoadBe64(m_data + offset);
  out->nameLength = m_data[offset + 8];
  // Points into m_data, so it is valid only until another block is loaded.
  out->name = m_data + offset + 9;
  out->size = DirDataEntrySize(out->nameLength, m_fileType);
  if (out->nameLength == 0 || out->ino == 0 || out->size > m_dataEnd - offset) {
    TORV_ERROR(log, kErrCorrupt, "Directory %llx: entry at %x of block %llx (name of %u bytes, inode %llx)",
               static_cast<unsigned long long>(Dir()->GetId()), offset, static_cast<unsigned long long>(m_current),
               out->nameLength, static_cast<unsigned long long>(out->ino));
    return kErrCorrupt;
  }
  out->fileType = m_fileType ? out->name[out->nameLength] : -1;
  return kOk;
}

// Leaf entries can be searched by hash alone, so a pattern other than match-all is treated as one
// exact name.
Status CBlockEnumerator::Step(FileInfo* info) { return MatchAll() ? StepAll(info) : Find(info); }

// m_position is a byte offset across the directory's data blocks: block number times block size
// plus the offset inside. The loop moves it over holes, headers and free regions until it meets an
// entry, and the next call resumes behind that entry.
Status CBlockEnumerator::StepAll(FileInfo* info) {
  api::ILog* log = Volume()->Log();
  const u64 leafBlock = kDirLeafOffset / m_blockSize;
  for (;;) {
    const u64 block = m_position / m_blockSize;
    u32 offset = static_cast<u32>(m_position % m_blockSize);
    if (block >= leafBlock || (m_blockForm && block > 0)) return kErrNotFound;
    if (block != m_current) {
      // Data blocks freed by the file system leave holes; the walk goes on after them.
      u64 device = 0;
      u32 run = 0;
      // Asks for the longest run, so a hole is passed in one step: 3 blocks from block 5 move the
      // position to 8 * 4096 = 32768.
      if (Status s = Dir()->LoadBlocks(block, ~0u, &device, &run, false); s != kOk) return TORV_FAIL(log, s);
      if (run == 0) return kErrNotFound;
      if (device == kHoleBlock) {
        m_position = (block + run) * m_blockSize;
        continue;
      }
      if (Status s = LoadData(block); s != kOk) return s;
    }
    if (offset < m_header) {
      offset = m_header;
      m_position = block * m_blockSize + offset;
    }
    if (offset >= m_dataEnd) {
      m_position = (block + 1) * m_blockSize;
      continue;
    }
    if (offset % 8 || offset + 4 > m_dataEnd) return TORV_FAIL(log, kErrCorrupt);
    if (LoadBe16(m_data + offset) == kDirFreeTag) {
      const u32 length = LoadBe16(m_data + offset + 2);
      // A length of 0 would keep the loop in place, and one not divisible by 8 would misalign the
      // entries after it.
      if (length < 8 || length % 8 || length > m_dataEnd - offset) {
        TORV_ERROR(log, kErrCorrupt, "Directory %llx: free region of %u bytes at %x of block %llx",
                   static_cast<unsigned long long>(Dir()->GetId()), length, offset, static_cast<unsigned long long>(block));
        return kErrCorrupt;
      }
      m_position += length;
      continue;
    }
    DataEntry e{};
    if (Status s = ParseEntry(offset, &e); s != kOk) return s;
    m_position += e.size;
    return Fill(info, e.name, e.nameLength, e.ino, e.fileType);
  }
}

Status CBlockEnumerator::Find(FileInfo* info) {
  api::ILog* log = Volume()->Log();
  // A name has one entry at most, so a second Step ends here until Init clears the flag.
  if (m_lookupDone) return kErrNotFound;
  m_lookupDone = true;
  const u32 hash = PatternHash();
  bool found = false;
  if (m_blockForm) {
    if (Status s = LoadData(0); s != kOk) return s;
    // Reverses the sum in CheckData: (4096 - 8 - 4008) / 8 = 10.
    const u32 leaves = (m_blockSize - kBlockTailBytes - m_dataEnd) / 8;
    for (u32 i = 0; i < leaves; ++i) {
      const u8* leaf = m_data + m_dataEnd + 8 * i;
      const u64 address = static_cast<u64>(LoadBe32(leaf + 4)) * 8;
      // Addresses count 8-byte units, so a stored 12 means byte 96. Address 0 marks a removed
      // entry. Equal hashes do not prove equal names, so the loop goes on until Matches agrees.
      if (LoadBe32(leaf) != hash || address == 0) continue;
      if (address >= m_blockSize) {
        TORV_ERROR(log, kErrCorrupt, "Block directory %llx: leaf address %llx", static_cast<unsigned long long>(Dir()->GetId()),
                   static_cast<unsigned long long>(address));
        return kErrCorrupt;
      }
      DataEntry e{};
      if (Status s = ParseEntry(static_cast<u32>(address), &e); s != kOk) return s;
      if (Matches(reinterpret_cast<const char*>(e.name), e.nameLength))
        return Fill(info, e.name, e.nameLength, e.ino, e.fileType);
    }
  } else {
    // kOk without found means the name is absent. A hit arrives as kErrEntryNeedsInode, so it
    // returns here just as an error does.
    const Status s = FindInLeaves(info, &found);
    if (s != kOk || found) return s;
  }
  TORV_TRACE(log, kLogDetail, "Not Found: '%s'", Pattern());
  return kErrNotFound;
}

// Descends from the first leaf block by the hash, then scans the leaf left in m_leaf. Returning
// kOk with *found untouched tells Find that no entry matched.
Status CBlockEnumerator::FindInLeaves(FileInfo* info, bool* found) {
  CXfsSuperBlock* sb = Volume();
  api::ILog* log = sb->Log();
  const bool v5 = sb->IsV5();
  const u64 leafBlock = kDirLeafOffset / m_blockSize;
  const u32 hash = PatternHash();
  if (!m_leaf && !(m_leaf = static_cast<u8*>(MemoryOf(this)->Alloc(m_blockSize, 0)))) return TORV_FAIL(log, kErrNoMemory);
  DaDescent descent;
  if (Status s = DescendDaTree(*this, log, leafBlock, hash, false, v5, m_blockSize, leafBlock, m_leaf, &descent);
      s != kOk)
    return TORV_FAIL(log, s);
  if (!descent.found) return kOk;
  u64 current = descent.leaf;
  // A chain of leaves is no longer than the inode's blocks, whatever its pointers say.
  const u64 leaves = Dir()->Core().nblocks < kMaxEqualHashLeafWalk ? Dir()->Core().nblocks + 1 : kMaxEqualHashLeafWalk;
  for (u64 walked = 0; walked < leaves; ++walked) {
    const DaBlockHeader h = DecodeDaBlock({m_leaf, m_blockSize}, v5);
    // Accepts both the single leaf of a small directory and a leaf below a node; the entries are
    // read alike.
    const bool leafMagic = v5 ? (h.magic == kDirLeaf1MagicV5 || h.magic == kDirLeafNMagicV5)
                              : (h.magic == kDirLeaf1MagicV4 || h.magic == kDirLeafNMagicV4);
    if (!leafMagic || h.entriesAt + 8u * h.count > m_blockSize) {
      TORV_ERROR(log, kErrCorrupt, "Directory %llx: leaf block %llx with magic %x and %u entries",
                 static_cast<unsigned long long>(Dir()->GetId()), static_cast<unsigned long long>(current), h.magic, h.count);
      return kErrCorrupt;
    }
    for (u32 i = 0; i < h.count; ++i) {
      const u8* leaf = m_leaf + h.entriesAt + 8 * i;
      const u64 address = static_cast<u64>(LoadBe32(leaf + 4)) * 8;
      if (LoadBe32(leaf) != hash || address == 0) continue;
      // A stored 1000 means byte 8000, which is block 1 at offset 3904 with 4096-byte blocks. Data
      // blocks lie below leafBlock, so a larger number is corrupt.
      const u64 block = address / m_blockSize;
      if (block >= leafBlock) return TORV_FAIL(log, kErrCorrupt);
      if (Status s = LoadData(block); s != kOk) return s;
      DataEntry e{};
      if (Status s = ParseEntry(static_cast<u32>(address % m_blockSize), &e); s != kOk) return s;
      if (Matches(reinterpret_cast<const char*>(e.name), e.nameLength)) {
        *found = true;
        return Fill(info, e.name, e.nameLength, e.ino, e.fileType);
      }
    }
    // Entries of one hash may continue in the next leaf.
    const bool more = h.count && LoadBe32(m_leaf + h.entriesAt + 8 * (h.count - 1u)) == hash;
    // A forward link below leafBlock would lead back into the data blocks, so it ends the search
    // like a missing one.
    if (!more || h.forw == 0 || h.forw == current || h.forw < leafBlock) return kOk;
    current = h.forw;
    if (Status s = ReadDaBlock(current, m_leaf); s != kOk) return s;
  }
  // Reached when equal hashes still continue after the allowed number of leaves.
  return TORV_FAIL(log, kErrCorrupt);
}

}  // namespace TORV::Xfs
