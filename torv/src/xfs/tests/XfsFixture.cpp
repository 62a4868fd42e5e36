/*
 * Names the fixture files, cuts listing lines into columns, and opens an XFS image through the
 * engine over a test host. A test builds a Mount on an image path and must get past Open before it
 * calls Inode, which resolves the path from the file system's root. InodeOffset and BlockOffset
 * turn the volume's block numbers into device byte positions. The destructor gives the file system
 * back and then checks the host's memory for leaks.
 */
#include "XfsFixture.h"

#include <fstream>

#include "TreeListing.h"
#include "unixfs/CUnixDir.h"
#include "unixfs/Encoding.h"

using namespace TORV;

namespace xfstest {

std::string ProtoImage(const std::string& name) { return std::string(XFS_FIXTURE_DIR) + "/proto/" + name + ".img"; }
std::string ProtoTree() { return std::string(XFS_FIXTURE_DIR) + "/proto/proto.tree"; }
std::string KernelImage(const std::string& name) { return std::string(XFS_FIXTURE_DIR) + "/" + name + ".img"; }
std::string KernelTree(const std::string& name) { return std::string(XFS_FIXTURE_DIR) + "/" + name + ".tree"; }

std::vector<std::string> ReadLines(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TreeLine Split(const std::string& line) {
  TreeLine t;
  // The search runs from the end, so a path that itself contains " xattrs=" stays whole when the
  // real column follows it. Only the blank is cut off: the field keeps its "xattrs=" prefix.
  const std::size_t x = line.rfind(" xattrs=");
  std::string head = x == std::string::npos ? line : line.substr(0, x);
  t.xattrs = x == std::string::npos ? "" : line.substr(x + 1);
  std::string* fields[] = {&t.type, &t.mode, &t.nlink, &t.size, &t.mtime, &t.content};
  std::size_t at = 0;
  for (std::string* f : fields) {
    const std::size_t space = head.find(' ', at);
    // A line with fewer than six blanks keeps the fields filled so far and leaves the others
    // empty. "? foo" gives type "?" and nothing in mode or path.
    if (space == std::string::npos) return t;
    *f = head.substr(at, space - at);
    at = space + 1;
  }
  // Everything after the sixth blank is the path, so blanks inside a file name survive.
  t.path = head.substr(at);
  return t;
}

std::string Comparable(const std::string& line, bool withTime) {
  const TreeLine t = Split(line);
  return t.type + " " + t.mode + " " + t.size + " " + (withTime ? t.mtime + " " : "") + t.content + " " + t.path +
         " " + t.xattrs;
}

Mount::~Mount() {
  // The release must come before the count, because the file system was created on this host's
  // memory.
  if (fs) fs->Release();
  EXPECT_EQ(host.memory.Live(), 0) << "engine memory left allocated";
}

Status Mount::Open() {
  if (!device.IsOpen()) return kErrInvalidArgument;
  fs = Xfs::CXfsFileSystem::Create(&host.memory, &host.strings, &host.time, &host.log);
  if (!fs) return kErrNoMemory;
  api::IDeviceRWBlock* devices[] = {&device};
  // A failed Init leaves fs set, so the destructor still releases it.
  return fs->Init(devices, 1, 0, &flags);
}

Xfs::CXfsInode* Mount::Inode(const std::string& path) {
  FileInfo info{};
  if (fs->Root()->ResolvePath(path.c_str(), static_cast<u32>(path.size()), false, &info) != kOk) return nullptr;
  CUnixInode* inode = nullptr;
  if (Volume()->GetInode(info.id, &inode, false) != kOk) return nullptr;
  return static_cast<Xfs::CXfsInode*>(inode);
}

u64 Mount::InodeOffset(u64 ino) const {
  u64 block = 0;
  u32 offset = 0;
  // EXPECT_EQ records a failure and carries on, so the offset returned after one has no meaning.
  // With 4096-byte blocks, block 3 and offset 512 give 12800.
  EXPECT_EQ(Volume()->LocateInode(ino, &block, &offset), kOk);
  return block * Volume()->BlockSize() + offset;
}

u64 Mount::BlockOffset(Xfs::CXfsInode* inode, u64 block) {
  u64 device = 0;
  u32 run = 0;
  EXPECT_EQ(inode->LoadBlocks(block, 1, &device, &run, false), kOk);
  EXPECT_EQ(run, 1u);
  return device * Volume()->BlockSize();
}

std::vector<std::string> ListTree(Xfs::CXfsFileSystem* fs) {
  apfsls::ListOptions options;
  options.readChunk = 1u << 16;  // most files here are small
  return apfsls::ListTree(fs, options);
}

}  // namespace xfstest
