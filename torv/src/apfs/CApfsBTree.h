#pragma once
// An APFS B-tree read through the block cache: node checks, key order,
// exact and floor lookups, a cursor that walks records in key order across
// leaves, and object-map lookups.
//
// Records handed out point into nodes the tree holds; they stay valid until
// the next operation on the same tree.
#include "apfs/ApfsFormat.h"
#include "unixfs/CUnixBlock.h"
#include "unixfs/api/ILog.h"
#include "unixfs/Status.h"
#include "unixfs/UMemBased.h"

namespace TORV {
class CUnixSuperBlock;
}

namespace TORV::apfs {

class CApfsKeys;

// Deepest tree accepted (levels 0 .. kMaxTreeDepth - 1).
inline constexpr u32 kMaxTreeDepth = 16;

// Cursor flags.
inline constexpr u32 kCursorMatchKey = 0x2;  // only records whose first 8 bytes equal the key

struct ApfsRecord {
  const u8* key = nullptr;
  u32 keyLength = 0;
  const u8* value = nullptr;
  u32 valueLength = 0;
  u64 Header() const;  // first u64 of the key
};

// A search key: the 8-byte header (object id and record type) and, by kind,
// a second u64 (object-map transaction id, extent address, sibling id), a
// 22-bit name hash (hashed directory records) or a name (plain directory records).
struct ApfsKey {
  u64 header = 0;
  bool hasSecond = false;
  u64 second = 0;
  bool hasHash = false;
  u32 hash = 0;
  const u8* name = nullptr;  // plain directory-record name, with its terminating zero
  u16 nameLength = 0;
};

class CApfsBTree : public UMemBased {
 public:
  explicit CApfsBTree(CUnixSuperBlock* superBlock);
  ~CApfsBTree();
  CApfsBTree(const CApfsBTree&) = delete;
  CApfsBTree& operator=(const CApfsBTree&) = delete;

  // Opens the tree whose root node is at `block`; with objectMapObject the
  // block holds an object-map object that names the root. Child ids are
  // translated through objectMap when given (file-system trees), else they
  // are physical block numbers; a translated root must carry rootOid.
  // Call SetHashedNames first: node checks depend on the key kind.
  // rootEncrypted: the root is stored encrypted (SetKeys first).
  Status OpenTree(u64 block, bool objectMapObject, CApfsBTree* objectMap, u64 rootOid = 0,
                  bool rootEncrypted = false);
  // Keys of an encrypted volume: nodes the object map marks encrypted are
  // decrypted with them (null: such nodes are refused).
  void SetKeys(const CApfsKeys* keys) { m_keys = keys; }

  // A sealed tree (call before OpenTree): its nodes carry no object header
  // and are accepted only when their SHA-256 equals the hash their parent's
  // index entry holds, the root's `rootHash` (32 bytes, copied); null: an
  // ordinary tree.
  void SetSeal(const u8* rootHash);
  bool IsSealed() const { return m_sealed; }

  // A tree read once from end to end (a volume's snapshot tree, whose records are kept once
  // read): each node below the root that the cursor leaves is dropped from the block cache,
  // unless someone else holds it, so that the next one is read into its memory instead of
  // fresh pages that would stay cached for nothing. A record Next gave then lasts only until
  // the next call.
  void SetReadOnce(bool once) { m_readOnce = once; }

  // Directory-record keys carry a name hash (true) or the plain name.
  void SetHashedNames(bool hashed) { m_hashedNames = hashed; }
  bool HashedNames() const { return m_hashedNames; }

  // The first record whose object id and type equal the header's.
  Status FindExact(u64 header, ApfsRecord* out);
  // The last record not above (header, second) with the same object id and type.
  Status FindFloor(u64 header, u64 second, ApfsRecord* out);

  // Cursor: positions before the first record not below the key; Next steps
  // to each following record. With kCursorMatchKey only records with the
  // key's header are returned and the first record above it ends the walk.
  Status Start(u64 header, u32 flags);
  // Name cursor over directory records: records with the header and the
  // given hash (hashed trees) or name (plain trees).
  Status StartName(u64 header, u32 hash, const u8* name, u16 nameLength);
  // The next record; kErrKeyNotFound past the last one.
  Status Next(ApfsRecord* out);

  // Object-map lookup (not on a tree translated through an object map): the
  // version with the greatest transaction id not above maxXid (a snapshot
  // reads the object as its transaction left it); there a version marked
  // deleted is kErrKeyNotFound.
  Status LookupObject(u64 oid, OmapValue* out, u64 maxXid = ~0ULL);
  // The transaction whose versions a translated tree reads (a snapshot's).
  void SetObjectMapXid(u64 xid) { m_translateXid = xid; }

  // Records of the tree: the root's key count, or its entry count for a root leaf.
  u64 RecordCount() const;
  u16 RootLevel() const { return m_depth ? m_path[0].level : 0; }
  bool IsOpen() const { return m_depth != 0; }
  const ObjectMapObject& ObjectMap() const { return m_objectMap; }

 private:
  struct Node {
    CUnixBlockRef ref;
    const u8* data = nullptr;
    u32 size = 0;
    u64 block = 0;
    u64 oid = 0;
    u16 flags = 0;
    u16 level = 0;
    u16 subtype = 0;
    u32 count = 0;
    u32 tocStart = 0;
    u32 keyStart = 0;
    u32 valueEnd = 0;
    bool fixed = false;
    i32 index = -1;  // cursor position in this node
    u64 keyCount = 0;
  };
  // Key and value of one table entry; the pointers are set only when the
  // offsets lie inside the node (always, once the node passed its check).
  struct Entry {
    const u8* key;
    u32 keyLength;
    const u8* value;
    u32 valueLength;
    bool deleted;
    u32 keyOffset;    // from the start of the key area
    u32 valueOffset;  // back from the end of the value area
  };
  enum class Match { Header, Name, All };

  Status ReadNode(Node* node, u64 block, u64 expectedOid, bool root, bool encrypted = false,
                  const u8* expectedHash = nullptr);
  // The node's SHA-256 against the hash its parent holds (CApfsBTreeSeal.cpp).
  Status CheckHash(Node* node, const u8* expectedHash);
  // Decrypts a cached node in place once (CApfsBTreeDecrypt.cpp).
  Status DecryptNode(Node* node);
  // Decodes the header and checks it against what the caller expects on
  // every read; the entry table is checked once per cached block.
  Status CheckNode(Node* node, u64 expectedOid, bool root);
  // Every live entry lies inside the node and keys never decrease.
  bool CheckEntries(const Node& node) const;
  Status LoadChild(u32 depth, u32 index);
  static Entry EntryAt(const Node& node, u32 index);
  i32 Compare(const Entry& entry, const ApfsKey& key) const;
  // The parts of an entry's key that order it (names of plain keys are not compared).
  ApfsKey KeyOf(const Entry& entry) const;
  Status Descend(const ApfsKey& key, bool floor);
  Status FindFirstChild(u32 depth, u32 from);

  CUnixSuperBlock* m_sb;
  api::ILog* m_log;
  CApfsBTree* m_translate = nullptr;
  u64 m_translateXid = ~0ULL;
  const CApfsKeys* m_keys = nullptr;
  ObjectMapObject m_objectMap{};
  bool m_hashedNames = true;
  bool m_sealed = false;
  bool m_readOnce = false;
  u8 m_rootHash[32]{};
  u64 m_rootOid = 0;  // hashed index entries name children relative to it
  Node m_path[kMaxTreeDepth];
  u32 m_depth = 0;  // levels in the path (root level + 1)
  // Cursor.
  bool m_cursorValid = false;
  Match m_match = Match::All;
  ApfsKey m_cursorKey{};
  u8 m_cursorName[1024];
};

}  // namespace TORV::apfs
