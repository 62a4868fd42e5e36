#pragma once
// Descent through the hashed node blocks shared by leaf and node directories
// and by attribute forks: from a root block to the leaf that holds a hash.
#include "unixfs/Status.h"
#include "unixfs/api/ILog.h"

namespace TORV::Xfs {

class DaBlockReader {
 public:
  // Reads one block (a block number of the tree's space) into buffer.
  virtual Status ReadDaBlock(u64 block, u8* buffer) = 0;

 protected:
  ~DaBlockReader() = default;
};

struct DaDescent {
  u64 leaf = 0;        // block number of the leaf reached
  bool found = false;  // false: every key lies below the hash
};

// Starting at root (a node or a leaf), takes at each node the first entry
// whose hash is at least hash (the first entry when leftmost is set) until a
// block that is not a node; buffer then holds that leaf. Children below
// minChild, levels that do not step down by one and counts that overflow
// the block are refused.
Status DescendDaTree(DaBlockReader& reader, api::ILog* log, u64 root, u32 hash, bool leftmost, bool v5, u32 blockSize,
                     u64 minChild, u8* buffer, DaDescent* out);

}  // namespace TORV::Xfs
