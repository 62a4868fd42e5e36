#pragma once
// Decoders of the lzo and zstd forms of a compressed file extent, regular or
// inline. Both write at most outBytes (the extent's ram_bytes) and refuse
// data that would make more.
#include <span>

#include "unixfs/Status.h"
#include "unixfs/api/IMemoryManager.h"

namespace TORV::Btrfs {

// The most file data a compressed extent holds, and the most bytes it takes on disk.
inline constexpr u32 kMaxCompressedExtent = 128 * 1024;

// lzo: a u32 total length (itself included), then segments, each a u32
// length and that many bytes of LZO1X data that decode to at most one sector.
// A segment length never straddles a sector boundary: when fewer than 4
// bytes are left in a sector they are padding. `sector` is the volume's
// sector size.
// kOk with *produced bytes (at most outBytes); kErrCorrupt for any damage.
Status DecodeLzoExtent(std::span<const u8> stored, u32 sector, u8* out, u32 outBytes, u32* produced);

// zstd: one frame, followed by padding up to the end of the stored bytes.
// The decoder's memory comes from `memory`.
// kOk with *produced bytes; kErrCorrupt for a damaged or truncated frame or
// one that decodes to more than outBytes; kErrNoMemory.
Status DecodeZstdExtent(api::IMemoryManager* memory, std::span<const u8> stored, u8* out, u32 outBytes,
                        u32* produced);

}  // namespace TORV::Btrfs
