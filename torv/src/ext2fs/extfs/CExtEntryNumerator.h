#pragma once
// The position of an enumeration in a legacy ext directory: the directory's
// live entries, taken once at the start, and the index of the next one.
#include <ext2fs/ext2fs.h>

#include <string>
#include <vector>

#include "unixfs/CEntryNumerator.h"

namespace TORV::ExtFS {

class CExtEntryNumerator : public CEntryNumerator {
 public:
  struct Entry {
    ext2_ino_t ino;
    int fileType;
    std::string name;
  };
  // Reads the directory's entries; null with *status on failure.
  static CExtEntryNumerator* Create(api::IMemoryManager* memory, ext2_filsys volume, ext2_ino_t dir, u32 flags,
                                    Status* status);

  u64 GetPosition() override { return m_position; }
  void SetPosition(const u64* position) override { m_position = position ? *position : 0; }
  void Reset() override { m_position = 0; }
  Status Init(CUnixFileSystem*, CUnixInode*, u32, const void*, u32, u32) override { return kErrNotSupported; }
  u32 HashName(const char*, u32) override { return 0; }
  Status Modify(const void*, u32) override { return kErrNotSupported; }
  Status ReadBlock(bool) override { return kErrNotSupported; }

  // The next entry, or null at the end.
  const Entry* Next() { return m_position < m_entries.size() ? &m_entries[m_position++] : nullptr; }
  u32 Flags() const { return m_flags; }

 private:
  CExtEntryNumerator() = default;
  std::vector<Entry> m_entries;
  u64 m_position = 0;
  u32 m_flags = 0;
};

}  // namespace TORV::ExtFS
