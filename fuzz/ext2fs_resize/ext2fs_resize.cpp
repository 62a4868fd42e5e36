// Arbitrary bytes as the start of an ext volume (the rest reads as zeros) on
// a writable device twice its size: the legacy driver shrinks it to its used
// end, grows it to the whole device and shrinks it to a size the input's
// last bytes choose. Whatever the metadata says, each step ends with a
// status: no crash, no hang, nothing written past the device.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "ext2fs/extfs/CExtFileSystem.h"
#include "testhost/TestHost.h"
#include "unixfs/Endian.h"

using namespace TORV;

namespace {

constexpr std::size_t kMaxInput = 256 << 10;
constexpr std::size_t kVolume = 1 << 20;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2048 || size > kMaxInput) return 0;
  std::vector<u8> bytes(data, data + size);
  bytes.resize(2 * kVolume, 0);
  testhost::Host host;
  testhost::MemBlockDevice device(std::move(bytes), 512, false);
  CFileSystem* fs = ExtFS::CExtFileSystem::Create(&host.memory, &host.strings, &host.time, &host.log);
  if (!fs) return 0;
  api::IDeviceRWBlock* devices[] = {&device};
  u32 flags = 0;
  if (fs->Init(devices, 1, 0, &flags) == kOk) {
    u32 returned = 0;
    fs->IoControl(kIoShrink, nullptr, 0, nullptr, 0, &returned);
    u8 in[16] = {};
    StoreLe64(in, 2 * kVolume);
    fs->IoControl(kIoGrow, in, sizeof in, nullptr, 0, &returned);
    std::memset(in, 0, sizeof in);
    StoreLe64(in + 8, static_cast<u64>(LoadLe32(data + size - 4)) % (2 * kVolume));
    fs->IoControl(kIoShrink, in, sizeof in, nullptr, 0, &returned);
  }
  fs->Release();
  return 0;
}
