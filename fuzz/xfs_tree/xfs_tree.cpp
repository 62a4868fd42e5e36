// Arbitrary bytes as the head of an XFS volume (the rest reads as zeros):
// mounted, its tree listed with every file read and every attribute fetched,
// names looked up and a window of the volume bitmap built. Seeds are small
// volumes whose metadata all sits in their first blocks, so mutations land
// in superblocks, group headers, inodes, forks, directory and attribute blocks.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "TreeListing.h"
#include "testhost/TestHost.h"
#include "unixfs/CUnixDir.h"
#include "unixfs/Encoding.h"
#include "xfs/CXfsFileSystem.h"

using namespace TORV;

namespace {

constexpr std::size_t kMaxInput = 1 << 20;
constexpr std::uint64_t kVolumeBytes = 16u << 20;

// The input, then zeros up to the volume's size.
class HeadDevice : public api::IDeviceRWBlock {
 public:
  HeadDevice(const uint8_t* data, size_t size) : m_bytes(data, data + size) {}
  bool IsReadOnly() override { return true; }
  std::uint32_t GetSectorSize() override { return 512; }
  std::uint64_t GetSize() override { return kVolumeBytes; }
  std::uint32_t Read(const std::uint64_t* offset, void* buffer, std::uint32_t bytes, std::uint32_t) override {
    if (!offset || *offset > kVolumeBytes || bytes > kVolumeBytes - *offset || (!buffer && bytes)) return kErrInvalidArgument;
    auto* out = static_cast<std::uint8_t*>(buffer);
    std::memset(out, 0, bytes);
    if (*offset < m_bytes.size()) {
      const std::size_t n = std::min<std::size_t>(bytes, m_bytes.size() - *offset);
      std::memcpy(out, m_bytes.data() + *offset, n);
    }
    return 0;
  }
  std::uint32_t Write(const std::uint64_t*, const void*, std::uint32_t, std::uint32_t) override { return kErrReadOnly; }
  std::uint32_t Flush(std::uint32_t) override { return 0; }
  std::uint32_t IoControl(std::uint32_t, const void*, std::uint32_t, void*, std::uint32_t, std::uint32_t*) override {
    return kErrNotSupported;
  }
  void Release() override {}

 private:
  std::vector<std::uint8_t> m_bytes;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4096 || size > kMaxInput) return 0;
  HeadDevice device(data, size);
  testhost::Host host;
  auto* fs = Xfs::CXfsFileSystem::Create(&host.memory, &host.strings, &host.time, &host.log);
  api::IDeviceRWBlock* devices[] = {&device};
  u32 flags = 0;
  if (fs->Init(devices, 1, 0, &flags) == kOk) {
    apfsls::ListOptions options;
    options.readChunk = 1u << 16;
    options.maxDepth = 8;
    options.maxEntries = 2000;
    options.maxFileBytes = 1u << 18;
    apfsls::ListTree(fs, options);
    FileInfo info{};
    for (const char* path : {"d160/n100xx", "d40/n001x", "d4/n002xx", "missing", "link-long"})
      fs->Root()->ResolvePath(path, static_cast<u32>(std::strlen(path)), true, &info);
    u8 in[4] = {};
    u8 out[8 + 512];
    u32 returned = 0;
    fs->IoControl(kIoVolumeBitmap, in, sizeof in, out, sizeof out, &returned);
  }
  fs->Release();
  return 0;
}
