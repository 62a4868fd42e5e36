// A folder's listing as the request loop keeps it: names in shared chunks.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>
#include <vector>

#include "../unix/FuseVolume.h"

namespace {

using platform::dokan::FuseVolume;

struct Expected {
  std::string name;
  mode_t mode;
  uint64_t number;
};

// Every entry reads back as added, its name followed by a zero byte (readdir hands the name on
// as a C string).
void expectListing(const FuseVolume::Entries& entries, const std::vector<Expected>& expected) {
  ASSERT_EQ(entries.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    const FuseVolume::DirEntry entry = entries[i];
    ASSERT_EQ(entry.name, expected[i].name) << "entry " << i;
    ASSERT_EQ(entry.name.data()[entry.name.size()], '\0') << "entry " << i;
    ASSERT_EQ(entry.mode, expected[i].mode) << "entry " << i;
    ASSERT_EQ(entry.number, expected[i].number) << "entry " << i;
  }
}

TEST(ListingEntries, NamesStayPutAcrossChunksAndOverlongNames) {
  // Thousands of names of every length up to 300 bytes fill many chunks; among them names
  // longer than a chunk, one right at the start of a fresh listing.
  std::vector<Expected> expected;
  expected.push_back({std::string(20000, 'a'), S_IFDIR | 0555, 1});
  for (uint64_t i = 0; i < 3000; ++i) {
    std::string name = std::to_string(i) + "-" + std::string(i % 300, static_cast<char>('b' + i % 20));
    if (i == 1500) name = std::string(9000, 'z');
    expected.push_back({name, static_cast<mode_t>(i % 2 ? S_IFREG | 0444 : S_IFDIR | 0555), i + 2});
  }
  FuseVolume::Entries entries;
  for (const Expected& e : expected) entries.add(e.name, e.mode, e.number);
  expectListing(entries, expected);

  // Listed again on the same open: only the new entries, intact, with room kept or not.
  entries.clear();
  EXPECT_EQ(entries.size(), 0u);
  std::vector<Expected> again{{".", 0, 0}, {"..", 0, 0}};
  for (uint64_t i = 0; i < 500; ++i) again.push_back({"again-" + std::to_string(i) + std::string(i % 40, 'q'), S_IFREG, i});
  for (const Expected& e : again) entries.add(e.name, e.mode, e.number);
  expectListing(entries, again);

  entries.release();
  EXPECT_EQ(entries.size(), 0u);
  entries.add("x", S_IFREG, 7);
  expectListing(entries, {{"x", S_IFREG, 7}});
}

TEST(ListingEntries, ANameThatFillsAChunkToItsLastByte) {
  // A first name of every length around the usual chunk sizes, then short ones: one of them
  // ends exactly where a chunk does, or would leave no room for its zero byte.
  std::vector<size_t> lengths;
  for (size_t around : {4096, 8192, 16384})
    for (size_t length = around - 20; length <= around + 20; ++length) lengths.push_back(length);
  for (size_t first : lengths) {
    std::vector<Expected> expected{{std::string(first, 'f'), S_IFDIR, 1}};
    for (uint64_t k = 1; k <= 3; ++k) expected.push_back({std::string(k, 's'), S_IFREG, k + 1});
    FuseVolume::Entries entries;
    for (const Expected& e : expected) entries.add(e.name, e.mode, e.number);
    expectListing(entries, expected);
    if (HasFatalFailure()) return;
  }
}

}  // namespace
