// A container made from arbitrary bytes, mounted and walked the way a mount
// reads it: every directory listed, every name looked up again, every file
// and link read in odd-sized pieces with their attributes, and the
// space-manager bitmap read through the volume-bitmap request. Container
// superblocks get their checksums recomputed so mutations reach the trees.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "../common/ApfsInput.h"
#include "TreeListing.h"
#include "apfs/ApfsFormat.h"
#include "apfs/CApfsFileSystem.h"
#include "testhost/ProbeMount.h"
#include "unixfs/Endian.h"

using namespace TORV;

namespace {

constexpr std::size_t kMaxInput = 1 << 20;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < apfs::kMinBlockSize || size > kMaxInput) return 0;
  std::vector<u8> bytes(data, data + size);
  fuzzinput::RestampContainerSuperblocks(bytes, apfs::kMinBlockSize);
  testhost::WithMountedProbe(std::move(bytes), [](CVolumeProbe& probe) {
    auto* fs = static_cast<apfs::CApfsFileSystem*>(probe.GetFileSystem());
    apfsls::ListOptions options;
    options.readChunk = 4099;
    options.maxDepth = 8;
    options.maxEntries = 512;
    options.maxFileBytes = 1 << 18;
    apfsls::ListTree(fs, options);
    std::vector<u8> out(8 + 4096);
    u32 start = 0, returned = 0;
    fs->IoControl(10, &start, 4, out.data(), static_cast<u32>(out.size()), &returned);
  });
  return 0;
}
