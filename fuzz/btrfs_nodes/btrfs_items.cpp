// The Btrfs item decoders and the name hash over arbitrary bytes: every
// entry of a directory or xattr item in turn, chunk, root and extent items.
#include <cstddef>
#include <cstdint>

#include "btrfs/BtrFormat.h"

using namespace TORV;
using namespace TORV::Btrfs;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 65536) return 0;
  const u32 n = static_cast<u32>(size);
  BtrNameHash(data, n);
  for (u32 at = 0; at < n;) {
    DirEntry e;
    if (DecodeDirEntry(data, n, at, &e) != kOk) break;
    if (e.name + e.nameLength > data + n || e.data + e.dataLength > data + n) __builtin_trap();
    at += e.encodedSize;
  }
  ChunkItem c;
  if (DecodeChunkItem(data, n, &c) == kOk && c.encodedSize > n) __builtin_trap();
  RootItem r;
  DecodeRootItem(data, n, &r);
  FileExtent f;
  if (DecodeFileExtent(data, n, &f) == kOk && f.inlineData && f.inlineData + f.inlineSize > data + n) __builtin_trap();
  if (n >= kInodeItemSize) DecodeInodeItem(data);
  if (n >= kKeySize) LoadKey(data);
  return 0;
}
