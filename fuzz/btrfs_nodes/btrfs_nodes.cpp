// Btrfs images with patched tree nodes, mounted and walked the way a mount
// reads them. The input is a base selector and patch records
// {node index, offset (2 bytes), length, bytes}; each record lands on one of
// the nodes an unpatched walk reads (every copy of it), and the nodes get
// valid checksums again unless the selector's high bit says otherwise, so
// mutations reach the item decoders instead of stopping at the checksum.
#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "TreeListing.h"
#include "btrfs/BtrFormat.h"
#include "btrfs/CBtrFsFileSystem.h"
#include "testhost/FileBlockDevice.h"
#include "testhost/TestHost.h"
#include "unixfs/Endian.h"

using namespace TORV;

namespace {

// Remembers where reads of one node's size went.
class RecordingDevice : public testhost::FileBlockDevice {
 public:
  RecordingDevice(const std::string& path, u32 nodeSize) : FileBlockDevice(path), m_nodeSize(nodeSize) {}
  std::uint32_t Read(const std::uint64_t* offset, void* buffer, std::uint32_t bytes, std::uint32_t flags) override {
    if (offset && bytes == m_nodeSize) offsets.insert(*offset);
    return FileBlockDevice::Read(offset, buffer, bytes, flags);
  }
  std::set<u64> offsets;

 private:
  u32 m_nodeSize;
};

struct Base {
  std::string path;
  u32 nodeSize = 0;
  std::vector<u64> nodes;  // device offsets of node copies a walk reads
};

apfsls::ListOptions Limits() {
  apfsls::ListOptions options;
  options.readChunk = 65539;
  options.maxDepth = 6;
  options.maxEntries = 64;
  options.maxFileBytes = 1 << 16;
  return options;
}

void Walk(api::IDeviceRWBlock* device) {
  testhost::Host host;
  Btrfs::CBtrFsFileSystem* fs = Btrfs::CBtrFsFileSystem::Create(&host.memory, &host.strings, &host.time, &host.log);
  api::IDeviceRWBlock* devices[] = {device};
  u32 flags = 0;
  if (fs->Init(devices, 1, 0, &flags) == kOk) {
    apfsls::ListTree(fs, Limits());
    std::vector<u8> out(8 + 512);
    u32 start = 0, returned = 0;
    fs->IoControl(kIoVolumeBitmap, &start, 4, out.data(), static_cast<u32>(out.size()), &returned);
    u8 info[kFsInfoRecordSize];
    fs->IoControl(kIoFsInfo, nullptr, 0, info, sizeof info, &returned);
  }
  fs->Release();
}

const std::vector<Base>& Bases() {
  static std::vector<Base> bases = [] {
    std::vector<Base> out;
    for (const char* name : {"rootdir-4k.img", "kernel-mix.img"}) {
      Base b;
      b.path = std::string(BTRFS_FUZZ_IMAGES) + "/" + name;
      testhost::FileBlockDevice probe(b.path);
      const std::vector<u8> super = probe.ReadRange(Btrfs::kSuperOffset, Btrfs::kSuperSize);
      if (super.size() != Btrfs::kSuperSize) __builtin_trap();  // images not built
      b.nodeSize = LoadLe32(super.data() + Btrfs::sb::kNodeSize);
      RecordingDevice device(b.path, b.nodeSize);
      Walk(&device);
      b.nodes.assign(device.offsets.begin(), device.offsets.end());
      out.push_back(b);
    }
    return out;
  }();
  return bases;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 4096) return 0;
  const std::vector<Base>& bases = Bases();
  const Base& base = bases[data[0] % bases.size()];
  const bool keepChecksums = data[0] & 0x80;
  testhost::FileBlockDevice device(base.path);
  std::set<u64> touched;
  for (std::size_t at = 1; at + 4 <= size && !base.nodes.empty();) {
    const u64 node = base.nodes[data[at] % base.nodes.size()];
    const u32 offset = LoadLe16(data + at + 1) % base.nodeSize;
    const std::size_t length = std::min<std::size_t>(data[at + 3] % 33, size - at - 4);
    std::vector<u8> bytes(data + at + 4, data + at + 4 + length);
    if (offset + bytes.size() > base.nodeSize) bytes.resize(base.nodeSize - offset);
    device.Patch(node + offset, bytes);
    touched.insert(node);
    at += 4 + length;
  }
  if (!keepChecksums) {
    for (u64 node : touched) {
      const std::vector<u8> block = device.ReadRange(node, base.nodeSize);
      device.PatchLe32(node, Btrfs::BtrCrc(block.data() + 0x20, base.nodeSize - 0x20));
    }
  }
  Walk(&device);
  return 0;
}
