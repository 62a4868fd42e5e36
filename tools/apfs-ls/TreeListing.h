#pragma once
// The tree of an engine file system as one line per entry, through the
// engine's object interfaces:
//   type mode nlink size mtime_ns sha256|->target|- path xattrs=name:len:sha256[:12],...
// sorted by path, the root first as "d - - - - - . xattrs=...".
#include <string>
#include <vector>

#include "unixfs/Types.h"

namespace TORV {
class CFileSystem;
}

namespace apfsls {

struct ListOptions {
  TORV::u32 readChunk = 1u << 20;  // bytes per CFile::Read
  TORV::u32 maxDepth = 64;
  TORV::u64 maxEntries = ~0ULL;
  TORV::u64 maxFileBytes = ~0ULL;  // bytes read of one file (digest of the prefix)
};

// Any mounted engine file system; APFS times keep their nanoseconds, other
// drivers' times come from the object record (100 ns units).
std::vector<std::string> ListTree(TORV::CFileSystem* fs, const ListOptions& options = {});

}  // namespace apfsls
