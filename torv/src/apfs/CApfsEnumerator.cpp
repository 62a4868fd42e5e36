#include "apfs/CApfsEnumerator.h"

namespace TORV::apfs {

u32 CApfsEnumerator::HashName(const char*, u32) { return 0; }

}  // namespace TORV::apfs
