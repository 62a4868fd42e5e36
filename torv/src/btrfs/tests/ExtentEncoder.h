#pragma once
// Writes file data in the stored forms of compressed extents, laid out as the
// kernel lays them out, for tests and fuzz seeds of the extent decoders.
#include <lzo1x.h>
#include <zstd.h>

#include <cstdint>
#include <vector>

namespace btrfstest {

inline void PutLe32(std::vector<std::uint8_t>& out, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// lzo: one segment per sector of input; when fewer than 4 bytes are left in
// a sector after a segment they are zero padding. padHeaders false leaves
// that out (a header then straddles the boundary, as no kernel writes it).
inline std::vector<std::uint8_t> LzoExtent(const std::vector<std::uint8_t>& plain, std::uint32_t sector = 4096,
                                           bool padHeaders = true) {
  static const bool ready = lzo_init() == LZO_E_OK;
  if (!ready) return {};
  std::vector<std::uint8_t> work(LZO1X_1_MEM_COMPRESS);
  std::vector<std::uint8_t> out(4);
  for (std::size_t at = 0; at < plain.size(); at += sector) {
    const std::size_t n = plain.size() - at < sector ? plain.size() - at : sector;
    std::vector<std::uint8_t> segment(n + n / 16 + 64 + 3);
    lzo_uint made = segment.size();
    lzo1x_1_compress(plain.data() + at, n, segment.data(), &made, work.data());
    const std::size_t header = out.size();
    out.resize(header + 4 + made);
    PutLe32(out, header, static_cast<std::uint32_t>(made));
    std::copy(segment.begin(), segment.begin() + static_cast<std::ptrdiff_t>(made), out.begin() + header + 4);
    const std::size_t left = sector - out.size() % sector;
    if (padHeaders && left < 4) out.resize(out.size() + left, 0);
  }
  PutLe32(out, 0, static_cast<std::uint32_t>(out.size()));
  return out;
}

// zstd: one frame at the given level.
inline std::vector<std::uint8_t> ZstdExtent(const std::vector<std::uint8_t>& plain, int level = 3) {
  std::vector<std::uint8_t> out(ZSTD_compressBound(plain.size()));
  const std::size_t made = ZSTD_compress(out.data(), out.size(), plain.data(), plain.size(), level);
  if (ZSTD_isError(made)) return {};
  out.resize(made);
  return out;
}

}  // namespace btrfstest
