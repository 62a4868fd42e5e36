// File data of an encrypted volume: each extent is encrypted with AES-XTS
// under the volume key, 512-byte units whose tweaks count on from the
// extent's crypto id (in blocks).
#include <cstring>

#include "apfs/CApfsInode.h"
#include "apfs/CApfsKeys.h"
#include "apfs/CApfsSuperBlock.h"
#include "apfs/CApfsVolume.h"
#include "unixfs/Log.h"

namespace TORV::apfs {

namespace {
constexpr u32 kUnit = 512;
constexpr u32 kChunkBytes = 65536;
// A long run is read in steps of this size, each decrypted in the background
// while the next is read: the read from the page cache and the decryption
// overlap instead of adding up.
constexpr u32 kStepBytes = 256 * 1024;

// Reads `bytes` (whole units) at `offset` of the container into `out` and
// decrypts them there, unit `firstUnit` first.
Status ReadAndDecrypt(CUnixSuperBlock* sb, const CApfsKeys* keys, u64 offset, u64 firstUnit, u8* out, u32 bytes) {
  if (bytes <= kStepBytes) {
    Status status = sb->ReadBytes(offset, out, bytes);
    return status == kOk ? keys->Decrypt(firstUnit, out, bytes) : status;
  }
  Status status = kOk;
  for (u32 done = 0; done < bytes && status == kOk; done += kStepBytes) {
    const u32 step = bytes - done < kStepBytes ? bytes - done : kStepBytes;
    status = sb->ReadBytes(offset + done, out + done, step);
    if (status == kOk) status = keys->BeginDecrypt(firstUnit + done / kUnit, out + done, step);
  }
  // Every step begun is waited for, even after a failed read.
  const Status finished = keys->FinishDecrypts();
  return status == kOk ? finished : status;
}
}  // namespace

bool CApfsInode::HasDriverFlag() { return m_volume && m_volume->Keys(); }

Status CApfsInode::ReadDecrypted(u64 deviceBlock, u64 offset, u8* out, u32 bytes) {
  api::ILog* log = m_superBlock->Log();
  api::IMemoryManager* memory = m_superBlock->Memory();
  const CApfsKeys* keys = m_volume->Keys();
  const u64 blockSize = m_superBlock->BlockSize();
  const u64 unitsPerBlock = blockSize / kUnit;
  const u64 cryptoId = m_lastExtent.cryptoId;
  if (cryptoId == 0) {
    TORV_ERROR(log, kErrCorrupt, "inode 0x%llx: an extent of an encrypted volume has crypto id 0, which names no key",
               static_cast<unsigned long long>(ObjectId()));
    return kErrCorrupt;
  }
  const u64 blockInExtent = deviceBlock - m_lastExtent.physical;
  if (blockInExtent > ~0ULL - cryptoId || cryptoId + blockInExtent > ~0ULL / unitsPerBlock) return TORV_FAIL(log, kErrCorrupt);
  const u64 firstUnit = (cryptoId + blockInExtent) * unitsPerBlock;
  Status status = kOk;
  u64 at = offset;  // from the start of deviceBlock
  // Whole units straight into the caller's buffer, decrypted there: no copy, and
  // one read for the whole run.
  if ((at & (kUnit - 1)) == 0 && bytes >= kUnit) {
    const u32 whole = bytes & ~(kUnit - 1);
    status = ReadAndDecrypt(m_superBlock, keys, deviceBlock * blockSize + at, firstUnit + at / kUnit, out, whole);
    if (status != kOk) return TORV_FAIL(log, status);
    out += whole;
    at += whole;
    bytes -= whole;
    if (!bytes) return kOk;
  }
  // A unit cut by the start or the end of the range goes through a scratch buffer.
  u8* scratch = static_cast<u8*>(memory->Alloc(kChunkBytes, 0));
  if (!scratch) return TORV_FAIL(log, kErrNoMemory);
  while (bytes && status == kOk) {
    const u64 alignedAt = at & ~static_cast<u64>(kUnit - 1);
    const u32 head = static_cast<u32>(at - alignedAt);
    const u32 take = bytes < kChunkBytes - head ? bytes : kChunkBytes - head;
    const u32 span = (head + take + kUnit - 1) & ~(kUnit - 1);
    status = m_superBlock->ReadBytes(deviceBlock * blockSize + alignedAt, scratch, span);
    if (status == kOk) status = keys->Decrypt(firstUnit + alignedAt / kUnit, scratch, span);
    if (status == kOk) {
      std::memcpy(out, scratch + head, take);
      out += take;
      at += take;
      bytes -= take;
    }
  }
  memory->Free(scratch);
  return status == kOk ? kOk : TORV_FAIL(log, status);
}

}  // namespace TORV::apfs
