/*
 * Changes the entries of an ext folder in whichever of three forms it has: inside the inode, in
 * linear blocks, or in leaves under a hash index. Add moves a folder that has run out of room on
 * to the next form; Remove and Retarget share Edit, which searches the form it finds. Four block
 * buffers borrowed from the superblock hold the root, an index node, a leaf and a spare, so a step
 * may overwrite what an earlier one left there. ReadBlock refuses a block that fails its checksum,
 * and a new block is written before the index points at it.
 */
#include "extfs2/CExtDirEditor.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "extfs2/CExtFsInode.h"
#include "extfs2/CExtSuperBlock.h"
#include "extfs2/DxHash.h"
#include "extfs2/ExtDirFormat.h"
#include "extfs2/ExtFormat.h"
#include "unixfs/Log.h"

namespace TORV::ExtFS2 {

namespace {
constexpr u32 kSbDefHashVersion = 0xFC;
// An index entry's block number is its low 28 bits. Probe masks with this, and AppendBlock refuses
// numbers that would not fit.
constexpr u32 kDxBlockMask = 0x0FFFFFFF;
// One insertion can need several rounds: the first makes room in the index, the second splits the
// leaf, the third places the name. The fourth is for a half that is still too full.
constexpr u32 kMaxSplitTries = 4;
constexpr u32 kInlineEntriesAt = 4;  // after the parent's number

// "." or ".." (the entry's name lies within its block: checked before).
bool IsDotEntry(const u8* entry) {
  const u32 nameLength = entry[6];
  return (nameLength == 1 || nameLength == 2) && entry[8] == '.' && (nameLength == 1 || entry[9] == '.');
}
}  // namespace

// An entry copied out of its block with its hash. The name is copied too, since Pack rebuilds the
// very buffers the entries were read from.
struct CExtDirEditor::Record {
  u32 hash;
  u32 minor;
  u32 inode;
  u8 type;
  u8 length;
  u8 name[255];
};

// The way from the root to one leaf.
struct CExtDirEditor::Path {
  // With 0 levels the root's entries name leaves and nodeBlock, node and nodeAt stay unset; with 1
  // the root names a node and the node names the leaf. The positions refer to what m_root and
  // m_node hold, so a path is stale once either is read again.
  u32 levels = 0;
  DxNode root;
  u32 rootAt = 0;  // chosen entry of the root
  u64 nodeBlock = 0;
  DxNode node;
  u32 nodeAt = 0;
  u64 leafBlock = 0;
  u32 hash = 0;
};

CExtDirEditor::CExtDirEditor(CExtSuperBlock* sb, CExtFsInode* dir)
    : m_sb(sb), m_dir(dir), m_bs(sb->BlockSize()), m_csum(sb->HasMetadataCsum()), m_types(sb->HasFileTypes()) {
  if (m_csum) m_seed = dir->InodeSeed();
  // A constructor cannot report failure, so the methods that use the buffers test m_buffers and
  // return kErrNoMemory.
  m_buffers = sb->TakeEditorBuffers();
  if (m_buffers) {
    m_root = m_buffers;
    m_node = m_buffers + m_bs;
    m_leaf = m_buffers + 2 * m_bs;
    m_spare = m_buffers + 3 * m_bs;
  }
}

CExtDirEditor::~CExtDirEditor() {
  if (m_buffers) m_sb->GiveEditorBuffers(m_buffers);
}

// Worked out from the size at each call, so the count follows blocks appended and cut off.
u64 CExtDirEditor::Blocks() const { return m_dir->GetSize() / m_bs; }

bool CExtDirEditor::Hashed() const {
  // Without the volume's feature an index flag is stale: the folder is linear.
  return (m_dir->GetFlags() & kInodeFlagIndex) && (Sb32(m_sb->Raw(), sbf::kCompat) & kCompatDirIndex);
}

// A block past the end, a short read and a failed checksum are all errors, so on kOk the buffer
// holds a full block. Its entries are not checked yet; that is left to Check.
Status CExtDirEditor::ReadBlock(u64 index, u8* block) {
  api::ILog* log = m_sb->Log();
  if (index >= Blocks()) {
    TORV_ERROR(log, kErrCorrupt, "Directory %llu: block %llu lies beyond its %llu blocks",
               static_cast<unsigned long long>(m_dir->GetId()), static_cast<unsigned long long>(index),
               static_cast<unsigned long long>(Blocks()));
    return kErrCorrupt;
  }
  u32 done = 0;
  if (Status s = m_dir->ReadWrite(index * m_bs, &done, block, m_bs, false); s != kOk) return TORV_FAIL(log, s);
  if (done != m_bs) return TORV_FAIL(log, kErrCorrupt);
  return RefuseUntrusted(index, block);
}

Status CExtDirEditor::RefuseUntrusted(u64 index, const u8* block) {
  if (!m_csum) return kOk;
  bool sound = false;
  // An index block is the root (block 0 of a hashed folder) or starts with
  // an empty entry spanning the block; every other block is a leaf with a tail.
  if (Hashed() && (index == 0 || (LoadLe32(block) == 0 && DirRecLen(block, m_bs) == m_bs))) {
    // The checksum follows the room for limit entries, not just those in use: with countAt 8 and
    // limit 126 it lies at 8 + 1008 + 4 = 1020, the last word of a 1024-byte block. A count or
    // limit that DxReadNode refuses fails the block as well.
    DxNode n;
    sound = DxReadNode(block, m_bs, index == 0, true, &n) == kOk &&
            LoadLe32(block + n.countAt + 8 * n.limit + 4) == DxTailChecksum(block, n, m_seed);
  } else {
    // An empty leaf is not taken for an index node above, because its one entry stops before the
    // tail and so does not span the block.
    sound = DirHasTail(block, m_bs) && LoadLe32(block + m_bs - 4) == DirTailChecksum(block, m_bs, m_seed);
  }
  if (sound) return kOk;
  TORV_ERROR(m_sb->Log(), kErrCorrupt, "Directory %llu: block %llu fails its checksum: the folder is not changed",
             static_cast<unsigned long long>(m_dir->GetId()), static_cast<unsigned long long>(index));
  return kErrCorrupt;
}

// Loops over entries step by DirRecLen with no test of their own, so this has to pass before a
// block is walked.
Status CExtDirEditor::Check(u64 index, const u8* block, u32* end) {
  *end = DirEntriesEnd(block, m_bs);
  if (DirCheckBlock(block, *end, m_bs) == kOk) return kOk;
  TORV_ERROR(m_sb->Log(), kErrCorrupt, "Directory %llu: damaged entries in block %llu",
             static_cast<unsigned long long>(m_dir->GetId()), static_cast<unsigned long long>(index));
  return kErrCorrupt;
}

Status CExtDirEditor::WriteBlock(u64 index, u8* block) {
  // AppendBlock sends index nodes here too. They have no leaf tail, and GrowToTwoLevels and
  // SplitNode have already set their own checksum, so they are written as they are.
  if (m_csum && DirHasTail(block, m_bs)) DirSetTail(block, m_bs, m_seed);
  u32 done = 0;
  if (Status s = m_dir->ReadWrite(index * m_bs, &done, block, m_bs, true); s != kOk) return TORV_FAIL(m_sb->Log(), s);
  return done == m_bs ? kOk : TORV_FAIL(m_sb->Log(), kErrDeviceWrite);
}

// Writes the root or an index node. The place of the checksum depends on the limit, which is read
// back from the block itself, so with checksums on a bad count or limit is refused before the
// write.
Status CExtDirEditor::WriteDx(u64 index, u8* block, bool root) {
  if (m_csum) {
    DxNode n;
    if (Status s = DxReadNode(block, m_bs, root, true, &n); s != kOk) return TORV_FAIL(m_sb->Log(), s);
    DxSetTail(block, n, m_seed);
  }
  u32 done = 0;
  if (Status s = m_dir->ReadWrite(index * m_bs, &done, block, m_bs, true); s != kOk) return TORV_FAIL(m_sb->Log(), s);
  return done == m_bs ? kOk : TORV_FAIL(m_sb->Log(), kErrDeviceWrite);
}

Status CExtDirEditor::AppendBlock(u8* block, u64* index) {
  *index = Blocks();
  // The new block's number is the present block count: writing there makes the folder one block
  // longer.
  if (*index >= kDxBlockMask) return TORV_FAIL(m_sb->Log(), kErrNoSpace);
  return WriteBlock(*index, block);
}

// Hashes a name the way the folder's index does. The version comes from the root block, or from
// the superblock's default when root is null, as in ConvertToHashed, where no index exists yet.
Status CExtDirEditor::Hash(const u8* root, const u8* name, u32 length, u32* hash, u32* minor) const {
  u32 version = root ? root[kDxRootInfoAt + 4] : m_sb->Raw()[kSbDefHashVersion];
  // Names with bytes of 0x80 and above hash differently depending on whether char is signed. The
  // superblock's flag says the unsigned variant is in use, and these versions are moved on to it.
  if (version <= kDxHashTea && (Sb32(m_sb->Raw(), sbf::kFlags) & sbf::kFlagUnsignedHash))
    version += kDxHashUnsignedDelta;
  if (Status s = DxHash(version, name, length, m_sb->Raw() + sbf::kHashSeed, hash, minor); s != kOk) {
    TORV_ERROR(m_sb->Log(), s, "Directory %llu: hash version %u is not known",
               static_cast<unsigned long long>(m_dir->GetId()), version);
    return s;
  }
  return kOk;
}

// ---- adding ----

Status CExtDirEditor::Add(const u8* name, u32 length, u32 inode, u8 type) {
  // The name is not searched for first, so the caller must know that it is not in the folder yet.
  api::ILog* log = m_sb->Log();
  if (!m_buffers) return TORV_FAIL(log, kErrNoMemory);
  if (length == 0 || length > 255) return TORV_FAIL(log, kErrNameTooLong);
  type = TypeByte(type);
  // Comes before the choice of form below, since it may drop a stale index flag.
  if (Status s = Prepare(); s != kOk) return s;
  if (m_dir->DataInInode()) {
    bool added = false;
    // Success with added still false means there was no room, not an error; AddLinear answers the
    // same way.
    if (Status s = AddInline(name, length, inode, type, &added); s != kOk || added) return s;
    // The inode is full: the folder goes on in a block of its own.
    if (Status s = MoveOutOfInode(); s != kOk) return s;
  }
  if (Hashed()) return AddHashed(name, length, inode, type);
  bool added = false;
  if (Status s = AddLinear(name, length, inode, type, &added); s != kOk || added) return s;
  // No room in any block.
  const bool canIndex = Sb32(m_sb->Raw(), sbf::kCompat) & kCompatDirIndex;
  if (canIndex && Blocks() >= kLinearBlocksBeforeIndex) {
    bool converted = false;
    if (Status s = ConvertToHashed(&converted); s != kOk) return s;
    if (converted) return AddHashed(name, length, inode, type);
    // Too big for the index: the folder stays linear and grows by a block.
  }
  // The last resort for a linear folder: a block holding just the new entry is built in memory and
  // appended, so no empty block is left if the write fails.
  DirInitEmpty(m_leaf, m_bs, m_csum, m_seed);
  DirPutEntry(m_leaf, m_bs, 0, true, inode, name, length, type);
  u64 index = 0;
  return AppendBlock(m_leaf, &index);
}

Status CExtDirEditor::AddLinear(const u8* name, u32 length, u32 inode, u8 type, bool* added) {
  *added = false;
  const u32 need = DirEntryNeed(length);
  // First fit: the name goes into the first block with room. Blocks are read and checked in order,
  // so damage in an early block stops the search even if a later one has room.
  for (u64 b = 0, n = Blocks(); b < n; ++b) {
    u32 end = 0;
    if (Status s = ReadBlock(b, m_leaf); s != kOk) return s;
    if (Status s = Check(b, m_leaf, &end); s != kOk) return s;
    u32 offset = 0;
    bool freeEntry = false;
    if (!DirFindRoom(m_leaf, end, m_bs, need, &offset, &freeEntry)) continue;
    DirPutEntry(m_leaf, m_bs, offset, freeEntry, inode, name, length, type);
    *added = true;
    return WriteBlock(b, m_leaf);
  }
  return kOk;
}

// Follows the index from the root to the leaf for a hash, leaving the blocks in m_root, m_node and
// m_leaf and the chosen positions in path. With rootRead set, m_root must already hold block 0.
Status CExtDirEditor::Probe(u32 hash, Path* path, bool rootRead) {
  api::ILog* log = m_sb->Log();
  path->hash = hash;
  if (!rootRead) {
    if (Status s = ReadBlock(0, m_root); s != kOk) return s;
  }
  // The number of node levels between the root and the leaves; deeper trees than the limit are
  // refused rather than changed.
  path->levels = m_root[kDxRootInfoAt + 6];
  if (path->levels > kMaxLevels) {
    TORV_ERROR(log, kErrNotSupported, "Directory %llu: an index of %u levels is not changed",
               static_cast<unsigned long long>(m_dir->GetId()), path->levels);
    return kErrNotSupported;
  }
  auto bad = [&](const char* what) {
    TORV_ERROR(log, kErrCorrupt, "Directory %llu: damaged index (%s)", static_cast<unsigned long long>(m_dir->GetId()),
               what);
    return kErrCorrupt;
  };
  if (DxReadNode(m_root, m_bs, true, m_csum, &path->root) != kOk) return bad("root count or limit");
  path->rootAt = DxPick(m_root, path->root, hash);
  u64 next = DxEntryBlock(m_root, path->root, path->rootAt) & kDxBlockMask;
  // Block 0 is the root, so no entry may lead back to it, nor past the end of the folder.
  if (next == 0 || next >= Blocks()) return bad("root entry");
  if (path->levels == 1) {
    path->nodeBlock = next;
    if (Status s = ReadBlock(next, m_node); s != kOk) return s;
    if (DxReadNode(m_node, m_bs, false, m_csum, &path->node) != kOk) return bad("node count or limit");
    path->nodeAt = DxPick(m_node, path->node, hash);
    next = DxEntryBlock(m_node, path->node, path->nodeAt) & kDxBlockMask;
    if (next == 0 || next >= Blocks()) return bad("node entry");
  }
  path->leafBlock = next;
  return ReadBlock(next, m_leaf);
}

Status CExtDirEditor::AddHashed(const u8* name, u32 length, u32 inode, u8 type) {
  const u32 need = DirEntryNeed(length);
  // The root is needed before the first Probe because it names the hash version.
  if (Status s = ReadBlock(0, m_root); s != kOk) return s;
  u32 hash = 0, minor = 0;
  if (Status s = Hash(m_root, name, length, &hash, &minor); s != kOk) return s;
  for (u32 tries = 0; tries < kMaxSplitTries; ++tries) {
    Path path;
    // The root was read for the hash; after a split it is read again.
    if (Status s = Probe(hash, &path, tries == 0); s != kOk) return s;
    // Each round probes again, because after MakeRoom the name may belong in another leaf.
    u32 end = 0;
    if (Status s = Check(path.leafBlock, m_leaf, &end); s != kOk) return s;
    u32 offset = 0;
    bool freeEntry = false;
    if (DirFindRoom(m_leaf, end, m_bs, need, &offset, &freeEntry)) {
      DirPutEntry(m_leaf, m_bs, offset, freeEntry, inode, name, length, type);
      return WriteBlock(path.leafBlock, m_leaf);
    }
    // Only space is made here; the entry itself is placed by the next round.
    if (Status s = MakeRoom(&path); s != kOk) return s;
  }
  return TORV_FAIL(m_sb->Log(), kErrNoSpace);
}

// Makes room for one more leaf under the path (growing or splitting the
// index first when its node is full), or splits the leaf.
Status CExtDirEditor::MakeRoom(Path* path) {
  // Where the index has to grow first, the leaf is left alone: GrowToTwoLevels or SplitNode
  // returns, AddHashed probes again, and this time the node has room and SplitLeaf runs.
  if (path->levels == 0) {
    if (path->root.count < path->root.limit) return SplitLeaf(path);
    return GrowToTwoLevels(path);
  }
  if (path->node.count < path->node.limit) return SplitLeaf(path);
  if (path->root.count < path->root.limit) return SplitNode(path);
  TORV_ERROR(m_sb->Log(), kErrNoSpace, "Hash tree 2nd level can't contain anymore inodes");
  return kErrNoSpace;
}

Status CExtDirEditor::Collect(const u8* block, u32 end, bool skipDots, const u8* root, Record* records, u32 capacity,
                              u32* count) {
  // The count goes on from the caller's value, so that ConvertToHashed can gather many blocks into
  // one array. Entries with inode 0 are free space and are left out.
  for (u32 at = 0; at < end;) {
    const u32 length = DirRecLen(block + at, m_bs);
    const u32 nameLength = block[at + 6];
    const u32 inode = LoadLe32(block + at);
    if (inode != 0 && !(skipDots && IsDotEntry(block + at))) {
      // In ConvertToHashed the capacity is the count of the first pass, so more entries here mean
      // the two passes did not agree.
      if (*count >= capacity) return TORV_FAIL(m_sb->Log(), kErrCorrupt);
      Record& r = records[(*count)++];
      r.inode = inode;
      r.type = block[at + 7];
      r.length = static_cast<u8>(nameLength);
      for (u32 i = 0; i < nameLength; ++i) r.name[i] = block[at + 8 + i];
      if (Status s = Hash(root, r.name, nameLength, &r.hash, &r.minor); s != kOk) return s;
    }
    at += length;
  }
  return kOk;
}

void CExtDirEditor::Pack(u8* block, const Record* records, u32 from, u32 to) {
  // With an empty range the block stays a valid leaf with one free entry; ConvertToHashed uses
  // this for a folder with no names.
  DirInitEmpty(block, m_bs, m_csum, m_seed);
  // Each entry is cut to its need by the next one, the last spans the rest.
  u32 last = 0;
  // The variable last is the entry still spanning the rest of the block. For names of 1 and 5
  // bytes, needing 12 and 16, the second goes in at 12 and the third at 28.
  for (u32 i = from; i < to; ++i) {
    const bool first = i == from;
    DirPutEntry(block, m_bs, last, first, records[i].inode, records[i].name, records[i].length, records[i].type);
    if (!first) last += DirEntryNeed(block[last + 6]);
  }
}

Status CExtDirEditor::SplitLeaf(Path* path) {
  api::ILog* log = m_sb->Log();
  api::IMemoryManager* memory = m_sb->Memory();
  u32 end = 0;
  if (Status s = Check(path->leafBlock, m_leaf, &end); s != kOk) return s;
  // The smallest entry takes 12 bytes: 8 of header and a short name rounded up to 4. A block of
  // 4096 bytes thus holds at most 341, and the array has room for 342.
  const u32 capacity = m_bs / 12 + 1;
  auto* records = static_cast<Record*>(memory->Alloc(capacity * sizeof(Record), 0));
  if (!records) return TORV_FAIL(log, kErrNoMemory);
  u32 count = 0;
  Status s = Collect(m_leaf, end, false, m_root, records, capacity, &count);
  // Both halves need an entry, so a leaf with fewer than two cannot be split.
  if (s == kOk && count < 2) s = TORV_FAIL(log, kErrCorrupt);
  if (s != kOk) {
    memory->Free(records);
    return s;
  }
  std::sort(records, records + count, [](const Record& a, const Record& b) {
    return a.hash != b.hash ? a.hash < b.hash : a.minor < b.minor;
  });
  // Split where half the bytes lie, moved to a change of hash nearby when
  // there is one; names of one hash split across leaves mark the new leaf's
  // index entry as a continuation.
  u32 total = 0;
  for (u32 i = 0; i < count; ++i) total += DirEntryNeed(records[i].length);
  u32 split = 0;
  // With four entries of 16 bytes the total is 64, and the loop stops at split 2, once 32 bytes
  // lie below it. It ends at count - 1 at the latest, so the upper half has an entry.
  for (u32 bytes = 0; split < count - 1 && bytes + DirEntryNeed(records[split].length) <= total / 2; ++split)
    bytes += DirEntryNeed(records[split].length);
  // A first entry larger than half the bytes would otherwise leave the lower half empty.
  if (split == 0) split = 1;
  if (records[split].hash == records[split - 1].hash) {
    // Looks both ways for the nearest place where the hash changes. For hashes 5, 7, 7, 7, 9 and
    // split 2, up ends at 4 and down at 1; down is nearer, so the 7s stay together in the upper
    // leaf.
    u32 up = split, down = split;
    while (up < count && records[up].hash == records[up - 1].hash) ++up;
    while (down > 1 && records[down].hash == records[down - 1].hash) --down;
    // The search down stops at 1 even if records 0 and 1 share a hash, so the change has to be
    // tested again. If neither side has one, the split stays where it was.
    if (records[down].hash != records[down - 1].hash && (up == count || split - down <= up - split))
      split = down;
    else if (up < count)
      split = up;
  }
  const bool continued = records[split].hash == records[split - 1].hash;
  const u32 splitHash = records[split].hash | (continued ? kDxCollisionBit : 0);
  // The new leaf first: when the volume is full nothing has changed yet.
  Pack(m_spare, records, split, count);
  u64 newBlock = 0;
  s = AppendBlock(m_spare, &newBlock);
  if (s == kOk) {
    Pack(m_leaf, records, 0, split);
    s = WriteBlock(path->leafBlock, m_leaf);
  }
  memory->Free(records);
  if (s != kOk) return s;
  if (path->levels == 0) {
    // The new entry goes right behind the one the path chose. That one keeps its hash and the old
    // leaf, which now holds the lower half.
    DxInsert(m_root, &path->root, path->rootAt, splitHash, static_cast<u32>(newBlock));
    return WriteDx(0, m_root, true);
  }
  DxInsert(m_node, &path->node, path->nodeAt, splitHash, static_cast<u32>(newBlock));
  return WriteDx(path->nodeBlock, m_node, false);
}

// Moves the root's entries into a new index node and leaves the root with one entry that names it.
// No leaf is touched.
Status CExtDirEditor::GrowToTwoLevels(Path* path) {
  DxNode node;
  DxInitNode(m_node, m_bs, m_csum, &node);
  // The root's entries move whole; entry 0 keeps its block where the others keep a hash.
  const DxNode& root = path->root;
  if (root.count > node.limit) return TORV_FAIL(m_sb->Log(), kErrCorrupt);
  // The first 4 bytes are passed over because entry 0 has the count and limit there, and the node
  // must keep its own limit.
  for (u32 i = 0; i < 8 * root.count; ++i)
    if (i >= 4) m_node[node.countAt + i] = m_root[root.countAt + i];
  DxSetCount(m_node, &node, root.count);
  if (m_csum) DxSetTail(m_node, node, m_seed);
  u64 nodeBlock = 0;
  if (Status s = AppendBlock(m_node, &nodeBlock); s != kOk) return s;
  // The root in memory is changed only after the node has been appended, so a full volume leaves
  // the index as it was.
  DxNode newRoot = root;
  DxSetCount(m_root, &newRoot, 1);
  StoreLe32(m_root + root.countAt + 4, static_cast<u32>(nodeBlock));
  // Tells Probe that the root's entries now name nodes instead of leaves.
  m_root[kDxRootInfoAt + 6] = 1;
  TORV_TRACE(m_sb->Log(), kLogOp, "HTree in Directory has 2 level now");
  return WriteDx(0, m_root, true);
}

Status CExtDirEditor::SplitNode(Path* path) {
  DxNode& old = path->node;
  // A node that holds one entry when full (its limit says so) cannot give
  // half away: both halves would need one.
  if (old.count < 2) {
    TORV_ERROR(m_sb->Log(), kErrCorrupt, "Directory %llu: index node %llu is full at %u entries",
               static_cast<unsigned long long>(m_dir->GetId()), static_cast<unsigned long long>(path->nodeBlock),
               old.count);
    return kErrCorrupt;
  }
  // With 5 entries, 2 stay and 3 move: old entries 2, 3 and 4 become 0, 1 and 2 of the new node.
  const u32 half = old.count / 2;
  DxNode fresh;
  DxInitNode(m_spare, m_bs, m_csum, &fresh);
  const u32 moved = old.count - half;
  // Entry `half` becomes the new node's first: its hash goes to the root.
  const u32 hash = DxEntryHash(m_node, old, half);
  for (u32 i = 0; i < moved; ++i) {
    // Entry 0 has no hash of its own, as the count and limit lie there; the hash taken above
    // stands for it in the root.
    if (i) StoreLe32(m_spare + fresh.countAt + 8 * i, DxEntryHash(m_node, old, half + i));
    StoreLe32(m_spare + fresh.countAt + 8 * i + 4, DxEntryBlock(m_node, old, half + i));
  }
  DxSetCount(m_spare, &fresh, moved);
  if (m_csum) DxSetTail(m_spare, fresh, m_seed);
  u64 newBlock = 0;
  if (Status s = AppendBlock(m_spare, &newBlock); s != kOk) return s;
  // The old node is cut only once the moved entries are safely in a block of the folder.
  DxSetCount(m_node, &old, half);
  if (Status s = WriteDx(path->nodeBlock, m_node, false); s != kOk) return s;
  DxInsert(m_root, &path->root, path->rootAt, hash, static_cast<u32>(newBlock));
  return WriteDx(0, m_root, true);
}

// Reads the folder's entries twice: first to see whether they can fit in
// the leaves an index may have (a folder that cannot stays linear and nothing
// is allocated), then into records sized by that count.
Status CExtDirEditor::ConvertToHashed(bool* converted) {
  *converted = false;
  api::ILog* log = m_sb->Log();
  api::IMemoryManager* memory = m_sb->Memory();
  const u64 blocks = Blocks();
  const u32 room = m_csum ? m_bs - kDirTailSize : m_bs;
  const u32 limit = DxLimit(m_bs, true, m_csum);
  // The new index has a root and no nodes, so its leaves cannot outnumber the root's entries; the
  // second bound is the size of starts below.
  const u32 maxLeaves = std::min(limit, kMaxConvertedLeaves);
  const u64 maxBytes = static_cast<u64>(maxLeaves) * room;
  u64 bytes = 0;
  u32 count = 0;
  u32 parent = 0;
  for (u64 b = 0; b < blocks; ++b) {
    u32 end = 0;
    if (Status s = ReadBlock(b, m_leaf); s != kOk) return s;
    if (Status s = Check(b, m_leaf, &end); s != kOk) return s;
    // Block 0 becomes the root, so it must begin with entries of name length 1 and 2. The parent
    // is kept, because the root is built afresh.
    if (b == 0) {
      const u32 dotLength = DirRecLen(m_leaf, m_bs);
      if (m_leaf[6] != 1 || dotLength + kDirEntryHeader > end || m_leaf[dotLength + 6] != 2)
        return TORV_FAIL(log, kErrCorrupt);
      parent = LoadLe32(m_leaf + dotLength);
    }
    for (u32 at = 0; at < end; at += DirRecLen(m_leaf + at, m_bs)) {
      // Collect leaves out the same entries in the second pass, so the count here is the number of
      // records needed.
      if (LoadLe32(m_leaf + at) == 0 || (b == 0 && IsDotEntry(m_leaf + at))) continue;
      bytes += DirEntryNeed(m_leaf[at + 6]);
      ++count;
    }
    // Returns kOk with converted still false, which sends Add on to append a linear block instead.
    if (bytes > maxBytes) {
      TORV_TRACE(log, kLogOp, "Directory %llu: %llu blocks of entries stay linear (an index holds %u leaves)",
                 static_cast<unsigned long long>(m_dir->GetId()), static_cast<unsigned long long>(blocks), maxLeaves);
      return kOk;
    }
  }
  // At least one record, so that a folder with no names does not ask for zero bytes.
  const size_t recordBytes = static_cast<size_t>(std::max(count, 1u)) * sizeof(Record);
  if (recordBytes > UINT32_MAX) return TORV_FAIL(log, kErrNoMemory);
  auto* records = static_cast<Record*>(memory->Alloc(static_cast<u32>(recordBytes), 0));
  if (!records) return TORV_FAIL(log, kErrNoMemory);
  const u32 capacity = count;
  count = 0;
  Status s = kOk;
  for (u64 b = 0; b < blocks && s == kOk; ++b) {
    u32 end = 0;
    if ((s = ReadBlock(b, m_leaf)) != kOk || (s = Check(b, m_leaf, &end)) != kOk) break;
    // The null root makes Hash use the superblock's version, the same one stored in the new root
    // below.
    s = Collect(m_leaf, end, b == 0, nullptr, records, capacity, &count);
  }
  if (s != kOk) {
    memory->Free(records);
    return s;
  }
  std::sort(records, records + count, [](const Record& a, const Record& b) {
    return a.hash != b.hash ? a.hash < b.hash : a.minor < b.minor;
  });
  // Leaves are packed full; each starts where the previous one had no room.
  u32 starts[kMaxConvertedLeaves];
  u32 leaves = 0;
  // Starting with used equal to room makes the first record open leaf 0. After that a record that
  // does not fit opens the next leaf, and starts holds the index of each leaf's first record.
  for (u32 i = 0, used = room; i < count; ++i) {
    const u32 need = DirEntryNeed(records[i].length);
    if (used + need > room) {
      if (leaves == maxLeaves) {
        // Packing lost too much to names that did not fit a leaf's end.
        memory->Free(records);
        return kOk;
      }
      starts[leaves++] = i;
      used = 0;
    }
    used += need;
  }
  // The root must have an entry to point with, so an empty folder still gets one leaf.
  if (leaves == 0) starts[leaves++] = 0;
  // Blocks the leaves need beyond the directory's are added first, empty, so
  // a full volume leaves the folder as it was.
  for (u64 b = blocks; b < 1ull + leaves && s == kOk; ++b) {
    DirInitEmpty(m_spare, m_bs, m_csum, m_seed);
    // With 2 blocks and 3 leaves, blocks 2 and 3 are added. Until the index flag is set they are
    // plain empty blocks of a linear folder.
    u64 index = 0;
    s = AppendBlock(m_spare, &index);
  }
  for (u32 l = 0; l < leaves && s == kOk; ++l) {
    // This overwrites blocks the entries came from, which works because the records hold copies of
    // the names. Leaf l goes to block 1 + l.
    Pack(m_leaf, records, starts[l], l + 1 < leaves ? starts[l + 1] : count);
    s = WriteBlock(1 + l, m_leaf);
  }
  if (s == kOk) {
    for (u32 i = 0; i < m_bs; ++i) m_root[i] = 0;
    StoreLe32(m_root, static_cast<u32>(m_dir->GetId()));
    DirSetRecLen(m_root, 12);
    m_root[6] = 1;
    m_root[7] = TypeByte(kFileTypeDirectory);
    m_root[8] = '.';
    StoreLe32(m_root + 12, parent);
    // The ".." entry spans the rest of the block, so the index lies inside its record and a reader
    // that knows no index sees just two entries.
    DirSetRecLen(m_root + 12, m_bs - 12);
    m_root[18] = 2;
    m_root[19] = TypeByte(kFileTypeDirectory);
    m_root[20] = '.';
    m_root[21] = '.';
    m_root[kDxRootInfoAt + 4] = m_sb->Raw()[kSbDefHashVersion];
    m_root[kDxRootInfoAt + 5] = 8;
    DxNode root{kDxRootCountAt, limit, 0};
    StoreLe16(m_root + kDxRootCountAt, static_cast<u16>(limit));
    // Entry 0 leads to block 1, the first leaf; it needs no hash, being the lowest.
    StoreLe32(m_root + kDxRootCountAt + 4, 1);
    DxSetCount(m_root, &root, 1);
    for (u32 l = 1; l < leaves; ++l) {
      const Record& first = records[starts[l]];
      // If the last name of the previous leaf has the same hash, the entry is marked as a
      // continuation of it.
      const bool continued = first.hash == records[starts[l] - 1].hash;
      DxInsert(m_root, &root, l - 1, first.hash | (continued ? kDxCollisionBit : 0), 1 + l);
    }
    s = WriteDx(0, m_root, true);
  }
  memory->Free(records);
  if (s != kOk) {
    TORV_ERROR(log, s, "Directory %llu: conversion to a hashed index failed", static_cast<unsigned long long>(m_dir->GetId()));
    return s;
  }
  // Set only after the root is written, since from now on block 0 is read as an index.
  m_dir->SetFlags(m_dir->GetFlags() | kInodeFlagIndex);
  *converted = true;
  // Blocks past the last leaf would be referenced by nothing.
  if (blocks > 1ull + leaves) {
    // Packing can save blocks: 10 blocks that fit 6 leaves are cut to 7, counting the root.
    if ((s = m_dir->SetSize((1ull + leaves) * m_bs)) != kOk) return TORV_FAIL(log, s);
  }
  TORV_TRACE(log, kLogOp, "Directory converted to HTree format");
  return kOk;
}

// ---- removing and changing ----

Status CExtDirEditor::EditIn(u64 index, const u8* name, u32 length, const Retargeting* to, bool leafRead,
                             bool* done) {
  *done = false;
  u32 end = 0;
  // After Probe the leaf is already in m_leaf and need not be read again.
  if (!leafRead) {
    if (Status s = ReadBlock(index, m_leaf); s != kOk) return s;
  }
  if (Status s = Check(index, m_leaf, &end); s != kOk) return s;
  u32 offset = 0;
  // Not finding the name is no error here: done stays false and Edit goes on to the next block.
  if (!DirFindName(m_leaf, end, m_bs, name, length, &offset)) return kOk;
  if (Status s = EditEntry(m_leaf, end, offset, to); s != kOk) return s;
  *done = true;
  return WriteBlock(index, m_leaf);
}

Status CExtDirEditor::EditEntry(u8* run, u32 end, u32 offset, const Retargeting* to) {
  // A null target means removal. A new target changes only the inode and type in place; the name
  // and record length stay, so no room is needed.
  if (!to) {
    if (Status s = DirRemoveEntry(run, end, m_bs, offset); s != kOk) return TORV_FAIL(m_sb->Log(), s);
    return kOk;
  }
  StoreLe32(run + offset, to->inode);
  run[offset + 7] = TypeByte(to->type);
  return kOk;
}

Status CExtDirEditor::Remove(const u8* name, u32 length) { return Edit(name, length, nullptr); }

Status CExtDirEditor::Retarget(const u8* name, u32 length, u32 inode, u8 type) {
  const Retargeting to{inode, type};
  return Edit(name, length, &to);
}

Status CExtDirEditor::Edit(const u8* name, u32 length, const Retargeting* to) {
  api::ILog* log = m_sb->Log();
  if (!m_buffers) return TORV_FAIL(log, kErrNoMemory);
  if (Status s = Prepare(); s != kOk) return s;
  bool done = false;
  if (m_dir->DataInInode()) {
    if (Status s = EditInline(name, length, to, &done); s != kOk) return s;
    return done ? kOk : kErrNotFound;
  }
  // A value no block has, so in a linear folder no block is skipped below.
  u64 probed = ~0ull;
  if (Hashed()) {
    if (Status s = ReadBlock(0, m_root); s != kOk) return s;
    u32 hash = 0, minor = 0;
    Path path;
    if (Status s = Hash(m_root, name, length, &hash, &minor); s != kOk) return s;
    if (Status s = Probe(hash, &path, true); s != kOk) return s;
    probed = path.leafBlock;
    // The leaf the hash leads to is tried first. If the name is not there, the loop below looks
    // through the other blocks, leaving out this one and the root.
    if (Status s = EditIn(probed, name, length, to, true, &done); s != kOk || done) return s;
  }
  // Linear folders, and names a hash collision put in a later leaf.
  for (u64 b = Hashed() ? 1 : 0, n = Blocks(); b < n && !done; ++b) {
    if (b == probed) continue;
    if (Status s = EditIn(b, name, length, to, false, &done); s != kOk) return s;
  }
  return done ? kOk : kErrNotFound;
}

// Finds the parent's number for GetParent and SetParent. The field points into m_spare or m_root
// and is good only until that buffer is used again; inlineLength is what SetParent needs to write
// the inline content back.
Status CExtDirEditor::ParentField(u8** field, u32* inlineLength) {
  api::ILog* log = m_sb->Log();
  if (!m_buffers) return TORV_FAIL(log, kErrNoMemory);
  if (Status s = Prepare(); s != kOk) return s;
  *inlineLength = 0;
  if (m_dir->DataInInode()) {
    // An inline folder keeps its parent in the first word of its content.
    if (Status s = ReadInline(m_spare, inlineLength); s != kOk) return s;
    *field = m_spare;
    return kOk;
  }
  if (Status s = ReadBlock(0, m_root); s != kOk) return s;
  const u32 dotLength = DirRecLen(m_root, m_bs);
  // The inode number is the first word of the ".." entry, so both forms give a field that is read
  // the same way. With the usual "." record of 12 bytes it lies at offset 12.
  if (m_root[6] != 1 || m_root[8] != '.' || dotLength < 12 || dotLength + 12 > m_bs || m_root[dotLength + 6] != 2 ||
      m_root[dotLength + 8] != '.' || m_root[dotLength + 9] != '.') {
    TORV_ERROR(log, kErrCorrupt, "Directory %llu: no \"..\" in its first block",
               static_cast<unsigned long long>(m_dir->GetId()));
    return kErrCorrupt;
  }
  *field = m_root + dotLength;
  return kOk;
}

Status CExtDirEditor::GetParent(u32* parent) {
  u8* field = nullptr;
  u32 inlineLength = 0;
  if (Status s = ParentField(&field, &inlineLength); s != kOk) return s;
  *parent = LoadLe32(field);
  return kOk;
}

Status CExtDirEditor::SetParent(u32 parent) {
  u8* field = nullptr;
  u32 inlineLength = 0;
  if (Status s = ParentField(&field, &inlineLength); s != kOk) return s;
  StoreLe32(field, parent);
  if (m_dir->DataInInode()) return WriteInline(m_spare, inlineLength);
  // In a hashed folder block 0 ends in the index's checksum, not a leaf's tail, so it needs
  // WriteDx.
  return Hashed() ? WriteDx(0, m_root, true) : WriteBlock(0, m_root);
}

Status CExtDirEditor::IsEmpty(bool* empty) {
  api::ILog* log = m_sb->Log();
  *empty = false;
  if (!m_buffers) return TORV_FAIL(log, kErrNoMemory);
  if (m_dir->DataInInode()) {
    u32 length = 0;
    if (Status s = ReadInline(m_spare, &length); s != kOk) return s;
    // Inline content has no dot entries, so one live entry is enough to answer. The first run ends
    // where the second begins, which lets one walk from offset 4 cover both.
    for (u32 at = 4; at < length; at += DirRecLen(m_spare + at, m_bs))
      if (LoadLe32(m_spare + at) != 0) return kOk;
    *empty = true;
    return kOk;
  }
  for (u64 b = 0, n = Blocks(); b < n; ++b) {
    u32 end = 0;
    if (Status s = ReadBlock(b, m_leaf); s != kOk) return s;
    if (Status s = Check(b, m_leaf, &end); s != kOk) return s;
    for (u32 at = 0; at < end; at += DirRecLen(m_leaf + at, m_bs)) {
      if (LoadLe32(m_leaf + at) == 0) continue;
      // Only the first block may hold "." and ".."; a live entry elsewhere makes the folder not
      // empty, whatever its name.
      if (!(b == 0 && IsDotEntry(m_leaf + at))) return kOk;
    }
  }
  *empty = true;
  return kOk;
}

Status CExtDirEditor::ReadInline(u8* content, u32* length) {
  api::ILog* log = m_sb->Log();
  const u64 size = m_dir->GetSize();
  // Inline content has at least the whole of i_block, and it must fit the one-block buffer.
  if (size < kBlockAreaSize || size > m_bs) {
    TORV_ERROR(log, kErrCorrupt, "Directory %llu: inline size %llu", static_cast<unsigned long long>(m_dir->GetId()),
               static_cast<unsigned long long>(size));
    return kErrCorrupt;
  }
  u32 done = 0;
  if (Status s = m_dir->ReadWrite(0, &done, content, static_cast<u32>(size), false); s != kOk) return TORV_FAIL(log, s);
  if (done != size) return TORV_FAIL(log, kErrCorrupt);
  // Two runs of entries: the rest of i_block, then the attribute's part.
  if (DirCheckBlock(content + kInlineEntriesAt, kBlockAreaSize - kInlineEntriesAt, m_bs) != kOk ||
      (done > kBlockAreaSize && DirCheckBlock(content + kBlockAreaSize, done - kBlockAreaSize, m_bs) != kOk)) {
    TORV_ERROR(log, kErrCorrupt, "Directory %llu: damaged inline entries", static_cast<unsigned long long>(m_dir->GetId()));
    return kErrCorrupt;
  }
  *length = done;
  return kOk;
}

Status CExtDirEditor::Prepare() {
  // Without the volume's index feature the folder is changed as a linear one
  // (its first block loses the index), so its index flag goes too.
  if ((m_dir->GetFlags() & kInodeFlagIndex) && !Hashed()) {
    TORV_TRACE(m_sb->Log(), kLogOp, "Directory %llu: index flag dropped (the volume has no dir_index)",
               static_cast<unsigned long long>(m_dir->GetId()));
    m_dir->SetFlags(m_dir->GetFlags() & ~kInodeFlagIndex);
  }
  return kOk;
}

Status CExtDirEditor::WriteInline(const u8* content, u32 length) {
  u32 done = 0;
  // ReadWrite takes one buffer type for both directions, hence the cast.
  if (Status s = m_dir->ReadWrite(0, &done, const_cast<u8*>(content), length, true); s != kOk)
    return TORV_FAIL(m_sb->Log(), s);
  return done == length ? kOk : TORV_FAIL(m_sb->Log(), kErrDeviceWrite);
}

// Room is taken first in i_block, then in the part kept in "system.data",
// and last by growing that part by the new entry's need: just what the name
// takes, so that the body keeps its room for other attributes.
Status CExtDirEditor::AddInline(const u8* name, u32 length, u32 inode, u8 type, bool* added) {
  *added = false;
  u32 size = 0;
  if (Status s = ReadInline(m_spare, &size); s != kOk) return s;
  const u32 need = DirEntryNeed(length);
  u32 offset = 0;
  bool freeEntry = false;
  u8* run = m_spare + kInlineEntriesAt;
  u32 runLength = kBlockAreaSize - kInlineEntriesAt;
  bool found = DirFindRoom(run, runLength, m_bs, need, &offset, &freeEntry);
  if (!found && size > kBlockAreaSize) {
    run = m_spare + kBlockAreaSize;
    runLength = size - kBlockAreaSize;
    found = DirFindRoom(run, runLength, m_bs, need, &offset, &freeEntry);
  }
  if (!found) {
    u32 capacity = 0;
    if (Status s = m_dir->CurrentInlineCapacity(&capacity); s != kOk) return TORV_FAIL(m_sb->Log(), s);
    // Leaves added false, so Add moves the folder out of the inode. The second bound keeps the
    // grown content inside m_spare.
    if (size + need > capacity || size + need > m_bs) return kOk;
    run = m_spare + kBlockAreaSize;
    // Zeroed so that a new entry here begins with inode 0, which marks it free.
    for (u32 i = size; i < size + need; ++i) m_spare[i] = 0;
    if (size == kBlockAreaSize) {
      // The first entry of the attribute's part: one free entry of the need.
      DirSetRecLen(run, need);
    } else {
      // The part's last entry reaches over the added bytes.
      u32 last = 0;
      // If the part holds entries of 12 and 20 bytes and the need is 16, last is 12 and that entry
      // grows from 20 to 36, covering all 48 bytes.
      for (u32 at = 0; at < size - kBlockAreaSize; at += DirRecLen(run + at, m_bs)) last = at;
      DirSetRecLen(run + last, DirRecLen(run + last, m_bs) + need);
    }
    size += need;
    runLength = size - kBlockAreaSize;
    // The part has just grown by exactly the need, so finding no room now is treated as damage.
    if (!DirFindRoom(run, runLength, m_bs, need, &offset, &freeEntry)) return TORV_FAIL(m_sb->Log(), kErrCorrupt);
  }
  DirPutEntry(run, m_bs, offset, freeEntry, inode, name, length, type);
  if (Status s = WriteInline(m_spare, size); s != kOk) return s;
  *added = true;
  return kOk;
}

Status CExtDirEditor::EditInline(const u8* name, u32 length, const Retargeting* to, bool* done) {
  *done = false;
  u32 size = 0;
  if (Status s = ReadInline(m_spare, &size); s != kOk) return s;
  // Two runs of entries; an entry never spans from one into the other.
  const u32 starts[2] = {kInlineEntriesAt, kBlockAreaSize};
  const u32 ends[2] = {kBlockAreaSize, size};
  for (u32 r = 0; r < 2; ++r) {
    // When all the content fits i_block the second run has no length and is skipped.
    if (ends[r] <= starts[r]) continue;
    u8* run = m_spare + starts[r];
    const u32 runLength = ends[r] - starts[r];
    u32 offset = 0;
    if (!DirFindName(run, runLength, m_bs, name, length, &offset)) continue;
    if (Status s = EditEntry(run, runLength, offset, to); s != kOk) return s;
    *done = true;
    return WriteInline(m_spare, size);
  }
  return kOk;
}

Status CExtDirEditor::MoveOutOfInode() {
  if (!m_dir->DataInInode()) return kOk;
  api::ILog* log = m_sb->Log();
  u32 length = 0;
  if (Status s = ReadInline(m_spare, &length); s != kOk) return s;
  // The block: ".", "..", then every entry of the inline content.
  DirInitEmpty(m_leaf, m_bs, m_csum, m_seed);
  const u8 dot[1] = {'.'};
  const u8 dotdot[2] = {'.', '.'};
  DirPutEntry(m_leaf, m_bs, 0, true, static_cast<u32>(m_dir->GetId()), dot, 1, TypeByte(kFileTypeDirectory));
  // Goes in behind ".", cutting that entry down and taking the rest of the block; the loop below
  // cuts this one in turn.
  DirPutEntry(m_leaf, m_bs, 0, false, LoadLe32(m_spare), dotdot, 2, TypeByte(kFileTypeDirectory));
  const u32 end = m_csum ? m_bs - kDirTailSize : m_bs;
  for (u32 at = 4; at < length; at += DirRecLen(m_spare + at, m_bs)) {
    const u8* e = m_spare + at;
    if (LoadLe32(e) == 0) continue;
    u32 offset = 0;
    bool freeEntry = false;
    // Nothing has been changed on the inode yet, so a failure here leaves the folder inline as it
    // was.
    if (!DirFindRoom(m_leaf, end, m_bs, DirEntryNeed(e[6]), &offset, &freeEntry)) return TORV_FAIL(log, kErrCorrupt);
    DirPutEntry(m_leaf, m_bs, offset, freeEntry, LoadLe32(e), e + 8, e[6], e[7]);
  }
  // The block is complete in memory before the inode gives up its inline form, because the entries
  // are taken from there.
  if (Status s = m_dir->ConvertInline(); s != kOk) return TORV_FAIL(log, s);
  TORV_TRACE(log, kLogOp, "Directory %llu moved out of its inode", static_cast<unsigned long long>(m_dir->GetId()));
  return WriteBlock(0, m_leaf);
}

// Gives a new folder its first content. It must have no blocks yet: AppendBlock writes at the
// present block count, and this has to become block 0.
Status CExtDirEditor::WriteNewBody(u32 parent) {
  if (!m_buffers) return TORV_FAIL(m_sb->Log(), kErrNoMemory);
  bool inlined = false;
  if (Status s = m_dir->StartInlineFolder(&inlined); s != kOk) return TORV_FAIL(m_sb->Log(), s);
  if (inlined) {
    // The parent, then one free entry over the rest of i_block.
    for (u32 i = 0; i < kBlockAreaSize; ++i) m_spare[i] = 0;
    StoreLe32(m_spare, parent);
    DirSetRecLen(m_spare + kInlineEntriesAt, kBlockAreaSize - kInlineEntriesAt);
    // The content starts at exactly i_block's size, so there is no attribute part until AddInline
    // adds one.
    return WriteInline(m_spare, kBlockAreaSize);
  }
  DirInitEmpty(m_leaf, m_bs, m_csum, m_seed);
  const u8 dot[1] = {'.'};
  const u8 dotdot[2] = {'.', '.'};
  DirPutEntry(m_leaf, m_bs, 0, true, static_cast<u32>(m_dir->GetId()), dot, 1, TypeByte(kFileTypeDirectory));
  DirPutEntry(m_leaf, m_bs, 0, false, parent, dotdot, 2, TypeByte(kFileTypeDirectory));
  u64 index = 0;
  return AppendBlock(m_leaf, &index);
}

}  // namespace TORV::ExtFS2
