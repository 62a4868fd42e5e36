/*
 * Mounts a volume by setting up its superblock object and then opening the root directory, and
 * answers queries about the volume as a whole. Init has to succeed first, because the version,
 * identifier, object counts and root inode number are read from the superblock it creates, and the
 * volume name from the label it copies. Directory access starts from the objects that NewDirObject
 * makes.
 */
#include "xfs/CXfsFileSystem.h"

#include "unixfs/CUnixFile.h"
#include "unixfs/Encoding.h"
#include "unixfs/Log.h"
#include "xfs/CXfsDir.h"
#include "xfs/CXfsSuperBlock.h"

namespace TORV::Xfs {

CXfsFileSystem::CXfsFileSystem(api::IMemoryManager* memory, api::IStringManager* strings, api::ITime* time,
                               api::ILog* log)
    : CUnixFileSystem(memory, strings, time, log) {
  TORV_TRACE(log, kLogStep, "CXfsFileSystem::CXfsFileSystem");
}

CXfsFileSystem* CXfsFileSystem::Create(api::IMemoryManager* memory, api::IStringManager* strings, api::ITime* time,
                                       api::ILog* log) {
  if (!memory) return nullptr;
  return new (memory) CXfsFileSystem(memory, strings, time, log);
}

CXfsSuperBlock* CXfsFileSystem::Volume() const { return static_cast<CXfsSuperBlock*>(m_superBlock); }

u64 CXfsFileSystem::RootId() const { return Volume()->Info().rootIno; }

// Starts from the inodes that exist and adds what the free blocks could hold, then applies the
// percentage limit. With 8 inodes per block (log 3), icount 64, ifree 10, fdblocks 1000, dblocks
// 2000 and imaxPct 25, the sum is 8064. The share is 500 blocks, cut to 496 for chunks of 8, so
// total is 3968 and free is 3968 - 54 = 3914.
Status CXfsFileSystem::GetVolumeCounts(VolumeCounts* counts) {
  if (!counts) return TORV_FAIL(m_log, kErrInvalidArgument);
  *counts = VolumeCounts{};
  if (!Volume()) return TORV_FAIL(m_log, kErrInvalidArgument);
  const SuperBlockInfo& sb = Volume()->Info();
  constexpr u64 kMostInodes = (1ULL << 56) - 1;  // the largest inode number
  constexpr u64 kInodesPerChunk = 64;
  const u32 perBlockLog = sb.inoPerBlockLog < 32 ? sb.inoPerBlockLog : 31;
  // Capped before the shift below, so that a huge block count cannot push bits out of the 64-bit
  // value.
  const u64 freeBlocks = sb.fdblocks < (kMostInodes >> perBlockLog) ? sb.fdblocks : (kMostInodes >> perBlockLog);
  u64 total = sb.icount + (freeBlocks << perBlockLog);
  if (total > kMostInodes) total = kMostInodes;
  if (sb.imaxPct) {
    // Whole inode chunks within the share, as the kernel rounds it.
    const u64 chunkBlocks = (kInodesPerChunk >> perBlockLog) ? (kInodesPerChunk >> perBlockLog) : 1;
    // Whole hundreds and remainder are scaled apart, so that dblocks is never multiplied as a
    // whole and cannot overflow: 1050 blocks at 25 percent give 250 + 12 = 262.
    const u64 shareBlocks = sb.dblocks / 100 * sb.imaxPct + sb.dblocks % 100 * sb.imaxPct / 100;
    const u64 most = (shareBlocks / chunkBlocks * chunkBlocks) << perBlockLog;
    if (total > most) total = most;
  }
  if (total < sb.icount) total = sb.icount;  // more in use than the share allows: what is there
  const u64 used = sb.icount > sb.ifree ? sb.icount - sb.ifree : 0;
  counts->totalObjects = total;
  // The subtraction cannot go below zero.
  counts->freeObjects = total - (used < total ? used : total);
  return kOk;
}

Status CXfsFileSystem::Init(api::IDeviceRWBlock* const* devices, u32 count, u32 options, u32* outFlags) {
  if (!devices || count == 0 || !devices[0]) return TORV_FAIL(m_log, kErrInvalidArgument);
  if (Status s = CUnixFileSystem::Init(devices, count, options, outFlags); s != kOk) return TORV_FAIL(m_log, s);
  if (!m_superBlock && !(m_superBlock = new (m_memory) CXfsSuperBlock(m_memory, m_log)))
    return TORV_FAIL(m_log, kErrNoMemory);
  if (Status s = Volume()->InitCopy(m_devices[0], m_strings, m_time, outFlags, 0, false); s != kOk)
    return s == kErrWrongFileSystem ? s : TORV_FAIL(m_log, s);
  // The on-disk name may fill all 12 bytes without a terminator, so the 13th byte of m_label is
  // kept for the zero.
  m_memory->Copy(m_label, Volume()->Info().fname, 12);
  m_label[12] = 0;
  TORV_TRACE(m_log, kLogParams, "Volume inited as XFS");
  // Has to follow InitCopy, since RootId takes the root inode number from the loaded superblock.
  if (Status s = OpenRoot(); s != kOk) return TORV_FAIL(m_log, s);
  return kOk;
}

void CXfsFileSystem::GetVersion(u8* major, u8* minor) {
  if (major) *major = Volume() ? static_cast<u8>(Volume()->Info().Version()) : 0;
  if (minor) *minor = 0;
}

const u8* CXfsFileSystem::GetVolumeId(u32* length) {
  CXfsSuperBlock* sb = Volume();
  const bool ready = sb && sb->IsInitialised();
  if (length) *length = ready ? 16 : 0;
  return ready ? sb->Info().uuid : nullptr;
}

const char* CXfsFileSystem::GetVolumeName(u32* length) {
  if (length) *length = m_strings ? m_strings->Length(kEncodingUtf8, m_label) : 0;
  return m_label;
}

CUnixDir* CXfsFileSystem::NewDirObject() { return new (m_memory) CXfsDir(this); }

}  // namespace TORV::Xfs
