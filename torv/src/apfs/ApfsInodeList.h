#pragma once
// Paged listing of a volume's inodes and hard links, straight from its
// file-system tree in key order.
//
// A page is a 12-byte header {u64 inode to continue from (all ones once the
// tree is exhausted), u16 records of that inode already delivered, u16 tree
// records this page went through} and records of kInodeListFixedBytes plus
// the name: {u16 record length, u16 name length, u64 id, u64 parent,
// u32 attributes, u64 size, u64 creation, modification, change and access
// times (APFS nanoseconds), u32 zero, name bytes}. An inode record gives the
// inode with its own name; each of its sibling links follows as a link
// (kAttrSymlink) with the link's id, parent and name and the inode's size and
// times. A u16 0 after the last record marks the end where there is room for
// it; it is not counted in the bytes written.
//
// Resuming with the header's inode and count gives the records that follow,
// each exactly once: the count covers the inode record and the links of that
// inode already delivered, so a page that ends between an inode and its first
// link resumes with the link.
#include "unixfs/Status.h"
#include "unixfs/api/ILog.h"

namespace TORV::apfs {

class CApfsSuperBlock;
class CApfsVolume;

inline constexpr u32 kInodeListHeaderBytes = 12;
inline constexpr u32 kInodeListFixedBytes = 68;
// The smallest page: the header and one record with a one-byte name.
inline constexpr u32 kInodeListMinOutput = kInodeListHeaderBytes + kInodeListFixedBytes + 1;
// First inode number listed when asked for a lower one.
inline constexpr u64 kInodeListFirstId = 2;

// Fills one page from inode `first` (raised to kInodeListFirstId), passing
// over the first `delivered` records of that inode. *written = header plus
// records. A record that cannot fit an otherwise empty page: kErrBufferTooSmall
// with the header naming it. outSize must be at least kInodeListHeaderBytes.
Status ListInodes(CApfsSuperBlock* sb, CApfsVolume* volume, u64 first, u16 delivered, u8* out, u32 outSize,
                  u32* written);

}  // namespace TORV::apfs
