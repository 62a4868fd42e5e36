#pragma once
// Common enumerator state: position, the UTF-8 pattern and its hash, and one
// directory block read through the directory inode.
#include "unixfs/CEntryNumerator.h"
#include "unixfs/api/IStringManager.h"

namespace TORV {

class CUnixSuperBlock;

// Longest UTF-8 pattern, in bytes.
inline constexpr u32 kMaxPatternBytes = 256;

class CUnixEnumerator : public CEntryNumerator {
 public:
  CUnixEnumerator() = default;

  u64 GetPosition() override { return m_position; }
  void SetPosition(const u64* position) override { m_position = position ? *position : 0; }
  void Reset() override { m_position = 0; }
  Status Init(CUnixFileSystem* fs, CUnixInode* dirInode, u32 encoding, const void* pattern,
              u32 units, u32 flags) override;
  Status Modify(const void* data, u32 size) override;
  Status ReadBlock(bool write) override;

  bool MatchAll() const { return m_matchAll; }
  const char* Pattern() const { return m_pattern; }
  u32 PatternLength() const { return m_patternLength; }
  u32 PatternHash() const { return m_patternHash; }
  u32 Flags() const { return m_flags; }
  CUnixInode* DirInode() const { return m_dirInode; }
  // True when the name (UTF-8) is accepted by the pattern: "*" or the exact bytes.
  bool Matches(const char* name, u32 length) const;

 protected:
  ~CUnixEnumerator() override;

  u64 m_position = 0;
  CUnixFileSystem* m_fs = nullptr;
  CUnixSuperBlock* m_superBlock = nullptr;
  api::IStringManager* m_strings = nullptr;
  char* m_pattern = nullptr;  // terminated
  u32 m_patternLength = 0;
  u32 m_patternCapacity = 0;
  u32 m_patternHash = 0;
  bool m_matchAll = false;
  u32 m_flags = 0;
  CUnixInode* m_dirInode = nullptr;
  u8* m_block = nullptr;
  u64 m_blockIndex = 0;
  u32 m_blockSize = 0;
  bool m_written = false;
};

}  // namespace TORV
