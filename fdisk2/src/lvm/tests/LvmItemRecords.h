/*
 * Reads an item's information record into a zeroed buffer and picks little-endian numbers and
 * zero-terminated text out of its payload by byte offset. Children are gathered by following
 * first-child and next-sibling links, in tree order.
 */
#pragma once
// Reading LVM2 items in tests: information records, children.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "IFDiskItem.h"
#include "unixfs/Endian.h"

namespace lvmtest {

struct ItemRecord {
  fdisk::FDISK_ITEM_INFO info{};
  std::uint32_t size = 0;
  std::uint32_t U32(std::uint32_t at) const { return TORV::LoadLe32(info.payload + at); }
  std::uint64_t U64(std::uint32_t at) const { return TORV::LoadLe64(info.payload + at); }
  std::string Text(std::uint32_t at) const { return reinterpret_cast<const char*>(info.payload + at); }
};

// The record of code 256 (expected to succeed).
inline ItemRecord InfoOfItem(fdisk::IFDiskItem* item) {
  ItemRecord r;
  // EXPECT_EQ does not end the test, so r is returned after a failed call too.
  EXPECT_EQ(item->IoCtl(fdisk::FDISK_IOCTL_GET_INFO, nullptr, 0, &r.info, sizeof r.info, &r.size), 0u);
  return r;
}

inline std::vector<fdisk::IFDiskItem*> ChildItems(fdisk::IFDiskItem* item) {
  std::vector<fdisk::IFDiskItem*> out;
  for (fdisk::IFDiskItem* c = item->GetFirstChild(); c; c = c->GetNextSibling()) out.push_back(c);
  return out;
}

}  // namespace lvmtest
