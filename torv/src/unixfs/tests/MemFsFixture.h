/*
 * Builds an in-memory file tree, turns it into a block device and mounts a file system on it for
 * each test that calls Mount. Build fills the image and keeps the inode numbers tests need, Mount
 * creates device and file system from it, and TearDown releases the file system before counting
 * live allocations. Objects a test opened must be released before TearDown, or the count is not
 * zero.
 */
#pragma once
// A mounted MemFs with a small tree, shared by the directory, file and
// file-system tests. Releasing it checks that every allocation came back.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "testhost/MemFs.h"
#include "unixfs/CUnixFile.h"
#include "unixfs/Encoding.h"

struct MemFsTree {
  explicit MemFsTree(TORV::u32 blockSize = 512) : image(blockSize) {}
  testhost::MemImage image;
  TORV::u64 docs = 0, sub = 0, readme = 0, deep = 0, sparse = 0, broken = 0, readonlyFile = 0;
  std::string readmeText;

  void Build() {
    using TORV::kRootInode;
    docs = image.AddDir(kRootInode, "docs");
    // With 512-byte blocks the 1300 bytes take two full blocks and 276 bytes of a third. As 512 is
    // not a multiple of 26, block 1 starts with 's' and block 2 with 'k', so swapped blocks show
    // up in a comparison.
    for (int i = 0; i < 1300; ++i) readmeText.push_back(static_cast<char>('a' + i % 26));
    readme = image.AddFile(docs, "readme.txt", readmeText);
    sub = image.AddDir(docs, "sub");
    deep = image.AddFile(sub, "deep.txt", "deep");
    image.AddSymlink(sub, "up", "../readme.txt");
    image.AddSymlink(kRootInode, "link_abs", "/docs/readme.txt");
    image.AddSymlink(kRootInode, "link_rel", "docs/sub/deep.txt");
    image.AddSymlink(kRootInode, "dirlink", "docs");
    // Resolving this passes through three links: via_dirlink itself, dirlink in the middle of a
    // path, and up, whose target climbs with "..". It ends at docs/readme.txt.
    image.AddSymlink(kRootInode, "via_dirlink", "dirlink/sub/up");
    // chain0 -> chain1 -> ... -> chain6 -> docs/readme.txt: chain1 needs six links, chain0 seven.
    for (int i = 0; i < 7; ++i)
      image.AddSymlink(kRootInode, "chain" + std::to_string(i), i < 6 ? "chain" + std::to_string(i + 1) : "docs/readme.txt");
    image.AddSymlink(kRootInode, "loop_a", "loop_b");
    image.AddSymlink(kRootInode, "loop_b", "loop_a");
    image.AddSymlink(kRootInode, "empty_link", "");
    image.AddSpecial(kRootInode, "fifo", TORV::kModeFifo | 0644);
    image.AddSpecial(kRootInode, "socket", TORV::kModeSocket | 0755);
    readonlyFile = image.AddFile(kRootInode, "ro.txt", "ro", 0444);
    std::string zeros(3 * image.BlockSize(), 'z');
    // The middle block is zeroed in the expected content as well, because block 1 becomes a hole
    // below and a hole reads as zeros.
    std::fill(zeros.begin() + image.BlockSize(), zeros.begin() + 2 * image.BlockSize(), '\0');
    sparse = image.AddFile(kRootInode, "sparse.bin", zeros);
    image.Node(sparse).holeBlocks = {1};
    broken = image.AddFile(kRootInode, "broken.bin", std::string(3 * image.BlockSize(), 'b'));
    image.Node(broken).mappedBlocks = 1;
  }
};

class MemFsTest : public ::testing::Test {
 protected:
  void Mount(TORV::u32 blockCacheLimit = TORV::CUnixSuperBlock::kDefaultBlockCacheLimit, bool readOnly = true,
             TORV::u32 blockSize = 512) {
    // The order matters: the tree must be complete before BuildDevice turns it into device bytes,
    // and the file system keeps working with the image, so the tree has to outlive it.
    tree = std::make_unique<MemFsTree>(blockSize);
    tree->Build();
    device = std::make_unique<testhost::MemBlockDevice>(tree->image.BuildDevice(), 512, readOnly);
    fs = testhost::MemFileSystem::Create(host, &tree->image, blockCacheLimit);
    ASSERT_NE(fs, nullptr);
    api::IDeviceRWBlock* devices[] = {device.get()};
    // Starts nonzero so that the check for 0 below proves Init wrote the value.
    TORV::u32 flags = 7;
    ASSERT_EQ(fs->Init(devices, 1, 0, &flags), TORV::kOk);
    EXPECT_EQ(flags, 0u);
    root = fs->Root();
  }
  void TearDown() override {
    // Runs while the tree, device and host still exist, since members are destroyed only after
    // TearDown. The null test covers a test that never mounted or whose Create failed.
    if (fs) fs->Release();
    fs = nullptr;
    EXPECT_EQ(host.memory.Live(), 0) << "engine memory leaked";
  }
  // Opens a path from the root, one OpenDir per directory; the caller releases the result.
  TORV::CFSObject* OpenChild(TORV::CDir* dir, const std::string& name) {
    // A failed Open is reported without stopping the test, so the caller may then get this null
    // back.
    TORV::CFSObject* out = nullptr;
    EXPECT_EQ(dir->Open(TORV::kEncodingUtf8, name.data(), static_cast<TORV::u32>(name.size()), &out, nullptr), TORV::kOk)
        << name;
    return out;
  }
  TORV::Status Resolve(const std::string& path, bool followLast, TORV::FileInfo* info) {
    return root->ResolvePath(path.data(), static_cast<TORV::u32>(path.size()), followLast, info);
  }
  bool NothingOpenBelowRoot() const { return !root->FirstOpenDir() && !root->FirstOpenFile(); }

  // Declared first and so destroyed last, after the device and the tree.
  testhost::Host host;
  std::unique_ptr<MemFsTree> tree;
  std::unique_ptr<testhost::MemBlockDevice> device;
  testhost::MemFileSystem* fs = nullptr;
  TORV::CUnixDir* root = nullptr;
};
