#pragma once
// Opens Btrfs images through the driver and walks them like list-tree does.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "btrfs/BtrFormat.h"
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

// Opens a "/"-separated path from the root (directories or the last file);
// the root itself for an empty path (not to be released).
TORV::Status OpenPath(TORV::CUnixFileSystem* fs, const std::string& path, TORV::CFSObject** out);
// The whole contents of a file (read in chunks of `chunk` bytes).
TORV::Status ReadAll(TORV::CFSObject* file, std::string* out, TORV::u32 chunk = 1u << 16);
TORV::Status ReadPath(TORV::CUnixFileSystem* fs, const std::string& path, std::string* out);
// Names of a directory in enumeration order.
TORV::Status ListNames(TORV::CFSObject* dir, std::vector<std::string>* names);

// The list-tree lines of the volume (mtime in whole seconds, as ns).
std::vector<std::string> ListTree(TORV::CUnixFileSystem* fs);

}  // namespace btrfstest

namespace btrfstest {

// A tree node found on the device (every copy of a DUP block is one entry).
struct NodeAt {
  TORV::u64 device = 0;  // byte offset
  TORV::u64 bytenr = 0;  // logical address
  TORV::u64 owner = 0;
  TORV::u8 level = 0;
  TORV::u32 items = 0;
};
// Every node with a valid checksum and the volume's fsid, in device order.
std::vector<NodeAt> ScanNodes(const std::string& image);
// Leaves of tree `owner` (live ones and stale copies) that hold an item with this key.
struct ItemAt {
  NodeAt node;
  TORV::u32 index = 0;
  TORV::u32 offset = 0;  // of the item data inside the node
  TORV::u32 size = 0;
};
std::vector<ItemAt> LeavesWithKey(const std::string& image, TORV::u64 owner, const TORV::Btrfs::BtrKey& key);
// Bytes of the image.
std::vector<TORV::u8> ReadImage(const std::string& image, TORV::u64 offset, TORV::u32 bytes);
// Patches bytes of a node on the device overlay and gives it a valid checksum again.
void PatchNode(testhost::FileBlockDevice& device, const std::string& image, const NodeAt& node, TORV::u32 at,
               const std::vector<TORV::u8>& bytes);
// Patches the primary superblock and gives it a valid checksum again.
void PatchSuper(testhost::FileBlockDevice& device, const std::string& image, TORV::u32 at,
                const std::vector<TORV::u8>& bytes);
std::vector<TORV::u8> Le(TORV::u64 value, TORV::u32 bytes);
// The compressible text the kernel images were written with (its first n bytes).
std::string ImageText(std::size_t n);
// Incompressible bytes the kernel images were written with (xorshift32 from seed).
std::string Noise(std::size_t n, TORV::u32 seed);

}  // namespace btrfstest
