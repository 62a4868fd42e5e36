#pragma once
// Small helpers shared by the dynamic-disk items.
#include <cstring>

#include "CItem.h"
#include "FDiskHooks.h"
#include "LdmDefs.h"
#include "unixfs/Endian.h"

namespace fdisk {

inline void PutLe32At(u8* p, u32 v) { TORV::StoreLe32(p, v); }
inline void PutLe64At(u8* p, u64 v) { TORV::StoreLe64(p, v); }
// Zero-terminated text cut to the field.
inline void PutText(u8* field, u32 size, const char* text) {
  std::memset(field, 0, size);
  for (u32 i = 0; text && i + 1 < size && text[i]; ++i) field[i] = static_cast<u8>(text[i]);
}
// UTF-16 text narrowed to its low bytes and cut to the field.
inline void PutNarrow(u8* field, u32 size, const char16_t* text) {
  std::memset(field, 0, size);
  for (u32 i = 0; text && i + 1 < size && text[i]; ++i) field[i] = static_cast<u8>(text[i]);
}
inline void PutGuidText(u8* field, const LdmGuid& guid) {
  char text[37];
  LdmGuidToText(guid, text);
  PutText(field, 40, text);
}
// Codes a volume or plex hands unchanged to its first child.
inline bool IsForwardedCode(u32 code) {
  return code == FDISK_IOCTL_GET_DISK_NUMBER || code == FDISK_IOCTL_GET_SECTOR_SIZE ||
         code == FDISK_IOCTL_GET_START_SECTOR;
}

// Builds one child item per object of the list, in order. A child whose
// set-up fails is destroyed and the next one follows; running out of memory
// ends the building.
template <class Item, class List>
Status BuildChildren(CItem* parent, const List& objects) {
  for (auto* object : objects) {
    auto* item = new (parent->Memory()) Item(parent->Manager(), parent->Memory(), parent->Log());
    if (!item) return Fail(kErrNoMemory, "fdisk2/ldm/DynItemUtil r1", __LINE__);
    parent->AppendChild(item);
    const Status s = item->Setup(object);
    if (s == kErrNoMemory) return s;
    if (s) item->ReleaseTree(false, false);
  }
  return kOk;
}

// Hands a code unchanged to the item's first child; none: 0xA0001001.
inline Status ForwardToFirstChild(CItem* item, u32 code, const void* in, u32 inSize, void* out, u32 outSize,
                                  u32* returned) {
  if (!item->FirstChild()) return Fail(kErrInvalid, "fdisk2/ldm/DynItemUtil r1", __LINE__);
  return item->FirstChild()->IoCtl(code, in, inSize, out, outSize, returned);
}

// Releases every child with its subtree, listeners told (code 257).
inline void ReleaseChildren(CItem* parent) { parent->DropChildren(); }

}  // namespace fdisk
