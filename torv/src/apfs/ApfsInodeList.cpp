#include "apfs/ApfsInodeList.h"

#include <cstring>

#include "apfs/CApfsBTree.h"
#include "apfs/CApfsInode.h"
#include "apfs/CApfsSuperBlock.h"
#include "apfs/CApfsVolume.h"
#include "unixfs/Endian.h"
#include "unixfs/FileInfo.h"
#include "unixfs/Log.h"

namespace TORV::apfs {

namespace {

// Sibling-link record: key {header, u64 sibling id}; value {u64 parent, u16 name length with its zero, name}.
constexpr u32 kSiblingKeyBytes = 16;
constexpr u32 kSiblingValueBytes = 10;
// Longest name a record length of 16 bits can carry.
constexpr u32 kMaxListedName = 0xFFFF - kInodeListFixedBytes;

struct Listed {
  u64 id = 0;
  u64 parent = 0;
  u32 attributes = 0;
  u64 size = 0;
  i64 times[4] = {};
  const u8* name = nullptr;
  u32 nameLength = 0;
};

void PutRecord(u8* at, const Listed& r) {
  const u32 length = kInodeListFixedBytes + r.nameLength;
  StoreLe16(at, static_cast<u16>(length));
  StoreLe16(at + 2, static_cast<u16>(r.nameLength));
  StoreLe64(at + 4, r.id);
  StoreLe64(at + 12, r.parent);
  StoreLe32(at + 20, r.attributes);
  StoreLe64(at + 24, r.size);
  for (u32 i = 0; i < 4; ++i) StoreLe64(at + 32 + 8 * i, static_cast<u64>(r.times[i]));
  StoreLe32(at + 64, 0);
  if (r.nameLength) std::memcpy(at + kInodeListFixedBytes, r.name, r.nameLength);
}

// The inode the walk met last: its sibling links borrow its size and times.
struct LastInode {
  u64 id = ~0ULL;
  u64 size = 0;
  i64 times[4] = {};
};

}  // namespace

Status ListInodes(CApfsSuperBlock* sb, CApfsVolume* volume, u64 first, u16 delivered, u8* out, u32 outSize,
                  u32* written) {
  api::ILog* log = sb ? sb->Log() : nullptr;
  if (!sb || !volume || !out || outSize < kInodeListHeaderBytes || !written) return TORV_FAIL(log, kErrInvalidArgument);
  *written = 0;
  if (first < kInodeListFirstId) first = kInodeListFirstId;
  u64 resumeId = ~0ULL;
  u32 resumeCount = 0;
  u32 visited = 0;
  u32 at = kInodeListHeaderBytes;
  Status status = kOk;
  auto finish = [&](Status s) {
    StoreLe64(out, resumeId);
    StoreLe16(out + 8, static_cast<u16>(resumeCount));
    StoreLe16(out + 10, static_cast<u16>(visited > 0xFFFF ? 0xFFFF : visited));
    if (outSize - at >= 2) StoreLe16(out + at, 0);
    *written = at;
    return s;
  };
  // Ids past the object-id range are past every record: a caller handing back
  // the all-ones end mark must not be sent round to the start.
  if (first > kInodeIdMask) return finish(kOk);

  CApfsBTree* tree = new (sb->Memory()) CApfsBTree(sb);
  if (!tree) return TORV_FAIL(log, kErrNoMemory);
  status = volume->OpenFsTree(tree);
  if (status == kOk) status = tree->Start(KeyHeader(first, 0), 0);
  if (status == kErrKeyNotFound) {
    delete tree;
    return finish(kOk);
  }
  if (status != kOk) {
    delete tree;
    return TORV_FAIL(log, status);
  }

  LastInode last;
  u64 current = first;
  u32 ofCurrent = 0;        // records of `current` delivered, on earlier pages included
  u32 toSkip = delivered;   // records of `first` delivered on earlier pages
  bool anyRecord = false;
  for (;;) {
    ApfsRecord record;
    status = tree->Next(&record);
    if (status == kErrKeyNotFound) {
      status = kOk;
      resumeId = ~0ULL;
      resumeCount = 0;
      break;
    }
    if (status != kOk) {
      TORV_FAIL(log, status);
      break;
    }
    const u64 header = record.Header();
    const u64 id = KeyObjectId(header);
    const u8 type = KeyType(header);
    if (id != current) {
      current = id;
      ofCurrent = 0;
      toSkip = 0;
    }
    if (type != kRecInode && type != kRecSiblingLink) {
      if (!toSkip) ++visited;
      continue;
    }
    if (id > kInodeIdMask) {
      // Engine numbers keep the top byte for the volume: such an id names no inode of this one.
      TORV_ERROR(log, kErrCorrupt, "inode list: record of object 0x%llx past the inode-number range",
                 static_cast<unsigned long long>(id));
      status = kErrCorrupt;
      break;
    }

    Listed r;
    CUnixInode* loaded = nullptr;
    if (type == kRecInode) {
      // The inode is read as any open would read it, so its attributes, size
      // and name are those the objects report.
      if (Status s = sb->GetInode(volume->InodePrefix() | id, &loaded, false); s != kOk) {
        TORV_ERROR(log, s, "inode list: inode 0x%llx cannot be read", static_cast<unsigned long long>(id));
        status = s;
        break;
      }
      auto* inode = static_cast<CApfsInode*>(loaded);
      FileInfo info{};
      inode->GetInfo(&info, true);
      last.id = id;
      last.size = inode->GetSize();
      for (u32 i = 0; i < 4; ++i) last.times[i] = inode->Time(i);
      u32 nameLength = 0;
      r.name = reinterpret_cast<const u8*>(inode->Name(&nameLength));
      r.nameLength = r.name ? nameLength : 0;
      r.parent = inode->ParentId();
      r.attributes = info.attributes;
    } else {
      ByteReader key({record.key, record.keyLength});
      ByteReader value({record.value, record.valueLength});
      const u32 stored = value.U16(8);
      if (!key.Has(0, kSiblingKeyBytes) || !value.Has(0, kSiblingValueBytes) ||
          !value.Has(kSiblingValueBytes, stored)) {
        TORV_ERROR(log, kErrCorrupt, "inode list: sibling link of 0x%llx: key %u, value %u bytes, name %u",
                   static_cast<unsigned long long>(id), record.keyLength, record.valueLength, stored);
        status = kErrCorrupt;
        break;
      }
      r.parent = value.U64(0);
      r.name = record.value + kSiblingValueBytes;
      r.nameLength = stored;
      while (r.nameLength && r.name[r.nameLength - 1] == 0) --r.nameLength;
      r.attributes = kAttrSymlink;
      r.id = key.U64(8);
    }
    if (type == kRecInode) r.id = id;
    // A link without its inode before it (a damaged tree) has no size or times to borrow.
    if (last.id == id) {
      r.size = last.size;
      std::memcpy(r.times, last.times, sizeof r.times);
    }

    Status recordStatus = kOk;
    bool stop = false;
    if (toSkip) {
      --toSkip;
      ++ofCurrent;
    } else if (r.nameLength > kMaxListedName) {
      TORV_ERROR(log, kErrCorrupt, "inode list: name of 0x%llx has %u bytes", static_cast<unsigned long long>(id),
                 r.nameLength);
      recordStatus = kErrCorrupt;
    } else if (ofCurrent >= 0xFFFF) {
      // The header counts an inode's records in 16 bits: one more could not be resumed after.
      TORV_ERROR(log, kErrNotSupported, "inode list: inode 0x%llx has more links than a page position holds",
                 static_cast<unsigned long long>(id));
      recordStatus = kErrNotSupported;
    } else {
      const u32 length = kInodeListFixedBytes + r.nameLength;
      if (length > outSize - at) {
        resumeId = id;
        resumeCount = ofCurrent;
        stop = true;
        if (!anyRecord) {
          TORV_ERROR(log, kErrBufferTooSmall, "inode list: a record of %u bytes does not fit %u bytes of output",
                     length, outSize);
          recordStatus = kErrBufferTooSmall;
        }
      } else {
        PutRecord(out + at, r);
        at += length;
        anyRecord = true;
        ++ofCurrent;
        ++visited;
        if (type == kRecInode) {
          TORV_TRACE(log, kLogDetail, "Inode %llx: Parent=%llx, Size=%llx '%.*s'", static_cast<unsigned long long>(r.id),
                     static_cast<unsigned long long>(r.parent), static_cast<unsigned long long>(r.size),
                     static_cast<int>(r.nameLength), reinterpret_cast<const char*>(r.name));
          TORV_TRACE(log, kLogDetail, "LastInode %llx Bytes = %llx", static_cast<unsigned long long>(r.id),
                     static_cast<unsigned long long>(r.size));
        } else {
          TORV_TRACE(log, kLogDetail, "Link %llx: Parent=%llx, Size=%llx '%.*s'", static_cast<unsigned long long>(r.id),
                     static_cast<unsigned long long>(r.parent), static_cast<unsigned long long>(r.size),
                     static_cast<int>(r.nameLength), reinterpret_cast<const char*>(r.name));
        }
      }
    }
    if (loaded) loaded->Release();
    if (recordStatus != kOk) status = recordStatus;
    if (stop || recordStatus != kOk) break;
  }
  delete tree;
  if (status != kOk && status != kErrBufferTooSmall) {
    *written = 0;
    return status;
  }
  return finish(status);
}

}  // namespace TORV::apfs
