/*
 * Serves libext2fs block requests from an engine block device, with a write-back cache of one
 * block in front of it. The library reaches the functions through the g_manager table, and each
 * channel carries its Channel state in private_data. A new channel has no device: the option call
 * must bind one before reads, writes or flushes are accepted. Larger requests go through Begin,
 * which first writes a dirty cached block back, then SpanIo, which widens unaligned ranges to
 * whole sectors, then DeviceRead or DeviceWrite. Single-block writes stop in the cache, so their
 * device errors surface only at a later write-back.
 */
#include "ext2fs/lib/ext2fs/TvIoManager.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "ext2fs/lib/ext2fs/Ext2Error.h"

namespace TORV::ExtFS {

namespace {

constexpr u64 kNoBlock = ~0ULL;
// Largest piece handed to the device in one request.
constexpr u64 kMaxPiece = 16u << 20;

// The device is borrowed: it must outlive the channel, because even the close may still write and
// flush through it. The buffer is owned and at least one block long.
struct Channel {
  api::IDeviceRWBlock* device = nullptr;
  u32 sectorSize = 512;
  u64 cachedBlock = kNoBlock;
  bool dirty = false;
  bool ordered = false;
  unsigned char* buffer = nullptr;
  u32 bufferSize = 0;
};

// Gives null for a null channel or a wrong magic, which callers turn into
// EXT2_ET_MAGIC_IO_CHANNEL.
Channel* Of(io_channel channel) {
  if (!channel || channel->magic != EXT2_ET_MAGIC_IO_CHANNEL) return nullptr;
  return static_cast<Channel*>(channel->private_data);
}

errcode_t DeviceRead(Channel* c, u64 offset, void* out, u64 bytes) {
  auto* p = static_cast<unsigned char*>(out);
  while (bytes) {
    // The cap keeps n within u32 and each request moderate: 40 MiB goes out as 16, 16 and 8 MiB.
    const u32 n = static_cast<u32>(bytes < kMaxPiece ? bytes : kMaxPiece);
    if (u32 s = c->device->Read(&offset, p, n, 0); s != 0) return StatusToExt2(s);
    offset += n, p += n, bytes -= n;
  }
  return 0;
}

errcode_t DeviceWrite(Channel* c, u64 offset, const void* in, u64 bytes) {
  auto* p = static_cast<const unsigned char*>(in);
  while (bytes) {
    const u32 n = static_cast<u32>(bytes < kMaxPiece ? bytes : kMaxPiece);
    if (u32 s = c->device->Write(&offset, p, n, 0); s != 0) return StatusToExt2(s);
    offset += n, p += n, bytes -= n;
  }
  // The flush follows the last piece, so ordering holds between whole requests, not between the
  // pieces of one.
  return c->ordered ? StatusToExt2(c->device->Flush(0)) : 0;
}

// A byte range that need not be sector aligned: the sectors it touches are
// read whole (and, when writing, patched and written back).
errcode_t SpanIo(Channel* c, u64 offset, void* data, u64 bytes, bool write) {
  const u64 sector = c->sectorSize ? c->sectorSize : 512;
  if (offset % sector == 0 && bytes % sector == 0)
    return write ? DeviceWrite(c, offset, data, bytes) : DeviceRead(c, offset, data, bytes);
  // With 4096-byte sectors, 1024 bytes at offset 1024 widen to 0..4096, and the caller's bytes sit
  // at temp + 1024.
  const u64 first = offset / sector * sector;
  const u64 end = (offset + bytes + sector - 1) / sector * sector;
  if (end - first > 0x7FFFFFFF) return EXT2_ET_INVALID_ARGUMENT;
  auto* temp = static_cast<unsigned char*>(std::malloc(end - first));
  if (!temp) return EXT2_ET_NO_MEMORY;
  // A write reads first as well, since the neighbouring bytes in the shared sectors must go back
  // unchanged.
  errcode_t rc = DeviceRead(c, first, temp, end - first);
  if (rc == 0) {
    if (write) {
      std::memcpy(temp + (offset - first), data, bytes);
      rc = DeviceWrite(c, first, temp, end - first);
    } else {
      std::memcpy(data, temp + (offset - first), bytes);
    }
  }
  std::free(temp);
  return rc;
}

// On failure the block stays dirty, so a later call tries again and the data is not lost silently.
errcode_t WriteBack(io_channel channel, Channel* c) {
  if (!c->dirty || c->cachedBlock == kNoBlock) return 0;
  const errcode_t rc = SpanIo(c, c->cachedBlock * channel->block_size, c->buffer, channel->block_size, true);
  if (rc == 0) c->dirty = false;
  return rc;
}

// Bytes of a request: count blocks, or -count bytes.
bool RequestBytes(io_channel channel, int count, u64* bytes) {
  if (count >= 0) {
    *bytes = static_cast<u64>(count) * static_cast<u32>(channel->block_size);
  } else {
    if (count == INT32_MIN) return false;
    *bytes = static_cast<u64>(-static_cast<long long>(count));
  }
  // The limit covers both forms: with 4096-byte blocks 524287 blocks pass, while 524288 make 2^31
  // bytes and are refused.
  return *bytes <= 0x7FFFFFFFu;
}

errcode_t Open(const char*, int, io_channel* out) {
  auto* channel = static_cast<io_channel>(std::calloc(1, sizeof(struct struct_io_channel)));
  auto* c = new (std::nothrow) Channel();
  auto* buffer = static_cast<unsigned char*>(std::calloc(1, 1024));
  auto* name = static_cast<char*>(std::calloc(1, 1));
  // The four allocations are tested together; freeing or deleting the null ones does nothing, so
  // one cleanup serves each case.
  if (!channel || !c || !buffer || !name) {
    std::free(channel), delete c, std::free(buffer), std::free(name);
    return EXT2_ET_NO_MEMORY;
  }
  c->buffer = buffer;
  c->bufferSize = 1024;
  channel->magic = EXT2_ET_MAGIC_IO_CHANNEL;
  channel->manager = TvIoManager();
  channel->name = name;
  channel->block_size = 1024;
  channel->refcount = 1;
  channel->private_data = c;
  *out = channel;
  return 0;
}

errcode_t Close(io_channel channel) {
  Channel* c = Of(channel);
  if (!c) return EXT2_ET_MAGIC_IO_CHANNEL;
  // Only the last reference writes back and frees. After that the channel is gone even when an
  // error is returned.
  if (--channel->refcount > 0) return 0;
  errcode_t rc = c->device ? WriteBack(channel, c) : 0;
  if (rc == 0 && c->device) rc = StatusToExt2(c->device->Flush(0));
  std::free(c->buffer);
  delete c;
  std::free(channel->name);
  std::free(channel);
  return rc;
}

errcode_t SetBlockSize(io_channel channel, int size) {
  Channel* c = Of(channel);
  if (!c) return EXT2_ET_MAGIC_IO_CHANNEL;
  if (size <= 0 || size > (1 << 16)) return EXT2_ET_INVALID_ARGUMENT;
  // This must run before block_size changes, because WriteBack computes both offset and length
  // from the old size.
  if (c->device)
    if (errcode_t rc = WriteBack(channel, c); rc) return rc;
  c->cachedBlock = kNoBlock;
  c->dirty = false;
  // The buffer only grows. Its old content need not be copied, as the cache was just emptied.
  if (static_cast<u32>(size) > c->bufferSize) {
    auto* bigger = static_cast<unsigned char*>(std::calloc(1, size));
    if (!bigger) return EXT2_ET_NO_MEMORY;
    std::free(c->buffer);
    c->buffer = bigger;
    c->bufferSize = static_cast<u32>(size);
  }
  channel->block_size = size;
  return 0;
}

// Checks a request and writes the cached block back unless the request is a
// single-block one of that very block; a null channel with 0 means nothing to do.
errcode_t Begin(io_channel channel, unsigned long block, int count, Channel** out, u64* bytes) {
  Channel* c = Of(channel);
  if (!c) return EXT2_ET_MAGIC_IO_CHANNEL;
  if (!c->device) return EXT2_ET_INVALID_ARGUMENT;
  // Success with *out left null is how callers learn that there is nothing to transfer, hence
  // their extra test of c.
  if (count == 0) return 0;
  if (!RequestBytes(channel, count, bytes)) return EXT2_ET_INVALID_ARGUMENT;
  // Pending data must reach the device before a request that may overlap it, or a read would
  // return old bytes and a later write-back would undo a newer write.
  if (!(count == 1 && block == c->cachedBlock))
    if (errcode_t rc = WriteBack(channel, c); rc) return rc;
  *out = c;
  return 0;
}

errcode_t ReadBlocks(io_channel channel, unsigned long block, int count, void* data) {
  Channel* c = nullptr;
  u64 bytes = 0;
  if (errcode_t rc = Begin(channel, block, count, &c, &bytes); rc || !c) return rc;
  const bool single = count == 1;
  // A hit may be dirty, in which case the buffer is the only place holding the current content.
  if (single && block == c->cachedBlock) {
    std::memcpy(data, c->buffer, channel->block_size);
    return 0;
  }
  const u64 offset = static_cast<u64>(block) * static_cast<u32>(channel->block_size);
  if (errcode_t rc = SpanIo(c, offset, data, bytes, false); rc) return rc;
  // The cache is replaced only after the read succeeded; Begin has already written back the block
  // it held.
  if (single) {
    std::memcpy(c->buffer, data, channel->block_size);
    c->cachedBlock = block;
    c->dirty = false;
  }
  return 0;
}

errcode_t WriteBlocks(io_channel channel, unsigned long block, int count, const void* data) {
  Channel* c = nullptr;
  u64 bytes = 0;
  if (errcode_t rc = Begin(channel, block, count, &c, &bytes); rc || !c) return rc;
  const bool single = count == 1;
  // Replacing the buffer loses nothing: Begin wrote back any other dirty block, and the same block
  // is overwritten whole.
  if (single) {
    std::memcpy(c->buffer, data, channel->block_size);
    c->cachedBlock = block;
    c->dirty = true;
    return 0;
  }
  const u64 offset = static_cast<u64>(block) * static_cast<u32>(channel->block_size);
  if (errcode_t rc = SpanIo(c, offset, const_cast<void*>(data), bytes, true); rc) return rc;
  // Refreshes the cached copy from the data just written: after writing blocks 10 to 13 with block
  // 12 cached, it copies from two blocks into data.
  if (count > 0 && c->cachedBlock != kNoBlock && c->cachedBlock >= block &&
      c->cachedBlock < static_cast<u64>(block) + static_cast<u64>(count)) {
    std::memcpy(c->buffer, static_cast<const unsigned char*>(data) + (c->cachedBlock - block) * channel->block_size,
                channel->block_size);
  } else if (count < 0 && c->cachedBlock != kNoBlock) {
    c->cachedBlock = kNoBlock;  // a byte write may have touched the cached block
  }
  return 0;
}

errcode_t Flush(io_channel channel) {
  Channel* c = Of(channel);
  if (!c) return EXT2_ET_MAGIC_IO_CHANNEL;
  if (!c->device) return EXT2_ET_INVALID_ARGUMENT;
  if (errcode_t rc = WriteBack(channel, c); rc) return rc;
  return StatusToExt2(c->device->Flush(0));
}

// Binds the device by parsing the hexadecimal pointer text that TvIoOptionFor prints. The value
// must name a live device of this process, as it is used at once.
errcode_t SetOption(io_channel channel, const char* key, const char* value) {
  Channel* c = Of(channel);
  if (!c || !key || !value || std::strcmp(key, "rw_block") != 0) return EXT2_ET_INVALID_ARGUMENT;
  const char* p = value;
  if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) p += 2;
  if (!*p || std::strlen(p) > 16) return EXT2_ET_INVALID_ARGUMENT;
  std::uintptr_t handle = 0;
  for (; *p; ++p) {
    int digit;
    if (*p >= '0' && *p <= '9') digit = *p - '0';
    else if (*p >= 'a' && *p <= 'f') digit = *p - 'a' + 10;
    else if (*p >= 'A' && *p <= 'F') digit = *p - 'A' + 10;
    else return EXT2_ET_INVALID_ARGUMENT;
    // Each digit shifts the earlier ones up by four bits: "1f" gives 1, then 1 * 16 + 15 = 31.
    // Sixteen digits fill 64 bits.
    handle = handle << 4 | static_cast<unsigned>(digit);
  }
  if (!handle) return EXT2_ET_INVALID_ARGUMENT;
  c->device = reinterpret_cast<api::IDeviceRWBlock*>(handle);
  c->sectorSize = c->device->GetSectorSize();
  // SpanIo needs a plausible sector size: 4096 passes as a power of two, while 520 fails (520 &
  // 519 is 512) and falls back to 512.
  if (c->sectorSize == 0 || (c->sectorSize & (c->sectorSize - 1)) || c->sectorSize > (1u << 16)) c->sectorSize = 512;
  return 0;
}

struct_io_manager MakeManager() {
  // Operations not set below stay null; the library's 64-bit block calls then fall back to
  // read_blk and write_blk.
  struct_io_manager m{};
  m.magic = EXT2_ET_MAGIC_IO_MANAGER;
  m.name = "RWblock I/O Manager";
  m.open = &Open;
  m.close = &Close;
  m.set_blksize = &SetBlockSize;
  m.read_blk = &ReadBlocks;
  m.write_blk = &WriteBlocks;
  m.flush = &Flush;
  m.set_option = &SetOption;
  return m;
}

struct_io_manager g_manager = MakeManager();

}  // namespace

io_manager TvIoManager() { return &g_manager; }

void TvIoSetOrdered(io_channel channel, bool ordered) {
  // The manager is compared first because private_data is a Channel only in channels opened here.
  if (channel && channel->manager == TvIoManager())
    if (Channel* c = Of(channel)) c->ordered = ordered;
}

std::string TvIoOptionFor(const api::IDeviceRWBlock* device) {
  char text[48];
  // The longest text is 11 characters plus 16 digits, well within the array. A null device prints
  // a zero handle, which SetOption refuses.
  std::snprintf(text, sizeof text, "rw_block=0x%jx", static_cast<std::uintmax_t>(reinterpret_cast<std::uintptr_t>(device)));
  return text;
}

}  // namespace TORV::ExtFS
