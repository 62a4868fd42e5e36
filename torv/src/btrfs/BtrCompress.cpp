#include "btrfs/BtrCompress.h"

#include <lzo1x.h>
// For a decoder whose memory comes from the engine (ZSTD_createDCtx_advanced).
#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>
#include <zstd_errors.h>

#include "unixfs/Endian.h"

namespace TORV::Btrfs {

namespace {

constexpr u32 kLengthBytes = 4;
// Every extent the kernel writes decodes with a window of 128 KiB; larger
// windows would only let a damaged frame ask for more memory.
constexpr int kZstdWindowLog = 17;

bool LzoReady() {
  static const bool ready = lzo_init() == LZO_E_OK;
  return ready;
}

void* ZstdAlloc(void* opaque, std::size_t size) {
  return size > 0xFFFFFFFFu ? nullptr : static_cast<api::IMemoryManager*>(opaque)->Alloc(static_cast<u32>(size), 0);
}

void ZstdFree(void* opaque, void* address) {
  if (address) static_cast<api::IMemoryManager*>(opaque)->Free(address);
}

// The longest LZO1X output for `plain` input bytes.
u32 LzoWorstCase(u32 plain) { return plain + plain / 16 + 64 + 3; }

}  // namespace

Status DecodeLzoExtent(std::span<const u8> stored, u32 sector, u8* out, u32 outBytes, u32* produced) {
  if (!produced || (!out && outBytes) || sector < 4096 || sector > 65536 || (sector & (sector - 1)))
    return kErrInvalidArgument;
  *produced = 0;
  if (!LzoReady()) return kErrNoMemory;
  ByteReader in(stored);
  const u32 total = in.U32(0);
  if (!in.ok() || total < kLengthBytes || total > stored.size()) return kErrCorrupt;
  u32 at = kLengthBytes;
  u32 done = 0;
  while (at < total) {
    if (total - at < kLengthBytes) return kErrCorrupt;
    const u32 length = in.U32(at);
    at += kLengthBytes;
    if (length == 0 || length > total - at || length > LzoWorstCase(sector)) return kErrCorrupt;
    // A segment beyond outBytes means the extent holds more than ram_bytes.
    if (done == outBytes) return kErrCorrupt;
    const u32 room = outBytes - done < sector ? outBytes - done : sector;
    lzo_uint made = room;
    const int r = lzo1x_decompress_safe(stored.data() + at, length, out + done, &made, nullptr);
    if (r != LZO_E_OK || made > room) return kErrCorrupt;
    done += static_cast<u32>(made);
    at += length;
    const u32 leftInSector = sector - at % sector;
    if (leftInSector < kLengthBytes) at += leftInSector;
  }
  *produced = done;
  return kOk;
}

Status DecodeZstdExtent(api::IMemoryManager* memory, std::span<const u8> stored, u8* out, u32 outBytes,
                        u32* produced) {
  if (!memory || !produced || (!out && outBytes)) return kErrInvalidArgument;
  *produced = 0;
  if (stored.empty()) return kErrCorrupt;
  ZSTD_DCtx* context = ZSTD_createDCtx_advanced(ZSTD_customMem{ZstdAlloc, ZstdFree, memory});
  if (!context) return kErrNoMemory;
  Status s = kErrCorrupt;
  if (!ZSTD_isError(ZSTD_DCtx_setParameter(context, ZSTD_d_windowLogMax, kZstdWindowLog))) {
    ZSTD_inBuffer input{stored.data(), stored.size(), 0};
    ZSTD_outBuffer output{out, outBytes, 0};
    u8 probe = 0;
    for (;;) {
      const std::size_t inBefore = input.pos, outBefore = output.pos;
      std::size_t r;
      if (output.pos < output.size) {
        r = ZSTD_decompressStream(context, &output, &input);
      } else {
        // The output is full: the frame may only end now, never make more.
        ZSTD_outBuffer extra{&probe, 1, 0};
        r = ZSTD_decompressStream(context, &extra, &input);
        if (!ZSTD_isError(r) && extra.pos) break;
      }
      if (ZSTD_isError(r)) {
        if (ZSTD_getErrorCode(r) == ZSTD_error_memory_allocation) s = kErrNoMemory;
        break;
      }
      if (r == 0) {
        s = kOk;
        break;
      }
      // Out of input before the frame ends, or no progress at all: truncated.
      if (output.pos < output.size && input.pos == input.size) break;
      if (input.pos == inBefore && output.pos == outBefore) break;
    }
    *produced = s == kOk ? static_cast<u32>(output.pos) : 0;
  }
  ZSTD_freeDCtx(context);
  return s;
}

}  // namespace TORV::Btrfs
