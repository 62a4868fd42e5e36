#pragma once
// The volume bitmap, one bit per file-system block in linear order (1 = in
// use), made on request from the free-space trees by block number.
#include "unixfs/Status.h"

namespace TORV::Xfs {

class CXfsSuperBlock;

class CXfsBitmap {
 public:
  explicit CXfsBitmap(CXfsSuperBlock* superBlock) : m_sb(superBlock) {}

  // Bytes [byteOffset, byteOffset + bytes) of the bitmap (least significant bit first).
  Status Read(u8* dst, u64 byteOffset, u32 bytes);

 private:
  // Clears the free extents of a group's subtree that fall in [first, end) (linear bits).
  Status ClearFree(u32 group, u32 agBlock, u32 level, u32 depth, u64 first, u64 end, u8* dst, u64 dstFirstBit);

  CXfsSuperBlock* m_sb;
};

}  // namespace TORV::Xfs
