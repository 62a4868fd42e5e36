#pragma once
// The extended attributes of one area (the inode body or the attribute
// block) as a list: read from the area with every offset and size bounded,
// changed in memory, and written back whole, entries from the start of the
// area and values packed from its end, so the area is compact whatever
// order another writer left its values in. Block entries carry their hash;
// the block header gets the hash over all entries and its checksum from
// the caller. Block entries are written sorted as the kernel searches them. Names and values point into the copy of the area the list
// keeps, or into the caller's buffers for an added attribute.
#include "unixfs/Status.h"
#include "unixfs/api/IMemoryManager.h"

namespace TORV::ExtFS2 {

class CXattrList {
 public:
  struct Item {
    u8 index;
    u8 nameLength;
    const u8* name;
    u32 valueSize;
    const u8* value;
  };
  static constexpr u32 kMagic = 0xEA020000;
  static constexpr u32 kBlockHeader = 32;

  explicit CXattrList(api::IMemoryManager* memory) : m_memory(memory) {}
  ~CXattrList();
  CXattrList(const CXattrList&) = delete;
  CXattrList& operator=(const CXattrList&) = delete;

  // Reads an area of `size` bytes: the body (magic at 0, entries from 4,
  // value offsets from 4) or a block (entries from 32, offsets from 0).
  // An area without the magic is an empty list.
  Status Read(const u8* area, u32 size, bool block);
  u32 Count() const { return m_count; }
  const Item& At(u32 i) const { return m_items[i]; }
  // The position of an attribute, or −1.
  i32 Find(u8 index, const u8* name, u32 nameLength) const;
  void Remove(u32 i);
  // Adds an attribute whose name and value stay valid while the list is used.
  Status Add(const Item& item);
  // Whether the list fits an area of `size` bytes.
  bool Fits(u32 size) const;
  // Writes the list into the area (body: the magic, or zeros when empty;
  // block: entries, values and the header hash, keeping the reference count).
  Status Write(u8* area, u32 size) const;
  // The header hash over the entries' hashes of a written block.
  static u32 BlockHash(const u8* area, u32 size);

 private:
  // The kernel's order of block entries.
  bool Before(const Item& a, const Item& b) const;
  u32 FirstEntry() const { return m_block ? kBlockHeader : 4; }
  u32 ValueBase() const { return m_block ? 0 : 4; }

  api::IMemoryManager* m_memory;
  bool m_block = false;
  u8* m_copy = nullptr;
  Item* m_items = nullptr;
  u32 m_count = 0;
  u32 m_capacity = 0;
};

}  // namespace TORV::ExtFS2
