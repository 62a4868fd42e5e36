/*
 * Implements a small read-only file system over a tree of nodes held in memory, on top of the
 * engine's CUnix base classes. Names, modes, link targets and extended attributes are answered
 * straight from the nodes, while regular file data is read from device blocks. BuildDevice must
 * therefore run before files are read: it assigns each file its first block and produces the bytes
 * the device has to hold. Inodes and directories keep pointing into the MemImage, so the image has
 * to outlive the file system.
 */
#include "testhost/MemFs.h"

#include <algorithm>
#include <cstring>

#include "unixfs/CUnixBlock.h"
#include "unixfs/CUnixFile.h"
#include "unixfs/Crc.h"
#include "unixfs/Encoding.h"
#include "unixfs/FileInfo.h"

namespace testhost {

using namespace TORV;

namespace {
// All four times of a node are this one value, so results do not depend on when a test runs.
constexpr i64 kFixedTimeNanos = 1700000000LL * 1000000000LL;

bool IsHole(const MemNode& node, u64 block) {
  return std::find(node.holeBlocks.begin(), node.holeBlocks.end(), block) != node.holeBlocks.end();
}

// Rounds up: with 4096-byte blocks, 4097 bytes take 2 blocks and an empty file takes 0.
u64 DataBlocks(const MemNode& node, u32 blockSize) { return (node.data.size() + blockSize - 1) / blockSize; }

// Only regular files report allocated space, as BuildDevice gives blocks to no other type. The
// count covers holes as well, since a hole keeps its place in the layout.
void FillInfo(const MemNode& node, u32 blockSize, FileInfo* info) {
  info->id = node.id;
  info->owner = node.owner;
  info->group = node.group;
  info->mode = node.mode;
  info->attributes = AttributesFromMode(node.mode) | kAttrInodeRecord;
  info->creationTime = info->accessTime = info->modificationTime = info->changeTime = UnixNanosToFileTime(kFixedTimeNanos);
  info->size = info->validSize = node.data.size();
  info->allocatedSize = (node.mode & kModeTypeMask) == kModeRegular ? DataBlocks(node, blockSize) * blockSize : 0;
  info->linkCount = 1;
  if ((node.mode & kModeTypeMask) == kModeDirectory) {
    info->attributes |= kAttrChildCountValid;
    info->childCount = static_cast<u32>(node.children.size());
  }
  if (node.compressed) info->attributes |= kAttrCompressed;
  if (!node.xattrs.empty()) info->attributes |= kAttrHasXattrs;
}
}  // namespace

// ---- MemImage ----

MemImage::MemImage(u32 blockSize) : m_blockSize(blockSize) {
  // The root is its own parent, so ".." listed in the root leads back to the root.
  MemNode root;
  root.id = kRootInode;
  root.parent = kRootInode;
  root.name = "/";
  root.mode = kModeDirectory | 0755;
  m_nodes[kRootInode] = root;
}

// The parent must already exist, or at() throws. Children are listed in the order they were added,
// which is also the order of enumeration.
u64 MemImage::Add(u64 parent, const std::string& name, u16 mode, const std::string& data) {
  MemNode node;
  node.id = m_nextId++;
  node.parent = parent;
  node.name = name;
  node.mode = mode;
  node.data = data;
  m_nodes.at(parent).children.push_back(node.id);
  m_nodes[node.id] = node;
  return node.id;
}

u64 MemImage::AddDir(u64 parent, const std::string& name, u16 permissions) {
  return Add(parent, name, kModeDirectory | permissions, "");
}
u64 MemImage::AddFile(u64 parent, const std::string& name, const std::string& data, u16 permissions) {
  return Add(parent, name, kModeRegular | permissions, data);
}
u64 MemImage::AddSymlink(u64 parent, const std::string& name, const std::string& target) {
  return Add(parent, name, kModeSymlink | 0777, target);
}
u64 MemImage::AddSpecial(u64 parent, const std::string& name, u16 mode) { return Add(parent, name, mode, ""); }

const MemNode* MemImage::Find(u64 id) const {
  auto it = m_nodes.find(id);
  return it == m_nodes.end() ? nullptr : &it->second;
}

// Places regular files one after another from block 1, which leaves firstBlock 0 to mean that a
// node has no blocks. Files of 2 and 3 blocks start at 1 and 3, next ends at 6, and the device has
// 14 blocks. The last 8 are the free ones that GetFreeBlocks and ReadBitmap report.
std::vector<u8> MemImage::BuildDevice() {
  u64 next = 1;
  for (auto& [id, node] : m_nodes) {
    if ((node.mode & kModeTypeMask) != kModeRegular || node.data.empty()) continue;
    node.firstBlock = next;
    next += DataBlocks(node, m_blockSize);
  }
  m_totalBlocks = next + 8;
  std::vector<u8> bytes(m_totalBlocks * m_blockSize, 0);
  for (auto& [id, node] : m_nodes) {
    if (!node.firstBlock) continue;
    for (u64 b = 0; b < DataBlocks(node, m_blockSize); ++b) {
      // A hole's block stays zero but is still reserved, so block b of a file is found at
      // firstBlock + b.
      if (IsHole(node, b)) continue;
      const size_t from = b * m_blockSize;
      const size_t n = std::min<size_t>(m_blockSize, node.data.size() - from);
      std::memcpy(&bytes[(node.firstBlock + b) * m_blockSize], node.data.data() + from, n);
    }
  }
  return bytes;
}

// ---- MemInode ----

MemInode::MemInode(MemSuperBlock* sb, const MemNode* node) : CUnixInode(sb, node->id), m_node(node) {}

u64 MemInode::GetAllocatedBlocks() {
  return (m_node->mode & kModeTypeMask) == kModeRegular ? DataBlocks(*m_node, m_superBlock->BlockSize()) : 0;
}

// Without clear, fields that FillInfo does not set keep the caller's values.
Status MemInode::GetInfo(FileInfo* info, bool clear) {
  if (!info) return kErrInvalidArgument;
  if (clear) *info = FileInfo{};
  FillInfo(*m_node, m_superBlock->BlockSize(), info);
  return kOk;
}

// Maps a run of blocks that are either all data or all holes. With firstBlock 10, five blocks and
// a hole at block 2, first 0 gives device 10 with run 2, first 2 gives ~0 with run 1, and first 3
// gives device 13 with run 2.
Status MemInode::LoadBlocks(u64 first, u32 count, u64* deviceBlock, u32* run, bool allocate) {
  if (allocate) return kErrReadOnly;
  if ((m_node->mode & kModeTypeMask) != kModeRegular) return kErrNotSupported;
  // mappedBlocks can end the mapping before the file's size does; blocks past it have no extent,
  // unlike holes, which are mapped and read as zeros.
  const u64 mapped = std::min(DataBlocks(*m_node, m_superBlock->BlockSize()), m_node->mappedBlocks);
  *deviceBlock = 0;
  *run = 0;
  if (first >= mapped) return kOk;  // no extent: a run of 0
  // A count of 0 asks for the run up to the last mapped block.
  const u64 limit = count ? std::min<u64>(mapped, first + count) : mapped;
  const bool hole = IsHole(*m_node, first);
  u64 end = first + 1;
  while (end < limit && IsHole(*m_node, end) == hole) ++end;
  *deviceBlock = hole ? ~0ULL : m_node->firstBlock + first;
  *run = static_cast<u32>(end - first);
  return kOk;
}

Status MemInode::ReadWrite(u64 position, u32* done, void* buffer, u32 bytes, bool write) {
  if (write) return kErrReadOnly;
  if (!done || (!buffer && bytes)) return kErrInvalidArgument;
  *done = 0;
  auto* out = static_cast<u8*>(buffer);
  // A link's target comes from the node itself, because BuildDevice writes no blocks for links and
  // LoadBlocks refuses them.
  if ((m_node->mode & kModeTypeMask) == kModeSymlink) {
    const u32 n = static_cast<u32>(std::min<size_t>(bytes, m_node->data.size()));
    std::memcpy(out, m_node->data.data(), n);
    *done = n;
    return kOk;
  }
  const u32 blockSize = m_superBlock->BlockSize();
  // Each pass handles one run. Since done grows run by run, it tells the caller how much arrived
  // when the mapping ends early or a later block fails.
  while (bytes) {
    const u64 block = position / blockSize;
    const u32 offset = static_cast<u32>(position % blockSize);
    u64 device = 0;
    u32 run = 0;
    // Blocks touched, counting the part skipped in the first: with 4096-byte blocks, offset 4000
    // and 200 bytes give (4000 + 200 + 4095) / 4096 = 2.
    const u64 want = (static_cast<u64>(offset) + bytes + blockSize - 1) / blockSize;
    if (Status s = LoadBlocks(block, static_cast<u32>(want), &device, &run, false); s != kOk) return s;
    if (run == 0) return kOk;  // nothing mapped here: the read ends early
    // The run's bytes less the skipped part: 2 blocks from offset 4000 leave 4192, so all 200
    // bytes fit in this pass.
    const u32 n = static_cast<u32>(std::min<u64>(bytes, static_cast<u64>(run) * blockSize - offset));
    if (device == ~0ULL) {
      std::memset(out, 0, n);
    } else {
      u32 copied = 0;
      for (u64 b = device; copied < n; ++b) {
        CUnixBlockRef ref;
        if (Status s = ref.Load(m_superBlock, b); s != kOk) return s;
        // Only the run's first block starts at an offset. In the example above, 96 bytes come from
        // the first block and 104 from the start of the second.
        const u32 from = copied == 0 ? offset : 0;
        const u32 piece = std::min(n - copied, blockSize - from);
        std::memcpy(out + copied, ref.GetData() + from, piece);
        copied += piece;
      }
    }
    out += n;
    position += n;
    bytes -= n;
    *done += n;
  }
  return kOk;
}

// Packs the names back to back, each with its terminator: "user.a" and "user.bc" take 7 + 8 = 15
// bytes. A null buffer only measures.
Status MemInode::EnumXattr(void* buffer, u32 size, u32* total) {
  u32 used = 0;
  for (const auto& [name, value] : m_node->xattrs) {
    const u32 n = static_cast<u32>(name.size() + 1);
    if (buffer) {
      if (used + n > size) return kErrMoreData;
      std::memcpy(static_cast<u8*>(buffer) + used, name.c_str(), n);
    }
    used += n;
  }
  if (total) *total = used;
  return kOk;
}

Status MemInode::GetXattr(const char* name, u32 nameBytes, void* buffer, u32 size, u32* length) {
  if (!name || !nameBytes) return kErrInvalidArgument;
  auto it = m_node->xattrs.find(std::string(name, nameBytes));
  if (it == m_node->xattrs.end()) return kErrNotFound;
  const u32 n = static_cast<u32>(it->second.size());
  // Set before the size checks, so a caller passing size 0 or too small a buffer still learns the
  // length it needs.
  if (length) *length = n;
  if (size == 0) return kOk;
  if (n > size) return kErrMoreData;
  std::memcpy(buffer, it->second.data(), n);
  return kOk;
}

// ---- MemSuperBlock ----

MemSuperBlock::MemSuperBlock(api::IMemoryManager* memory, api::ILog* log, const MemImage* image, u32 blockCacheLimit)
    : CUnixSuperBlock(memory, log, blockCacheLimit), m_image(image) {}

// The block size comes from the image and nothing is read from the device here, so the device must
// hold what BuildDevice made for the same image.
Status MemSuperBlock::Init(api::IDeviceRWBlock* device, api::IStringManager* strings, api::ITime* time, u32* outFlags) {
  if (!device) return kErrInvalidArgument;
  m_device = device;
  m_strings = strings;
  m_time = time;
  m_blockSize = m_image->BlockSize();
  if (outFlags) *outFlags = 0;
  return kOk;
}

u64 MemSuperBlock::GetFreeBlocks() { return 8; }

// A set bit is a block in use, lowest bit first. With 14 blocks in total, 6 are in use and byte 0
// is 0x3F; bits past the end of the device read as free.
Status MemSuperBlock::ReadBitmap(void* dst, u32 byteOffset, u32 bytes) {
  const u64 used = m_image->TotalBlocks() - 8;
  auto* out = static_cast<u8*>(dst);
  for (u32 i = 0; i < bytes; ++i) {
    u8 value = 0;
    for (u32 bit = 0; bit < 8; ++bit)
      if ((static_cast<u64>(byteOffset) + i) * 8 + bit < used) value |= static_cast<u8>(1u << bit);
    out[i] = value;
  }
  return kOk;
}

Status MemSuperBlock::LoadInode(u64 id, bool create, CUnixInode** out) {
  if (create) return kErrReadOnly;
  const MemNode* node = m_image->Find(id);
  if (!node) return kErrKeyNotFound;
  // Counted once the node is known to exist, so lookups of unknown ids do not show up, while a
  // failed allocation does.
  ++inodeLoads;
  auto* inode = new (m_memory) MemInode(this, node);
  if (!inode) return kErrNoMemory;
  *out = inode;
  return kOk;
}

// ---- MemEnumerator ----

int MemEnumerator::hashCalls = 0;

// Keeps the low 22 bits of the checksum. The call counter is static, so it adds up over every
// enumerator until it is reset.
u32 MemEnumerator::HashName(const char* utf8, u32 length) {
  ++hashCalls;
  return Crc32c(0xFFFFFFFF, reinterpret_cast<const u8*>(utf8), length) & 0x3FFFFF;
}

// ---- MemDir ----

Status MemDir::Fill(const MemNode& node, const std::string& name, FileInfo* info, CUnixInode** inode, u32 flags) {
  *info = FileInfo{};
  // With names only, sizes, times and owners stay zero; the id, type attributes, mode and name
  // below are filled either way.
  if (!(flags & kEnumNamesOnly)) FillInfo(node, m_fs->SuperBlock()->BlockSize(), info);
  info->id = node.id;
  info->attributes |= AttributesFromMode(node.mode) & ~kAttrReadOnly;
  info->mode = node.mode;
  info->nameEncoding = kEncodingUtf8;
  info->nameLength = static_cast<u16>(std::min<size_t>(name.size(), kFileInfoNameBytes));
  std::memcpy(info->name, name.data(), info->nameLength);
  if (inode) {
    if (Status s = m_fs->SuperBlock()->GetInode(node.id, inode, false); s != kOk) return s;
  }
  return kOk;
}

// Compares names byte for byte as UTF-8, so case matters. Encodings with one-byte units are taken
// as they are, and the others are converted first.
Status MemDir::LookupImpl(u32 encoding, const void* name, u32 units, FileInfo* info, CUnixInode** inode) {
  if (!name || !info) return kErrInvalidArgument;
  std::string utf8;
  if (EncodingUnitSize(encoding) == 1) {
    utf8.assign(static_cast<const char*>(name), units);
  } else {
    char buffer[1024];
    u32 n = 0;
    if (Status s = m_fs->Strings()->Convert(encoding, name, units, kEncodingUtf8, buffer, sizeof buffer, &n); s != kOk)
      return s;
    utf8.assign(buffer, n);
  }
  const auto& self = static_cast<MemInode*>(m_inode)->Node();
  const auto* image = static_cast<MemSuperBlock*>(m_fs->SuperBlock())->Image();
  for (u64 id : self.children) {
    const MemNode* child = image->Find(id);
    if (child && child->name == utf8) return Fill(*child, child->name, info, inode, 0);
  }
  return kErrNotFound;
}

// The position is an index into the listing: with listDots, 0 is ".", 1 is ".." and 2 is the first
// child; without it, 0 is the first child.
Status MemDir::FindNextImpl(CEntryNumerator* enumerator, FileInfo* info, CUnixInode** inode) {
  auto* e = static_cast<MemEnumerator*>(enumerator);
  const auto& self = static_cast<MemInode*>(m_inode)->Node();
  const auto* image = static_cast<MemSuperBlock*>(m_fs->SuperBlock())->Image();
  const u64 dots = image->listDots ? 2 : 0;
  for (;;) {
    const u64 index = e->GetPosition();
    if (index >= dots + self.children.size()) return kErrNotFound;
    // The position moves on before the entry is tested, so a skipped entry, or one whose Fill
    // fails, is not visited again by the next call.
    const u64 next = index + 1;
    e->SetPosition(&next);
    const MemNode* node;
    std::string name;
    if (index < dots) {
      name = index == 0 ? "." : "..";
      node = image->Find(index == 0 ? self.id : self.parent);
    } else {
      node = image->Find(self.children[index - dots]);
      if (node) name = node->name;
    }
    if (!node || !e->Matches(name.data(), static_cast<u32>(name.size()))) continue;
    return Fill(*node, name, info, inode, e->Flags());
  }
}

Status MemDir::NewEnumerator(u32 flags, CEntryNumerator** out) {
  if (!out) return kErrInvalidArgument;
  *out = nullptr;
  auto* e = new (m_memory) MemEnumerator;
  if (!e) return kErrNoMemory;
  // The "*" pattern of one unit is the starting filter. If Init fails, the enumerator is released
  // here and out stays null.
  if (Status s = e->Init(m_fs, m_inode, kEncodingUtf8, "*", 1, flags); s != kOk) {
    e->Release();
    return s;
  }
  *out = e;
  return kOk;
}

// ---- MemFileSystem ----

MemFileSystem::MemFileSystem(Host& host, const MemImage* image, u32 blockCacheLimit)
    : CUnixFileSystem(&host.memory, &host.strings, &host.time, &host.log), m_image(image),
      m_blockCacheLimit(blockCacheLimit) {
  for (u32 i = 0; i < 16; ++i) m_volumeId[i] = static_cast<u8>(0x10 + i);
  std::snprintf(m_volumeName, sizeof m_volumeName, "%s", image->volumeName.c_str());
}

MemFileSystem* MemFileSystem::Create(Host& host, const MemImage* image, u32 blockCacheLimit) {
  return new (&host.memory) MemFileSystem(host, image, blockCacheLimit);
}

Status MemFileSystem::Init(api::IDeviceRWBlock* const* devices, u32 count, u32 options, u32* outFlags) {
  if (Status s = CUnixFileSystem::Init(devices, count, options, outFlags); s != kOk) return s;
  if (count == 0) return kErrInvalidArgument;
  // A repeated Init reuses the superblock object and only initialises it again.
  if (!m_superBlock) {
    m_superBlock = new (m_memory) MemSuperBlock(m_memory, m_log, m_image, m_blockCacheLimit);
    if (!m_superBlock) return kErrNoMemory;
  }
  if (Status s = m_superBlock->Init(m_devices[0], m_strings, m_time, outFlags); s != kOk) return s;
  return OpenRoot();
}

// OpenByIdStep gets the address of id, so the object is opened on whatever id that step leaves
// there, and the mode it reports decides between a directory and a file object.
Status MemFileSystem::OpenById(u64 id, CFSObject** out, u32 followLink) {
  if (!out) return kErrInvalidArgument;
  *out = nullptr;
  u16 mode = 0;
  if (Status s = OpenByIdStep(&id, followLink != 0, &mode); s != kOk) return s;
  Status s;
  CFSObject* object;
  if ((mode & kModeTypeMask) == kModeDirectory) {
    CUnixDir* dir = NewDirObject();
    // Stored before Init's result is checked, so that the failure path below can release a
    // half-made object; it is null when the allocation failed.
    object = dir;
    s = dir ? dir->Init(id, nullptr, nullptr, kEncodingUtf8, "", 0) : kErrNoMemory;
  } else {
    CUnixFile* file = NewFileObject();
    object = file;
    s = file ? file->Init(id, nullptr, nullptr, kEncodingUtf8, "", 0) : kErrNoMemory;
  }
  if (s != kOk) {
    if (object) object->Release();
    return s;
  }
  *out = object;
  return kOk;
}

void MemFileSystem::GetVersion(u8* major, u8* minor) {
  if (major) *major = 1;
  if (minor) *minor = 2;
}

const u8* MemFileSystem::GetVolumeId(u32* length) {
  if (length) *length = 16;
  return m_volumeId;
}

const char* MemFileSystem::GetVolumeName(u32* length) {
  if (length) *length = static_cast<u32>(std::strlen(m_volumeName));
  return m_volumeName;
}

CUnixDir* MemFileSystem::NewDirObject() { return new (m_memory) MemDir(this); }

}  // namespace testhost
