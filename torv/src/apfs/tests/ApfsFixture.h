#pragma once
// Shared helpers of the APFS driver tests: fixture paths, a container opened
// over a (possibly patched) image file, and byte patches that keep or break
// object checksums.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "apfs/CApfsFileSystem.h"
#include "apfs/CApfsKeys.h"
#include "apfs/CApfsSuperBlock.h"
#include "testhost/FileBlockDevice.h"
#include "testhost/FileDigest.h"
#include "testhost/SharedFixture.h"
#include "testhost/TestHost.h"

namespace apfstest {

using TORV::u16;
using TORV::u32;
using TORV::u64;
using TORV::u8;

inline constexpr u32 kBlock = 4096;

// The macOS-made image from the shared fixtures (TESSORY_SHARED_DIR may override).
std::string MacosImage();
// The root of its container object map, a leaf, lies in this block.
inline constexpr u64 kOmapRoot = 109;
// An mkapfs container made by the build: "mkapfs-ci", "mkapfs-cs", "mkapfs-cs-nz".
std::string MkapfsImage(const std::string& name);
// An image of tools/apfs-fixtures unpacked by the build: "basic", "case", "norm", "xattrs",
// "compressed", "compressed-rsrc" (containers at byte 0), or one made by make-generated ("gen-*").
std::string FixtureImage(const std::string& name);
// SHA-256 of a file, as hex.
using testhost::Sha256;

// Recomputes the object checksum of the block at `block` as the device now reads it.
void FixChecksum(testhost::FileBlockDevice& device, u64 block, u32 blockSize = kBlock);
// Reads one u64/u32 of a block as the device now reads it.
u64 ReadLe64(testhost::FileBlockDevice& device, u64 offset);
u32 ReadLe32(testhost::FileBlockDevice& device, u64 offset);
// Copies a block (as the device now reads it) over another one.
void CopyBlock(testhost::FileBlockDevice& device, u64 from, u64 to, u32 blockSize = kBlock);

// Inserts a record (oid, xid) -> {0, block size, address} into the fixed-size
// object-map root leaf at `root` (table of tocLength bytes, one record so far),
// before or after the existing one; valueOffset 0xFFFF marks it deleted. The
// leaf's checksum is rewritten.
void AddOmapRecord(testhost::FileBlockDevice& device, u64 root, u32 tocLength, u64 oid, u64 xid, u64 address,
                   bool after, u16 valueOffset = 32);
// Sets a u32/u64 field of block 0 and of the newest checkpoint superblock, fixing both checksums.
void PatchContainer32(testhost::FileBlockDevice& device, u64 checkpointBlock, u32 offset, u32 value);
void PatchContainer64(testhost::FileBlockDevice& device, u64 checkpointBlock, u32 offset, u64 value);

// A file system over an image; TearDown-style checks run in the destructor.
struct Mount {
  explicit Mount(const std::string& path) : device(path) {}
  ~Mount();
  // Creates the file system and runs Init.
  TORV::Status Open();
  TORV::apfs::CApfsSuperBlock* Container() const;

  testhost::Host host;
  testhost::FileBlockDevice device;
  TORV::apfs::CApfsFileSystem* fs = nullptr;
  u32 flags = 0;
  // Handed to the file system before Init when set (encrypted volumes).
  const TORV::apfs::ApfsSecret* secret = nullptr;
  // The snapshot served as the root ("NAME" or "xid:N"), when set.
  const char* snapshot = nullptr;
  u32 options = 0x40000000;  // handed to Init, as the probe hands them
};

// A bare container superblock over an image (no file system around it).
struct Container {
  explicit Container(const std::string& path) : device(path) {}
  ~Container();
  TORV::Status Open();

  testhost::Host host;
  testhost::FileBlockDevice device;
  TORV::apfs::CApfsSuperBlock* sb = nullptr;
};

}  // namespace apfstest
