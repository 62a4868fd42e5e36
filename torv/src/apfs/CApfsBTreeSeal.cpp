// Nodes of a sealed volume's file-system tree: each is accepted only when its
// SHA-256 equals the hash its parent's index entry holds (the root's, the
// integrity object's), so a changed node is an error for that node alone.
#include <cstring>

#include "apfs/ApfsSha256.h"
#include "apfs/CApfsBTree.h"
#include "unixfs/Endian.h"
#include "unixfs/Log.h"

namespace TORV::apfs {

namespace {

// Checked mark of a cached block whose hash was computed; the block's tag
// then holds the hash's first 8 bytes, so a later parent naming the same
// block with another hash is still refused.
constexpr u32 kNodeHashChecked = 0x400;

}  // namespace

void CApfsBTree::SetSeal(const u8* rootHash) {
  m_sealed = rootHash != nullptr;
  if (rootHash)
    std::memcpy(m_rootHash, rootHash, sizeof m_rootHash);
  else
    std::memset(m_rootHash, 0, sizeof m_rootHash);
}

Status CApfsBTree::CheckHash(Node* node, const u8* expectedHash) {
  if (!expectedHash) return TORV_FAIL(m_log, kErrCorrupt);
  // Fuzzing builds cannot forge hashes any more than checksums.
  if (!kVerifyChecksums) return kOk;
  CUnixBlock* block = node->ref.Get();
  const u64 expectedTag = LoadLe64(expectedHash);
  if (block && (block->CheckedMarks() & kNodeHashChecked)) {
    if (block->CheckedTag() == expectedTag) return kOk;
  } else {
    u8 digest[kSha256Bytes];
    Sha256({node->data, node->size}, digest);
    if (block) {
      block->SetCheckedTag(LoadLe64(digest));
      block->AddCheckedMarks(kNodeHashChecked);
    }
    if (std::memcmp(digest, expectedHash, kSha256Bytes) == 0) return kOk;
  }
  TORV_ERROR(m_log, kErrCorrupt, "B-tree node 0x%llx of a sealed tree does not match the hash its parent holds",
             static_cast<unsigned long long>(node->block));
  return kErrCorrupt;
}

}  // namespace TORV::apfs
