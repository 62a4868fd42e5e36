#pragma once
// Enumerator of an APFS directory.
#include "unixfs/CUnixEnumerator.h"

namespace TORV::apfs {

class CApfsEnumerator : public CUnixEnumerator {
 public:
  CApfsEnumerator() = default;
  // Name hashing of directory records is added with directory reading.
  u32 HashName(const char* utf8, u32 length) override;
};

}  // namespace TORV::apfs
