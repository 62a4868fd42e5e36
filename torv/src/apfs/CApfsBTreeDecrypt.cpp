// Nodes of an encrypted volume's file-system tree: decrypted in the block
// cache, once per cached copy, and accepted only when the result carries a
// valid checksum, so a wrong key or a damaged node is an error and never a
// listing of garbage.
#include "apfs/ApfsFormat.h"
#include "apfs/ApfsKeybag.h"
#include "apfs/CApfsBTree.h"
#include "apfs/CApfsKeys.h"
#include "unixfs/CUnixSuperBlock.h"
#include "unixfs/Log.h"

namespace TORV::apfs {

namespace {

// Checked marks of a cached block (beside the entry-table marks): its
// contents are already plain text, or decrypting them failed (the copy then
// holds neither the stored bytes nor a node, and must never be read as one).
constexpr u32 kNodeDecrypted = 0x100;
constexpr u32 kNodeDecryptFailed = 0x200;

}  // namespace

Status CApfsBTree::DecryptNode(Node* node) {
  CUnixBlock* block = node->ref.Get();
  const u32 marks = block ? block->CheckedMarks() : 0;
  if (marks & kNodeDecryptFailed) {
    TORV_ERROR(m_log, kErrCorrupt, "B-tree node 0x%llx does not decrypt to a valid node",
               static_cast<unsigned long long>(node->block));
    return kErrCorrupt;
  }
  if (marks & kNodeDecrypted) return kOk;
  if (!m_keys || !block || node->size % 512) return TORV_FAIL(m_log, kErrNotSupported);
  // Tweak: the node's physical address in 512-byte units.
  const u64 units = node->size / 512;
  if (node->block > ~0ULL / units) return TORV_FAIL(m_log, kErrCorrupt);
  if (Status s = m_keys->Decrypt(node->block * units, block->Data(), node->size); s != kOk) return TORV_FAIL(m_log, s);
  if (kVerifyChecksums && !ChecksumMatches({node->data, node->size})) {
    block->AddCheckedMarks(kNodeDecryptFailed);
    TORV_ERROR(m_log, kErrCorrupt, "B-tree node 0x%llx does not decrypt to a valid node (wrong key or damage)",
               static_cast<unsigned long long>(node->block));
    return kErrCorrupt;
  }
  block->AddCheckedMarks(kNodeDecrypted);
  return kOk;
}

}  // namespace TORV::apfs
