#pragma once
// SHA-256 of a sealed volume's nodes. The seal's hashes are checked on every
// open, with no secret and so without the host's cryptography; the hash
// guards integrity, not secrecy.
#include <span>

#include "unixfs/Types.h"

namespace TORV::apfs {

inline constexpr u32 kSha256Bytes = 32;

void Sha256(std::span<const u8> data, u8 digest[kSha256Bytes]);

}  // namespace TORV::apfs
