/*
 * Opens a Btrfs volume, translates logical addresses to device offsets, and gives out trees,
 * inodes and a used-space bitmap. Init checks the superblock; OpenTrees comes next, since ordinary
 * address lookups go through the chunk tree and the other trees are found through the root tree.
 * ReadLogical splits a read into whole sectors, ReadCheckedCopy maps them with Map, and VerifyData
 * compares them with the checksum tree, a mismatch leading to the next copy. The last chunk found
 * and the checksum tree are kept between calls. ReadBitmap builds the bitmap from the extent tree
 * when first needed.
 */
#include "btrfs/CBtrFsSuperBlock.h"

#include "btrfs/CBtrFsInode.h"
#include "btrfs/CBtrTree.h"
#include "btrfs/CBtrTreeCache.h"
#include "unixfs/Endian.h"
#include "unixfs/Log.h"

namespace TORV::Btrfs {

namespace {
// Idle nodes kept in the block cache: 32 MiB of 16 KiB nodes.
constexpr u32 kIdleNodeLimit = 2048;
}  // namespace

CBtrFsSuperBlock::CBtrFsSuperBlock(api::IMemoryManager* memory, api::ILog* log)
    : CUnixSuperBlock(memory, log, kIdleNodeLimit), m_bitmap(memory, log) {
  m_readOnly = true;
}

// m_fsTree and m_defaultTree are one object when the default subvolume is the file system tree, so
// that object must be deleted once.
CBtrFsSuperBlock::~CBtrFsSuperBlock() {
  delete m_trees;
  if (m_fsTree != m_defaultTree) delete m_fsTree;
  delete m_defaultTree;
  delete m_extentTree;
  delete m_csumTree;
  delete m_rootTree;
  delete m_chunkTree;
  if (m_super) m_memory->Free(m_super);
}

u64 CBtrFsSuperBlock::GetTotalBlocks() { return m_blockSize ? m_totalBytes / m_blockSize : 0; }

u64 CBtrFsSuperBlock::GetFreeBlocks() {
  return m_blockSize && m_totalBytes > m_bytesUsed ? (m_totalBytes - m_bytesUsed) / m_blockSize : 0;
}

// Must succeed before OpenTrees, which reads the roots from m_super. A device that is too small or
// fails Validate gives kErrWrongFileSystem, while a failed read keeps its own code. m_super and
// m_trees are reused if Init runs again.
Status CBtrFsSuperBlock::Init(api::IDeviceRWBlock* device, api::IStringManager* strings, api::ITime* time,
                              u32* outFlags) {
  if (!device) return TORV_FAIL(m_log, kErrInvalidArgument);
  if (outFlags) *outFlags = 0;
  if (device->GetSize() < kSuperOffset + kSuperSize) return kErrWrongFileSystem;
  m_device = device;
  m_strings = strings;
  m_time = time;
  if (!m_super) {
    m_super = static_cast<u8*>(m_memory->Alloc(kSuperSize, 0));
    if (!m_super) return TORV_FAIL(m_log, kErrNoMemory);
  }
  if (Status s = ReadBytes(kSuperOffset, m_super, kSuperSize); s != kOk) return TORV_FAIL(m_log, s);
  m_blockSize = LoadLe32(m_super + sb::kSectorSize);
  m_readOnly = true;
  TraceParameters();
  if (Validate() != kOk) {
    // With a block size of 0, GetTotalBlocks and GetFreeBlocks answer 0 and ReadLogical refuses to
    // read.
    m_blockSize = 0;
    return kErrWrongFileSystem;
  }
  m_nodeSize = LoadLe32(m_super + sb::kNodeSize);
  m_leafSize = LoadLe32(m_super + sb::kLeafSize);
  m_csumType = LoadLe16(m_super + sb::kCsumType);
  m_devid = LoadLe64(m_super + sb::kDevItemDevid);
  m_totalBytes = LoadLe64(m_super + sb::kTotalBytes);
  m_bytesUsed = LoadLe64(m_super + sb::kBytesUsed);
  m_memory->Copy(m_label, m_super + sb::kLabel, sb::kLabelSize);
  // The label on disk may fill its field without an ending zero, so one is added behind it.
  m_label[sb::kLabelSize] = 0;
  if (!m_trees) {
    m_trees = new (m_memory) CBtrTreeCache(this);
    if (!m_trees) return TORV_FAIL(m_log, kErrNoMemory);
  }
  return kOk;
}

// Runs before Validate and prints raw fields, so the log also shows the values of a refused
// superblock. The label is printed just when the magic matches.
void CBtrFsSuperBlock::TraceParameters() {
  if (!m_log) return;
  const u8* s = m_super;
  auto u64at = [&](u32 at) { return static_cast<unsigned long long>(LoadLe64(s + at)); };
  TORV_TRACE(m_log, kLogParams, "=== Parameters of BTRFS->le ======");
  TORV_TRACE(m_log, kLogParams, "Magic           : %c%c%c%c%c%c%c%c", s[0x40], s[0x41], s[0x42], s[0x43], s[0x44],
             s[0x45], s[0x46], s[0x47]);
  TORV_TRACE(m_log, kLogParams, "Byte number     : %#llx", u64at(sb::kBytenr));
  TORV_TRACE(m_log, kLogParams, "Generation      : %#llx", u64at(sb::kGeneration));
  TORV_TRACE(m_log, kLogParams, "Total bytes     : %#llx, %s", u64at(sb::kTotalBytes), IsReadOnly() ? "ro" : "rw");
  TORV_TRACE(m_log, kLogParams, "Bytes used      : %#llx", u64at(sb::kBytesUsed));
  TORV_TRACE(m_log, kLogParams, "Devices:        : %#llx", u64at(sb::kNumDevices));
  TORV_TRACE(m_log, kLogParams, "Sector size     : %#x", LoadLe32(s + sb::kSectorSize));
  TORV_TRACE(m_log, kLogParams, "Node size       : %#x", LoadLe32(s + sb::kNodeSize));
  TORV_TRACE(m_log, kLogParams, "Leaf size       : %#x", LoadLe32(s + sb::kLeafSize));
  TORV_TRACE(m_log, kLogParams, "Root tree       : %#llx", u64at(sb::kRoot));
  TORV_TRACE(m_log, kLogParams, "Chunk tree      : %#llx", u64at(sb::kChunkRoot));
  TORV_TRACE(m_log, kLogParams, "FS features     : compat=%#llx, compat_ro=%#llx, incompat=%#llx", u64at(sb::kCompat),
             u64at(sb::kCompatRo), u64at(sb::kIncompat));
  if (LoadLe32(s + sb::kMagic) == kMagicLow && LoadLe32(s + sb::kMagic + 4) == kMagicHigh)
    TORV_TRACE(m_log, kLogParams, "Label           : %.256s", reinterpret_cast<const char*>(s + sb::kLabel));
  TORV_TRACE(m_log, kLogParams, "=====================================");
}

// Returns kErrWrongFileSystem at the first field that doesn't fit. Magic and checksum come first,
// so the later messages concern a superblock whose bytes match its checksum.
Status CBtrFsSuperBlock::Validate() {
  const u8* s = m_super;
  auto refuse = [&](const char* text) {
    TORV_TRACE(m_log, kLogError, "%s", text);
    return kErrWrongFileSystem;
  };
  auto refuseValue = [&](const char* format, unsigned long long value) {
    TORV_TRACE(m_log, kLogError, format, value);
    return kErrWrongFileSystem;
  };
  if (LoadLe32(s + sb::kMagic) != kMagicLow || LoadLe32(s + sb::kMagic + 4) != kMagicHigh)
    return refuse("Invalid Btrfs Magic");
  // The checksum field is 32 bytes long and CRC-32C fills the first 4, so the other 28 must be
  // zero. The sum covers what follows the field, from offset 0x20.
  bool tailZero = true;
  for (u32 i = 4; i < 32; ++i) tailZero = tailZero && s[i] == 0;
  if (BtrCrc(s + 0x20, kSuperSize - 0x20) != LoadLe32(s) || !tailZero)
    return refuse("Superblock checksum mismatch");
  const u8 levels[3] = {s[sb::kRootLevel], s[sb::kChunkRootLevel], s[sb::kLogRootLevel]};
  const char* levelText[3] = {"Unsupported root level %#x > %#x", "Unsupported chunk root level %#x > %#x",
                              "Unsupported log root level %#x > %#x"};
  for (u32 i = 0; i < 3; ++i) {
    if (levels[i] > kMaxLevel) {
      TORV_TRACE(m_log, kLogError, levelText[i], levels[i], kMaxLevel);
      return kErrWrongFileSystem;
    }
  }
  if (LoadLe64(s + sb::kRoot) % 4096) return refuseValue("tree_root block is unaligned (%#llx)", LoadLe64(s + sb::kRoot));
  if (LoadLe64(s + sb::kChunkRoot) % 4096)
    return refuseValue("chunk_root block is unaligned (%#llx)", LoadLe64(s + sb::kChunkRoot));
  if (LoadLe64(s + sb::kLogRoot) % 4096) return refuseValue("log_root block is unaligned (%#llx)", LoadLe64(s + sb::kLogRoot));
  const u32 nodeSize = LoadLe32(s + sb::kNodeSize);
  const u32 sectorSize = LoadLe32(s + sb::kSectorSize);
  if (nodeSize < kMinNodeSize) return refuseValue("Node size is too small (%#llx)", nodeSize);
  if (nodeSize % 4096) return refuseValue("Node size is unaligned (%#llx)", nodeSize);
  if (nodeSize > kMaxNodeSize) return refuseValue("Node size is too large (%#llx)", nodeSize);
  if (sectorSize < 4096) return refuseValue("Sector size is too small (%#llx)", sectorSize);
  if (sectorSize % 4096) return refuseValue("Sector size is unaligned (%#llx)", sectorSize);
  if (sectorSize > nodeSize) return refuseValue("Sector size is larger than the node size (%#llx)", sectorSize);
  if (LoadLe32(s + sb::kLeafSize) != nodeSize)
    return refuseValue("Leaf size differs from the node size (%#llx)", LoadLe32(s + sb::kLeafSize));
  if (LoadLe64(s + sb::kTotalBytes) == 0) return refuse("Invalid total_bytes 0");
  const u64 used = LoadLe64(s + sb::kBytesUsed);
  // Fewer than six nodes in use is refused: with 16 KiB nodes that is below 98304 bytes.
  if ((used >> 32) == 0 && used < 6ULL * nodeSize) return refuseValue("Invalid bytes_used (%#llx)", used);
  const u32 stripe = LoadLe32(s + sb::kStripeSize);
  if (stripe != 4096 && stripe != sectorSize) return refuseValue("Invalid stripe_size (%#llx)", stripe);
  if (m_memory->Compare(s + sb::kDevItemFsid, s + sb::kFsid, 16) != 0)
    return refuse("Device UUID doesn't match fsid");
  const u64 devices = LoadLe64(s + sb::kNumDevices);
  if (devices < 1 || devices > 0x80000000ULL) return refuseValue("Wrong number of devices (%#llx)", devices);
  // A 17-byte key and an 80-byte chunk item with one stripe make 97, the smallest array with an
  // entry. The upper bound keeps FindChunk inside the array field of m_super.
  const u32 array = LoadLe32(s + sb::kSysChunkArraySize);
  if (array < 97 || array > sb::kSysChunkArrayMax) return refuseValue("Wrong system chank array size (%#llx)", array);
  return kOk;
}

// ---- logical addresses ----

Status CBtrFsSuperBlock::FindChunk(u64 logical, bool systemArray, u64* start, u64* length, ChunkItem* chunk) {
  // The array in the superblock can be read before any tree is open. That breaks the circle of
  // needing a mapping to read the chunk tree, which itself holds the mappings.
  if (systemArray) {
    const u32 size = LoadLe32(m_super + sb::kSysChunkArraySize);  // validated: at most 2048
    const u8* array = m_super + sb::kSysChunkArray;
    for (u32 at = 0; at < size;) {
      if (size - at < kKeySize) return TORV_FAIL(m_log, kErrCorrupt);
      const BtrKey key = LoadKey(array + at);
      at += kKeySize;
      ChunkItem c;
      // An entry is a key directly followed by its chunk item, whose size varies with the stripe
      // count. A bad entry therefore leaves no way to find the next one and ends the walk.
      if (key.type != kChunkItem || DecodeChunkItem(array + at, size - at, &c) != kOk) {
        TORV_ERROR(m_log, kErrCorrupt, "Bad system chunk array entry at %u", at);
        return kErrCorrupt;
      }
      at += c.encodedSize;
      // The subtraction runs once start is known not to lie above logical, and avoids adding start
      // and length, which could wrap. start, length and chunk are set together, on a hit.
      if (logical >= key.offset && logical - key.offset < c.length) {
        *start = key.offset;
        *length = c.length;
        *chunk = c;
        return kOk;
      }
    }
    return kErrKeyNotFound;
  }
  if (!m_chunkTree) return TORV_FAIL(m_log, kErrInvalidArgument);
  BtrItem item;
  const Status s =
      m_chunkTree->Search(BtrSearchKey{BtrKey{kFirstChunkTreeObject, kChunkItem, logical}, kSearchFloor}, &item);
  if (s != kOk) return s;
  ChunkItem c;
  if (DecodeChunkItem(item.data, item.size, &c) != kOk) {
    TORV_ERROR(m_log, kErrCorrupt, "Bad chunk item at 0x%llx", static_cast<unsigned long long>(item.key.offset));
    return kErrCorrupt;
  }
  // The floor search gives the chunk starting at or before logical, which may end before it: a
  // chunk at 0x100000 of length 0x100000 doesn't hold 0x250000.
  if (logical - item.key.offset >= c.length) return kErrKeyNotFound;
  *start = item.key.offset;
  *length = c.length;
  *chunk = c;
  return kOk;
}

// Finds the device offsets of the copies of one logical address, and how far the run goes in this
// chunk. For a chunk at 0x1000000 of length 0x800000 stored at device offset 0x2000000, logical
// 0x1004000 gives 0x2004000 and a runLength of 0x7FC000.
Status CBtrFsSuperBlock::Map(u64 logical, bool systemArray, BtrMapping* out) {
  if (!out) return TORV_FAIL(m_log, kErrInvalidArgument);
  *out = BtrMapping{};
  u64 start = 0, length = 0;
  BtrMapping base;  // offsets of the chunk's start
  // The last chunk found in the chunk tree is remembered, which saves a search while reads stay
  // inside it; length 0 means there is none. System array lookups neither use nor replace it.
  if (!systemArray && m_lastChunkLength && logical >= m_lastChunkStart &&
      logical - m_lastChunkStart < m_lastChunkLength) {
    start = m_lastChunkStart;
    length = m_lastChunkLength;
    base = m_lastChunk;
  } else {
    ChunkItem c;
    if (Status s = FindChunk(logical, systemArray, &start, &length, &c); s != kOk) return s;
    // Striped data isn't one contiguous run on a device, so the plain offset sum below would be
    // wrong for it.
    if (c.type & kChunkStriped) {
      TORV_ERROR(m_log, kErrUnsupported, "Chunk 0x%llx is striped (type %#llx): not read",
                 static_cast<unsigned long long>(start), static_cast<unsigned long long>(c.type));
      return kErrUnsupported;
    }
    // A stripe counts as a copy if it lies on the opened device; a chunk duplicated on one device
    // gives two.
    for (u32 i = 0; i < c.usableStripes; ++i)
      if (c.deviceIds[i] == m_devid) base.offsets[base.copies++] = c.deviceOffsets[i];
    if (base.copies == 0) {
      TORV_ERROR(m_log, kErrUnsupported, "Chunk 0x%llx has no copy on this device",
                 static_cast<unsigned long long>(start));
      return kErrUnsupported;
    }
    if (!systemArray) {
      m_lastChunkStart = start;
      m_lastChunkLength = length;
      m_lastChunk = base;
    }
  }
  const u64 into = logical - start;
  for (u32 i = 0; i < base.copies; ++i) {
    if (base.offsets[i] + into < base.offsets[i]) return TORV_FAIL(m_log, kErrCorrupt);
    out->offsets[i] = base.offsets[i] + into;
  }
  out->copies = base.copies;
  out->runLength = length - into;
  return kOk;
}

u64 CBtrFsSuperBlock::MapLogical(u64 logical) {
  BtrMapping m;
  return Map(logical, false, &m) == kOk ? m.offsets[0] : 0;
}

// Reads any byte range through sector-aligned calls to ReadCheckedCopy. With 4096-byte sectors,
// 10000 bytes at 6144 go as 2048 through scratch, 4096 straight into the buffer, and the last 3856
// through scratch.
Status CBtrFsSuperBlock::ReadLogical(u64 logical, void* buffer, u32 bytes) {
  auto* out = static_cast<u8*>(buffer);
  const u32 sector = m_blockSize;
  if (!sector) return TORV_FAIL(m_log, kErrInvalidArgument);
  // Checksums cover whole sectors: a sector that the range only partly
  // covers is read whole into a scratch sector, checked, and cut.
  u8* scratch = nullptr;
  Status status = kOk;
  while (bytes && status == kOk) {
    const u32 head = static_cast<u32>(logical % sector);
    u32 n;
    if (head || bytes < sector) {
      // One scratch sector is allocated at first need and serves the rest of the call. A failure
      // leaves by break, not return, so that the Free below is still reached.
      if (!scratch && !(scratch = static_cast<u8*>(m_memory->Alloc(sector, 0)))) {
        status = kErrNoMemory;
        break;
      }
      n = sector - head < bytes ? sector - head : bytes;
      status = ReadCheckedCopy(logical - head, scratch, sector);
      if (status == kOk) m_memory->Copy(out, scratch + head, n);
    } else {
      n = bytes - bytes % sector;
      status = ReadCheckedCopy(logical, out, n);
    }
    out += n;
    bytes -= n;
    logical += n;
  }
  if (scratch) m_memory->Free(scratch);
  return status == kOk ? kOk : TORV_FAIL(m_log, status);
}

// Takes the range chunk by chunk, and for each run tries the copies in order until one both reads
// and verifies. ReadLogical passes whole sectors at aligned addresses, without which VerifyData
// would skip the comparison.
Status CBtrFsSuperBlock::ReadCheckedCopy(u64 logical, u8* out, u32 bytes) {
  while (bytes) {
    BtrMapping m;
    // An unmapped address met while reading data means bad metadata, so kErrKeyNotFound becomes
    // kErrCorrupt; passed on, it could be taken for the normal end of a search.
    if (Status s = Map(logical, false, &m); s != kOk) {
      TORV_ERROR(m_log, s == kErrKeyNotFound ? kErrCorrupt : s, "Logical 0x%llx is not mapped",
                 static_cast<unsigned long long>(logical));
      return s == kErrKeyNotFound ? kErrCorrupt : s;
    }
    const u32 n = m.runLength < bytes ? static_cast<u32>(m.runLength) : bytes;
    // A copy that reads without an error can still be damaged: each copy is
    // checked before it is taken, and a bad one gives way to the next.
    Status s = kErrCorrupt;
    for (u32 c = 0; c < m.copies; ++c) {
      s = ReadBytes(m.offsets[c], out, n);
      if (s == kOk) s = VerifyData(logical, out, n);
      if (s == kOk) break;
      if (c + 1 < m.copies)
        TORV_TRACE(m_log, kLogError, "Copy %u of logical 0x%llx is unusable (%x): reading copy %u", c + 1,
                   static_cast<unsigned long long>(logical), s, c + 2);
    }
    if (s != kOk) return TORV_FAIL(m_log, s);
    out += n;
    bytes -= n;
    logical += n;
  }
  return kOk;
}

// Compares whole sectors with the checksum tree. It also answers kOk, without a comparison, when
// checking is off, the address is not sector-aligned, the tree is absent, or a sector has no
// stored checksum.
Status CBtrFsSuperBlock::VerifyData(u64 logical, const u8* data, u32 bytes) {
  if (!VerifiesChecksums() || !m_blockSize || logical % m_blockSize) return kOk;
  // The checksum tree is opened at first use. A volume without one is remembered and not asked
  // again, while another failure clears the flag so that a later read tries again.
  if (!m_csumTreeLooked) {
    m_csumTreeLooked = true;
    if (Status s = OpenRootItemTree(kCsumTreeId, &m_csumTree); s != kOk && s != kErrKeyNotFound) {
      TORV_ERROR(m_log, s, "Checksum tree does not open");
      m_csumTreeLooked = false;
      return s;
    }
  }
  if (!m_csumTree) return kOk;
  for (u32 done = 0; bytes - done >= m_blockSize; done += m_blockSize) {
    const u64 address = logical + done;
    BtrItem item;
    const Status s =
        m_csumTree->Search(BtrSearchKey{BtrKey{kExtentCsumObjectId, kExtentCsum, address}, kSearchFloor}, &item);
    // A sector without a checksum is passed over, as Btrfs keeps none for files with checksums
    // turned off.
    if (s == kErrKeyNotFound) continue;
    if (s != kOk) return TORV_FAIL(m_log, s);
    // One CRC-32C per sector from the item's address on.
    const u64 index = (address - item.key.offset) / m_blockSize;
    // The floor item may end before the address. A 400-byte item at 0x100000 holds 100 sums, so
    // with 4096-byte sectors address 0x103000 uses index 3, at byte 12.
    if (index >= item.size / 4) continue;
    const u32 stored = LoadLe32(item.data + index * 4);
    const u32 actual = BtrCrc(data + done, m_blockSize);
    if (stored != actual) {
      TORV_ERROR(m_log, kErrCorrupt, "Data checksum of logical 0x%llx is %08x, not %08x",
                 static_cast<unsigned long long>(address), actual, stored);
      return kErrCorrupt;
    }
  }
  return kOk;
}

// ---- trees ----

Status CBtrFsSuperBlock::OpenRootItemTree(u64 id, CBtrTree** out) {
  BtrItem item;
  // kErrKeyNotFound goes back unchanged, since VerifyData and OpenTrees treat a missing tree
  // differently from a broken one.
  if (Status s = m_rootTree->Search(BtrSearchKey{BtrKey{id, kRootItem, 0}, kSearchAny}, &item); s != kOk) return s;
  RootItem root;
  if (Status s = DecodeRootItem(item.data, item.size, &root); s != kOk) return TORV_FAIL(m_log, s);
  const BtrKey key = item.key;
  // The caller owns the tree that comes back; out is untouched on failure.
  auto* tree = new (m_memory) CBtrTree(this, id);
  if (!tree) return TORV_FAIL(m_log, kErrNoMemory);
  if (Status s = tree->Open(root.bytenr, root.level); s != kOk) {
    delete tree;
    return TORV_FAIL(m_log, s);
  }
  tree->rootKey = key;
  tree->rootDirId = root.rootDirId;
  *out = tree;
  return kOk;
}

// Runs after Init. The chunk tree comes first because FindChunk uses it for addresses not looked
// up in the system array, then the root tree, in which OpenRootItemTree looks up the rest.
Status CBtrFsSuperBlock::OpenTrees() {
  const u8* s = m_super;
  m_chunkTree = new (m_memory) CBtrTree(this, kChunkTreeId);
  if (!m_chunkTree) return TORV_FAIL(m_log, kErrNoMemory);
  if (Status r = m_chunkTree->Open(LoadLe64(s + sb::kChunkRoot), s[sb::kChunkRootLevel]); r != kOk)
    return TORV_FAIL(m_log, r);
  m_rootTree = new (m_memory) CBtrTree(this, kRootTreeId);
  if (!m_rootTree) return TORV_FAIL(m_log, kErrNoMemory);
  if (Status r = m_rootTree->Open(LoadLe64(s + sb::kRoot), s[sb::kRootLevel]); r != kOk) return TORV_FAIL(m_log, r);

  TORV_TRACE(m_log, kLogStep, "File system trees:");
  u64 defaultId = kFsTreeId;
  BtrItem item;
  // This directory entry in the root tree names the default subvolume; without one the default is
  // the file system tree.
  Status r = m_rootTree->Search(BtrSearchKey{BtrKey{kRootTreeDirId, kDirItem, 0}, kSearchAny}, &item);
  if (r == kOk) {
    DirEntry e;
    if (Status d = DecodeDirEntry(item.data, item.size, 0, &e); d != kOk) return TORV_FAIL(m_log, d);
    TORV_TRACE(m_log, kLogStep, "ROOT_TREE_DIR DIR_ITEM -> (%llx %x %lld)",
               static_cast<unsigned long long>(e.location.objectid), e.location.type,
               static_cast<long long>(e.location.offset));
    defaultId = e.location.objectid;
  } else if (r != kErrKeyNotFound) {
    return TORV_FAIL(m_log, r);
  }
  // LoadInode takes the tree id from the upper bits of a 64-bit id, so a larger tree id couldn't
  // be packed there.
  if (defaultId > kMaxTreeIdInId) {
    TORV_ERROR(m_log, kErrUnsupported, "Default subvolume %llx does not fit an object id",
               static_cast<unsigned long long>(defaultId));
    return kErrUnsupported;
  }
  if (Status o = OpenRootItemTree(defaultId, &m_defaultTree); o != kOk) return TORV_FAIL(m_log, o);
  if (defaultId == kFsTreeId) {
    m_fsTree = m_defaultTree;
  } else if (Status o = OpenRootItemTree(kFsTreeId, &m_fsTree); o != kOk) {
    return TORV_FAIL(m_log, o);
  }
  TORV_TRACE(m_log, kLogStep, "FS_TREE ROOT_ITEM -> bytenr %#llx, lvl %#x",
             static_cast<unsigned long long>(m_fsTree->RootAddress()), m_fsTree->RootLevel());
  if (m_fsTree != m_defaultTree) {
    m_subvolumes = true;
    if (Status v = ScanSubvolumes(); v != kOk) return TORV_FAIL(m_log, v);
  }
  if (Status o = OpenRootItemTree(kExtentTreeId, &m_extentTree); o != kOk)
    return TORV_FAIL(m_log, o == kErrKeyNotFound ? kErrNoMemory : o);
  return kOk;
}

// Serves the trace alone, so it returns at once when that level is off. An entry that doesn't
// decode is skipped, and running out of items is the normal end.
Status CBtrFsSuperBlock::ScanSubvolumes() {
  TORV_TRACE(m_log, kLogStep, "Subvolumes detected. Scan FS_TREE...");
  if (!m_log || !m_log->IsEnabled(kLogDetail.mask)) return kOk;
  m_fsTree->SetFilter(BtrSearchKey{BtrKey{0, kDirItem, 0}, kMatchType});
  BtrItem item;
  Status s;
  while ((s = m_fsTree->Next(&item)) == kOk) {
    DirEntry e;
    if (DecodeDirEntry(item.data, item.size, 0, &e) != kOk) continue;
    TORV_TRACE(m_log, kLogDetail, "(%llx  DIR_ITEM  %lld)  %.*s  (%llx  %02X  %lld)",
               static_cast<unsigned long long>(item.key.objectid), static_cast<long long>(item.key.offset),
               static_cast<int>(e.nameLength), reinterpret_cast<const char*>(e.name),
               static_cast<unsigned long long>(e.location.objectid), e.location.type,
               static_cast<long long>(e.location.offset));
  }
  return s == kErrKeyNotFound ? kOk : s;
}

// Trees from here belong to the cache and must go back through ReleaseTree, as TreeHold does.
Status CBtrFsSuperBlock::OpenTree(u64 id, CBtrTree** out) {
  if (!m_trees) return TORV_FAIL(m_log, kErrInvalidArgument);
  return m_trees->Open(id, out);
}

void CBtrFsSuperBlock::ReleaseTree(CBtrTree* tree) {
  if (m_trees) m_trees->Release(tree);
}

// The root id stands for the root of the default subvolume; another id holds the tree id above
// kTreeIdShift and the inode number in kInodeMask.
Status CBtrFsSuperBlock::LoadInode(u64 id, bool create, CUnixInode** out) {
  if (create) return kErrNotSupported;
  if (!m_defaultTree) return TORV_FAIL(m_log, kErrInvalidArgument);
  const u64 treeId = id == kRootDirInode ? m_defaultTree->Id() : id >> kTreeIdShift;
  const u64 number = id == kRootDirInode ? kRootDirInode : id & kInodeMask;
  CBtrTree* tree = nullptr;
  if (Status s = OpenTree(treeId, &tree); s != kOk) return TORV_FAIL(m_log, s);
  auto* inode = new (m_memory) CBtrFsInode(this, id, treeId, number);
  Status s = inode ? inode->Load(tree, nullptr) : kErrNoMemory;
  // Load has decoded what it needs into m_item, and the inode keeps the tree's id, not a pointer,
  // so the tree can go back now.
  ReleaseTree(tree);
  if (s != kOk) {
    if (inode) inode->Destroy();
    return s;
  }
  *out = inode;
  return kOk;
}

// ---- used-space bitmap ----

Status CBtrFsSuperBlock::MarkUsed(u64 offset, u64 length) {
  // Marks the sectors the byte range touches: with 4096-byte sectors, 0x1000 bytes at 0x1800 mark
  // sectors 1 and 2. The last byte, not the end, is divided, so a range ending on a boundary
  // doesn't take one sector more.
  if (length == 0 || !m_blockSize) return kOk;
  const u64 first = offset / m_blockSize;
  const u64 lastByte = offset + length - 1 < offset ? ~0ULL : offset + length - 1;
  if (first >= m_bitmap.TotalBits()) return kOk;
  // Runs past the last sector are cut there.
  if (!m_bitmap.MarkUsed(first, lastByte / m_blockSize - first + 1)) return TORV_FAIL(m_log, kErrNoMemory);
  return kOk;
}

// Needs the extent tree from OpenTrees, and a nonzero block size, which is the divisor.
Status CBtrFsSuperBlock::BuildBitmap() {
  const u64 bits = m_totalBytes / m_blockSize;
  if (bits == 0) return TORV_FAIL(m_log, kErrNotSupported);
  if (Status s = m_bitmap.Init(bits); s != kOk) return TORV_FAIL(m_log, s);
  if (Status s = MarkUsed(LoadLe64(m_super + sb::kBytenr), kSuperSize); s != kOk) return s;
  m_extentTree->SetFilter(BtrSearchKey{BtrKey{}, 0});
  BtrItem item;
  Status s;
  while ((s = m_extentTree->Next(&item)) == kOk) {
    u64 length = 0;
    // An extent item has its length in the key offset; a metadata item has the tree level there,
    // so its length is the node or leaf size, which Validate requires to be equal. Other types
    // leave length at 0 and mark nothing.
    if (item.key.type == kExtentItem) length = item.key.offset;
    else if (item.key.type == kMetadataItem) length = item.key.offset ? m_nodeSize : m_leafSize;
    // A range may cross chunks only when corrupt; each piece is mapped on its own.
    for (u64 logical = item.key.objectid; length;) {
      BtrMapping m;
      // An unmapped piece ends this extent, and the scan goes on with the next item.
      if (Map(logical, false, &m) != kOk) break;
      const u64 n = m.runLength < length ? m.runLength : length;
      if (Status r = MarkUsed(m.offsets[0], n); r != kOk) return r;
      logical += n;
      length -= n;
    }
  }
  if (s != kErrKeyNotFound) return TORV_FAIL(m_log, s);
  // Set after a full scan, so a failed build is started over by the next ReadBitmap.
  m_bitmapBuilt = true;
  return kOk;
}

Status CBtrFsSuperBlock::ReadBitmap(void* dst, u32 byteOffset, u32 bytes) {
  if (!dst && bytes) return TORV_FAIL(m_log, kErrInvalidArgument);
  if (!m_bitmapBuilt) {
    m_bitmap.FreeWindows(false);
    if (Status s = BuildBitmap(); s != kOk) return s;
  }
  const u64 bits = m_bitmap.TotalBits();
  auto* out = static_cast<u8*>(dst);
  m_bitmap.CopyBytes(byteOffset, bytes, out);
  // Bits past the last sector count as used.
  for (u64 byte = bits / 8 > byteOffset ? bits / 8 : byteOffset; byte < static_cast<u64>(byteOffset) + bytes; ++byte) {
    // With 20 sectors, byte 2 starts at bit 16 and gets 0xFF << 4, cut to 0xF0, which leaves bits
    // 16 to 19 as they are; byte 3 lies wholly past the end and gets 0xFF.
    const u64 firstBit = byte * 8;
    out[byte - byteOffset] |= static_cast<u8>(firstBit >= bits ? 0xFF : 0xFF << (bits - firstBit));
  }
  return kOk;
}

}  // namespace TORV::Btrfs
