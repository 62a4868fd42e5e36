/*
 * Hashes names with BtrNameHash, giving the key offset for DIR_ITEM searches.
 */
#include "btrfs/CBtrFsEntryNumerator.h"

#include "btrfs/BtrFormat.h"

namespace TORV::Btrfs {

u32 CBtrFsEntryNumerator::HashName(const char* utf8, u32 length) {
  return BtrNameHash(reinterpret_cast<const u8*>(utf8), length);
}

}  // namespace TORV::Btrfs
