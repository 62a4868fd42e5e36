#pragma once
// What the APFS fuzz targets make of their input before they mount it.
#include <cstddef>
#include <vector>

#include "apfs/ApfsFormat.h"
#include "unixfs/Endian.h"
#include "unixfs/Types.h"

namespace fuzzinput {

// Recomputes the checksum of every container superblock among the input's
// blocks of blockSize bytes, so that mutations get past it to the trees.
inline void RestampContainerSuperblocks(std::vector<TORV::u8>& bytes, TORV::u32 blockSize) {
  for (std::size_t at = 0; at + blockSize <= bytes.size(); at += blockSize) {
    TORV::u8* block = bytes.data() + at;
    if (TORV::LoadLe32(block + 0x20) == TORV::apfs::kNxMagic)
      TORV::StoreLe64(block, TORV::apfs::ObjectChecksum({block, blockSize}));
  }
}

}  // namespace fuzzinput
