#pragma once
// The tree of an engine file system as one line per entry, through the
// engine's object interfaces:
//   type mode nlink size mtime_ns sha256|->target|- path xattrs=name:len:sha256[:12],...
// sorted by path, the root first as "d - - - - - . xattrs=...". A folder
// that is one of its own ancestors (a damaged volume's loop), or one deeper
// than maxDepth, is listed but not entered, and gets a line of its own:
//   ? cycle - - - - path xattrs=      ? too-deep - - - - path xattrs=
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

// Whether a listing stopped short somewhere: a cycle or a folder too deep.
bool ListingIncomplete(const std::vector<std::string>& lines);

}  // namespace apfsls
