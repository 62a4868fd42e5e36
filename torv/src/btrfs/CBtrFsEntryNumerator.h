#pragma once
// Enumerator of a Btrfs directory: "*" walks the DIR_INDEX items from its
// position; any other pattern finds one name through its DIR_ITEM hash.
#include "unixfs/CUnixEnumerator.h"

namespace TORV::Btrfs {

// Position an exhausted enumeration is left at.
inline constexpr u64 kEnumEnd = 0x7FFFFFF8;

class CBtrFsEntryNumerator : public CUnixEnumerator {
 public:
  CBtrFsEntryNumerator() = default;
  u32 HashName(const char* utf8, u32 length) override;
  Status Modify(const void*, u32) override { return kErrReadOnly; }
  // The pattern "*" taken as a name (a lookup of the entry called "*").
  void SetLiteral() {
    m_matchAll = false;
    m_patternHash = HashName(m_pattern, m_patternLength);
  }

 protected:
  ~CBtrFsEntryNumerator() override = default;
};

}  // namespace TORV::Btrfs
