/*
 * Reads the start of an allocation group in one go, decodes its two headers and accepts them only
 * if both magic numbers and versions match. The members are filled before these checks, so they
 * may be relied on only after Load returns kOk.
 */
#include "xfs/CXfsGroup.h"

#include "unixfs/Log.h"
#include "xfs/CXfsSuperBlock.h"

namespace TORV::Xfs {

Status CXfsGroup::Load(CXfsSuperBlock* sb, u32 number) {
  api::ILog* log = sb->Log();
  api::IMemoryManager* memory = sb->Memory();
  m_number = number;
  const u32 sector = sb->SectorSize();
  // Rounding up makes the read cover at least four sectors: one block at 8 sectors per block, four
  // at 1.
  const u32 perBlock = sb->SectorsPerBlock();
  // The headers sit in the group's second and third sectors.
  const u32 blocks = (perBlock + 3) / perBlock;
  const u32 bytes = blocks * sb->BlockSize();
  auto* buffer = static_cast<u8*>(memory->Alloc(bytes, 0));
  if (!buffer) return TORV_FAIL(log, kErrNoMemory);
  Status s = sb->ReadBlocks(static_cast<u64>(number) * sb->Info().agBlocks, buffer, blocks);
  if (s == kOk) {
    m_agf = DecodeAgf({buffer + sector, kAgfBytes});
    m_agi = DecodeAgi({buffer + 2 * sector, kAgiBytes});
    if (m_agf.magic != kAgfMagic || m_agi.magic != kAgiMagic) {
      TORV_ERROR(log, kErrWrongFileSystem, "Wrong magic number for allocation group %u", number);
      s = kErrWrongFileSystem;
    } else if (m_agf.version != 1 || m_agi.version != 1) {
      TORV_ERROR(log, kErrWrongFileSystem, "Wrong version for allocation group %u", number);
      s = kErrWrongFileSystem;
    }
  }
  // Reached after success and failure alike, so the buffer is freed once.
  memory->Free(buffer);
  return s;
}

}  // namespace TORV::Xfs
