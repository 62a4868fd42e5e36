#pragma once
// What the ext fuzz targets make of their input before they mount it.
#include <vector>

#include "extfs2/ExtFormat.h"
#include "unixfs/Types.h"

namespace fuzzinput {

// Grows an input that holds at least the superblock with zeros to the size
// its superblock claims, at most maxDevice bytes: a short input is then the
// start of a volume whose rest reads as zeros.
inline void PadToClaimedVolume(std::vector<TORV::u8>& bytes, TORV::u64 maxDevice) {
  namespace ext = TORV::ExtFS2;
  const TORV::u8* sb = bytes.data() + ext::kSuperBlockOffset;
  const TORV::u32 logBlock = ext::Sb32(sb, ext::sbf::kLogBlockSize);
  TORV::u64 claimed = logBlock <= ext::kMaxLogBlockSize ? ext::SbBlocksCount(sb) << (10 + logBlock) : 0;
  if (claimed > maxDevice) claimed = maxDevice;
  if (claimed > bytes.size()) bytes.resize(claimed, 0);
}

}  // namespace fuzzinput
