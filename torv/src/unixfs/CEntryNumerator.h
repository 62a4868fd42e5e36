#pragma once
// Directory enumerator: walks the entries of one directory that match a pattern.
#include "unixfs/Status.h"
#include "unixfs/UMemBased.h"

namespace TORV {

class CUnixFileSystem;
class CUnixInode;

// Enumerator flag: entries carry name, id and type only; no inode is read.
inline constexpr u32 kEnumNamesOnly = 0x8;

class CEntryNumerator : public UMemBased {
 public:
  CEntryNumerator(const CEntryNumerator&) = delete;
  CEntryNumerator& operator=(const CEntryNumerator&) = delete;

  virtual void Release() { delete this; }
  virtual u64 GetPosition() = 0;
  virtual void SetPosition(const u64* position) = 0;
  virtual void Reset() = 0;  // position 0
  virtual Status Init(CUnixFileSystem* fs, CUnixInode* dirInode, u32 encoding,
                      const void* pattern, u32 units, u32 flags) = 0;
  virtual u32 HashName(const char* utf8, u32 length) = 0;
  virtual Status Modify(const void* data, u32 size) = 0;
  virtual Status ReadBlock(bool write) = 0;

 protected:
  CEntryNumerator() = default;
  virtual ~CEntryNumerator() = default;
};

}  // namespace TORV
