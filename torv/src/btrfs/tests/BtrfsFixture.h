#pragma once
// Opens Btrfs images through the driver and walks them like list-tree does.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "btrfs/CBtrFsFileSystem.h"
#include "testhost/FileBlockDevice.h"
#include "testhost/TestHost.h"
#include "unixfs/CFSObject.h"

namespace btrfstest {

std::string FixturePath(const std::string& name);
std::string Sha256Hex(const void* data, std::size_t bytes);
std::string FileSha256(const std::string& path);

// A file system over an image file; the device may be patched before Mount.
struct Volume {
  explicit Volume(const std::string& image) : device(image) {}
  ~Volume();
  TORV::Status Mount();
  TORV::Btrfs::CBtrFsFileSystem* fs = nullptr;
  testhost::FileBlockDevice device;
  testhost::Host host;
};

// Opens a "/"-separated path from the root (directories or the last file).
TORV::Status OpenPath(TORV::CUnixFileSystem* fs, const std::string& path, TORV::CFSObject** out);
// The whole contents of a file (read in chunks of `chunk` bytes).
TORV::Status ReadAll(TORV::CFSObject* file, std::string* out, TORV::u32 chunk = 1u << 16);
TORV::Status ReadPath(TORV::CUnixFileSystem* fs, const std::string& path, std::string* out);
// Names of a directory in enumeration order.
TORV::Status ListNames(TORV::CFSObject* dir, std::vector<std::string>* names);

// The list-tree lines of the volume (mtime in whole seconds, as ns).
std::vector<std::string> ListTree(TORV::CUnixFileSystem* fs);

}  // namespace btrfstest
