#pragma once
// The extended attributes of one inode, read once from the file-system tree:
// names, sizes and inline data, or the stream id of data kept in a data stream.
#include "apfs/CApfsBTree.h"
#include "unixfs/Status.h"
#include "unixfs/api/IMemoryManager.h"

namespace TORV::apfs {

// Attribute flag: the data live in a data stream.
inline constexpr u16 kXattrDataStream = 0x1;

struct XattrEntry {
  u64 streamId;      // 0 for inline data
  u64 size;          // stream size or inline data length
  u16 flags;
  u16 nameLength;    // without the terminating zero
  const char* name;  // terminated
  const u8* data;    // inline data, null for a stream
};

class CApfsXattrCache {
 public:
  CApfsXattrCache(api::IMemoryManager* memory, api::ILog* log) : m_memory(memory), m_log(log) {}
  ~CApfsXattrCache() { Clear(); }
  CApfsXattrCache(const CApfsXattrCache&) = delete;
  CApfsXattrCache& operator=(const CApfsXattrCache&) = delete;

  // Reads every attribute record of objectId; none is not a failure. A record
  // whose lengths do not fit gives kErrCorrupt, and so does a stream longer
  // than its allocation or allocated more than maxStreamBytes.
  Status Load(CApfsBTree* tree, u64 objectId, u64 maxStreamBytes);
  void Clear();

  u32 Count() const { return m_count; }
  const XattrEntry& At(u32 index) const { return m_entries[index]; }
  // The entry named exactly by the bytes (no terminator), or null.
  const XattrEntry* Find(const char* name, u32 nameBytes) const;

 private:
  api::IMemoryManager* m_memory;
  api::ILog* m_log;
  XattrEntry* m_entries = nullptr;
  u8* m_pool = nullptr;
  u32 m_count = 0;
};

}  // namespace TORV::apfs
