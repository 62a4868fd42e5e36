// The kernel's one node id for the names of a file, against libfuse's node
// a name: which node serves it, and that libfuse gets back every lookup it
// counted (no more, or it aborts; none early, or a handle's node is gone).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>
#include <vector>

#include "../unix/LinkedNodes.h"

namespace platform::dokan {
namespace {

fuse_attr fileAttr(uint64_t number, uint32_t links, mode_t kind = S_IFREG) {
  fuse_attr attr{};
  attr.ino = number;
  attr.nlink = links;
  attr.mode = kind | 0644;
  return attr;
}

// What libfuse was told to forget, summed by node.
std::map<uint64_t, uint64_t> summed(const std::vector<fuse_forget_one>& forgets) {
  std::map<uint64_t, uint64_t> sums;
  for (const fuse_forget_one& one : forgets) sums[one.nodeid] += one.nlookup;
  return sums;
}

TEST(LinkedNodes, TheNamesOfAFileShareOneIdAndFoldersKeepTheirOwn) {
  LinkedNodes links;
  EXPECT_EQ(links.entry(10, fileAttr(16, 2)), 10u);
  EXPECT_EQ(links.entry(11, fileAttr(16, 2)), 10u);
  EXPECT_EQ(links.entry(12, fileAttr(20, 3, S_IFDIR)), 12u);
  EXPECT_EQ(links.entry(13, fileAttr(30, 1)), 13u);
  // A name of a file that has just one left still joins the id the kernel holds.
  EXPECT_EQ(links.entry(14, fileAttr(16, 1)), 10u);
  EXPECT_EQ(links.serving(10, 0), 14u);  // the name looked up last first
  EXPECT_EQ(links.serving(10, 1), 11u);
  EXPECT_EQ(links.serving(10, 2), 10u);
  EXPECT_EQ(links.serving(10, 3), 0u);
  EXPECT_EQ(links.serving(13, 0), 13u);
  EXPECT_EQ(links.serving(13, 1), 0u);
  EXPECT_FALSE(links.shared(12));

  // Once the last name is gone the volume may give the number to another file.
  links.lastNameGone(16);
  EXPECT_EQ(links.entry(15, fileAttr(16, 1)), 15u);
  EXPECT_EQ(links.entry(11, fileAttr(16, 1)), 10u);  // a node the kernel has keeps its id
}

TEST(LinkedNodes, EveryLookupGoesBackToTheNodeThatCountedIt) {
  LinkedNodes links;
  links.entry(10, fileAttr(16, 2));
  links.entry(11, fileAttr(16, 2));
  links.entry(11, fileAttr(16, 2));
  std::vector<fuse_forget_one> forgets;
  links.forget(10, 1, &forgets);  // a lookup the kernel did not keep
  links.forget(10, 2, &forgets);
  EXPECT_EQ(summed(forgets), (std::map<uint64_t, uint64_t>{{10, 1}, {11, 2}}));
  EXPECT_TRUE(links.empty());
  // The id is free: the file's next lookup starts again.
  EXPECT_EQ(links.entry(12, fileAttr(16, 2)), 12u);

  // A lookup whose reply never reached the kernel is forgotten by libfuse itself.
  links.entry(13, fileAttr(16, 2));
  links.unentry(13, false);
  forgets.clear();
  links.forget(12, 1, &forgets);
  EXPECT_EQ(summed(forgets), (std::map<uint64_t, uint64_t>{{12, 1}}));
  EXPECT_TRUE(links.empty());

  // An id the table does not share passes through as it came.
  forgets.clear();
  links.forget(40, 3, &forgets);
  EXPECT_EQ(summed(forgets), (std::map<uint64_t, uint64_t>{{40, 3}}));
}

TEST(LinkedNodes, ANodeWithAnOpenHandleLivesUntilItsRelease) {
  LinkedNodes links;
  links.entry(10, fileAttr(16, 2));
  links.entry(11, fileAttr(16, 2));
  links.opened(10, 11);
  links.opened(10, 11);
  std::vector<fuse_forget_one> forgets;
  links.forget(10, 2, &forgets);
  EXPECT_EQ(summed(forgets), (std::map<uint64_t, uint64_t>{{10, 1}}));
  EXPECT_EQ(links.serving(10, 0), 11u);
  EXPECT_EQ(links.serving(10, 1), 0u);
  forgets.clear();
  links.released(10, 11, &forgets);
  EXPECT_TRUE(forgets.empty());
  links.released(10, 11, &forgets);
  EXPECT_EQ(summed(forgets), (std::map<uint64_t, uint64_t>{{11, 1}}));
  EXPECT_TRUE(links.empty());
}

}  // namespace
}  // namespace platform::dokan
