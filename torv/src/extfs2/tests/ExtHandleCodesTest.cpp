// Control codes whose input starts with an object handle (51: the file's
// block runs, 89: its sizes) take a whole pointer on this build; debugfs
// gives the answers they must match.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "ext2fs/tests/ResizeTestSupport.h"
#include "extfs2/tests/ExtTestSupport.h"
#include "testhost/OpenedPath.h"
#include "unixfs/Endian.h"

using namespace TORV;
using resize_test::Volume;

namespace {

// The physical block of each file block, as debugfs lists them.
std::vector<u64> BlocksByDebugfs(const std::string& image, const std::string& path) {
  std::istringstream in(exttest::Stdout("debugfs -R 'blocks " + path + "' '" + image + "'"));
  std::vector<u64> out;
  for (u64 b; in >> b;) out.push_back(b);
  return out;
}

// Code 51 from file block 0: each run's end and its first physical block, unrolled per file block.
std::vector<u64> BlocksByDriver(CFileSystem* fs, CFSObject* object, Status* status) {
  std::vector<u8> in(24, 0);
  std::memcpy(in.data(), &object, sizeof object);
  std::vector<u8> out(16 + 8 * 64);
  u32 returned = 0;
  *status = fs->IoControl(kIoRetrievalPointers, in.data(), 24, out.data(), static_cast<u32>(out.size()), &returned);
  std::vector<u64> blocks;
  u64 vcn = LoadLe32(out.data() + 4);
  for (u32 r = 0; r < LoadLe32(out.data()) && 16 + 8 * r <= returned; ++r) {
    const u64 next = LoadLe32(out.data() + 8 + 8 * r), lcn = LoadLe32(out.data() + 12 + 8 * r);
    for (u64 k = 0; vcn + k < next; ++k) blocks.push_back(lcn + k);
    vcn = next;
  }
  return blocks;
}

}  // namespace

TEST(ExtHandleCodes, RunsAndSizesOfTheObjectAHandleNames) {
  Volume v("handles", "-t ext4 -b 1024 -O ^64bit", "16M");
  // Fragmented: the gaps left by the removed files split the later one.
  v.Script({"write /dev/null a", "write /dev/null b"});
  for (int i = 0; i < 3; ++i) v.Write("gap" + std::to_string(i), 20000);
  v.Write("small", 5000);
  v.Script({"rm gap0", "rm gap2"});
  v.Write("big", 90000);
  exttest::Mounted m(v.image, false);
  ASSERT_EQ(m.status, kOk);
  for (const char* name : {"big", "small"}) {
    SCOPED_TRACE(name);
    testhost::OpenedPath file(m.fs, name);
    ASSERT_EQ(file.status, kOk);
    // The handle's upper half matters: a 4-byte handle could not name the object.
    ASSERT_NE(reinterpret_cast<std::uintptr_t>(file.object) >> 32, 0u);
    Status status = kOk;
    EXPECT_EQ(BlocksByDriver(m.fs, file.object, &status), BlocksByDebugfs(v.image, name));
    EXPECT_EQ(status, kOk);

    u8 in[8];
    std::memcpy(in, &file.object, sizeof in);
    u8 out[32] = {};
    u32 returned = 0;
    ASSERT_EQ(m.fs->IoControl(kIoObjectSizes, in, 8, out, 32, &returned), kOk);
    EXPECT_EQ(returned, 32u);
    EXPECT_EQ(LoadLe64(out + 8), exttest::StatField(v.image, name, "Size"));
    EXPECT_EQ(LoadLe64(out), 512 * exttest::StatField(v.image, name, "Blockcount"));
    // Only half a handle, or none: refused before the handle is used.
    EXPECT_EQ(m.fs->IoControl(kIoObjectSizes, in, 4, out, 32, &returned), kErrInvalidArgument);
    const u8 none[24] = {};
    EXPECT_EQ(m.fs->IoControl(kIoObjectSizes, none, 8, out, 32, &returned), kErrInvalidArgument);
    EXPECT_EQ(m.fs->IoControl(kIoRetrievalPointers, none, 24, out, 32, &returned), kErrInvalidArgument);
  }
}
