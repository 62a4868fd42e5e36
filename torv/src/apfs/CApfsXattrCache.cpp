#include "apfs/CApfsXattrCache.h"

#include <cstring>

#include "unixfs/Endian.h"
#include "unixfs/Log.h"

namespace TORV::apfs {

namespace {

// Attributes of one inode beyond this total are taken as a corrupt tree.
constexpr u64 kMaxPoolBytes = 64u << 20;
constexpr u32 kMaxEntries = 1u << 20;

struct Parsed {
  const u8* name;
  u16 nameLength;  // without terminator
  u16 flags;
  u64 streamId;
  u64 size;
  const u8* data;  // inline data
};

// Stream descriptor: {u64 stream id, u64 size, u64 allocated size, ...}; the
// fields after the allocated size are not read.
constexpr u32 kStreamFieldsRead = 24;

// Key {u64 header, u16 name length with its zero, name}; value {u16 flags,
// u16 data length, data}. A stream larger than the bytes allocated to it, or
// allocated more than maxStreamBytes, does not fit either: callers size
// buffers by the length, so it is refused here.
bool Parse(const ApfsRecord& r, u64 maxStreamBytes, Parsed* out) {
  if (r.keyLength < 10 || r.valueLength < 4) return false;
  const u32 nameField = LoadLe16(r.key + 8);
  if (nameField == 0 || 10u + nameField > r.keyLength) return false;
  const u32 dataLength = LoadLe16(r.value + 2);
  if (4u + dataLength > r.valueLength) return false;
  out->name = r.key + 10;
  out->nameLength = static_cast<u16>(nameField - 1);
  out->flags = LoadLe16(r.value);
  if (out->flags & kXattrDataStream) {
    if (dataLength < kStreamFieldsRead) return false;
    out->streamId = LoadLe64(r.value + 4);
    out->size = LoadLe64(r.value + 12);
    const u64 allocated = LoadLe64(r.value + 20);
    if (out->size > allocated || allocated > maxStreamBytes) return false;
    out->data = nullptr;
  } else {
    out->streamId = 0;
    out->size = dataLength;
    out->data = r.value + 4;
  }
  return true;
}

}  // namespace

void CApfsXattrCache::Clear() {
  if (m_entries) m_memory->Free(m_entries);
  if (m_pool) m_memory->Free(m_pool);
  m_entries = nullptr;
  m_pool = nullptr;
  m_count = 0;
}

Status CApfsXattrCache::Load(CApfsBTree* tree, u64 objectId, u64 maxStreamBytes) {
  Clear();
  const u64 header = KeyHeader(objectId, kRecXattr);
  u32 count = 0;
  u64 poolBytes = 0;
  ApfsRecord record;
  Status s = tree->Start(header, kCursorMatchKey);
  while (s == kOk && (s = tree->Next(&record)) == kOk) {
    Parsed p{};
    if (!Parse(record, maxStreamBytes, &p)) {
      TORV_ERROR(m_log, kErrCorrupt, "extended attribute of 0x%llx: record lengths do not fit",
                 static_cast<unsigned long long>(objectId));
      return kErrCorrupt;
    }
    ++count;
    poolBytes += p.nameLength + 1u + (p.data ? p.size : 0);
    if (count > kMaxEntries || poolBytes > kMaxPoolBytes) {
      TORV_ERROR(m_log, kErrCorrupt, "inode 0x%llx has too many extended attributes",
                 static_cast<unsigned long long>(objectId));
      return kErrCorrupt;
    }
  }
  if (s != kErrKeyNotFound) return TORV_FAIL(m_log, s);
  if (count == 0) return kOk;
  m_entries = static_cast<XattrEntry*>(m_memory->Alloc(count * static_cast<u32>(sizeof(XattrEntry)), 0));
  m_pool = static_cast<u8*>(m_memory->Alloc(static_cast<u32>(poolBytes), 0));
  if (!m_entries || !m_pool) {
    Clear();
    return TORV_FAIL(m_log, kErrNoMemory);
  }
  u64 used = 0;
  s = tree->Start(header, kCursorMatchKey);
  while (s == kOk && (s = tree->Next(&record)) == kOk) {
    Parsed p{};
    // The second pass sees the same records: the tree is read-only.
    if (m_count == count || !Parse(record, maxStreamBytes, &p) || used + p.nameLength + 1u + (p.data ? p.size : 0) > poolBytes) {
      Clear();
      return TORV_FAIL(m_log, kErrCorrupt);
    }
    XattrEntry& e = m_entries[m_count++];
    e.streamId = p.streamId;
    e.size = p.size;
    e.flags = p.flags;
    e.nameLength = p.nameLength;
    char* name = reinterpret_cast<char*>(m_pool + used);
    std::memcpy(name, p.name, p.nameLength);
    name[p.nameLength] = 0;
    e.name = name;
    used += p.nameLength + 1u;
    e.data = nullptr;
    if (p.data) {
      if (p.size) std::memcpy(m_pool + used, p.data, p.size);
      e.data = m_pool + used;
      used += p.size;
    }
  }
  if (s != kErrKeyNotFound) {
    Clear();
    return TORV_FAIL(m_log, s);
  }
  return kOk;
}

const XattrEntry* CApfsXattrCache::Find(const char* name, u32 nameBytes) const {
  for (u32 i = 0; i < m_count; ++i) {
    const XattrEntry& e = m_entries[i];
    if (e.nameLength == nameBytes && std::memcmp(e.name, name, nameBytes) == 0) return &e;
  }
  return nullptr;
}

}  // namespace TORV::apfs
