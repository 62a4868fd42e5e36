// The lzo and zstd extent decoders over arbitrary stored bytes, and round
// trips of arbitrary file data through the stored forms the kernel writes.
//   byte 0: bit 0 zstd (else lzo), bit 1 round trip, bits 2-3 the sector
//           size (4, 8, 16 or 64 KiB)
//   bytes 1-3: ram_bytes (decoding only), at most 128 KiB
//   the rest: stored bytes, or the file data of a round trip
#include <cstddef>
#include <cstdint>
#include <vector>

#include "ExtentEncoder.h"
#include "btrfs/BtrCompress.h"
#include "testhost/TestHost.h"

using namespace TORV;
using namespace TORV::Btrfs;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4 || size > 4 + kMaxCompressedExtent + 4096) return 0;
  const bool zstd = data[0] & 1;
  const bool roundTrip = data[0] & 2;
  static constexpr u32 kSectors[] = {4096, 8192, 16384, 65536};
  const u32 sector = kSectors[(data[0] >> 2) & 3];
  const std::vector<u8> payload(data + 4, data + size);
  static testhost::HeapMemory memory;
  auto decode = [&](const std::vector<u8>& stored, u32 ramBytes, std::vector<u8>* out) {
    out->assign(ramBytes, 0);
    u32 produced = ~0u;
    const Status s = zstd ? DecodeZstdExtent(&memory, stored, out->data(), ramBytes, &produced)
                          : DecodeLzoExtent(stored, sector, out->data(), ramBytes, &produced);
    if (s == kOk && produced > ramBytes) __builtin_trap();
    if (s != kOk && s != kErrCorrupt && s != kErrNoMemory) __builtin_trap();
    if (memory.Live() != 0) __builtin_trap();
    out->resize(s == kOk ? produced : 0);
    return s;
  };
  std::vector<u8> plain;
  if (!roundTrip) {
    const u32 ramBytes = (data[1] | (data[2] << 8) | (data[3] << 16)) % (kMaxCompressedExtent + 1);
    decode(payload, ramBytes, &plain);
    return 0;
  }
  if (payload.size() > kMaxCompressedExtent) return 0;
  const std::vector<u8> stored = zstd ? btrfstest::ZstdExtent(payload) : btrfstest::LzoExtent(payload, sector);
  if (stored.empty()) return 0;
  if (decode(stored, static_cast<u32>(payload.size()), &plain) != kOk || plain != payload) __builtin_trap();
  // Stored bytes cut short never decode.
  if (payload.size() > 0 && stored.size() > 1) {
    const std::vector<u8> cut(stored.begin(), stored.end() - 1 - data[1] % (stored.size() - 1));
    if (decode(cut, static_cast<u32>(payload.size()), &plain) == kOk) __builtin_trap();
  }
  return 0;
}
