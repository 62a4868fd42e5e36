/*
 * Tests an array of pointers to cacheable objects that stays sorted by strictly rising id. Callers
 * look an id up with Find and use the result to choose between Append and InsertAt, and both
 * refuse an entry that would break the order.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "testhost/TestHost.h"
#include "unixfs/CCacheArray.h"

using namespace TORV;

namespace {
struct Item final : ICacheable {
  explicit Item(u64 i) : id(i) {}
  u64 CacheId() const override { return id; }
  // The items live on the stack or in a vector of the test, so there is nothing to free.
  void Destroy() override {}
  u64 id;
};

void ExpectSorted(const CCacheArray& a) {
  for (u32 i = 1; i < a.Count(); ++i) EXPECT_LT(a.At(i - 1)->CacheId(), a.At(i)->CacheId());
}
}  // namespace

TEST(CacheArray, AppendRefusesIdNotAboveLast) {
  testhost::HeapMemory memory;
  CCacheArray a(&memory);
  Item i5(5), j5(5), i3(3);
  ASSERT_EQ(a.Append(&i5), kOk);
  EXPECT_EQ(a.Append(&j5), kErrInvalidArgument);
  EXPECT_EQ(a.Append(&i3), kErrInvalidArgument);
  EXPECT_EQ(a.Append(nullptr), kErrInvalidArgument);
  EXPECT_EQ(a.Count(), 1u);
  EXPECT_EQ(a.At(0), &i5);
}

TEST(CacheArray, GrowsByDoublingAndKeepsOrder) {
  testhost::HeapMemory memory;
  CCacheArray a(&memory);
  // The array stores addresses, so the vector is filled completely before the first Append; a
  // later reallocation would move the items.
  std::vector<Item> items;
  for (u64 i = 0; i < 257; ++i) items.emplace_back(i * 3 + 1);
  for (auto& item : items) ASSERT_EQ(a.Append(&item), kOk);
  EXPECT_EQ(a.Capacity(), 512u);
  EXPECT_EQ(a.Count(), 257u);
  ExpectSorted(a);
}

TEST(CacheArray, FindGivesItemOrInsertionPoint) {
  testhost::HeapMemory memory;
  CCacheArray a(&memory);
  ICacheable* out = nullptr;
  EXPECT_EQ(a.Find(7, &out), -1);
  Item i10(10), i20(20), i30(30);
  a.Append(&i10);
  a.Append(&i20);
  a.Append(&i30);
  struct Case {
    u64 id;
    i32 index;
  };
  // Find returns the first entry whose id is not below the one sought, or -1 when there is none.
  // For 15 it gives index 1 and the item with id 20, so a caller must compare ids before treating
  // the result as a hit.
  for (Case c : {Case{5, 0}, Case{10, 0}, Case{15, 1}, Case{20, 1}, Case{25, 2}, Case{30, 2}, Case{31, -1}}) {
    EXPECT_EQ(a.Find(c.id, &out), c.index) << c.id;
    EXPECT_EQ(out, c.index < 0 ? nullptr : a.At(static_cast<u32>(c.index))) << c.id;
  }
}

TEST(CacheArray, RandomInsertsAndRemovesStayConsistent) {
  testhost::HeapMemory memory;
  CCacheArray a(&memory);
  std::mt19937 rng(3);
  std::vector<Item> pool;
  for (u64 i = 0; i < 2000; ++i) pool.emplace_back(i * 7);
  std::shuffle(pool.begin(), pool.end(), rng);
  for (auto& item : pool) {
    ICacheable* at = nullptr;
    const i32 index = a.Find(item.id, &at);
    ASSERT_EQ(index < 0 ? a.Append(&item) : a.InsertAt(&item, index), kOk);
  }
  ExpectSorted(a);
  for (size_t i = 0; i < pool.size(); i += 2) ASSERT_EQ(a.Remove(&pool[i]), kOk);
  EXPECT_EQ(a.Count(), 1000u);
  ExpectSorted(a);
  for (size_t i = 0; i < pool.size(); ++i) {
    ICacheable* out = nullptr;
    a.Find(pool[i].id, &out);
    // For a removed id Find may still return the next higher entry, hence the comparison by
    // address.
    EXPECT_EQ(out == &pool[i], i % 2 == 1) << pool[i].id;
  }
  EXPECT_EQ(a.Remove(&pool[0]), kErrNotFound);
  Item stranger(a.At(0)->CacheId());  // same id as an entry, different object
  EXPECT_EQ(a.InsertAt(&stranger, 0), kErrInvalidArgument);
}
