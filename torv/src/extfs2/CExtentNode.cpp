/*
 * Reads and edits one node of an extent tree directly in its bytes, which are either the root
 * inside an inode or a whole block held through m_ref. AttachRoot, Load or Create points m_p at
 * those bytes before anything else may be used. The entry edits neither check capacity nor mark
 * anything dirty, so a block's changes end with Seal, while storing a changed root is left to the
 * inode's owner.
 */
#include "extfs2/CExtentNode.h"

#include "extfs2/CExtSuperBlock.h"
#include "unixfs/Crc.h"
#include "unixfs/Log.h"

namespace TORV::ExtFS2 {

// Bounding max by the buffer size, and entries by max, keeps every counted entry inside the
// buffer. A depth of ~0u accepts any depth up to kMaxDepth.
Status CExtentNode::Check(CExtSuperBlock* sb, u32 size, u32 depth) {
  const u16 entries = Entries(), max = Max(), d = Depth();
  if (LoadLe16(m_p) != kMagic || entries > max || max == 0 || kHeader + kEntry * static_cast<u32>(max) > size ||
      d > kMaxDepth || (depth != ~0u && d != depth)) {
    TORV_ERROR(sb->Log(), kErrCorrupt, "Extent node %llu: magic %#x, entries %u, max %u, depth %u (expected %d)",
               static_cast<unsigned long long>(m_block), LoadLe16(m_p), entries, max, d, static_cast<int>(depth));
    return kErrCorrupt;
  }
  return kOk;
}

Status CExtentNode::AttachRoot(CExtSuperBlock* sb, u8* iblock) {
  Release();
  m_p = iblock;
  m_block = 0;
  return Check(sb, kRootBytes, ~0u);
}

Status CExtentNode::Load(CExtSuperBlock* sb, u64 block, u32 depth) {
  Release();
  if (block < sb->FirstDataBlock() + 1ULL || block >= sb->BlocksCount()) {
    TORV_ERROR(sb->Log(), kErrCorrupt, "Extent node block %llu lies outside the volume",
               static_cast<unsigned long long>(block));
    return kErrCorrupt;
  }
  if (Status s = m_ref.Load(sb, block); s != kOk) return TORV_FAIL(sb->Log(), s);
  m_p = m_ref.GetData();
  m_block = block;
  // A node that fails here is detached again, so the caller never holds a corrupt one.
  if (Status s = Check(sb, sb->BlockSize(), depth); s != kOk) {
    Release();
    return s;
  }
  return kOk;
}

Status CExtentNode::Create(CExtSuperBlock* sb, u64 block, u16 depth) {
  Release();
  if (Status s = m_ref.Load(sb, block, true); s != kOk) return TORV_FAIL(sb->Log(), s);
  m_p = m_ref.GetData();
  m_block = block;
  StoreLe16(m_p, kMagic);
  SetEntries(0);
  // Four bytes stay free for the checksum: a 4096-byte block gives (4096 - 12 - 4) / 12 = 340
  // entries.
  StoreLe16(m_p + 4, static_cast<u16>((sb->BlockSize() - kHeader - 4) / kEntry));
  SetDepth(depth);
  return kOk;
}

void CExtentNode::FormatRoot(u8* iblock) {
  for (u32 i = 0; i < kRootBytes; ++i) iblock[i] = 0;
  StoreLe16(iblock, kMagic);
  StoreLe16(iblock + 4, (kRootBytes - kHeader) / kEntry);
}

void CExtentNode::Release() {
  m_ref.Release();
  m_p = nullptr;
  m_block = 0;
}

void CExtentNode::SetLeaf(u32 i, u32 first, u32 length, u64 start, bool unwritten) {
  u8* e = At(i);
  StoreLe32(e, first);
  // The length field also carries the unwritten state: 5 unwritten blocks are stored as kMaxLength
  // + 5.
  StoreLe16(e + 4, static_cast<u16>(unwritten ? length + kMaxLength : length));
  StoreLe16(e + 6, static_cast<u16>(start >> 32));
  StoreLe32(e + 8, static_cast<u32>(start));
}

void CExtentNode::SetIndex(u32 i, u32 first, u64 child) {
  u8* e = At(i);
  StoreLe32(e, first);
  StoreLe32(e + 4, static_cast<u32>(child));
  StoreLe16(e + 8, static_cast<u16>(child >> 32));
  StoreLe16(e + 10, 0);
}

// Copies from the end down so no entry is overwritten before it has moved. The caller ensures a
// free slot and then fills slot i, which still holds its old bytes.
void CExtentNode::OpenSlot(u32 i) {
  const u32 n = Entries();
  for (u32 k = n; k > i; --k)
    for (u32 b = 0; b < kEntry; ++b) At(k)[b] = At(k - 1)[b];
  SetEntries(n + 1);
}

// Needs at least one entry, as the vacated last slot is zeroed.
void CExtentNode::CloseSlot(u32 i) {
  const u32 n = Entries();
  for (u32 k = i; k + 1 < n; ++k)
    for (u32 b = 0; b < kEntry; ++b) At(k)[b] = At(k + 1)[b];
  for (u32 b = 0; b < kEntry; ++b) At(n - 1)[b] = 0;
  SetEntries(n - 1);
}

// Appends behind the entries already in the target: with 5 entries and from = 3, two move and
// three stay.
void CExtentNode::MoveTail(u32 from, CExtentNode* to) {
  const u32 n = Entries();
  u32 at = to->Entries();
  for (u32 k = from; k < n; ++k, ++at)
    for (u32 b = 0; b < kEntry; ++b) {
      to->At(at)[b] = At(k)[b];
      At(k)[b] = 0;
    }
  to->SetEntries(at);
  SetEntries(from);
}

// The target keeps its own max, since a root and a block differ in capacity.
void CExtentNode::CopyAllTo(CExtentNode* to) const {
  const u32 n = Entries();
  for (u32 k = 0; k < n; ++k)
    for (u32 b = 0; b < kEntry; ++b) to->At(k)[b] = At(k)[b];
  to->SetEntries(n);
  to->SetDepth(Depth());
}

bool CExtentNode::TailMatches(u32 inodeSeed) const {
  if (IsRoot()) return true;
  const u32 tail = kHeader + kEntry * static_cast<u32>(Max());
  return tail + 4 > m_ref.GetSize() || LoadLe32(m_p + tail) == Crc32c(inodeSeed, m_p, tail);
}

// The checksum covers all max slots, used or not, so it must follow the last edit.
Status CExtentNode::Seal(bool checksums, u32 inodeSeed) {
  if (IsRoot()) return kOk;
  const u32 tail = kHeader + kEntry * static_cast<u32>(Max());
  if (checksums && tail + 4 <= m_ref.GetSize()) StoreLe32(m_p + tail, Crc32c(inodeSeed, m_p, tail));
  return m_ref.MarkDirty();
}

}  // namespace TORV::ExtFS2
