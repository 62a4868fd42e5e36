/*
 * Mounts an ext2/ext3/ext4 volume and answers the engine's questions about it, mostly straight
 * from the raw superblock that Ext() gives access to. Init has to succeed first: it sets
 * m_initialised, and until then the queries return neutral values or kErrInvalidArgument. The
 * On... handlers serve volume requests by writing little-endian results into the shared
 * m_requestOut buffer and the byte count into m_requestReturned. Init can also run again on the
 * same object, which the resize hand-over relies on to reread a changed volume.
 */
#include "extfs2/CExtFsFileSystem.h"

#include "extcommon/IExtResizeHandOver.h"
#include "extfs2/CExtFsDir.h"
#include "extfs2/CExtFsInode.h"
#include "extfs2/CExtSuperBlock.h"
#include "unixfs/CUnixInode.h"
#include "unixfs/Encoding.h"
#include "unixfs/Log.h"
#include "unixfs/VolumeLabel.h"

namespace TORV::ExtFS2 {

CExtFsFileSystem::CExtFsFileSystem(api::IMemoryManager* memory, api::IStringManager* strings, api::ITime* time,
                                   api::ILog* log)
    : CUnixFileSystem(memory, strings, time, log) {
  // 0x12 is octal 022, the write bits of group and others.
  m_umask = 0x12;
  TORV_TRACE(log, kLogOp, "CExtFsFileSystem::CExtFsFileSystem");
}

CFileSystem* CExtFsFileSystem::Create(api::IMemoryManager* memory, api::IStringManager* strings, api::ITime* time,
                                      api::ILog* log) {
  if (!memory) return nullptr;
  return new (memory) CExtFsFileSystem(memory, strings, time, log);
}

// The downcast relies on Init, which puts a CExtSuperBlock into m_superBlock.
CExtSuperBlock* CExtFsFileSystem::Ext() const { return static_cast<CExtSuperBlock*>(m_superBlock); }

Status CExtFsFileSystem::Init(api::IDeviceRWBlock* const* devices, u32 count, u32 options, u32* outFlags) {
  u32 localFlags = 0;
  if (!outFlags) outFlags = &localFlags;
  if (!devices || count == 0 || !devices[0]) return TORV_FAIL(m_log, kErrInvalidArgument);
  TORV_TRACE(m_log, kLogStep, "CExtFsFileSystem::Init rw sect=%d opt 0x%x", static_cast<int>(devices[0]->GetSectorSize()),
             options);
  // Cleared first, so a mount that fails before the superblock is read leaves the getters
  // answering as for an unmounted volume.
  m_initialised = false;
  if (Status s = CUnixFileSystem::Init(devices, count, options, outFlags); s != kOk) return TORV_FAIL(m_log, s);
  // A repeated Init keeps the existing superblock object and only has it read the device again.
  if (!m_superBlock) m_superBlock = new (m_memory) CExtSuperBlock(m_memory, m_log);
  if (!m_superBlock) return TORV_FAIL(m_log, kErrNoMemory);
  if (Status s = Ext()->InitExt(Device(), m_strings, m_time, outFlags, !(options & kOptionNoReplay)); s != kOk) return s;
  m_initialised = true;
  if (Status s = OpenRoot(); s != kOk) return s;
  // Taken once the root is open, as the baseline for a resize: a higher cached count later means
  // other objects are open, and the resize is refused.
  m_mountInodes = m_superBlock->CachedInodeCount();
  return kOk;
}

const char* CExtFsFileSystem::GetFsName() { return m_initialised ? ExtName(Ext()->Raw()) : "ext???"; }

void CExtFsFileSystem::GetVersion(u8* major, u8* minor) {
  if (!m_initialised) return;
  if (major) *major = static_cast<u8>(Sb32(Ext()->Raw(), sbf::kRevLevel));
  if (minor) *minor = static_cast<u8>(Sb16(Ext()->Raw(), sbf::kMinorRev));
}

const u8* CExtFsFileSystem::GetVolumeId(u32* length) {
  if (length) *length = m_initialised ? 16 : 0;
  return m_initialised ? Ext()->Raw() + sbf::kUuid : nullptr;
}

const char* CExtFsFileSystem::GetVolumeName(u32* length) {
  if (!m_initialised) {
    if (length) *length = 0;
    return nullptr;
  }
  const char* name = reinterpret_cast<const char*>(Ext()->Raw() + sbf::kVolumeName);
  // A label that fills all 16 bytes has no terminating NUL, so callers must go by the length, not
  // treat the result as a C string.
  u32 n = 0;
  while (n < 16 && name[n]) ++n;
  if (length) *length = n;
  return name;
}

Status CExtFsFileSystem::GetVolumeCounts(VolumeCounts* counts) {
  if (!counts) return TORV_FAIL(m_log, kErrInvalidArgument);
  *counts = VolumeCounts{};
  if (!m_initialised) return TORV_FAIL(m_log, kErrInvalidArgument);
  const u8* sb = Ext()->Raw();
  counts->reservedBlocks = SbReservedBlocks(sb);
  counts->totalObjects = Ext()->GetTotalObjects();
  counts->freeObjects = Ext()->GetFreeObjects();
  return kOk;
}

Status CExtFsFileSystem::SetVolumeInfo(const void* id, u32 idSize, u32 nameEncoding, const void* name,
                                       u32 newState) {
  TORV_TRACE(m_log, kLogOp, "CExtFsFileSystem::SetVolumeInfo NewState=%x", newState);
  if (!m_initialised) return TORV_FAIL(m_log, kErrInvalidArgument);
  if (IsReadOnly()) return kErrReadOnly;
  if (id && idSize < 16) return TORV_FAIL(m_log, kErrInvalidArgument);
  // Zero-filled, so a label shorter than 16 bytes is stored with the NUL at which GetVolumeName
  // stops.
  u8 label[16] = {};
  if (name) {
    u32 bytes = 0;
    // The label is converted before anything is changed, so one that is refused leaves the UUID
    // untouched too.
    if (Status s = LabelToUtf8(m_strings, nameEncoding, name, label, sizeof label, &bytes); s != kOk)
      return TORV_FAIL(m_log, s);
  }
  if (id || name) {
    if (Status s = Ext()->SetIdentity(static_cast<const u8*>(id), name ? label : nullptr); s != kOk) return s;
  }
  // 0 leaves the state alone, 1 marks the volume in use, and other values mark it clean.
  if (newState) SetDirty(newState == 1);
  // A new identity is written now, like the backups already are.
  if (id || name) return Flush(false);
  return kOk;
}

// Compares the whole state field, so an error bit set beside the clean bit also counts as dirty.
bool CExtFsFileSystem::IsDirty() { return m_initialised && Sb16(Ext()->Raw(), sbf::kState) != kStateClean; }

void CExtFsFileSystem::SetDirty(bool dirty) {
  if (!m_initialised || IsReadOnly()) return;
  if (Status s = Ext()->MarkInUse(dirty); s != kOk)
    TORV_ERROR(m_log, s, "The volume could not be marked %s", dirty ? "in use" : "clean");
}

u64 CExtFsFileSystem::GetMaxFileSize() {
  if (!m_initialised) return 0;
  CUnixInode* root = nullptr;
  if (Status s = Ext()->GetInode(kRootInode, &root, false); s != kOk) {
    TORV_FAIL(m_log, s);
    return 0;
  }
  // The root's extent flag stands for the whole volume; it is read before Release, after which the
  // pointer must not be used.
  const bool extents = root->GetFlags() & kInodeFlagExtents;
  root->Release();
  const u64 bs = Ext()->BlockSize();
  // Extents number file blocks with 32 bits: 4096-byte blocks give 16 TiB.
  if (extents) return bs << 32;
  // A block holds p four-byte pointers, and the sum covers 12 direct blocks plus single, double
  // and triple indirection. With 1024-byte blocks p is 256, giving 16843020 blocks, about 16 GiB.
  const u64 p = bs / 4;
  return bs * (12 + p + p * p + p * p * p);
}

Status CExtFsFileSystem::OnVolumeBitmap() {
  if (!m_initialised) return TORV_FAIL(m_log, kErrInvalidArgument);
  const u32 shift = Ext()->FirstDataBlock();
  if (shift == 0) return CUnixFileSystem::OnVolumeBitmap();
  // The merge below carries bits from just one preceding byte, so the shift must stay under 8.
  if (shift > 7) return TORV_FAIL(m_log, kErrCorrupt);
  const u64 total = Ext()->BlocksCount();
  u32 start = 0, wanted = 0, given = 0;
  if (Status s = VolumeBitmapHeader(&start, &wanted, &given); s != kOk) return s;
  const u32 bitmapBytes = static_cast<u32>((total - shift + 7) / 8);
  // Bitmap bytes first-1 .. first+given-1, clamped to the bitmap.
  const u32 first = start / 8;
  // One byte earlier is read as well, because its top bits move into the first answer byte.
  const u32 from = first ? first - 1 : 0;
  const u32 to = first + given < bitmapBytes ? first + given : bitmapBytes;
  u8* bytes = nullptr;
  if (to > from) {
    if (!(bytes = static_cast<u8*>(m_memory->Alloc(to - from, 0)))) return TORV_FAIL(m_log, kErrNoMemory);
    if (Status s = Ext()->ReadBitmap(bytes, from, to - from); s != kOk) {
      m_memory->Free(bytes);
      return TORV_FAIL(m_log, s);
    }
  }
  TORV_TRACE(m_log, kLogOp, "CExtFsFileSystem::OnGetVolumeBitmap %x bytes from %x", given, first);
  // Blocks before the first data block count as in use.
  auto at = [&](u64 index, bool before) -> u32 {
    // Index 0 has no preceding byte; answering here also keeps index - 1 from wrapping.
    if (before && index == 0) return 0xFF;
    const u64 k = before ? index - 1 : index;
    return k >= from && k < to ? bytes[k - from] : 0;
  };
  // With shift 1, answer byte k takes bit 7 of bitmap byte k-1 as its bit 0 and bits 0 to 6 of
  // byte k above it. Byte 0 gets 0xFF >> 7 = 1, which marks block 0 in use. Data follows the
  // 8-byte header.
  for (u32 k = 0; k < given; ++k)
    m_requestOut[8 + k] = static_cast<u8>((at(first + k, true) >> (8 - shift)) | (at(first + k, false) << shift));
  if (bytes) m_memory->Free(bytes);
  *m_requestReturned = given + 8;
  // A short buffer still receives the part that fits, with kErrMoreData.
  return given == wanted ? kOk : kErrMoreData;
}

Status CExtFsFileSystem::OnBadBlocks() {
  if (!m_initialised) return TORV_FAIL(m_log, kErrInvalidArgument);
  constexpr u32 kBadBlocksInode = 1;
  constexpr u32 kMaxRun = 65535;
  CExtFsInode* inode = nullptr;
  if (Status s = CExtFsInode::Load(Ext(), kBadBlocksInode, &inode); s != kOk) return TORV_FAIL(m_log, s);
  Status result = kOk;
  u32 runs = 0;
  if (LoadLe32(inode->Raw() + 0x1C) == 0) {
    TORV_TRACE(m_log, kLogOp, "No bad blocks");
  } else {
    TORV_TRACE(m_log, kLogOp, "Volume has %#x defective blocks", LoadLe32(inode->Raw() + 0x1C));
    // The list ends at the first hole; a damaged map cannot run past the volume.
    for (u64 fileBlock = 0; fileBlock < Ext()->BlocksCount();) {
      u64 device = 0;
      u32 run = 0;
      if ((result = inode->LoadBlocks(fileBlock, kMaxRun, &device, &run, false)) != kOk) break;
      // ~0 marks a hole; a run of 0 would keep the loop from advancing.
      if (device == ~0ULL || run == 0) break;
      // The answer is a 4-byte count, then 8 bytes per run (first block, length): 20 bytes hold
      // two runs, a third needs 28.
      if (4 + 8ull * (runs + 1) > m_requestOutSize) {
        result = kErrMoreData;
        TORV_ERROR(m_log, result, "Bad-block list: %u bytes hold %u runs", m_requestOutSize, runs);
        break;
      }
      StoreLe32(m_requestOut + 4 + 8 * runs, static_cast<u32>(device));
      StoreLe32(m_requestOut + 8 + 8 * runs, run);
      ++runs;
      fileBlock += run;
    }
  }
  // Errors break out of the loop instead of returning, so the inode is released and the runs found
  // so far are still counted.
  inode->Release();
  StoreLe32(m_requestOut, runs);
  *m_requestReturned = 4 + 8 * runs;
  return result == kOk ? kOk : TORV_FAIL(m_log, result);
}

Status CExtFsFileSystem::OnQueryGrowLimit() {
  if (Status s = ResizableHere(); s != kOk) return s;
  constexpr u32 kLogGroupsPerFlex = 0x174;
  constexpr u32 kReservedGdtBlocks = 0xCE;
  constexpr u32 kIncompatMetaBgBit = 0x10;
  const u8* sb = Ext()->Raw();
  const u64 bs = Ext()->BlockSize();
  // The same limit the legacy driver's resize keeps to.
  ExtGrowFigures g;
  g.blockSize = static_cast<u32>(bs);
  g.firstDataBlock = Ext()->FirstDataBlock();
  g.blocksPerGroup = Ext()->BlocksPerGroup();
  g.inodesPerGroup = Ext()->InodesPerGroup();
  // Rounded up to whole blocks: 100 groups with 64-byte descriptors take 6400 bytes, so two
  // 4096-byte blocks.
  g.descBlocks = static_cast<u32>((static_cast<u64>(Ext()->GroupCount()) * Ext()->DescSize() + bs - 1) / bs);
  // The reserved count only applies when the resize-inode feature is on; otherwise it is passed as
  // 0.
  g.reservedGdtBlocks = (Sb32(sb, sbf::kCompat) & kCompatResizeInode) ? Sb16(sb, kReservedGdtBlocks) : 0;
  g.logGroupsPerFlex = sb[kLogGroupsPerFlex];
  g.metaBg = Sb32(sb, sbf::kIncompat) & kIncompatMetaBgBit;
  const u64 blocks = ExtResizeHandOver().GrowLimit(g);
  TORV_TRACE(m_log, kLogOp, "CExtFsFileSystem::OnQueryFsExtend... MaxBlocks = %llx", static_cast<unsigned long long>(blocks));
  // The limit comes back in blocks, but the answer is in bytes.
  StoreLe64(m_requestOut, blocks * bs);
  *m_requestReturned = 8;
  return kOk;
}


CUnixDir* CExtFsFileSystem::NewDirObject() { return new (m_memory) CExtFsDir(this); }

}  // namespace TORV::ExtFS2
