// Arbitrary bytes as the start of an ext volume (the rest reads as zeros) on
// a writable 32 MiB device kept sparse in memory: the legacy driver shrinks
// it to its used end, grows it to the whole device and shrinks it to a size
// the input's last bytes choose. A volume of small groups grows past its
// descriptor area there, moving tables out of the way. Whatever the metadata
// says, each step ends with a status: no crash, no hang, nothing written
// past the device.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <vector>

#include "ext2fs/extfs/CExtFileSystem.h"
#include "testhost/TestHost.h"
#include "unixfs/Endian.h"

using namespace TORV;

namespace {

constexpr std::size_t kMaxInput = 256 << 10;
constexpr u64 kDevice = 32 << 20;

// A writable device whose unwritten chunks read as zeros and take no memory.
class SparseDevice : public api::IDeviceRWBlock {
 public:
  explicit SparseDevice(const u8* data, std::size_t size) {
    const u64 offset = 0;
    Write(&offset, data, static_cast<u32>(size), 0);
  }
  bool IsReadOnly() override { return false; }
  u32 GetSectorSize() override { return 512; }
  u64 GetSize() override { return kDevice; }
  u32 Read(const u64* offset, void* buffer, u32 bytes, u32 flags) override {
    if (!offset || *offset > kDevice || bytes > kDevice - *offset) return kErrInvalidArgument;
    if (flags & (kReadHint | kReadVerify)) return kOk;
    if (!buffer && bytes) return kErrInvalidArgument;
    auto* out = static_cast<u8*>(buffer);
    for (u64 at = *offset, end = *offset + bytes; at < end;) {
      const u64 chunk = at / kChunk, within = at % kChunk;
      const u64 n = std::min<u64>(kChunk - within, end - at);
      auto found = m_chunks.find(chunk);
      if (found == m_chunks.end())
        std::memset(out, 0, n);
      else
        std::memcpy(out, found->second.data() + within, n);
      out += n;
      at += n;
    }
    return kOk;
  }
  u32 Write(const u64* offset, const void* buffer, u32 bytes, u32) override {
    if (!offset || (!buffer && bytes) || *offset > kDevice || bytes > kDevice - *offset) return kErrInvalidArgument;
    const auto* in = static_cast<const u8*>(buffer);
    for (u64 at = *offset, end = *offset + bytes; at < end;) {
      const u64 chunk = at / kChunk, within = at % kChunk;
      const u64 n = std::min<u64>(kChunk - within, end - at);
      std::vector<u8>& bytesOf = m_chunks[chunk];
      if (bytesOf.empty()) bytesOf.assign(kChunk, 0);
      std::memcpy(bytesOf.data() + within, in, n);
      in += n;
      at += n;
    }
    return kOk;
  }
  u32 Flush(u32) override { return kOk; }
  u32 IoControl(u32, const void*, u32, void*, u32, u32* returned) override {
    if (returned) *returned = 0;
    return kErrNotSupported;
  }
  void Release() override {}

 private:
  static constexpr u64 kChunk = 4096;
  std::map<u64, std::vector<u8>> m_chunks;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2048 || size > kMaxInput) return 0;
  testhost::Host host;
  SparseDevice device(data, size);
  CFileSystem* fs = ExtFS::CExtFileSystem::Create(&host.memory, &host.strings, &host.time, &host.log);
  if (!fs) return 0;
  api::IDeviceRWBlock* devices[] = {&device};
  u32 flags = 0;
  if (fs->Init(devices, 1, 0, &flags) == kOk) {
    u32 returned = 0;
    fs->IoControl(kIoShrink, nullptr, 0, nullptr, 0, &returned);
    u8 in[16] = {};
    StoreLe64(in, kDevice);
    fs->IoControl(kIoGrow, in, sizeof in, nullptr, 0, &returned);
    std::memset(in, 0, sizeof in);
    StoreLe64(in + 8, static_cast<u64>(LoadLe32(data + size - 4)) % kDevice);
    fs->IoControl(kIoShrink, in, sizeof in, nullptr, 0, &returned);
  }
  fs->Release();
  return 0;
}
