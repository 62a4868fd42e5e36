// Arbitrary bytes as: a superblock for the acceptance checks, an option text
// for a channel, then a script of block requests (read, write, byte counts,
// block-size changes, flushes) against a small device whose sector size the
// input picks. Every request must end in a status, inside the device.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "ext2fs/lib/ext2fs/TvIoManager.h"
#include "ext2fs/lib/ext2fs/TvVolume.h"
#include "testhost/TestHost.h"

using namespace TORV;
using namespace TORV::ExtFS;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1024 + 2) return 0;
  TvCheckSuperblock(data);
  data += 1024, size -= 1024;

  const u32 sector = 512u << (data[0] % 4);
  const std::size_t optionLength = data[1] % 24;
  data += 2, size -= 2;
  if (size < optionLength) return 0;
  testhost::MemBlockDevice device(std::vector<u8>(64 * 1024, 0x5A), sector, false);
  io_channel channel = nullptr;
  if (TvIoManager()->open("", IO_FLAG_RW, &channel)) return 0;
  const std::string option(reinterpret_cast<const char*>(data), optionLength);
  io_channel_set_options(channel, option.c_str());  // most texts are refused
  data += optionLength, size -= optionLength;
  if (io_channel_set_options(channel, TvIoOptionFor(&device).c_str()) != 0) __builtin_trap();

  std::vector<u8> buffer(256 * 1024);
  for (int steps = 0; size >= 4 && steps < 64; ++steps, data += 4, size -= 4) {
    const u32 block = data[1] | (data[2] & 0x7F) << 8;
    const int count = static_cast<int8_t>(data[3]);
    const u64 bytes = count >= 0 ? static_cast<u64>(count) * channel->block_size : static_cast<u64>(-count);
    switch (data[0] % 5) {
      case 0:
        if (bytes <= buffer.size()) io_channel_read_blk(channel, block, count, buffer.data());
        break;
      case 1:
        if (bytes <= buffer.size()) io_channel_write_blk(channel, block, count, buffer.data());
        break;
      case 2:
        io_channel_set_blksize(channel, 1024 << (data[1] % 4));
        break;
      case 3:
        io_channel_flush(channel);
        break;
      default:
        std::memset(buffer.data(), data[1], 4096);
        break;
    }
  }
  io_channel_close(channel);
  if (device.GetSize() != 64 * 1024) __builtin_trap();
  return 0;
}
