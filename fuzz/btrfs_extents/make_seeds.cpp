// Writes seed inputs of fuzz_btrfs_extents into a folder: round trips of
// text, noise and sector-edge data of several sizes, and the stored forms of
// the same data to decode.
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "ExtentEncoder.h"

namespace {

std::vector<std::uint8_t> Text(std::size_t n) {
  std::string t;
  for (int i = 1; t.size() < n; ++i) t += "line of well-compressing text number " + std::to_string(i) + "\n";
  return {t.begin(), t.begin() + static_cast<std::ptrdiff_t>(n)};
}

std::vector<std::uint8_t> Noise(std::size_t n, std::uint32_t x) {
  std::vector<std::uint8_t> out(n);
  for (auto& b : out) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = static_cast<std::uint8_t>(x);
  }
  return out;
}

void Write(const std::string& dir, const std::string& name, std::uint8_t mode, std::uint32_t ramBytes,
           const std::vector<std::uint8_t>& body) {
  std::FILE* f = std::fopen((dir + "/" + name).c_str(), "wb");
  if (!f) return;
  const std::uint8_t head[4] = {mode, static_cast<std::uint8_t>(ramBytes), static_cast<std::uint8_t>(ramBytes >> 8),
                                static_cast<std::uint8_t>(ramBytes >> 16)};
  std::fwrite(head, 1, 4, f);
  std::fwrite(body.data(), 1, body.size(), f);
  std::fclose(f);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  const std::string dir = argv[1];
  std::vector<std::pair<std::string, std::vector<std::uint8_t>>> plains = {
      {"text-5000", Text(5000)}, {"text-128k", Text(131072)}, {"noise-9000", Noise(9000, 1)}};
  // A first sector of 4086 stored bytes: the next header follows 2 bytes of padding.
  std::vector<std::uint8_t> edge(40, 0);
  const std::vector<std::uint8_t> noise = Noise(4096 - 40, 40), text = Text(12288);
  edge.insert(edge.end(), noise.begin(), noise.end());
  edge.insert(edge.end(), text.begin(), text.end());
  plains.emplace_back("sector-edge", edge);
  for (const auto& [name, plain] : plains) {
    const auto n = static_cast<std::uint32_t>(plain.size());
    Write(dir, "roundtrip-lzo-" + name, 0x02, 0, plain);
    Write(dir, "roundtrip-zstd-" + name, 0x03, 0, plain);
    Write(dir, "decode-lzo-" + name, 0x00, n, btrfstest::LzoExtent(plain));
    Write(dir, "decode-zstd-" + name, 0x01, n, btrfstest::ZstdExtent(plain));
  }
  return 0;
}
