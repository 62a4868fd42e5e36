// The driver's view of each image against the kernel's read-only mount of it.
#include <algorithm>

#include "BtrfsFixture.h"

using namespace TORV;
using namespace btrfstest;

namespace {

// Lines of `lines` whose path does not lie below `dir`.
std::vector<std::string> Without(const std::vector<std::string>& lines, const std::string& dir) {
  std::vector<std::string> out;
  for (const std::string& line : lines)
    if (line.find(" " + dir + "/") == std::string::npos) out.push_back(line);
  return out;
}

void ExpectSameLines(const std::vector<std::string>& kernel, const std::vector<std::string>& driver) {
  EXPECT_EQ(kernel.size(), driver.size());
  for (std::size_t i = 0; i < std::min(kernel.size(), driver.size()); ++i) {
    if (kernel[i] != driver[i]) {
      ADD_FAILURE() << "first difference at line " << i << "\n kernel: " << kernel[i] << "\n driver: " << driver[i];
      return;
    }
  }
}

}  // namespace

// One test walks every image: the kernel refuses a second mount of the same
// file system while another test holds one.
TEST(BtrfsKernelCompare, EveryImageListsAsTheKernelMountsIt) {
  const std::string reason = KernelSkipReason();
  if (!reason.empty()) GTEST_SKIP() << reason;
  struct Case {
    const char* image;
    const char* snapshot;  // a snapshot the driver does not list ("" for none)
  };
  for (const Case& c : {Case{"rootdir-4k.img", ""}, Case{"kernel-mix.img", "snap1"}}) {
    SCOPED_TRACE(c.image);
    const std::string image = FixturePath(c.image);
    const std::string before = FileSha256(image);
    std::vector<std::string> kernel;
    {
      KernelMount mount(image);
      ASSERT_TRUE(mount.ok());
      kernel = mount.ListTree();
    }
    ASSERT_GT(kernel.size(), 1u);
    Volume v(image);
    ASSERT_EQ(v.Mount(), kOk);
    std::vector<std::string> driver = ListTree(v.fs);
    if (*c.snapshot) {
      // The snapshot itself is listed, as an empty folder.
      EXPECT_EQ(Without(driver, c.snapshot), driver);
      kernel = Without(kernel, c.snapshot);
    }
    ExpectSameLines(kernel, driver);
    EXPECT_EQ(FileSha256(image), before);
  }
}
