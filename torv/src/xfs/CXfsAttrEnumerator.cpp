/*
 * Lists the extended attributes of an inode or fetches the value of one, both by a walk over the
 * attribute fork that hands decoded entries to Visit. List and Get store the request with Begin,
 * run the Walk of the subclass Create chose, then combine its status with m_status. Walk errors
 * come back as return values, while a buffer that is too small is noted in m_status and ends the
 * walk through the stop flag. The request lives in members, so one enumerator serves one call at a
 * time.
 */
#include "xfs/CXfsAttrEnumerator.h"

#include "unixfs/Log.h"
#include "xfs/CXfsInode.h"
#include "xfs/CXfsSuperBlock.h"
#include "xfs/XfsFormat.h"

namespace TORV::Xfs {

namespace {
constexpr u32 kMaxValueBytes = 65536;
// Leaves followed along one level of an attribute tree, at most.
constexpr u32 kMaxAttrLeafWalk = 1u << 20;

struct Prefix {
  const char* text;
  u32 length;
};

// Root is tested before secure, so an entry with both bits counts as trusted. The local and
// incomplete bits say nothing about the namespace and are masked out. Another bit yields an empty
// prefix, and a listing then shows the bare name.
Prefix PrefixOf(u8 flags) {
  if (flags & kAttrRoot) return {"trusted.", 8};
  if (flags & kAttrSecure) return {"security.", 9};
  if ((flags & ~(kAttrLocal | kAttrIncomplete)) == 0) return {"user.", 5};
  return {"", 0};
}
}  // namespace

// The enumerator keeps the inode as a plain pointer and reaches the log and memory manager through
// it, even in the leaf destructor, so the inode must outlive it.
Status CXfsAttrEnumerator::Create(CXfsInode* inode, CXfsAttrEnumerator** out) {
  *out = nullptr;
  api::IMemoryManager* memory = inode->Volume()->Memory();
  api::ILog* log = inode->Volume()->Log();
  switch (inode->AttrFork().format) {
    case kForkLocal:
      *out = new (memory) CSFAttrEnumerator(inode);
      break;
    case kForkExtents:
    case kForkBtree:
      *out = new (memory) CLeafAttrEnumerator(inode);
      break;
    default:
      break;
  }
  return *out ? kOk : TORV_FAIL(log, kErrNoMemory);
}

void CXfsAttrEnumerator::Begin(bool listing, u8* buffer, u32 size) {
  m_listing = listing;
  m_out = buffer;
  // Without a buffer the size counts as 0, which turns a get into a length query.
  m_size = buffer ? size : 0;
  m_written = 0;
  m_status = kOk;
  m_found = false;
}

Status CXfsAttrEnumerator::List(u8* buffer, u32 size, u32* length) {
  Begin(true, buffer, size);
  Status s = Walk();
  // Stored before the status is looked at: after kErrMoreData it holds the bytes of the entries
  // copied, without the one that did not fit.
  if (length) *length = m_written;
  if (s == kOk) s = m_status;
  if (s == kOk && m_written == 0) return kErrNotFound;
  return s;
}

Status CXfsAttrEnumerator::Get(const char* name, u32 nameBytes, u8* buffer, u32 size, u32* length) {
  api::ILog* log = m_inode->Volume()->Log();
  u32 dot = 0;
  while (dot < nameBytes && name[dot] != '.') ++dot;
  // Rejects both a missing dot and an empty name after it: "user." has dot = 4 and fails with 5 >=
  // 5, "user.a" passes with 5 < 6.
  if (dot + 1 >= nameBytes) {
    TORV_ERROR(log, kErrInvalidArgument, "Attribute name '%.*s' without a namespace", static_cast<int>(nameBytes), name);
    return kErrInvalidArgument;
  }
  Begin(false, buffer, size);
  m_prefix = name;
  m_prefixLength = dot + 1;
  m_name = name + dot + 1;
  m_nameLength = nameBytes - dot - 1;
  m_hash = NameHash(reinterpret_cast<const u8*>(m_name), m_nameLength);
  Status s = Walk();
  if (s == kOk) s = m_status;
  if (length) *length = m_found ? m_written : 0;
  if (s != kOk) return s;
  return m_found ? kOk : kErrNotFound;
}

Status CXfsAttrEnumerator::Visit(const Entry& e, bool* stop) {
  // An attribute still being written or removed; a listing and a get both pass over it.
  if (e.flags & kAttrIncomplete) return kOk;
  const Prefix prefix = PrefixOf(e.flags);
  if (m_listing) {
    // For "user.abc" this is 5 + 3 + 1 = 9 bytes, with the closing zero at index 8.
    const u32 needed = prefix.length + e.nameLength + 1;
    if (m_out) {
      if (needed > m_size - m_written) {
        TORV_TRACE(m_inode->Volume()->Log(), kLogError, "ListEa: input buffer size %x is too little", m_size);
        m_status = kErrMoreData;
        *stop = true;
        return kOk;
      }
      api::IMemoryManager* memory = m_inode->Volume()->Memory();
      memory->Copy(m_out + m_written, prefix.text, prefix.length);
      memory->Copy(m_out + m_written + prefix.length, e.name, e.nameLength);
      m_out[m_written + needed - 1] = 0;
    }
    m_written += needed;
    return kOk;
  }
  api::IMemoryManager* memory = m_inode->Volume()->Memory();
  if (prefix.length && (prefix.length != m_prefixLength || memory->Compare(m_prefix, prefix.text, prefix.length) != 0))
    return kOk;
  // Different names can share a hash, so the name itself decides.
  if (e.nameLength != m_nameLength || memory->Compare(e.name, m_name, m_nameLength) != 0) return kOk;
  *stop = true;
  m_found = true;
  m_written = e.valueLength;
  if (m_size == 0) return kOk;  // the length alone
  if (e.valueLength > m_size) {
    m_status = kErrMoreData;
    return kOk;
  }
  if (e.value) {
    memory->Copy(m_out, e.value, e.valueLength);
    return kOk;
  }
  return ReadRemote(e, m_out);
}

// ---- short form ----

Status CSFAttrEnumerator::Walk() {
  api::ILog* log = m_inode->Volume()->Log();
  const ForkView& fork = m_inode->AttrFork();
  BeReader r({fork.data, fork.size});
  const u32 total = r.U16(0);
  const u32 count = r.U8(2);
  // A total below 4 would not cover the header, and one above the fork size would lead the loop
  // past the data.
  if (!r.ok() || total > fork.size || total < 4) {
    TORV_ERROR(log, kErrCorrupt, "Inode %llx: short-form attributes of %u bytes in a fork of %u",
               static_cast<unsigned long long>(m_inode->GetId()), total, fork.size);
    return kErrCorrupt;
  }
  u32 at = 4;
  bool stop = false;
  for (u32 i = 0; i < count && !stop; ++i) {
    if (at + 3 > total) return TORV_FAIL(log, kErrCorrupt);
    const u32 nameLength = fork.data[at];
    const u32 valueLength = fork.data[at + 1];
    // Three fixed bytes (name length, value length, flags), then name and value: at = 4 with a
    // 3-byte name and a 5-byte value gives 15.
    const u32 next = at + 3 + nameLength + valueLength;
    if (nameLength == 0 || next > total) {
      TORV_ERROR(log, kErrCorrupt, "Inode %llx: short-form attribute %u passes the fork",
                 static_cast<unsigned long long>(m_inode->GetId()), i);
      return kErrCorrupt;
    }
    // The value is inline, so Visit does not reach ReadRemote from here. No hash is stored either,
    // so a get compares names entry by entry.
    const Entry e{fork.data[at + 2], fork.data + at + 3, nameLength, fork.data + at + 3 + nameLength, valueLength, 0};
    if (Status s = Visit(e, &stop); s != kOk) return s;
    at = next;
  }
  return kOk;
}

// ---- leaf, node and B-tree forks ----

CLeafAttrEnumerator::~CLeafAttrEnumerator() {
  api::IMemoryManager* memory = m_inode->Volume()->Memory();
  if (m_block) memory->Free(m_block);
  if (m_remote) memory->Free(m_remote);
}

Status CLeafAttrEnumerator::ReadDaBlock(u64 block, u8* buffer) { return m_inode->ReadAttrBlocks(block, buffer, 1); }

// Descends to a starting leaf, which is left in m_block, then follows the forward links. WalkLeaf
// expects its leaf already loaded, so reading the next one is the last step of the loop body.
Status CLeafAttrEnumerator::Walk() {
  CXfsSuperBlock* sb = m_inode->Volume();
  api::ILog* log = sb->Log();
  const u32 blockSize = sb->BlockSize();
  // A fork whose last attribute went keeps its place with no extent.
  if (m_inode->AttrFork().format == kForkExtents && m_inode->AttrFork().records == 0) return kOk;
  if (!m_block && !(m_block = static_cast<u8*>(sb->Memory()->Alloc(blockSize, 0)))) return TORV_FAIL(log, kErrNoMemory);
  DaDescent descent;
  if (Status s = DescendDaTree(*this, log, 0, WantedHash(), Listing(), sb->IsV5(), blockSize, 0, m_block, &descent);
      s != kOk)
    return TORV_FAIL(log, s);
  if (!descent.found) return kOk;
  bool stop = false;
  u64 current = descent.leaf;
  // A chain of leaves is no longer than the inode's blocks, whatever its pointers say.
  const u64 leaves = m_inode->Core().nblocks < kMaxAttrLeafWalk ? m_inode->Core().nblocks + 1 : kMaxAttrLeafWalk;
  // With nblocks = 3 at most four leaves are visited. A leaf that points to itself ends the walk
  // without an error; a longer cycle is bounded by this limit.
  for (u64 walked = 0; walked < leaves; ++walked) {
    u32 lastHash = 0;
    u32 forward = 0;
    if (Status s = WalkLeaf(&stop, &lastHash, &forward); s != kOk) return s;
    // A listing follows every leaf; a get goes on only while equal hashes continue.
    if (stop || forward == 0 || forward == current || (!Listing() && lastHash != WantedHash())) return kOk;
    current = forward;
    if (Status s = ReadDaBlock(current, m_block); s != kOk) return TORV_FAIL(log, s);
  }
  TORV_ERROR(log, kErrCorrupt, "Inode %llx: attribute leaves do not end", static_cast<unsigned long long>(m_inode->GetId()));
  return kErrCorrupt;
}

Status CLeafAttrEnumerator::WalkLeaf(bool* stop, u32* lastHash, u32* forward) {
  CXfsSuperBlock* sb = m_inode->Volume();
  api::ILog* log = sb->Log();
  const u32 blockSize = sb->BlockSize();
  const bool v5 = sb->IsV5();
  const DaBlockHeader h = DecodeDaBlock({m_block, blockSize}, v5);
  const u32 entriesAt = v5 ? 80 : 32;
  // The magic has to fit the volume's version. A 4096-byte v4 block has room for (4096 - 32) / 8 =
  // 508 entries.
  if (h.magic != (v5 ? kAttrLeafMagicV5 : kAttrLeafMagicV4) || entriesAt + 8u * h.count > blockSize) {
    TORV_ERROR(log, kErrCorrupt, "Inode %llx: attribute leaf with magic %x and %u entries",
               static_cast<unsigned long long>(m_inode->GetId()), h.magic, h.count);
    return kErrCorrupt;
  }
  *forward = h.forw;
  BeReader r({m_block, blockSize});
  for (u32 i = 0; i < h.count && !*stop; ++i) {
    const u32 at = entriesAt + 8 * i;
    const u32 hash = r.U32(at);
    const u32 nameAt = r.U16(at + 4);
    const u8 flags = r.U8(at + 6);
    *lastHash = hash;
    if (!Listing() && hash != WantedHash()) continue;
    Entry e{flags, nullptr, 0, nullptr, 0, 0};
    if (flags & kAttrLocal) {
      // Value length in 2 bytes, name length in 1, then the name and right behind it the value:
      // nameAt = 4000 with a 3-byte name puts them at 4003 and 4006.
      e.valueLength = r.U16(nameAt);
      e.nameLength = r.U8(nameAt + 2);
      e.name = r.Ptr(nameAt + 3, e.nameLength);
      e.value = r.Ptr(nameAt + 3 + e.nameLength, e.valueLength);
    } else {
      e.valueBlock = r.U32(nameAt);
      e.valueLength = r.U32(nameAt + 4);
      e.nameLength = r.U8(nameAt + 8);
      e.name = r.Ptr(nameAt + 9, e.nameLength);
    }
    // One check covers all the reads above, since r remembers a read outside the block; Visit gets
    // the entry only after it.
    if (!r.ok() || !e.name || e.nameLength == 0 || e.valueLength > kMaxValueBytes) {
      TORV_ERROR(log, kErrCorrupt, "Inode %llx: attribute entry %u at %u passes its block",
                 static_cast<unsigned long long>(m_inode->GetId()), i, nameAt);
      return kErrCorrupt;
    }
    if (Status s = Visit(e, stop); s != kOk) return s;
  }
  if (h.count) *lastHash = r.U32(entriesAt + 8 * (h.count - 1u));
  return kOk;
}

// Copies the value from consecutive attribute blocks starting at valueBlock. out must hold
// valueLength bytes, which Visit has checked.
Status CLeafAttrEnumerator::ReadRemote(const Entry& e, u8* out) {
  CXfsSuperBlock* sb = m_inode->Volume();
  api::ILog* log = sb->Log();
  const u32 blockSize = sb->BlockSize();
  if (!m_remote && !(m_remote = static_cast<u8*>(sb->Memory()->Alloc(blockSize, 0)))) return TORV_FAIL(log, kErrNoMemory);
  const bool v5 = sb->IsV5();
  const u32 payload = v5 ? blockSize - kAttrRemoteHeader : blockSize;
  u32 copied = 0;
  for (u64 block = e.valueBlock; copied < e.valueLength; ++block) {
    if (Status s = m_inode->ReadAttrBlocks(block, m_remote, 1); s != kOk) return TORV_FAIL(log, s);
    u32 n = e.valueLength - copied < payload ? e.valueLength - copied : payload;
    const u8* from = m_remote;
    if (v5) {
      const u32 offset = LoadBe32(m_remote + 4);
      const u32 bytes = LoadBe32(m_remote + 8);
      // The block has to continue exactly where the last one ended. Zero bytes would keep the loop
      // from advancing, and more than n would write past the value.
      if (LoadBe32(m_remote) != kAttrRemoteMagic || offset != copied || bytes == 0 || bytes > n) {
        TORV_ERROR(log, kErrCorrupt, "Inode %llx: remote attribute block %llx: magic %x, %u bytes at %u",
                   static_cast<unsigned long long>(m_inode->GetId()), static_cast<unsigned long long>(block),
                   LoadBe32(m_remote), bytes, offset);
        return kErrCorrupt;
      }
      n = bytes;
      from += kAttrRemoteHeader;
    }
    sb->Memory()->Copy(out + copied, from, n);
    copied += n;
  }
  return kOk;
}

}  // namespace TORV::Xfs
