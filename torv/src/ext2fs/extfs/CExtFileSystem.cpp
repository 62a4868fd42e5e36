#include "ext2fs/extfs/CExtFileSystem.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <functional>
#include <string>

#include "ext2fs/extfs/CExtDir.h"
#include "ext2fs/extfs/CExtFile.h"
#include "ext2fs/lib/ext2fs/Ext2Error.h"
#include "ext2fs/lib/ext2fs/TvBlockMap.h"
#include "ext2fs/lib/ext2fs/TvIoManager.h"
#include "ext2fs/lib/ext2fs/TvTimes.h"
#include "ext2fs/lib/ext2fs/TvVolume.h"
#include "ext2fs/resize/CExtResizer.h"
#include "extcommon/ExtInodeFlags.h"
#include "extcommon/ExtTime.h"
#include "unixfs/CFSObject.h"
#include "unixfs/Encoding.h"
#include "unixfs/Endian.h"
#include "unixfs/Log.h"
#include "unixfs/VolumeLabel.h"

namespace TORV::ExtFS {

namespace {

// Where the size refusals of IoControl are reported from.
constexpr const char* kIoSource = "torv/src/ext2fs/extfs";

// Features that make the volume an ext4 one, and the journal that makes ext3.
constexpr u32 kExt4RoCompat = 0x78;
constexpr u32 kExt4Incompat = 0x3C0;
constexpr u32 kCompatJournal = 0x4;

struct IoRule {
  u32 code;
  u32 minIn;
  u32 minOut;
  bool object;  // the first input word is an object handle
  Status (CExtFileSystem::*handler)();
};

constexpr IoRule kRules[] = {
    {kIoFsType, 0, 4, false, &CExtFileSystem::OnFsType},
    {kIoVolumeBitmap, 4, 8, false, &CExtFileSystem::OnVolumeBitmap},
    {kIoVolumeSize, 0, 8, false, &CExtFileSystem::OnVolumeSize},
    {kIoBlockToOffset, 4, 8, false, &CExtFileSystem::OnBlockToOffset},
    {kIoOffsetToBlock, 8, 4, false, &CExtFileSystem::OnOffsetToBlock},
    {kIoGetDirty, 0, 4, false, &CExtFileSystem::OnGetDirty},
    {kIoSetDirty, 0, 0, false, &CExtFileSystem::OnSetDirty},
    {kIoClearDirty, 0, 0, false, &CExtFileSystem::OnClearDirty},
    {kIoFsInfo, 0, kFsInfoRecordSize, false, &CExtFileSystem::OnFsInfo},
    {kIoQueryGrowLimit, 0, 8, false, &CExtFileSystem::OnQueryGrowLimit},
    {kIoGrow, 16, 0, false, &CExtFileSystem::OnGrow},
    {kIoQueryShrinkLimit, 0, 8, false, &CExtFileSystem::OnQueryShrinkLimit},
    {kIoShrink, 0, 0, false, &CExtFileSystem::OnShrink},
    {kIoBadBlocks, 0, 12, false, &CExtFileSystem::OnBadBlocks},
    {kIoRetrievalPointers, 24, 16, true, &CExtFileSystem::OnRetrievalPointers},
    {kIoObjectSizes, 8, 32, true, &CExtFileSystem::OnObjectSizes},
};

}  // namespace

CFileSystem* CExtFileSystem::Create(api::IMemoryManager* memory, api::IStringManager* strings, api::ITime* time,
                                    api::ILog* log) {
  if (!memory) return nullptr;
  return new (memory) CExtFileSystem(memory, strings, time, log);
}

CExtFileSystem::CExtFileSystem(api::IMemoryManager* memory, api::IStringManager* strings, api::ITime* time,
                               api::ILog* log)
    : m_memory(memory), m_strings(strings), m_time(time), m_log(log) {
  TORV_TRACE(m_log, kLogOp, "CExtFileSystem::CExtFileSystem");
}

CExtFileSystem::~CExtFileSystem() {
  TORV_TRACE(m_log, kLogOp, "CExtFileSystem::~CExtFileSystem");
  CloseVolume();
}

void CExtFileSystem::Release() { delete this; }

bool CExtFileSystem::ReadOnly() const {
  return !m_device || m_device->IsReadOnly() || (m_volume && !(m_volume->flags & EXT2_FLAG_RW));
}

void CExtFileSystem::StampTime() {
  if (!m_volume) return;
  const u64 now = m_time ? m_time->Now() : 0;
  m_volume->now = static_cast<time_t>(TvUnixSeconds(now));
  InodeCache* cache = Cache();
  if (cache) cache->nowUnits = m_volume->now ? now : 0;
  if (cache && !ReadOnly())
    if (errcode_t rc = cache->WriteDirty(); rc)
      TORV_ERROR(m_log, Ext2ToStatus(rc), "CExtFileSystem: an inode could not be written (%ld)", static_cast<long>(rc));
}

InodeCache* CExtFileSystem::Cache() const { return InodeCache::Of(m_volume); }

void CExtFileSystem::DistrustDamagedDescriptors() {
  m_untrusted = false;
  if (!(m_volume->flags & EXT2_FLAG_RW)) return;
  const dgrp_t group = TvFirstDamagedDescriptor(m_volume);
  if (group >= m_volume->group_desc_count) return;
  TORV_ERROR(m_log, kErrCorrupt, "Group %u: the descriptor fails its checksum: the volume is not changed",
             static_cast<unsigned>(group));
  m_volume->flags &= ~EXT2_FLAG_RW;
  m_untrusted = true;
}

bool CExtFileSystem::RefuseUncheckedWrites() {
  if (!(m_volume->flags & EXT2_FLAG_RW)) return false;
  const u16 state = m_volume->super->s_state;
  if ((state & EXT2_VALID_FS) && !(state & EXT2_ERROR_FS)) return false;
  // The library writes in place: a volume a crash left half-changed must be
  // checked before anything is built on it.
  TORV_TRACE(m_log, kLogError, "The volume %s: check it with e2fsck before writing to it; it is served read-only",
             !(state & EXT2_ERROR_FS) ? "was not unmounted cleanly"
             : (state & EXT2_VALID_FS) ? "has errors"
                                       : "has errors and was not unmounted cleanly");
  m_volume->flags &= ~EXT2_FLAG_RW;
  return true;
}

Status CExtFileSystem::VolumeStatus() const {
  if (m_volume) return kOk;
  if (!m_lost) return TORV_FAIL(m_log, kErrInvalidArgument);
  TORV_ERROR(m_log, kErrCorrupt, "CExtFileSystem: the volume could not be read again after a failed resize");
  return kErrCorrupt;
}

void CExtFileSystem::CloseVolume() {
  m_lookups.clear();
  if (m_root) m_root->Release();
  m_root = nullptr;
  if (!m_volume) return;
  // A read-only volume is only freed: nothing of it may reach the device.
  if (errcode_t rc = TvCloseVolume(m_volume); rc)
    TORV_ERROR(m_log, Ext2ToStatus(rc), "CExtFileSystem: closing the volume failed (%ld)", static_cast<long>(rc));
  m_volume = nullptr;
}

Status CExtFileSystem::Init(api::IDeviceRWBlock* const* devices, u32 count, u32 options, u32* outFlags) {
  api::IDeviceRWBlock* device = devices ? devices[0] : nullptr;
  TORV_TRACE(m_log, kLogStep, "CExtFileSystem::Init rw=%p sect=%d", static_cast<void*>(device),
             device ? static_cast<int>(device->GetSectorSize()) : 0);
  if (!devices || !device || count == 0) return TORV_FAIL(m_log, kErrInvalidArgument);
  // The root of a volume lost to a failed resize goes too.
  if (m_volume || m_root) {
    Flush(false);
    CloseVolume();
  }
  m_options = options;
  m_device = device;
  m_deviceCount = count;
  ext2_filsys volume = nullptr;
  if (errcode_t rc = TvOpenVolume(device, m_log, &volume); rc) {
    TORV_TRACE(m_log, kLogError, "CExtFileSystem::Init rc=%ld err=%x", static_cast<long>(rc), Ext2ToStatus(rc));
    return TORV_FAIL(m_log, kErrWrongFileSystem);
  }
  m_volume = volume;
  m_lost = false;
  DistrustDamagedDescriptors();
  if (RefuseUncheckedWrites() && outFlags) *outFlags |= kInitOutReadOnlySupport;
  StampTime();
  TORV_TRACE(m_log, kLogParams, "CExtFileSystem::Init type=%s f_c=%x f_ro_c=%x f_i=%x", GetFsName(),
             m_volume->super->s_feature_compat, m_volume->super->s_feature_ro_compat,
             m_volume->super->s_feature_incompat);
  TORV_TRACE(m_log, kLogStep, "CExtFileSystem::OpenRoot");
  Status s = kOk;
  m_root = CExtDir::Create(this, EXT2_ROOT_INO, nullptr, "/", 1, &s);
  if (!m_root) return TORV_FAIL(m_log, s);
  return kOk;
}

CDir* CExtFileSystem::GetRoot() { return m_root; }

Status CExtFileSystem::NameToUtf8(u32 encoding, const void* name, u32 units, char* out, u32* length, u32 capacity) {
  if (!name || units == 0) return TORV_FAIL(m_log, kErrNameTooLong);
  if (!m_strings) return TORV_FAIL(m_log, kErrBadEncoding);
  u32 converted = 0;
  if (Status s = m_strings->Convert(encoding, name, units, kEncodingUtf8, out, capacity, &converted); s != kOk) return s;
  if (converted == 0 || converted > capacity) return TORV_FAIL(m_log, kErrNameTooLong);
  out[converted] = 0;
  *length = converted;
  return kOk;
}

namespace {

constexpr u32 kEaMagic = 0xEA020000u;
constexpr u32 kEaBlockHeader = 32;
constexpr u32 kEaEntryHeader = 16;

// The namespaces of attribute entries, by their name index.
constexpr const char* kEaPrefixes[] = {"", "user.", "system.posix_acl_access", "system.posix_acl_default",
                                       "trusted.", "", "security.", "system.", "system.richacl"};

// Walks the entries of one attribute area (entries from `first`, values at
// `valueBase` + their offset, all within the area); visit returns false to stop.
template <typename Visit>
Status WalkEaArea(const u8* area, u32 size, u32 first, u32 valueBase, Visit& visit, bool* stop) {
  for (u32 at = first; !*stop;) {
    if (at + 4 > size) return at == size ? kOk : kErrCorrupt;
    if (LoadLe32(area + at) == 0) return kOk;
    if (at + kEaEntryHeader > size) return kErrCorrupt;
    const u32 nameLength = area[at];
    const u32 entrySize = (kEaEntryHeader + nameLength + 3) & ~3u;
    if (nameLength == 0 || entrySize > size - at) return kErrCorrupt;
    const u32 valueOffset = LoadLe16(area + at + 2), valueSize = LoadLe32(area + at + 8);
    if (LoadLe32(area + at + 4) != 0) return kErrNotSupported;  // a value kept in another inode
    if (valueSize && (valueOffset > size - valueBase || valueSize > size - valueBase - valueOffset))
      return kErrCorrupt;
    const u8 index = area[at + 1];
    std::string name(index < std::size(kEaPrefixes) ? kEaPrefixes[index] : "");
    name.append(reinterpret_cast<const char*>(area + at + kEaEntryHeader), nameLength);
    *stop = !visit(name, area + valueBase + valueOffset, valueSize);
    at += entrySize;
  }
  return kOk;
}

}  // namespace

template <typename Visit>
Status CExtFileSystem::WalkEa(ext2_ino_t ino, Visit visit) {
  if (Status s = VolumeStatus(); s != kOk) return s;
  InodeCache* cache = InodeCache::Of(m_volume);
  errcode_t rc = 0;
  InodeCache::Entry* entry = cache ? cache->Handler(ino, &rc) : nullptr;
  if (!entry) return TORV_FAIL(m_log, cache ? Ext2ToStatus(rc) : kErrNoMemory);
  const std::vector<u8> raw = entry->bytes;
  cache->Release(ino);
  const u32 inodeSize = EXT2_INODE_SIZE(m_volume->super);
  bool stop = false;
  // Attributes kept in the inode, after its extra fields.
  if (inodeSize > kGoodOldInodeSize) {
    const u32 start = kGoodOldInodeSize + LoadLe16(raw.data() + kGoodOldInodeSize);
    if (start + 4 <= inodeSize && LoadLe32(raw.data() + start) == kEaMagic) {
      if (Status s = WalkEaArea(raw.data() + start, inodeSize - start, 4, 4, visit, &stop); s != kOk) {
        TORV_ERROR(m_log, s, "Inode %u: damaged attributes in the inode", ino);
        return s;
      }
    }
  }
  const blk64_t at = ext2fs_file_acl_block(m_volume, reinterpret_cast<const ext2_inode*>(raw.data()));
  if (stop || !at) return kOk;
  if (at < m_volume->super->s_first_data_block || at >= ext2fs_blocks_count(m_volume->super))
    return TORV_FAIL(m_log, kErrCorrupt);
  std::vector<u8> block(m_volume->blocksize);
  if (errcode_t read = io_channel_read_blk64(m_volume->io, at, 1, block.data()); read)
    return TORV_FAIL(m_log, Ext2ToStatus(read));
  if (LoadLe32(block.data()) != kEaMagic) return TORV_FAIL(m_log, kErrCorrupt);
  if (Status s = WalkEaArea(block.data(), m_volume->blocksize, kEaBlockHeader, 0, visit, &stop); s != kOk) {
    TORV_ERROR(m_log, s, "Inode %u: damaged attribute block %llu", ino, static_cast<unsigned long long>(at));
    return s;
  }
  return kOk;
}

Status CExtFileSystem::ListEa(ext2_ino_t ino, void* buffer, u32 size, u32* total) {
  u32 needed = 0;
  if (total) *total = 0;
  bool overflow = false;
  auto* out = static_cast<char*>(buffer);
  const Status s = WalkEa(ino, [&](const std::string& name, const u8*, u32) {
    const u32 length = static_cast<u32>(name.size());
    if (!overflow && out && needed + length + 1 <= size) {
      std::memcpy(out + needed, name.data(), length);
      out[needed + length] = 0;
    } else {
      overflow = true;
    }
    needed += length + 1;
    return true;
  });
  if (s != kOk) return s;
  if (total) *total = needed;
  return overflow && buffer ? kErrMoreData : kOk;
}

Status CExtFileSystem::GetEa(ext2_ino_t ino, const char* name, u32 nameBytes, void* buffer, u32 size, u32* length) {
  if (length) *length = 0;
  if (!name) return TORV_FAIL(m_log, kErrInvalidArgument);
  Status result = kOk;
  const Status s = WalkEa(ino, [&](const std::string& entry, const u8* value, u32 valueSize) {
    if (entry.size() != nameBytes || std::memcmp(entry.data(), name, nameBytes) != 0) return true;
    if (length) *length = valueSize;
    if (buffer) {
      if (valueSize > size) result = kErrMoreData;
      else if (valueSize) std::memcpy(buffer, value, valueSize);
    }
    TORV_TRACE(m_log, kLogOp, "EA %s=%.*s", entry.c_str(), static_cast<int>(valueSize > 64 ? 64 : valueSize),
               reinterpret_cast<const char*>(value));
    return false;
  });
  if (s != kOk) return s;
  return result;
}

Status CExtFileSystem::SetEa(ext2_ino_t ino, const char* name, u32 nameBytes, const void* value, u32 size) {
  if (!name || nameBytes == 0 || nameBytes > 255 || (size && !value)) return TORV_FAIL(m_log, kErrInvalidArgument);
  if (Status s = VolumeStatus(); s != kOk) return s;
  if (ReadOnly()) return TORV_FAIL(m_log, ReadOnlyStatus());
  // The library reads the inode from the disk: what the table holds goes there first.
  StampTime();
  InodeCache* cache = Cache();
  if (InodeCache::Entry* open = cache ? cache->Find(ino) : nullptr; open && open->dirty)
    if (errcode_t rc = cache->Flush(ino); rc) return TORV_FAIL(m_log, Ext2ToStatus(rc));
  const std::string key(name, nameBytes);
  ext2_xattr_handle* handle = nullptr;
  errcode_t rc = ext2fs_xattrs_open(m_volume, ino, &handle);
  if (!rc) rc = ext2fs_xattrs_read(handle);
  // Both write the inode and its attribute block before they return.
  if (!rc) rc = value || size ? ext2fs_xattr_set(handle, key.c_str(), value, size) : ext2fs_xattr_remove(handle, key.c_str());
  if (handle) {
    const errcode_t closed = ext2fs_xattrs_close(&handle);
    if (!rc) rc = closed;
  }
  // The table's copy of an open inode takes what the library wrote past its first 128 bytes.
  if (const errcode_t reloaded = cache ? cache->Reload(ino) : 0; !rc) rc = reloaded;
  // An attribute is part of the inode: its change moves the change time.
  if (!rc) rc = StampInode(ino, kStampChange);
  if (rc) {
    TORV_ERROR(m_log, Ext2ToStatus(rc), "Inode %u: attribute %s not set (%ld)", ino, key.c_str(), static_cast<long>(rc));
    return Ext2ToStatus(rc);
  }
  return kOk;
}

errcode_t CExtFileSystem::StampInode(ext2_ino_t ino, unsigned which) {
  InodeCache* cache = Cache();
  errcode_t rc = 0;
  InodeCache::Entry* entry = cache ? cache->Handler(ino, &rc) : nullptr;
  if (!entry) return cache ? rc : EXT2_ET_NO_MEMORY;
  if (StampInodeTimes(m_volume, entry->Inode(), TvStampUnits(m_volume), which)) entry->dirty = true;
  rc = cache->Flush(ino);
  if (errcode_t released = cache->Release(ino); !rc) rc = released;
  return rc;
}

Status CExtFileSystem::ApplyInfo(ext2_ino_t ino, const FileInfo* info, u32 mask) {
  if (!info) return TORV_FAIL(m_log, kErrInvalidArgument);
  if (Status s = VolumeStatus(); s != kOk) return s;
  if (ReadOnly()) return TORV_FAIL(m_log, ReadOnlyStatus());
  StampTime();
  InodeCache* cache = Cache();
  errcode_t rc = 0;
  InodeCache::Entry* entry = cache ? cache->Handler(ino, &rc) : nullptr;
  if (!entry) return TORV_FAIL(m_log, cache ? Ext2ToStatus(rc) : kErrNoMemory);
  ext2_inode* inode = entry->Inode();
  // Every time is checked before anything changes: a time the inode cannot
  // hold refuses the whole change instead of storing another time.
  auto* wide = reinterpret_cast<ext2_inode_large*>(inode);
  const bool large = EXT2_INODE_SIZE(m_volume->super) > EXT2_GOOD_OLD_INODE_SIZE;
  struct TimeField {
    u32 mask;
    u64 units;
    __u32* seconds;
    __u32* extra;
    ExtTime encoded;
  };
  // The creation time is kept as the modification time, which is what FillInfo reports for it.
  TimeField times[] = {
      {0x20, info->changeTime, &inode->i_ctime, &wide->i_ctime_extra, {}},
      {0x10, info->accessTime, &inode->i_atime, &wide->i_atime_extra, {}},
      {0x8, info->creationTime, &inode->i_mtime, &wide->i_mtime_extra, {}},
      {0x4, info->modificationTime, &inode->i_mtime, &wide->i_mtime_extra, {}},
  };
  for (TimeField& field : times) {
    if (!(mask & field.mask)) continue;
    const auto extraEnd = reinterpret_cast<const u8*>(field.extra + 1) - reinterpret_cast<const u8*>(inode);
    if (!large || EXT2_GOOD_OLD_INODE_SIZE + wide->i_extra_isize < extraEnd) field.extra = nullptr;
    if (!EncodeExtTime(field.units, field.extra != nullptr, &field.encoded)) {
      TORV_ERROR(m_log, kErrInvalidArgument, "Inode %u: a time of %llu units cannot be stored", ino,
                 static_cast<unsigned long long>(field.units));
      cache->Release(ino);
      return kErrInvalidArgument;
    }
  }
  // A change of mode, owner or flags is a change of the inode (its ctime
  // moves unless the record sets one); the same attributes again, as every
  // close writes them back, are none.
  auto state = [&] {
    return std::array<u32, 5>{inode->i_mode, inode->i_flags, inode_uid(*inode), inode_gid(*inode), inode->i_block[1]};
  };
  const std::array<u32, 5> before = state();
  if (mask & 0x2) inode->i_flags = (inode->i_flags & ~0xF9u) | (info->internalFlags & 0xF9u);
  if (mask & 0x200) {
    inode->i_mode = info->mode;
    inode->i_uid = static_cast<u16>(info->owner);
    inode->i_gid = static_cast<u16>(info->group);
    ext2fs_set_i_uid_high(*inode, static_cast<u16>(info->owner >> 16));
    ext2fs_set_i_gid_high(*inode, static_cast<u16>(info->group >> 16));
    if (LINUX_S_ISCHR(info->mode) || LINUX_S_ISBLK(info->mode)) {
      inode->i_block[0] = 0;
      inode->i_block[1] = info->reserved2;
    }
  } else if (mask & 0x1) {
    // The read-only attribute takes every write bit away; without it a mode
    // no one can write gets the owner's back. Any other mode stays as the
    // file was made: the attributes are written back at every close.
    if (info->attributes & 1)
      inode->i_mode &= static_cast<u16>(~0222);
    else if ((inode->i_mode & 0222) == 0)
      inode->i_mode |= static_cast<u16>(0200);
  }
  for (const TimeField& field : times) {
    if (!(mask & field.mask)) continue;
    *field.seconds = field.encoded.seconds;
    // A stale extra field would shift the time by its epoch bits.
    if (field.extra) *field.extra = field.encoded.extra;
  }
  if (state() != before && !(mask & 0x20)) StampInodeTimes(m_volume, inode, TvStampUnits(m_volume), kStampChange);
  entry->dirty = true;
  rc = cache->Flush(ino);
  if (errcode_t released = cache->Release(ino); !rc) rc = released;
  return rc ? TORV_FAIL(m_log, Ext2ToStatus(rc)) : kOk;
}

Status CExtFileSystem::FillInfo(ext2_ino_t ino, FileInfo* info) {
  if (!info) return TORV_FAIL(m_log, kErrInvalidArgument);
  if (Status s = VolumeStatus(); s != kOk) return s;
  // The whole record, extra fields included: an inode the driver holds open
  // from its table, any other from the disk.
  ext2_inode_large wide{};
  if (InodeCache::Entry* open = Cache() ? Cache()->Find(ino) : nullptr) {
    std::memcpy(&wide, open->bytes.data(), std::min(sizeof wide, open->bytes.size()));
  } else if (errcode_t rc = ext2fs_read_inode_full(m_volume, ino, reinterpret_cast<ext2_inode*>(&wide), sizeof wide);
             rc) {
    return TORV_FAIL(m_log, Ext2ToStatus(rc));
  }
  const ext2_inode& inode = *reinterpret_cast<const ext2_inode*>(&wide);
  std::memset(info, 0, sizeof *info);
  const bool large = EXT2_INODE_SIZE(m_volume->super) > EXT2_GOOD_OLD_INODE_SIZE;
  // Only the extra fields the inode says it holds.
  auto extra = [&](const __u32* field) -> const u32* {
    const size_t end = static_cast<size_t>(reinterpret_cast<const u8*>(field) - reinterpret_cast<const u8*>(&wide)) + 4;
    return large && EXT2_GOOD_OLD_INODE_SIZE + static_cast<size_t>(wide.i_extra_isize) >= end ? field : nullptr;
  };
  info->id = ino;
  info->creationTime = DecodeExtTime(inode.i_mtime, extra(&wide.i_mtime_extra));
  info->accessTime = DecodeExtTime(inode.i_atime, extra(&wide.i_atime_extra));
  info->modificationTime = DecodeExtTime(inode.i_mtime, extra(&wide.i_mtime_extra));
  info->changeTime = DecodeExtTime(inode.i_ctime, extra(&wide.i_ctime_extra));
  info->allocatedSize = 512ULL * inode.i_blocks;
  info->size = EXT2_I_SIZE(&inode);
  info->validSize = info->size;
  const u16 type = inode.i_mode & kModeTypeMask;
  u32 attributes = type == kModeDirectory ? 0x10u : type == kModeRegular ? 0u : type == kModeSymlink ? 0x400u : 0x80000000u;
  if (!(inode.i_mode & 0x92)) attributes |= 1;
  attributes |= 0x8000000;
  if (inode.i_file_acl) attributes |= 0x20000000;
  if (inode.i_flags & EXT4_ENCRYPT_FL) attributes |= kAttrEncrypted;
  attributes |= ExtRuleAttributes(inode.i_flags);
  info->attributes = attributes;
  info->internalFlags = inode.i_flags;
  info->owner = inode.i_uid;
  info->group = inode.i_gid;
  if (type == 0x2000 || type == 0x6000) {
    u32 major, minor;
    if (inode.i_block[0]) {
      major = (inode.i_block[0] >> 8) & 0xFF, minor = inode.i_block[0] & 0xFF;
    } else {
      minor = (inode.i_block[1] & 0xFF) | ((inode.i_block[1] >> 12) & 0xFFF00);
      major = (inode.i_block[1] >> 8) & 0xFFF;
    }
    info->reserved2 = (minor & 0xFF) | (major << 8) | ((minor & ~0xFFu) << 12);
  }
  info->mode = inode.i_mode;
  info->linkCount = inode.i_links_count;
  info->reserved3 = static_cast<u16>(inode.i_generation);
  return kOk;
}

Status CExtFileSystem::ReInit(u32 options, u32* outFlags) {
  TORV_TRACE(m_log, kLogOp, "CExtFileSystem::ReInit");
  m_options = options;
  if (outFlags) *outFlags = 0;
  return kOk;
}

Status CExtFileSystem::Flush(bool writeBitmaps) {
  // Before Init there is nothing to write; a volume lost to a failed resize says so.
  if (!m_volume) return m_lost ? VolumeStatus() : kOk;
  if (ReadOnly()) return kOk;
  StampTime();
  if (errcode_t rc = Cache() ? Cache()->WriteDirty() : 0; rc) return TORV_FAIL(m_log, Ext2ToStatus(rc));
  if (ext2fs_test_changed(m_volume) || (m_volume->flags & EXT2_FLAG_DIRTY)) {
    // The library writes loaded bitmaps with the descriptors; without the
    // flag they are left for the close.
    const int saved = m_volume->flags;
    if (!writeBitmaps) m_volume->flags &= ~(EXT2_FLAG_BB_DIRTY | EXT2_FLAG_IB_DIRTY);
    errcode_t rc = ext2fs_flush(m_volume);
    if (!writeBitmaps) m_volume->flags |= saved & (EXT2_FLAG_BB_DIRTY | EXT2_FLAG_IB_DIRTY);
    if (rc) return TORV_FAIL(m_log, Ext2ToStatus(rc));
  }
  if (errcode_t rc = io_channel_flush(m_volume->io); rc) return TORV_FAIL(m_log, Ext2ToStatus(rc));
  return kOk;
}

errcode_t CExtFileSystem::InOrder(const std::function<errcode_t()>& change) {
  io_channel io = m_volume->io;
  if (errcode_t rc = io_channel_flush(io); rc) return rc;
  TvIoSetOrdered(io, true);
  errcode_t rc = change();
  TvIoSetOrdered(io, false);
  if (errcode_t flushed = io_channel_flush(io); !rc) rc = flushed;
  return rc;
}

Status CExtFileSystem::GetVolumeInfo(u64* freeBlocks, u64* totalBlocks, u32* blockSize, void* idBuffer,
                                     u32 idBufferSize, u32* idLength, u32 nameEncoding, void* nameBuffer,
                                     u32 nameBufferUnits, u32* state, u32* sectorSize) {
  if (Status s = VolumeStatus(); s != kOk) return s;
  ext2_super_block* super = m_volume->super;
  if (freeBlocks) *freeBlocks = ext2fs_free_blocks_count(super);
  if (totalBlocks) *totalBlocks = ext2fs_blocks_count(super);
  if (blockSize) *blockSize = m_volume->blocksize;
  if (idBuffer) {
    if (idBufferSize < 16) return TORV_FAIL(m_log, kErrBufferTooSmall);
    std::memcpy(idBuffer, super->s_uuid, 16);
  }
  if (idLength) *idLength = 16;
  if (nameBuffer && nameBufferUnits) {
    const u32 unit = EncodingUnitSize(nameEncoding);
    if (!unit) return TORV_FAIL(m_log, kErrBadEncoding);
    u32 length = 0;
    const char* label = GetVolumeName(&length);
    u32 converted = 0;
    if (length) {
      const Status s = m_strings ? m_strings->Convert(kEncodingUtf8, label, length, nameEncoding, nameBuffer,
                                                      nameBufferUnits - 1, &converted)
                                 : kErrBadEncoding;
      if (s != kOk) return TORV_FAIL(m_log, s);
    }
    std::memset(static_cast<u8*>(nameBuffer) + static_cast<std::size_t>(converted) * unit, 0, unit);
  }
  if (state) *state = (super->s_state & EXT2_VALID_FS) ? 2 : 1;
  if (sectorSize) *sectorSize = m_device->GetSectorSize();
  return kOk;
}

Status CExtFileSystem::GetVolumeCounts(VolumeCounts* counts) {
  if (!counts) return TORV_FAIL(m_log, kErrInvalidArgument);
  *counts = VolumeCounts{};
  if (Status s = VolumeStatus(); s != kOk) return s;
  ext2_super_block* super = m_volume->super;
  counts->reservedBlocks = ext2fs_r_blocks_count(super);
  counts->totalObjects = super->s_inodes_count;
  counts->freeObjects = super->s_free_inodes_count;
  return kOk;
}

Status CExtFileSystem::SetVolumeInfo(const void* id, u32 idSize, u32 nameEncoding, const void* name, u32 newState) {
  if (Status s = VolumeStatus(); s != kOk) return s;
  if (ReadOnly()) return TORV_FAIL(m_log, ReadOnlyStatus());
  if (!id && !name && newState != 1 && newState != 2) return kOk;
  if (id && idSize < 16) return TORV_FAIL(m_log, kErrInvalidArgument);
  // The label is checked before anything changes.
  u8 label[16] = {};
  if (name) {
    u32 bytes = 0;
    if (Status s = LabelToUtf8(m_strings, nameEncoding, name, label, sizeof label, &bytes); s != kOk)
      return TORV_FAIL(m_log, s);
  }
  StampTime();
  ext2_super_block* super = m_volume->super;
  if (id) {
    std::memcpy(super->s_uuid, id, 16);
    // Descriptor checksums are seeded with the UUID.
    if (ext2fs_has_group_desc_csum(m_volume))
      for (dgrp_t g = 0; g < m_volume->group_desc_count; ++g) ext2fs_group_desc_csum_set(m_volume, g);
  }
  if (name) std::memcpy(super->s_volume_name, label, sizeof label);
  if (newState == 1) super->s_state &= static_cast<u16>(~EXT2_VALID_FS);
  if (newState == 2) super->s_state |= EXT2_VALID_FS;
  ext2fs_mark_super_dirty(m_volume);
  return Flush(true);
}

void CExtFileSystem::SaveLookup(CExtDir* parent, ext2_ino_t child, const char* utf8, u32 length) {
  constexpr size_t kMaxLookups = 1024;
  while (m_lookups.size() >= kMaxLookups) m_lookups.pop_back();
  m_lookups.push_front({parent, parent ? parent->Ino() : 0, child, std::string(utf8, length)});
  TORV_TRACE(m_log, kLogOp, "CExtFileSystem::SaveLookupInfo [%lu]%s", static_cast<unsigned long>(length),
             m_lookups.front().name.c_str());
}

void CExtFileSystem::ForgetParent(const CExtDir* dir) {
  for (LookupInfo& info : m_lookups)
    if (info.parent == dir) info.parent = nullptr;
}

void CExtFileSystem::ForgetChild(ext2_ino_t child) {
  std::erase_if(m_lookups, [child](const LookupInfo& info) { return info.child == child; });
}

Status CExtFileSystem::CheckSize(ext2_ino_t ino, const ext2_inode& inode) const {
  const u64 size = EXT2_I_SIZE(&inode);
  if (static_cast<i64>(size) >= 0) return kOk;
  TORV_ERROR(m_log, kErrCorrupt, "Inode %u: size 0x%llx is negative", ino, static_cast<unsigned long long>(size));
  return kErrCorrupt;
}

Status CExtFileSystem::OpenById(u64 id, CFSObject** out, u32 followLink) {
  if (!out) return TORV_FAIL(m_log, kErrInvalidArgument);
  *out = nullptr;
  if (Status s = VolumeStatus(); s != kOk) return s;
  ext2_ino_t ino = static_cast<ext2_ino_t>(id);
  if (ino == 0 || ino > m_volume->super->s_inodes_count) return TORV_FAIL(m_log, kErrInvalidArgument);
  ext2_inode inode{};
  if (errcode_t rc = ext2fs_read_inode(m_volume, ino, &inode); rc) return TORV_FAIL(m_log, Ext2ToStatus(rc));
  if (inode.i_links_count == 0) return kErrBrokenParentChain;  // 0xA0001017: a deleted inode
  if (Status s = CheckSize(ino, inode); s != kOk) return s;
  // Reopened under the directory and with the name it was last reached by,
  // while that directory is open; otherwise under the root without a name.
  auto* parent = static_cast<CExtDir*>(m_root);
  std::string name;
  ext2_ino_t from = EXT2_ROOT_INO;
  for (const LookupInfo& info : m_lookups) {
    if (info.child != ino) continue;
    if (info.parent) {
      parent = info.parent;
      name = info.name;
      from = info.parentIno;
    }
    break;
  }
  if (followLink && LINUX_S_ISLNK(inode.i_mode)) {
    ext2_ino_t target = 0;
    if (errcode_t rc = ext2fs_follow_link(m_volume, EXT2_ROOT_INO, from, ino, &target); rc)
      return TORV_FAIL(m_log, Ext2ToStatus(rc));
    ino = target;
    if (errcode_t rc = ext2fs_read_inode(m_volume, ino, &inode); rc) return TORV_FAIL(m_log, Ext2ToStatus(rc));
  }
  Status s = kOk;
  const auto length = static_cast<u32>(name.size());
  if (LINUX_S_ISDIR(inode.i_mode))
    *out = CExtDir::Create(this, ino, parent, name.c_str(), length, &s);
  else
    *out = CExtFile::Create(this, ino, parent, name.c_str(), length, &s);
  return *out ? kOk : TORV_FAIL(m_log, s);
}

const char* CExtFileSystem::GetFsName() {
  if (!m_volume) return "ext???";
  const ext2_super_block* super = m_volume->super;
  if ((super->s_feature_ro_compat & kExt4RoCompat) || (super->s_feature_incompat & kExt4Incompat)) return "ext4";
  if (super->s_feature_compat & kCompatJournal) return "ext3";
  return "ext2";
}

void CExtFileSystem::GetVersion(u8* major, u8* minor) {
  if (!m_volume) return;
  if (major) *major = static_cast<u8>(m_volume->super->s_rev_level);
  if (minor) *minor = static_cast<u8>(m_volume->super->s_minor_rev_level);
}

const u8* CExtFileSystem::GetVolumeId(u32* length) {
  if (length) *length = m_volume ? 16 : 0;
  return m_volume ? m_volume->super->s_uuid : nullptr;
}

const char* CExtFileSystem::GetVolumeName(u32* length) {
  if (!m_volume) {
    if (length) *length = 0;
    return nullptr;
  }
  const char* name = reinterpret_cast<const char*>(m_volume->super->s_volume_name);
  u32 n = 0;
  while (n < 16 && name[n]) ++n;
  if (length) *length = n;
  return name;
}

bool CExtFileSystem::IsDirty() { return m_volume && !(m_volume->super->s_state & EXT2_VALID_FS); }

void CExtFileSystem::SetDirty(bool dirty) {
  if (!m_volume || ReadOnly()) return;
  const bool marking = dirty && (m_volume->super->s_state & EXT2_VALID_FS);
  if (dirty)
    m_volume->super->s_state &= static_cast<u16>(~EXT2_VALID_FS);
  else
    m_volume->super->s_state |= EXT2_VALID_FS;
  ext2fs_mark_super_dirty(m_volume);
  // In use: on the disk before any change, so that whatever a crash leaves
  // is checked before it is written again. (Clean goes with the next flush,
  // which writes the superblock after everything else.)
  if (marking) Flush(false);
}

u64 CExtFileSystem::GetMaxFileSize() {
  if (!m_volume) return 0;
  const u64 perBlock = m_volume->blocksize / 4;
  return static_cast<u64>(m_volume->blocksize) * perBlock * perBlock * perBlock;
}

u64 CExtFileSystem::MaxFileSize(bool extents) const {
  const u64 blockSize = m_volume->blocksize;
  // An extent addresses 32-bit logical blocks; a block map its twelve direct
  // blocks and three levels of indirect ones.
  if (extents) return ((u64{1} << 32) - 1) * blockSize;
  const u64 perBlock = blockSize / 4;
  return blockSize * (12 + perBlock + perBlock * perBlock + perBlock * perBlock * perBlock);
}

// ---- control codes ----

Status CExtFileSystem::IoControl(u32 code, const void* in, u32 inSize, void* out, u32 outSize, u32* returned) {
  TORV_TRACE(m_log, kLogOp, "CExtFileSystem::IoControl: %u, [0x%p, 0x%x], [0x%p, 0x%x]", code, in, inSize, out,
             outSize);
  u32 counter = 0;
  if (!returned) returned = &counter;
  *returned = 0;
  const IoRule* rule = nullptr;
  for (const IoRule& r : kRules)
    if (r.code == code) rule = &r;
  if (!rule) {
    if (m_log) m_log->Error(kErrNotSupported, kIoSource, 782, "CExtFileSystem::IoControl: I/O code %u is not implemented", code);
    return kErrNotSupported;
  }
  if (rule->minIn && (!in || inSize < rule->minIn)) {
    if (m_log) m_log->Error(kErrInvalidArgument, kIoSource, 789, "Input buffer is too small");
    return kErrInvalidArgument;
  }
  if (rule->minOut && !out) {
    if (m_log) m_log->Error(kErrInvalidArgument, kIoSource, 797, "No output buffer");
    return kErrInvalidArgument;
  }
  if (outSize < rule->minOut) {
    if (m_log) m_log->Error(kErrInvalidArgument, kIoSource, 802, "Output buffer is too small to return any data");
    return kErrInvalidArgument;
  }
  if (rule->object) {
    const void* handle = nullptr;
    if (inSize >= 8) std::memcpy(&handle, in, sizeof handle);
    if (!handle) {
      if (m_log) m_log->Error(kErrInvalidArgument, kIoSource, 825, "Invalid object handle %p", handle);
      return kErrInvalidArgument;
    }
  }
  if (Status s = VolumeStatus(); s != kOk) return s;
  m_request = {static_cast<const u8*>(in), inSize, static_cast<u8*>(out), outSize, returned};
  StampTime();
  return (this->*rule->handler)();
}

Status CExtFileSystem::OnFsType() {
  StoreLe32(m_request.out, kFsTypeExt2);
  *m_request.returned = 4;
  return kOk;
}

Status CExtFileSystem::OnVolumeSize() {
  StoreLe64(m_request.out, ext2fs_blocks_count(m_volume->super) * static_cast<u64>(m_volume->blocksize));
  *m_request.returned = 8;
  return kOk;
}

Status CExtFileSystem::OnBlockToOffset() {
  const u64 offset = static_cast<u64>(LoadLe32(m_request.in)) * m_volume->blocksize;
  if (offset >= m_device->GetSize()) return TORV_FAIL(m_log, kErrInvalidArgument);
  StoreLe64(m_request.out, offset);
  *m_request.returned = 8;
  return kOk;
}

Status CExtFileSystem::OnOffsetToBlock() {
  const u64 offset = LoadLe64(m_request.in);
  if (offset >= m_device->GetSize()) return TORV_FAIL(m_log, kErrInvalidArgument);
  const u64 block = offset / m_volume->blocksize;
  if (block > 0xFFFFFFFFu) return TORV_FAIL(m_log, kErrInvalidArgument);
  StoreLe32(m_request.out, static_cast<u32>(block));
  *m_request.returned = 4;
  return kOk;
}

Status CExtFileSystem::OnGetDirty() {
  StoreLe32(m_request.out, IsDirty() ? 1 : 0);
  *m_request.returned = 4;
  return kOk;
}

Status CExtFileSystem::SetCleanBit(bool clean) {
  if (ReadOnly()) return TORV_FAIL(m_log, ReadOnlyStatus());
  SetDirty(!clean);
  // A flush that fails is the caller's to know: the bit did not reach the disk.
  return Flush(true);
}

Status CExtFileSystem::OnSetDirty() { return SetCleanBit(false); }

Status CExtFileSystem::OnClearDirty() { return SetCleanBit(true); }

Status CExtFileSystem::OnFsInfo() {
  u8* out = m_request.out;
  std::memset(out, 0, kFsInfoRecordSize);
  std::memcpy(out, GetFsName(), 4);
  // The superblock from byte 120: label, last mount path and what follows.
  static_assert(sizeof(struct ext2_super_block) == 1024);
  static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the library keeps the superblock in disk order here");
  std::memcpy(out + 16, reinterpret_cast<const u8*>(m_volume->super) + 120, 128);
  std::memcpy(out + 144, m_volume->super->s_uuid, 8);
  StoreLe64(out + 152, GetMaxFileSize());
  StoreLe32(out + 168, 255);
  StoreLe32(out + 172, ReadOnly() ? 3u + 0x80000u : 3u);
  *m_request.returned = kFsInfoRecordSize;
  return kOk;
}

Status CExtFileSystem::OnVolumeBitmap() {
  const u64 blocks = ext2fs_blocks_count(m_volume->super);
  const u32 start = LoadLe32(m_request.in);
  if (start > blocks) return TORV_FAIL(m_log, kErrInvalidArgument);
  if (m_request.outSize == 8) return TORV_FAIL(m_log, kErrBufferTooSmall);
  if (!m_volume->block_map)
    if (errcode_t rc = ext2fs_read_block_bitmap(m_volume); rc) {
      TORV_ERROR(m_log, kErrCorrupt, "block bitmap unreadable (%ld)", static_cast<long>(rc));
      return kErrCorrupt;
    }
  const u64 first = start & ~7u;
  const u64 bits = blocks - first;
  const u64 wanted = (bits + 7) / 8;
  const u64 room = m_request.outSize - 8;
  const u64 bytes = wanted < room ? wanted : room;
  const u64 firstData = m_volume->super->s_first_data_block;
  u8* out = m_request.out + 8;
  std::memset(out, 0, bytes);
  for (u64 n = 0; n < bytes * 8; ++n) {
    const u64 block = first + n;
    if (block >= blocks) break;
    const bool used = block < firstData || ext2fs_test_block_bitmap2(m_volume->block_map, block);
    if (used) out[n / 8] |= static_cast<u8>(1u << (n % 8));
  }
  StoreLe32(m_request.out, static_cast<u32>(first));
  StoreLe32(m_request.out + 4, static_cast<u32>(bits));
  *m_request.returned = static_cast<u32>(8 + bytes);
  return bytes < wanted ? kErrMoreData : kOk;
}

Status CExtFileSystem::OnBadBlocks() {
  ext2_badblocks_list list = nullptr;
  if (errcode_t rc = ext2fs_read_bb_inode(m_volume, &list); rc) {
    // The library may hand back a partly read list with its failure.
    if (list) ext2fs_badblocks_list_free(list);
    return TORV_FAIL(m_log, Ext2ToStatus(rc));
  }
  const u32 count = static_cast<u32>(ext2fs_u32_list_count(list));
  const u32 capacity = (m_request.outSize - 12) / 8 + 1;
  u32 stored = 0;
  ext2_badblocks_iterate it = nullptr;
  if (errcode_t rc = ext2fs_badblocks_list_iterate_begin(list, &it); rc) {
    ext2fs_badblocks_list_free(list);
    return TORV_FAIL(m_log, Ext2ToStatus(rc));
  }
  blk_t block = 0;
  while (stored < capacity && ext2fs_badblocks_list_iterate(it, &block)) {
    StoreLe32(m_request.out + 4 + 8 * stored, block);
    StoreLe32(m_request.out + 8 + 8 * stored, 1);
    ++stored;
  }
  ext2fs_badblocks_list_iterate_end(it);
  ext2fs_badblocks_list_free(list);
  StoreLe32(m_request.out, count);
  *m_request.returned = 4 + 8 * stored;
  return stored < count ? kErrMoreData : kOk;
}

// The inode of the object named by the request's handle (a directory or file).
static Status HandleInode(const u8* in, ext2_ino_t* ino) {
  CFSObject* object = nullptr;
  std::memcpy(&object, in, sizeof object);
  if (object->GetType() != kObjectDir && object->GetType() != kObjectFile) return kErrNotDirectory;
  const u64 id = object->GetId();
  if (id == 0 || id > 0xFFFFFFFFu) return kErrInvalidArgument;
  *ino = static_cast<ext2_ino_t>(id);
  return kOk;
}

Status CExtFileSystem::OnObjectSizes() {
  ext2_ino_t ino = 0;
  if (Status s = HandleInode(m_request.in, &ino); s != kOk) return TORV_FAIL(m_log, s);
  ext2_inode inode{};
  if (errcode_t rc = ext2fs_read_inode(m_volume, ino, &inode); rc) return TORV_FAIL(m_log, kErrNoMemory);
  std::memset(m_request.out, 0, 32);
  StoreLe64(m_request.out, 512ULL * inode.i_blocks);
  StoreLe64(m_request.out + 8, EXT2_I_SIZE(&inode));
  *m_request.returned = 32;
  return kOk;
}

Status CExtFileSystem::OnRetrievalPointers() {
  const u8* in = m_request.in;
  if (LoadLe16(in + 8) != 0 || LoadLe32(in + 12) != 0) return TORV_FAIL(m_log, kErrInvalidArgument);
  ext2_ino_t ino = 0;
  if (Status s = HandleInode(in, &ino); s != kOk) return TORV_FAIL(m_log, s);
  InodeCache* cache = Cache();
  InodeCache::Entry* entry = cache ? cache->Handler(ino) : nullptr;
  if (!entry) return TORV_FAIL(m_log, kErrNoMemory);
  const u64 end = (EXT2_I_SIZE(entry->Inode()) + m_volume->blocksize - 1) / m_volume->blocksize;
  const u32 start = LoadLe32(in + 20);
  const u32 capacity = (m_request.outSize - 16) / 8 + 1;
  u8* out = m_request.out;
  u32 runs = 0;
  Status result = kOk;
  for (u64 logical = start; logical < end;) {
    if (runs == capacity) {
      result = kErrMoreData;  // a further run exists that does not fit
      break;
    }
    blk64_t first = 0;
    u64 length = 0;
    if (errcode_t rc = TvBmapRange(m_volume, ino, entry->Inode(), nullptr, false, logical, end - logical, &first,
                                   &length, nullptr);
        rc || length == 0) {
      cache->Release(ino);
      return TORV_FAIL(m_log, rc ? Ext2ToStatus(rc) : kErrCorrupt);
    }
    TORV_TRACE(m_log, kLogDetail, "IOCTL Extents vcn=%d lcn=%d len=%d", static_cast<int>(logical),
               static_cast<int>(first), static_cast<int>(length));
    logical += length;
    StoreLe32(out + 8 + 8 * runs, static_cast<u32>(logical));
    StoreLe32(out + 12 + 8 * runs, first ? static_cast<u32>(first) : 0xFFFFFFFFu);
    ++runs;
  }
  cache->Release(ino);
  StoreLe32(out, runs);
  StoreLe32(out + 4, start);
  *m_request.returned = 16 + 8 * (runs ? runs - 1 : 0);
  return result;
}

// ---- resize ----

namespace {

// A volume opened read-only only because its journal waits for replay: the
// resize refuses it itself, with the status that says why, before writing.
bool ReplayPending(ext2_filsys volume) {
  return volume && ext2fs_has_feature_journal_needs_recovery(volume->super);
}

// The progress object named by a request (a pointer-sized handle, 0 for none).
IResizeProgress* ProgressAt(const u8* in) {
  IResizeProgress* progress = nullptr;
  std::memcpy(&progress, in, sizeof progress);
  return progress;
}

}  // namespace

Status CExtFileSystem::OnQueryGrowLimit() {
  const u64 limit = ExtExtendLimit(ExtResizeGeometry::Of(m_volume));
  TORV_TRACE(m_log, kLogOp, "OnQueryExtfsExtend %llx", static_cast<unsigned long long>(limit));
  StoreLe64(m_request.out, limit * m_volume->blocksize);
  *m_request.returned = 8;
  return kOk;
}

Status CExtFileSystem::OnQueryShrinkLimit() {
  // No input, or a first byte with bit 0 set, asks for the end of the used
  // blocks; a shorter input or bit 0 clear asks for the smallest size.
  const bool lastUsed = m_request.inSize == 0 || (m_request.inSize >= 4 && m_request.in && (m_request.in[0] & 1));
  u64 blocks = 0;
  if (lastUsed) {
    if (Status s = CExtResizer::LastUsedBlock(m_volume, &blocks); s != kOk) return TORV_FAIL(m_log, s);
    TORV_TRACE(m_log, kLogOp, "GetLastUsedBlock 0x%llx", static_cast<unsigned long long>(blocks));
  } else {
    if (Status s = CExtResizer::SmallestSize(m_volume, m_log, &blocks); s != kOk) return TORV_FAIL(m_log, s);
  }
  TORV_TRACE(m_log, kLogOp, "OnQueryExtfsShrink 0x%llx", static_cast<unsigned long long>(blocks));
  StoreLe64(m_request.out, blocks * m_volume->blocksize);
  *m_request.returned = 8;
  return kOk;
}

Status CExtFileSystem::ResizeAllowed() {
  // A volume with errors is served read-only until checked; what a resize of
  // it needs is the check, so it is told as the damage, not as read-only.
  if (m_volume && (m_volume->super->s_state & EXT2_ERROR_FS)) return TORV_FAIL(m_log, kErrCorrupt);
  if (ReadOnly() && (!m_device || m_device->IsReadOnly() || !ReplayPending(m_volume)))
    return TORV_FAIL(m_log, ReadOnlyStatus());
  // An open object keeps an inode number, its inode and block positions that a
  // resize may move: only the root, which is read again afterwards, may be open.
  const InodeCache* cache = Cache();
  if (cache && cache->References() > (m_root ? 1u : 0u)) {
    TORV_TRACE(m_log, kLogError, "Resize: objects are open below the root");
    return TORV_FAIL(m_log, kErrDirNotEmpty);
  }
  return kOk;
}

Status CExtFileSystem::OnGrow() {
  if (Status s = ResizeAllowed(); s != kOk) return s;
  const u64 current = ext2fs_blocks_count(m_volume->super);
  u64 blocks = LoadLe64(m_request.in) / m_volume->blocksize;
  TORV_TRACE(m_log, kLogStep, "OnExtfsExtend 0x%llx->0x%llx", static_cast<unsigned long long>(current),
             static_cast<unsigned long long>(blocks));
  const u64 limit = ExtExtendLimit(ExtResizeGeometry::Of(m_volume));
  if (limit <= 0xFFFFFFFFu && limit < blocks) {
    blocks = limit;
    TORV_TRACE(m_log, kLogError, "Limit to 0x%llx", static_cast<unsigned long long>(blocks));
  }
  if (blocks == current) return kOk;
  // A smaller size shrinks: the resizer makes the same checks whichever code asked.
  return Resize(blocks, ProgressAt(m_request.in + 8), "Extending extfs volume...");
}

Status CExtFileSystem::OnShrink() {
  if (Status s = ResizeAllowed(); s != kOk) return s;
  if (m_request.inSize != 0 && m_request.inSize < 16) return TORV_FAIL(m_log, kErrInvalidArgument);
  const u64 current = ext2fs_blocks_count(m_volume->super);
  u64 blocks = 0;
  IResizeProgress* progress = nullptr;
  if (m_request.inSize == 0) {
    if (Status s = CExtResizer::LastUsedBlock(m_volume, &blocks); s != kOk) return TORV_FAIL(m_log, s);
  } else {
    progress = ProgressAt(m_request.in);
    blocks = LoadLe64(m_request.in + 8) / m_volume->blocksize;
  }
  TORV_TRACE(m_log, kLogStep, "OnExtfsShrink 0x%llx->0x%llx", static_cast<unsigned long long>(current),
             static_cast<unsigned long long>(blocks));
  if (blocks == current) return kOk;
  if (blocks > current) return TORV_FAIL(m_log, kErrInvalidArgument);
  return Resize(blocks, progress, "Shrinking extfs volume...");
}

Status CExtFileSystem::Resize(u64 blocks, IResizeProgress* progress, const char* title) {
  if (progress) progress->Begin(title);
  StampTime();
  u64 reached = 0;
  Status result = kOk;
  // A volume larger than its device would fail half-way, at the first new
  // inode table written.
  if (blocks * m_volume->blocksize > m_device->GetSize()) {
    result = TORV_FAIL(m_log, kErrInvalidArgument);
  } else {
    CExtResizer resizer(m_volume, progress, m_log);
    result = resizer.Run(blocks, &reached);
  }
  TORV_TRACE(m_log, kLogOp, "Resize to 0x%llx rc=%ld", static_cast<unsigned long long>(reached),
             static_cast<long>(result));
  if (result != kOk) {
    // The library's picture of the volume is half-changed: it is dropped
    // unwritten and the volume read again as the disk now has it. The inode
    // table goes with it; the inodes open objects hold are read again.
    InodeCache* stale = InodeCache::Detach(m_volume);
    ext2fs_free(m_volume);
    m_volume = nullptr;
    ext2_filsys volume = nullptr;
    if (errcode_t rc = TvOpenVolume(m_device, m_log, &volume); rc == 0) {
      m_volume = volume;
      // A run that began left the error state on the disk with blocks and
      // inodes half-moved: until the volume is checked, it is only read.
      if (volume->super->s_state & EXT2_ERROR_FS) {
        TORV_TRACE(m_log, kLogError, "Resize: the volume was left half-resized and is served read-only until checked");
        volume->flags &= ~EXT2_FLAG_RW;
      }
      DistrustDamagedDescriptors();
      StampTime();
    } else {
      // The root and the open objects stay, but every call that needs the
      // volume answers kErrCorrupt from now on (VolumeStatus).
      m_lost = true;
      TORV_TRACE(m_log, kLogError, "Resize: the volume could not be opened again (%ld)", static_cast<long>(rc));
    }
    if (errcode_t rc = InodeCache::Adopt(stale, m_volume); rc)
      TORV_TRACE(m_log, kLogError, "Resize: open inodes could not be read again (%ld)", static_cast<long>(rc));
  }
  if (progress) progress->End();
  return result;
}

}  // namespace TORV::ExtFS
