// Extended attributes: the lists in the inode body and in the attribute
// block, their enumeration, reads and changes.
#include "extfs2/CExtFsInode.h"

#include "extfs2/CExtSuperBlock.h"
#include "extfs2/CXattrList.h"
#include "extfs2/ExtFormat.h"
#include "unixfs/CUnixBlock.h"
#include "unixfs/Log.h"

namespace TORV::ExtFS2 {

namespace {
// XattrPrefix has no case for this index, so a name stored under it comes back with an empty
// prefix and is reported exactly as it was given.
constexpr u8 kWholeNameIndex = 64;
// Both flags carry setxattr's values: create refuses an attribute that exists, replace refuses one
// that is absent. SetXattr takes zero as permission for either.
constexpr u32 kXattrCreate = 1;
constexpr u32 kXattrReplace = 2;

// Turns the index byte of a stored entry into the namespace text that precedes the stored name.
// Indexes 2, 3 and 8 stand for complete names, so their stored part is normally empty. An unknown
// index gives an empty string rather than null, which lets TextLength and Compare run on the
// result unchecked.
const char* XattrPrefix(u8 index) {
  switch (index) {
    case 1: return "user.";
    case 2: return "system.posix_acl_access";
    case 3: return "system.posix_acl_default";
    case 4: return "trusted.";
    case 6: return "security.";
    case 7: return "system.";
    case 8: return "system.richacl";
    case 9: return "encrypted.";
    default: return "";
  }
}

u32 TextLength(const char* text) {
  u32 n = 0;
  while (text[n]) ++n;
  return n;
}

}  // namespace

// The block number is split in two: 32 low bits at 0x68 and, on volumes with the 64-bit feature,
// 16 high bits at 0x76. A low part of 0x10 with a high part of 1 gives 0x100000010. Zero means
// that the inode has no attribute block.
u64 CExtFsInode::XattrBlock() const {
  u64 block = LoadLe32(m_raw + 0x68);
  if (Sb32(Sb()->Raw(), sbf::kIncompat) & kIncompat64Bit) block |= static_cast<u64>(LoadLe16(m_raw + 0x76)) << 32;
  return block;
}

// Changes the inode's pointer and nothing else: the block's reference count and the inode's block
// count are left to the caller. The high half is written under the same feature test that
// XattrBlock reads it with.
void CExtFsInode::SetXattrBlock(u64 block) {
  StoreLe32(m_raw + 0x68, static_cast<u32>(block));
  if (Sb32(Sb()->Raw(), sbf::kIncompat) & kIncompat64Bit) StoreLe16(m_raw + 0x76, static_cast<u16>(block >> 32));
  m_dirty = true;
}

// Runs before an attribute block is modified or freed. The block must lie outside the zone of
// bitmaps, tables and superblock copies, and its stored checksum must match where metadata
// checksums are in use. Checking first matters because a later write computes a new checksum,
// which would make damaged content look valid.
Status CExtFsInode::RefuseUntrustedXattrBlock(u64 block, const u8* data) const {
  CExtSuperBlock* sb = Sb();
  if (!sb->InSystemZone(block, 1) &&
      (!sb->HasMetadataCsum() || LoadLe32(data + 0x10) == XattrBlockChecksum(sb->Seed(), block, data, sb->BlockSize())))
    return kOk;
  TORV_ERROR(sb->Log(), kErrCorrupt, "Inode %llu: attribute block %llu fails its checksum or lies in the volume's own structures: it is not changed",
             static_cast<unsigned long long>(m_id), static_cast<unsigned long long>(block));
  return kErrCorrupt;
}

// Loads the block into the caller's reference and passes it if its number, header and checksum
// hold. Block 0 fails the range test, so a caller must deal with an inode that has no block first,
// as DropXattrBlock does.
Status CExtFsInode::LoadDroppableXattrBlock(u64 block, CUnixBlockRef* ref) {
  CExtSuperBlock* sb = Sb();
  api::ILog* log = sb->Log();
  if (block <= sb->FirstDataBlock() || block >= sb->BlocksCount()) return TORV_FAIL(log, kErrCorrupt);
  if (Status s = ref->Load(sb, block); s != kOk) return TORV_FAIL(log, s);
  const u8* data = ref->GetData();
  if (LoadLe32(data) != kXattrMagic || LoadLe32(data + 8) != 1) {
    TORV_ERROR(log, kErrCorrupt, "Inode %llu: attribute block %llu has no valid header",
               static_cast<unsigned long long>(m_id), static_cast<unsigned long long>(block));
    return kErrCorrupt;
  }
  // Its reference count cannot be trusted to say whether others share it.
  return RefuseUntrustedXattrBlock(block, data);
}

// Takes this inode's reference off its attribute block, freeing the block when no other reference
// remains. A count of 3 becomes 2 and the block stays; a count of 1 or 0 frees it. In both cases
// the inode ends with a zero pointer and one block less in its count.
Status CExtFsInode::DropXattrBlock() {
  CExtSuperBlock* sb = Sb();
  api::ILog* log = sb->Log();
  const u64 block = XattrBlock();
  if (block == 0) return kOk;
  CUnixBlockRef ref;
  if (Status s = LoadDroppableXattrBlock(block, &ref); s != kOk) return s;
  u8* data = ref.GetData();
  const u32 references = LoadLe32(data + 4);
  if (references < 2) {
    // Freeing changes the block bitmap, so the bitmap is checked before anything is altered. A
    // block that stays shared leaves the bitmap untouched and needs no such check.
    if (Status s = sb->TrustBlockBitmaps(block, 1); s != kOk) return s;
  }
  if (references >= 2) {
    StoreLe32(data + 4, references - 1);
    // The checksum covers the reference count, so it is computed after the count has changed.
    if (sb->HasMetadataCsum()) StoreLe32(data + 0x10, XattrBlockChecksum(sb->Seed(), block, data, sb->BlockSize()));
    if (Status s = ref.MarkDirty(); s != kOk) return TORV_FAIL(log, s);
  } else {
    // FreeBlocksDrop refuses a cached block that is still referenced, so this reference has to go
    // first.
    ref.Release();
    if (Status s = sb->FreeBlocksDrop(block, 1, true); s != kOk) return TORV_FAIL(log, s);
  }
  // The pointer is cleared after the block was dealt with, so an earlier failure leaves the inode
  // still naming it.
  SetXattrBlock(0);
  AddBlockCount(-1);
  return kOk;
}

// Fills one list from the inode body and one from the attribute block. The reference stays with
// the caller, because WriteXattrBlock later edits the same loaded block. An inode without a block
// succeeds with an empty block list and an unloaded reference.
Status CExtFsInode::LoadXattrs(CXattrList* body, CXattrList* block, CUnixBlockRef* ref) {
  CExtSuperBlock* sb = Sb();
  api::ILog* log = sb->Log();
  // Attributes in the body follow the 128 base bytes and the extra fields, whose length is at
  // 0x80. With a 256-byte inode and 32 extra bytes they start at 160 and have 96 bytes. A 128-byte
  // inode has no length field to read.
  const u32 start = kGoodOldInodeSize + (m_rawSize > kGoodOldInodeSize ? LoadLe16(m_raw + 0x80) : 0u);
  if (Status s = body->Read(m_raw + start, m_rawSize - start, false); s != kOk) {
    TORV_ERROR(log, s, "Inode %llu: damaged attributes in the inode", static_cast<unsigned long long>(m_id));
    return s;
  }
  const u64 number = XattrBlock();
  // Sets the list up as an empty block list before the early return, so that SetXattr can add a
  // first entry to it.
  if (Status s = block->Read(nullptr, 0, true); s != kOk) return TORV_FAIL(log, s);
  if (number == 0) return kOk;
  if (number <= sb->FirstDataBlock() || number >= sb->BlocksCount()) {
    TORV_ERROR(log, kErrCorrupt, "Inode %llu: attribute block %llu lies outside the volume",
               static_cast<unsigned long long>(m_id), static_cast<unsigned long long>(number));
    return kErrCorrupt;
  }
  if (Status s = ref->Load(sb, number); s != kOk) return TORV_FAIL(log, s);
  const u8* data = ref->GetData();
  if (LoadLe32(data) != kXattrMagic || LoadLe32(data + 8) != 1) {
    TORV_ERROR(log, kErrCorrupt, "Inode %llu: attribute block %llu has no valid header",
               static_cast<unsigned long long>(m_id), static_cast<unsigned long long>(number));
    return kErrCorrupt;
  }
  if (Status s = block->Read(data, sb->BlockSize(), true); s != kOk) {
    TORV_ERROR(log, s, "Inode %llu: damaged attribute block %llu", static_cast<unsigned long long>(m_id),
               static_cast<unsigned long long>(number));
    return s;
  }
  return kOk;
}

// Calls the visitor for the body's entries and then the block's, until it returns true. If a name
// were in both places, a lookup would therefore take the one in the body, as SetXattr does too.
// The pointers handed over must not be kept after the walk, since the lists and the block
// reference end with it.
template <typename Visit>
Status CExtFsInode::VisitXattrs(Visit visit) {
  CXattrList body(m_memory), block(m_memory);
  CUnixBlockRef ref;
  if (Status s = LoadXattrs(&body, &block, &ref); s != kOk) return s;
  for (const CXattrList* list : {&body, &block}) {
    for (u32 i = 0; i < list->Count(); ++i) {
      const CXattrList::Item& item = list->At(i);
      if (visit(XattrPrefix(item.index), reinterpret_cast<const char*>(item.name), item.nameLength, item.value,
                item.valueSize))
        return kOk;
    }
  }
  return kOk;
}

// Writes the names one after another, each with a closing zero, and reports the size of the full
// listing even when the buffer is missing or too small. The names "user.a" and "security.b" need 7
// + 11 = 18 bytes; a buffer of 10 gets the first name, a total of 18 and kErrMoreData.
Status CExtFsInode::EnumXattr(void* buffer, u32 size, u32* total) {
  api::ILog* log = m_superBlock->Log();
  auto* out = static_cast<char*>(buffer);
  u64 sum = 0;
  bool tooSmall = false;
  const Status s = VisitXattrs([&](const char* prefix, const char* name, u32 nameLength, const u8*, u32) {
    // The inline-data store is the file's content, not an attribute.
    const u32 prefixLength = TextLength(prefix);
    if (m_inlineBytes && nameLength == 4 && prefixLength == 7 && m_memory->Compare(prefix, "system.", 7) == 0 &&
        m_memory->Compare(name, "data", 4) == 0)
      return false;
    const u64 need = static_cast<u64>(prefixLength) + nameLength + 1;
    // Once a name did not fit, later ones are skipped even if they are shorter, so the buffer
    // holds an unbroken start of the listing.
    if (buffer && !tooSmall && sum + need <= size) {
      m_memory->Copy(out + sum, prefix, prefixLength);
      m_memory->Copy(out + sum + prefixLength, name, nameLength);
      out[sum + prefixLength + nameLength] = 0;
    } else if (buffer) {
      tooSmall = true;
    }
    sum += need;
    return false;
  });
  if (total) *total = static_cast<u32>(sum);
  if (s != kOk) return TORV_FAIL(log, s);
  if (tooSmall) {
    TORV_ERROR(log, kErrMoreData, "ListEa: input buffer size %x is too little", size);
    return kErrMoreData;
  }
  return kOk;
}

// Looks the full name up and copies its value. A null buffer asks for the size alone. A buffer
// that is too small is left untouched, and the caller gets kErrMoreData with the required size in
// length.
Status CExtFsInode::GetXattr(const char* name, u32 nameBytes, void* buffer, u32 size, u32* length) {
  api::ILog* log = m_superBlock->Log();
  if (length) *length = 0;
  if (!name || nameBytes == 0) return TORV_FAIL(log, kErrInvalidArgument);
  u32 valueSize = 0;
  bool found = false;
  const Status s = VisitXattrs([&](const char* prefix, const char* stored, u32 storedLength, const u8* v, u32 vSize) {
    const u32 prefixLength = TextLength(prefix);
    // The lengths are compared first, which keeps both comparisons inside the caller's name. For
    // "user.mime" the prefix gives 5 and the stored name 4, together the 9 bytes asked for.
    if (prefixLength + storedLength != nameBytes || m_memory->Compare(name, prefix, prefixLength) != 0 ||
        m_memory->Compare(name + prefixLength, stored, storedLength) != 0)
      return false;
    valueSize = vSize;
    found = true;
    // Copied here: the attribute block is held only during the walk.
    if (buffer && vSize && vSize <= size) m_memory->Copy(buffer, v, vSize);
    return true;
  });
  if (s != kOk) return TORV_FAIL(log, s);
  if (!found) {
    TORV_TRACE(log, kLogOp, "GetEa: not found '%.*s'", static_cast<int>(nameBytes < 255 ? nameBytes : 255), name);
    return kErrNotFound;
  }
  if (length) *length = valueSize;
  if (!buffer) return kOk;
  if (valueSize > size) {
    TORV_TRACE(log, kLogOp, "GetEa: input buffer size %x is too little, required %x", size, valueSize);
    return kErrMoreData;
  }
  TORV_TRACE(log, kLogOp, "Found Ea -> Ok. len %x", valueSize);
  return kOk;
}

// Stores the changed list in one of three ways: an empty list drops the block, a block of this
// inode's own is rewritten in place, and otherwise a new block is allocated. The reference must be
// the one LoadXattrs filled.
Status CExtFsInode::WriteXattrBlock(const CXattrList& list, CUnixBlockRef* ref) {
  CExtSuperBlock* sb = Sb();
  api::ILog* log = sb->Log();
  const u32 bs = sb->BlockSize();
  const u64 old = XattrBlock();
  if (old) {
    if (Status s = RefuseUntrustedXattrBlock(old, ref->GetData()); s != kOk) return s;
  }
  const u32 references = old ? LoadLe32(ref->GetData() + 4) : 0;
  // Sealing comes after the last change to a block, because the checksum covers its content. It
  // also takes the block number, so a sealed block cannot be copied elsewhere without a new
  // checksum.
  auto seal = [&](CUnixBlockRef* r, u64 number) {
    if (sb->HasMetadataCsum()) StoreLe32(r->GetData() + 0x10, XattrBlockChecksum(sb->Seed(), number, r->GetData(), bs));
    return r->MarkDirty();
  };
  if (list.Count() == 0) {
    // DropXattrBlock loads the block again through its own reference, and freeing fails while this
    // one is held.
    ref->Release();
    return DropXattrBlock();
  }
  if (old && references < 2) {
    if (Status s = list.Write(ref->GetData(), bs); s != kOk) return TORV_FAIL(log, s);
    return seal(ref, old);
  }
  // No block yet, or one shared with other inodes: the list goes into a
  // block of its own; a shared block only loses this inode's reference.
  u64 number = 0;
  u32 got = 0;
  if (Status s = sb->AllocBlocks(1, &number, &got, Goal()); s != kOk) return TORV_FAIL(log, s);
  CUnixBlockRef fresh;
  Status s = fresh.Load(sb, number, true);
  if (s == kOk) s = list.Write(fresh.GetData(), bs);
  if (s != kOk) {
    fresh.Release();
    sb->FreeBlocksDrop(number, 1, true);
    return TORV_FAIL(log, s);
  }
  // Set after the list is written and before the seal, so the checksum includes the count of one.
  StoreLe32(fresh.GetData() + 4, 1);
  if ((s = seal(&fresh, number)) != kOk) return TORV_FAIL(log, s);
  if (old) {
    // The inode swaps a shared block for its own, so its block count stays the same. The new block
    // is complete before the old one loses a reference.
    StoreLe32(ref->GetData() + 4, references - 1);
    if ((s = seal(ref, old)) != kOk) return TORV_FAIL(log, s);
  } else {
    AddBlockCount(1);
  }
  SetXattrBlock(number);
  m_goal = number + 1;
  return kOk;
}

// Creates, replaces or removes an attribute. Both lists are edited in memory first and written
// once the new entry has found a place. The inode body is preferred and the attribute block takes
// what does not fit there, so a replaced value may move between them.
Status CExtFsInode::SetXattr(const char* name, u32 nameBytes, const void* data, u32 size, u32 flags) {
  CExtSuperBlock* sb = Sb();
  api::ILog* log = sb->Log();
  if (sb->IsReadOnly()) return TORV_FAIL(log, kErrReadOnly);
  if (m_deleted) return TORV_FAIL(log, kErrNotFound);
  if (Status s = RefuseUntrusted(); s != kOk) return s;
  if (!name || nameBytes == 0) return TORV_FAIL(log, kErrNameTooLong);
  if (size && !data) return TORV_FAIL(log, kErrInvalidArgument);
  u32 dot = 0;
  while (dot < nameBytes && name[dot] != '.') ++dot;
  if (dot == nameBytes) dot = 0;
  // The limit counts from the first dot: for "user." the dot is at 4, so up to 259 bytes pass. A
  // name that ends at its first dot, such as "user.", is refused.
  if (nameBytes > dot + 255 || (dot && dot == nameBytes - 1)) return TORV_FAIL(log, kErrNameTooLong);
  // The first prefix the name starts with gives the index; a name without
  // a known prefix is stored whole.
  static constexpr struct {
    const char* prefix;
    u8 index;
  } kPrefixes[] = {{"user.", 1},    {"system.posix_acl_access", 2}, {"system.posix_acl_default", 3},
                   {"trusted.", 4}, {"security.", 6},                {"system.richacl", 8},
                   {"system.", 7},  {"encrypted.", 9}};
  u8 index = kWholeNameIndex;
  u32 prefixLength = 0;
  // The search stops at the first match, so the table has to keep the longer "system." names ahead
  // of plain "system.", which would otherwise match them first.
  for (const auto& p : kPrefixes) {
    const u32 length = TextLength(p.prefix);
    if (nameBytes >= length && m_memory->Compare(name, p.prefix, length) == 0) {
      index = p.index;
      prefixLength = length;
      break;
    }
  }
  const u32 storedLength = nameBytes - prefixLength;
  if (storedLength > 255) return TORV_FAIL(log, kErrNameTooLong);
  if (size > sb->BlockSize()) return TORV_FAIL(log, kErrNoSpace);
  const auto* stored = reinterpret_cast<const u8*>(name + prefixLength);
  TORV_TRACE(log, kLogOp, "SetEa: i=%x, name='%.*s', len=%x, bytes=%x, flags=%x", static_cast<u32>(m_id),
             static_cast<int>(nameBytes), name, nameBytes, size, flags);
  if (index == 7 && storedLength == 4 && m_memory->Compare(stored, "data", 4) == 0 && (m_flags & kInodeFlagInlineData))
    return TORV_FAIL(log, kErrInvalidArgument);  // the inline content, not an attribute

  CXattrList body(m_memory), block(m_memory);
  CUnixBlockRef ref;
  if (Status s = LoadXattrs(&body, &block, &ref); s != kOk) return s;
  const i32 inBody = body.Find(index, stored, storedLength);
  // The block is searched when the body has no match, so at most one of the two positions is set.
  const i32 inBlock = inBody >= 0 ? -1 : block.Find(index, stored, storedLength);
  const bool found = inBody >= 0 || inBlock >= 0;
  // No value at all removes; a value of no bytes is an attribute with an
  // empty value, as setxattr makes one.
  const bool removing = !data && size == 0;
  if (removing && !found) return kErrNotFound;
  if (found) {
    if (flags == kXattrCreate) return kErrEntryNeedsInode;  // already there
    if (flags && !(flags & kXattrReplace)) return TORV_FAIL(log, kErrInvalidArgument);
  } else {
    if (flags == kXattrReplace) return kErrNotFound;
    if (flags && !(flags & kXattrCreate)) return TORV_FAIL(log, kErrInvalidArgument);
  }
  bool bodyChanged = false, blockChanged = false;
  if (inBody >= 0) {
    body.Remove(static_cast<u32>(inBody));
    bodyChanged = true;
  }
  if (inBlock >= 0) {
    block.Remove(static_cast<u32>(inBlock));
    blockChanged = true;
  }
  if (!removing) {
    // The item points into the caller's name and value, so both must stay valid until the lists
    // are written.
    const CXattrList::Item item{index, static_cast<u8>(storedLength), stored, size, static_cast<const u8*>(data)};
    const u32 bodySize = m_rawSize - kGoodOldInodeSize - (m_rawSize > kGoodOldInodeSize ? LoadLe16(m_raw + 0x80) : 0u);
    if (Status s = body.Add(item); s != kOk) return TORV_FAIL(log, s);
    if (bodySize && body.Fits(bodySize)) {
      bodyChanged = true;
    } else {
      // Takes the trial entry out again, relying on Add having put it last. If the old value was
      // in the body, bodyChanged is already set and its removal is still written.
      body.Remove(body.Count() - 1);
      if (Status s = block.Add(item); s != kOk) return TORV_FAIL(log, s);
      if (!block.Fits(sb->BlockSize())) {
        TORV_TRACE(log, kLogError, "SetEa: no room for %u bytes", size);
        // Up to here the changes were made in the lists alone, so the stored attributes are still
        // the old ones, including a value that was to be replaced.
        return kErrNoSpace;
      }
      blockChanged = true;
    }
  }
  // The block first: it may need a new block, and nothing is changed until it has one.
  if (blockChanged) {
    if (Status s = WriteXattrBlock(block, &ref); s != kOk) return TORV_FAIL(log, s);
  }
  if (!(Sb32(sb->Raw(), sbf::kCompat) & kCompatExtAttr)) {
    StoreLe32(sb->Raw() + sbf::kCompat, Sb32(sb->Raw(), sbf::kCompat) | kCompatExtAttr);
    sb->MarkSuperDirty();
  }
  if (bodyChanged) {
    // The length at 0x80 is read without a size test: a new entry goes into the body when bodySize
    // is not zero, which implies an inode larger than 128 bytes.
    const u32 start = kGoodOldInodeSize + LoadLe16(m_raw + 0x80);
    if (Status s = body.Write(m_raw + start, m_rawSize - start); s != kOk) return TORV_FAIL(log, s);
  }
  // An attribute is part of the inode: its change moves the change time.
  StampNow(kStampChange);
  m_dirty = true;
  return kOk;
}

}  // namespace TORV::ExtFS2
