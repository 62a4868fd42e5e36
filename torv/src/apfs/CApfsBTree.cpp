#include "apfs/CApfsBTree.h"

#include <cstring>

#include "unixfs/CUnixSuperBlock.h"
#include "unixfs/Endian.h"
#include "unixfs/Log.h"

namespace TORV::apfs {

namespace {

// Entry sizes of fixed-size nodes by subtype (index nodes hold 8-byte child ids).
void FixedSizes(u16 subtype, bool leaf, u32* keyLength, u32* valueLength) {
  switch (subtype) {
    case kObjObjectMap:
      *keyLength = 16;
      *valueLength = 16;
      break;
    case kObjFreeQueue:
      *keyLength = 16;
      *valueLength = 8;
      break;
    case kObjSnapshotMap:
      *keyLength = 8;
      *valueLength = 16;
      break;
    case kObjFextTree:
      *keyLength = 16;
      *valueLength = 16;
      break;
    default:
      *keyLength = 0;
      *valueLength = 0;
  }
  if (!leaf) *valueLength = 8;
}

constexpr u16 kDeletedValue = 0xFFFF;

// Checked marks on a cached node block: its entry table passed, with
// directory keys ordered by name hash or by plain name, as a node of an
// ordinary tree or (shifted by 2) of a sealed one, whose index values differ.
constexpr u32 kEntriesCheckedHashed = 0x1;
constexpr u32 kEntriesCheckedPlain = 0x2;
// 0x100 and 0x200 mark decrypted nodes (CApfsBTreeDecrypt.cpp), 0x400 a
// checked hash (CApfsBTreeSeal.cpp), 0x800 a matching checksum (ApfsFormat.cpp).

template <typename T>
i32 Order(T a, T b) {
  return a < b ? -1 : (a > b ? 1 : 0);
}

}  // namespace

u64 ApfsRecord::Header() const { return key && keyLength >= 8 ? LoadLe64(key) : 0; }

CApfsBTree::CApfsBTree(CUnixSuperBlock* superBlock)
    : m_sb(superBlock), m_log(superBlock ? superBlock->Log() : nullptr) {}

CApfsBTree::~CApfsBTree() {
  for (Node& node : m_path) node.ref.Release();
}

CApfsBTree::Entry CApfsBTree::EntryAt(const Node& node, u32 index) {
  const u8* toc = node.data + node.tocStart;
  Entry e{};
  u32 keyOffset, valueOffset;
  if (node.fixed) {
    keyOffset = LoadLe16(toc + 4 * index);
    valueOffset = LoadLe16(toc + 4 * index + 2);
    FixedSizes(node.subtype, node.level == 0, &e.keyLength, &e.valueLength);
  } else {
    keyOffset = LoadLe16(toc + 8 * index);
    e.keyLength = LoadLe16(toc + 8 * index + 2);
    valueOffset = LoadLe16(toc + 8 * index + 4);
    e.valueLength = LoadLe16(toc + 8 * index + 6);
  }
  e.deleted = valueOffset == kDeletedValue;
  e.keyOffset = keyOffset;
  e.valueOffset = valueOffset;
  if (static_cast<u64>(node.keyStart) + keyOffset <= node.size) e.key = node.data + node.keyStart + keyOffset;
  if (!e.deleted && valueOffset <= node.valueEnd) e.value = node.data + node.valueEnd - valueOffset;
  return e;
}

bool CApfsBTree::CheckEntries(const Node& n) const {
  // Every live entry's key and value lie between the table and the footer,
  // and keys never decrease.
  const u32 minValue = n.level == 0 ? 0 : m_sealed ? kHashedIndexValueBytes : 8;
  bool ok = true;
  const Entry* previous = nullptr;
  Entry prev{};
  for (u32 i = 0; ok && i < n.count; ++i) {
    const Entry e = EntryAt(n, i);
    if (e.deleted) continue;
    const u64 keyEnd = static_cast<u64>(n.keyStart) + e.keyOffset + e.keyLength;
    ok = e.keyLength >= 8 && keyEnd <= n.valueEnd && e.valueOffset <= n.valueEnd - n.keyStart &&
         e.valueLength <= e.valueOffset && e.valueLength >= minValue && e.key && e.value;
    if (ok && previous) ok = Compare(prev, KeyOf(e)) <= 0;
    prev = e;
    previous = &prev;
  }
  return ok;
}

Status CApfsBTree::CheckNode(Node* n, u64 expectedOid, bool root) {
  NodeHeader h{};
  if (!DecodeNodeHeader({n->data, n->size}, &h)) return TORV_FAIL(m_log, kErrCorrupt);
  const u16 sealFlags = kNodeHashed | kNodeNoHeader;
  if (h.flags & ~(kNodeKnownFlags | (m_sealed ? sealFlags : 0))) {
    TORV_ERROR(m_log, kErrNotSupported, "B-tree node 0x%llx has unsupported flags 0x%x",
               static_cast<unsigned long long>(n->block), h.flags);
    return kErrNotSupported;
  }
  // A sealed node's header is all zero: its parent's hash vouches for it.
  const bool headerless = m_sealed && (h.flags & sealFlags) == sealFlags && h.header.checksum == 0 &&
                          h.header.oid == 0 && h.header.xid == 0 && h.header.typeRaw == 0 && h.header.subtype == 0;
  if (m_sealed && !headerless) {
    TORV_ERROR(m_log, kErrCorrupt, "B-tree node 0x%llx of a sealed tree has flags 0x%x and an object header",
               static_cast<unsigned long long>(n->block), h.flags);
    return kErrCorrupt;
  }
  const bool isRoot = (h.flags & kNodeRoot) != 0;
  const u16 wantedType = isRoot ? kObjBtreeRoot : kObjBtreeNode;
  if ((!headerless && (h.header.type != wantedType || (expectedOid && h.header.oid != expectedOid))) ||
      isRoot != root || ((h.flags & kNodeLeaf) != 0) != (h.level == 0) || h.level >= kMaxTreeDepth) {
    TORV_ERROR(m_log, kErrCorrupt, "B-tree node 0x%llx: type %x, flags %x, level %u, oid 0x%llx (expected 0x%llx)",
               static_cast<unsigned long long>(n->block), h.header.type, h.flags, h.level,
               static_cast<unsigned long long>(h.header.oid), static_cast<unsigned long long>(expectedOid));
    return kErrCorrupt;
  }
  n->oid = h.header.oid;
  n->flags = h.flags;
  n->level = h.level;
  n->subtype = h.header.subtype;
  n->count = h.count;
  n->fixed = (h.flags & kNodeFixedKv) != 0;
  n->tocStart = kNodeHeaderBytes + h.tocOffset;
  n->keyStart = n->tocStart + h.tocLength;
  n->valueEnd = n->size - (isRoot ? kTreeInfoBytes : 0);
  n->index = -1;
  const u64 tocBytes = static_cast<u64>(h.count) * (n->fixed ? 4 : 8);
  bool ok = n->keyStart <= n->valueEnd && tocBytes <= h.tocLength && (h.level == 0 || h.count > 0);
  if (ok && isRoot) {
    TreeInfo info{};
    ok = DecodeTreeInfo({n->data, n->size}, &info);
    n->keyCount = info.keyCount;
  }
  // The table depends only on the block and on how directory keys order; a
  // block that passed is marked for that order and not walked again while cached.
  const u32 mark = (m_hashedNames ? kEntriesCheckedHashed : kEntriesCheckedPlain) << (m_sealed ? 2 : 0);
  CUnixBlock* block = n->ref.Get();
  if (ok && !(block && (block->CheckedMarks() & mark))) {
    ok = CheckEntries(*n);
    if (ok && block) block->AddCheckedMarks(mark);
  }
  if (!ok) {
    TORV_ERROR(m_log, kErrCorrupt, "B-tree node 0x%llx: table of %u entries (offset %u, length %u) does not fit",
               static_cast<unsigned long long>(n->block), h.count, h.tocOffset, h.tocLength);
    return kErrCorrupt;
  }
  return kOk;
}

Status CApfsBTree::ReadNode(Node* node, u64 block, u64 expectedOid, bool root, bool encrypted, const u8* expectedHash) {
  node->data = nullptr;
  node->index = -1;
  if (const CUnixBlock* left = node->ref.Get(); m_readOnce && !root && left && left->Number() != block) {
    const u64 number = left->Number();
    const bool dirty = left->IsDirty();
    node->ref.Release();
    if (!dirty) m_sb->DropBlocks(number, 1);
  }
  if (block == 0 || block >= m_sb->GetTotalBlocks()) {
    node->ref.Release();
    TORV_ERROR(m_log, kErrCorrupt, "B-tree node address 0x%llx is outside the container",
               static_cast<unsigned long long>(block));
    return kErrCorrupt;
  }
  if (Status s = node->ref.Load(m_sb, block); s != kOk) return TORV_FAIL(m_log, s);
  node->data = node->ref.GetData();
  node->size = node->ref.GetSize();
  node->block = block;
  // An encrypted node's checksum is checked once decrypted, a sealed one's
  // (headerless) node is vouched for by its hash; every other node by its checksum.
  if (!encrypted && !m_sealed && !CachedChecksumMatches(node->ref.Get(), {node->data, node->size})) {
    TORV_ERROR(m_log, kErrCorrupt, "B-tree node 0x%llx (object 0x%llx) has a bad checksum",
               static_cast<unsigned long long>(block), static_cast<unsigned long long>(LoadLe64(node->data + 8)));
    node->ref.Release();
    node->data = nullptr;
    return kErrCorrupt;
  }
  if (encrypted) {
    if (Status s = DecryptNode(node); s != kOk) {
      node->ref.Release();
      node->data = nullptr;
      return s;
    }
  }
  if (Status s = m_sealed ? CheckHash(node, expectedHash) : kOk; s != kOk) {
    node->ref.Release();
    node->data = nullptr;
    return s;
  }
  if (Status s = CheckNode(node, expectedOid, root); s != kOk) {
    node->ref.Release();
    node->data = nullptr;
    return s;
  }
  return kOk;
}

Status CApfsBTree::OpenTree(u64 block, bool objectMapObject, CApfsBTree* objectMap, u64 rootOid, bool rootEncrypted) {
  for (Node& node : m_path) node.ref.Release();
  m_depth = 0;
  m_cursorValid = false;
  m_translate = objectMap;
  u64 root = block;
  if (objectMapObject) {
    if (block == 0 || block >= m_sb->GetTotalBlocks()) {
      TORV_ERROR(m_log, kErrCorrupt, "object map address 0x%llx is outside the container",
                 static_cast<unsigned long long>(block));
      return kErrCorrupt;
    }
    CUnixBlockRef ref;
    if (Status s = ref.Load(m_sb, block); s != kOk) return TORV_FAIL(m_log, s);
    const std::span<const u8> bytes{ref.GetData(), ref.GetSize()};
    if (!DecodeObjectMap(bytes, &m_objectMap) || m_objectMap.header.type != kObjObjectMap) {
      TORV_ERROR(m_log, kErrCorrupt, "block 0x%llx is no object map (type %x)", static_cast<unsigned long long>(block),
                 m_objectMap.header.type);
      return kErrCorrupt;
    }
    if (!CachedChecksumMatches(ref.Get(), bytes)) {
      TORV_ERROR(m_log, kErrCorrupt, "object map in block 0x%llx (object 0x%llx) has a bad checksum",
                 static_cast<unsigned long long>(block), static_cast<unsigned long long>(m_objectMap.header.oid));
      return kErrCorrupt;
    }
    root = m_objectMap.treeOid;
  }
  // A physical root carries its own block number as object id; a virtual one its id.
  const u64 expected = objectMap ? rootOid : root;
  m_rootOid = expected;
  if (Status s = ReadNode(&m_path[0], root, expected, true, rootEncrypted, m_rootHash); s != kOk) return s;
  m_depth = m_path[0].level + 1u;
  return kOk;
}

Status CApfsBTree::LoadChild(u32 depth, u32 index) {
  const Node& parent = m_path[depth];
  const Entry e = EntryAt(parent, index);
  if (e.deleted || depth + 1 >= m_depth) return TORV_FAIL(m_log, kErrCorrupt);
  u64 child = LoadLe64(e.value);
  const u8* hash = nullptr;
  if (m_sealed) {
    // The entry's size was checked with the node; ids past the top wrap to a block that fails its hash.
    child += m_rootOid;
    hash = e.value + 8;
  }
  u64 block = child;
  if (m_translate) {
    OmapValue v{};
    if (Status s = m_translate->LookupObject(child, &v, m_translateXid); s != kOk) return TORV_FAIL(m_log, s);
    const bool encrypted = (v.flags & kOmapValEncrypted) != 0;
    if (encrypted && !m_keys) {
      TORV_ERROR(m_log, kErrNotSupported, "B-tree node 0x%llx is encrypted", static_cast<unsigned long long>(child));
      return kErrNotSupported;
    }
    block = v.address;
    Node& node = m_path[depth + 1];
    if (Status s = ReadNode(&node, block, 0, false, encrypted, hash); s != kOk) return s;
    if (!m_sealed && node.oid != child) {
      TORV_ERROR(m_log, kErrCorrupt,
                 "Table ObjId=0x%llx and Block header ObjId=0x%llx are different. LcdOffset=0x%x, LcdLen=0x%x, LcdBlock=0x%llx",
                 static_cast<unsigned long long>(child), static_cast<unsigned long long>(node.oid), v.flags, v.size,
                 static_cast<unsigned long long>(v.address));
      node.ref.Release();
      return kErrCorrupt;
    }
  } else if (Status s = ReadNode(&m_path[depth + 1], block, block, false, false, hash); s != kOk) {
    return s;
  }
  Node& node = m_path[depth + 1];
  if (node.level + 1u != parent.level || node.subtype != parent.subtype) {
    TORV_ERROR(m_log, kErrCorrupt, "B-tree node 0x%llx: level %u under a node of level %u",
               static_cast<unsigned long long>(node.block), node.level, parent.level);
    node.ref.Release();
    node.data = nullptr;
    return kErrCorrupt;
  }
  m_path[depth].index = static_cast<i32>(index);
  return kOk;
}

i32 CApfsBTree::Compare(const Entry& entry, const ApfsKey& key) const {
  const u64 header = LoadLe64(entry.key);
  if (i32 c = Order(KeyObjectId(header), KeyObjectId(key.header))) return c;
  if (i32 c = Order(KeyType(header), KeyType(key.header))) return c;
  if (KeyType(header) == kRecDirRecord && (key.hasHash || key.name)) {
    if (m_hashedNames) {
      if (key.hasHash && entry.keyLength >= 12) return Order(LoadLe32(entry.key + 8) >> 10, key.hash & 0x3FFFFF);
      return 0;
    }
    if (!key.name || entry.keyLength < 10) return 0;
    u32 length = LoadLe16(entry.key + 8);
    if (length > entry.keyLength - 10) length = entry.keyLength - 10;
    const u32 common = length < key.nameLength ? length : key.nameLength;
    if (int c = std::memcmp(entry.key + 10, key.name, common)) return c < 0 ? -1 : 1;
    return Order(length, static_cast<u32>(key.nameLength));
  }
  if (key.hasSecond && entry.keyLength >= 16) return Order(LoadLe64(entry.key + 8), key.second);
  return 0;
}

ApfsKey CApfsBTree::KeyOf(const Entry& entry) const {
  ApfsKey key{LoadLe64(entry.key)};
  switch (KeyType(key.header)) {
    case 0:  // object maps and other physical trees: (id, transaction id)
    case kRecSiblingLink:
    case kRecFileExtent:
    case kRecFileInfo:
      if (entry.keyLength >= 16) {
        key.hasSecond = true;
        key.second = LoadLe64(entry.key + 8);
      }
      break;
    case kRecDirRecord:
      if (m_hashedNames && entry.keyLength >= 12) {
        key.hasHash = true;
        key.hash = LoadLe32(entry.key + 8) >> 10;
      }
      break;
    default:
      break;
  }
  return key;
}

Status CApfsBTree::FindFirstChild(u32 depth, u32 from) {
  // Loads the first live child at or after `from` of the node at `depth`,
  // then the first live children below it down to the leaf.
  for (u32 d = depth; d + 1 < m_depth; ++d, from = 0) {
    const Node& n = m_path[d];
    u32 i = from;
    while (i < n.count && EntryAt(n, i).deleted) ++i;
    if (i >= n.count) return kErrKeyNotFound;
    if (Status s = LoadChild(d, i); s != kOk) return s;
  }
  m_path[m_depth - 1].index = -1;
  return kOk;
}

Status CApfsBTree::Descend(const ApfsKey& key, bool floor) {
  if (!m_depth) return TORV_FAIL(m_log, kErrInvalidArgument);
  m_cursorValid = false;
  for (u32 d = 0; d < m_depth; ++d) {
    Node& n = m_path[d];
    i32 chosen = -1, first = -1;
    u32 i = 0;
    for (; i < n.count; ++i) {
      const Entry e = EntryAt(n, i);
      if (e.deleted) continue;
      if (first < 0) first = static_cast<i32>(i);
      const i32 c = Compare(e, key);
      if (floor ? c > 0 : c >= 0) break;
      chosen = static_cast<i32>(i);
    }
    if (d + 1 == m_depth) {
      // Leaf: floor takes the last record not above the key; a cursor sits before the first not below it.
      if (floor) {
        if (chosen < 0) return kErrKeyNotFound;
        n.index = chosen;
      } else {
        n.index = static_cast<i32>(i) - 1;
      }
      return kOk;
    }
    if (chosen < 0) {
      if (floor || first < 0) return kErrKeyNotFound;
      chosen = first;
    }
    if (Status s = LoadChild(d, static_cast<u32>(chosen)); s != kOk) return s;
  }
  return TORV_FAIL(m_log, kErrCorrupt);
}

Status CApfsBTree::FindFloor(u64 header, u64 second, ApfsRecord* out) {
  if (!out) return TORV_FAIL(m_log, kErrInvalidArgument);
  ApfsKey key{header, true, second};
  if (Status s = Descend(key, true); s != kOk) return s;
  const Node& leaf = m_path[m_depth - 1];
  const Entry e = EntryAt(leaf, static_cast<u32>(leaf.index));
  // The floor may belong to another object or record type.
  if (LoadLe64(e.key) != header) return kErrKeyNotFound;
  *out = {e.key, e.keyLength, e.value, e.valueLength};
  return kOk;
}

Status CApfsBTree::FindExact(u64 header, ApfsRecord* out) {
  if (!out) return TORV_FAIL(m_log, kErrInvalidArgument);
  if (Status s = Start(header, kCursorMatchKey); s != kOk) return s;
  const Status s = Next(out);
  m_cursorValid = false;
  return s;
}

Status CApfsBTree::Start(u64 header, u32 flags) {
  m_cursorKey = ApfsKey{header};
  m_match = (flags & kCursorMatchKey) ? Match::Header : Match::All;
  if (Status s = Descend(m_cursorKey, false); s != kOk) return s;
  m_cursorValid = true;
  return kOk;
}

Status CApfsBTree::StartName(u64 header, u32 hash, const u8* name, u16 nameLength) {
  m_cursorKey = ApfsKey{header};
  if (m_hashedNames) {
    m_cursorKey.hasHash = true;
    m_cursorKey.hash = hash & 0x3FFFFF;
  } else {
    if (!name || nameLength > sizeof m_cursorName) return TORV_FAIL(m_log, kErrInvalidArgument);
    std::memcpy(m_cursorName, name, nameLength);
    m_cursorKey.name = m_cursorName;
    m_cursorKey.nameLength = nameLength;
  }
  m_match = Match::Name;
  if (Status s = Descend(m_cursorKey, false); s != kOk) return s;
  m_cursorValid = true;
  return kOk;
}

Status CApfsBTree::Next(ApfsRecord* out) {
  if (!out) return TORV_FAIL(m_log, kErrInvalidArgument);
  if (!m_cursorValid || !m_depth) return kErrKeyNotFound;
  const u32 leafDepth = m_depth - 1;
  // Distinct leaves cannot outnumber the blocks of the container or of the
  // device; a walk that visits more goes round shared nodes.
  u64 budget = m_sb->GetTotalBlocks();
  if (api::IDeviceRWBlock* device = m_sb->Device(); device && m_sb->BlockSize())
    budget = device->GetSize() / m_sb->BlockSize() < budget ? device->GetSize() / m_sb->BlockSize() : budget;
  // Order parts of the last record of the leaf being left (its block may go).
  ApfsKey last{};
  bool haveLast = false;
  for (;;) {
    Node& leaf = m_path[leafDepth];
    u32 i = static_cast<u32>(leaf.index + 1);
    while (i < leaf.count && EntryAt(leaf, i).deleted) ++i;
    if (i < leaf.count) {
      leaf.index = static_cast<i32>(i);
      const Entry e = EntryAt(leaf, i);
      const i32 c = m_match == Match::All ? 0 : Compare(e, m_cursorKey);
      if (c > 0) break;
      if (c == 0) {
        *out = {e.key, e.keyLength, e.value, e.valueLength};
        return kOk;
      }
      continue;  // below the key: passed over
    }
    leaf.index = static_cast<i32>(leaf.count);
    // The leaf's greatest key: its last live entry (nodes are sorted).
    for (u32 j = leaf.count; j-- > 0;) {
      if (const Entry e = EntryAt(leaf, j); !e.deleted) {
        last = KeyOf(e);
        haveLast = true;
        break;
      }
    }
    // Up to the nearest ancestor with a further child, then down its first children.
    i32 d = static_cast<i32>(leafDepth) - 1;
    Status s = kErrKeyNotFound;
    for (; d >= 0; --d) {
      const Node& n = m_path[d];
      s = FindFirstChild(static_cast<u32>(d), static_cast<u32>(n.index + 1));
      if (s != kErrKeyNotFound) break;
    }
    if (s != kOk) {
      m_cursorValid = false;
      return s;
    }
    if (budget-- == 0) {
      TORV_ERROR(m_log, kErrCorrupt, "B-tree walk visits more leaves than the container has blocks");
      m_cursorValid = false;
      return kErrCorrupt;
    }
    // The next leaf must start after every record already walked.
    const Node& next = m_path[leafDepth];
    u32 f = 0;
    while (f < next.count && EntryAt(next, f).deleted) ++f;
    if (haveLast && f < next.count) {
      // Keys ordered by name are only partly compared and may repeat; any other key is unique.
      const u8 type = KeyType(last.header);
      const bool mayRepeat = type == kRecXattr || type == kRecDirRecord || type == kRecSnapshotName;
      const i32 c = Compare(EntryAt(next, f), last);
      if (c < 0 || (c == 0 && !mayRepeat)) {
        TORV_ERROR(m_log, kErrCorrupt, "B-tree leaf 0x%llx does not start after its predecessor",
                   static_cast<unsigned long long>(next.block));
        m_cursorValid = false;
        return kErrCorrupt;
      }
    }
  }
  m_cursorValid = false;
  return kErrKeyNotFound;
}

Status CApfsBTree::LookupObject(u64 oid, OmapValue* out, u64 maxXid) {
  if (!out) return TORV_FAIL(m_log, kErrInvalidArgument);
  if (m_translate) return TORV_FAIL(m_log, kErrNotSupported);
  ApfsRecord record;
  if (Status s = FindFloor(oid, maxXid, &record); s != kOk) return s;
  if (record.valueLength < kOmapValueBytes || !DecodeOmapValue({record.value, record.valueLength}, out))
    return TORV_FAIL(m_log, kErrCorrupt);
  // A snapshot's view does not see an object deleted by its transaction; the
  // newest version is handed out with its flags, for the caller to judge.
  if (maxXid != ~0ULL && (out->flags & kOmapValDeleted)) return kErrKeyNotFound;
  return kOk;
}

u64 CApfsBTree::RecordCount() const {
  if (!m_depth) return 0;
  return m_path[0].level == 0 ? m_path[0].count : m_path[0].keyCount;
}

}  // namespace TORV::apfs
