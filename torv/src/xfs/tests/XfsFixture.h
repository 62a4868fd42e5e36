#pragma once
// Shared helpers of the XFS driver tests: fixture paths, a file system opened
// over a (possibly patched) image, and the tree read through the engine in
// the columns of list-tree.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testhost/FileBlockDevice.h"
#include "testhost/FileDigest.h"
#include "testhost/TestHost.h"
#include "xfs/CXfsFileSystem.h"
#include "xfs/CXfsInode.h"
#include "xfs/CXfsSuperBlock.h"

namespace xfstest {

using TORV::u16;
using TORV::u32;
using TORV::u64;
using TORV::u8;

// An image made by mkfs.xfs -p at build time ("p5", "p4-ftype", ...).
std::string ProtoImage(const std::string& name);
// The tree every proto image holds (no link-count and time columns).
std::string ProtoTree();
// The committed kernel-written image and the tree list-tree read from it.
std::string KernelImage(const std::string& name);
std::string KernelTree(const std::string& name);
using testhost::Sha256;
std::vector<std::string> ReadLines(const std::string& path);

// One line of list-tree, split: type mode nlink size mtime content path xattrs.
struct TreeLine {
  std::string type, mode, nlink, size, mtime, content, path, xattrs;
};
TreeLine Split(const std::string& line);
// The line without the columns the drivers may answer differently: the link
// count, and with withTime false the time too.
std::string Comparable(const std::string& line, bool withTime);

struct Mount {
  explicit Mount(const std::string& path) : device(path) {}
  ~Mount();
  TORV::Status Open();
  TORV::Xfs::CXfsSuperBlock* Volume() const { return fs ? fs->Volume() : nullptr; }
  // The inode of a path from the root (one reference), or null.
  TORV::Xfs::CXfsInode* Inode(const std::string& path);
  // Device byte offset of an inode.
  u64 InodeOffset(u64 ino) const;
  // Device byte offset of file block `block` of an inode (the block must be mapped).
  u64 BlockOffset(TORV::Xfs::CXfsInode* inode, u64 block);

  testhost::Host host;
  testhost::FileBlockDevice device;
  TORV::Xfs::CXfsFileSystem* fs = nullptr;
  u32 flags = 0;
};

// The tree below the root in list-tree's columns (times in whole seconds);
// failures show as "?" lines with the status.
std::vector<std::string> ListTree(TORV::Xfs::CXfsFileSystem* fs);

}  // namespace xfstest
