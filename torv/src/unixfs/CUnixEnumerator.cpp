/*
 * Holds what an enumeration works with: a UTF-8 pattern, a position and one block of the
 * directory. Init has to succeed first, because it sets the inode, block size and pattern that
 * ReadBlock and Matches depend on. ReadBlock then transfers the block selected by m_blockIndex
 * through the directory inode, using a buffer kept until destruction.
 */
#include "unixfs/CUnixEnumerator.h"

#include "unixfs/CUnixFileSystem.h"
#include "unixfs/CUnixInode.h"
#include "unixfs/CUnixSuperBlock.h"
#include "unixfs/Encoding.h"
#include "unixfs/Log.h"

namespace TORV {

CUnixEnumerator::~CUnixEnumerator() {
  api::IMemoryManager* memory = MemoryOf(this);
  if (m_pattern) memory->Free(m_pattern);
  if (m_block) memory->Free(m_block);
}

Status CUnixEnumerator::Init(CUnixFileSystem* fs, CUnixInode* dirInode, u32 encoding, const void* pattern,
                             u32 units, u32 flags) {
  if (!fs || !pattern) return kErrInvalidArgument;
  api::ILog* log = fs->Log();
  api::IMemoryManager* memory = MemoryOf(this);
  m_fs = fs;
  m_superBlock = fs->SuperBlock();
  m_strings = fs->Strings();
  // Room for one more character than allowed, so an over-long conversion shows.
  char utf8[kMaxPatternBytes + 4];
  const char* text = static_cast<const char*>(pattern);
  u32 length = units;
  // Without a string manager, text in one-byte units is taken as it stands and wider units are
  // refused.
  if (EncodingBase(encoding) != kEncodingUtf8 && m_strings) {
    if (Status s = m_strings->Convert(encoding, pattern, units, kEncodingUtf8, utf8, sizeof utf8, &length); s != kOk)
      return TORV_FAIL(log, s);
    text = utf8;
  } else if (EncodingUnitSize(encoding) != 1) {
    return TORV_FAIL(log, kErrBadEncoding);
  }
  if (length == 0 || length > kMaxPatternBytes) return TORV_FAIL(log, kErrNameTooLong);
  // The buffer only grows: a 5-byte pattern leaves a capacity of 6, which a later 3-byte one
  // reuses. The old pattern is freed only once the new allocation has succeeded, so running out of
  // memory leaves it intact.
  if (length + 1 > m_patternCapacity) {
    char* copy = static_cast<char*>(memory->Alloc(length + 1, 0));
    if (!copy) return TORV_FAIL(log, kErrNoMemory);
    if (m_pattern) memory->Free(m_pattern);
    m_pattern = copy;
    m_patternCapacity = length + 1;
  }
  memory->Copy(m_pattern, text, length);
  m_pattern[length] = 0;
  m_patternLength = length;
  m_matchAll = length == 1 && m_pattern[0] == '*';
  m_flags = flags;
  m_dirInode = dirInode;
  m_position = 0;  // a re-initialised enumerator starts over
  m_blockIndex = 0;
  m_blockSize = m_superBlock ? m_superBlock->BlockSize() : 0;
  m_patternHash = m_matchAll ? 0 : HashName(m_pattern, m_patternLength);
  return kOk;
}

bool CUnixEnumerator::Matches(const char* name, u32 length) const {
  if (m_matchAll) return true;
  // The length test comes first, so a name that merely begins with the pattern is refused.
  return name && length == m_patternLength && MemoryOf(this)->Compare(name, m_pattern, length) == 0;
}

Status CUnixEnumerator::Modify(const void*, u32) { return kErrNotSupported; }

Status CUnixEnumerator::ReadBlock(bool write) {
  api::ILog* log = m_fs ? m_fs->Log() : nullptr;
  if (!m_dirInode || m_blockSize == 0) return TORV_FAIL(log, kErrInvalidArgument);
  if (!m_block) {
    m_block = static_cast<u8*>(MemoryOf(this)->Alloc(m_blockSize, api::IMemoryManager::kAllocZeroed));
    if (!m_block) return TORV_FAIL(log, kErrNoMemory);
  }
  // Set before the transfer, so it stays true even when the write fails.
  if (write) m_written = true;
  u32 done = 0;
  const Status s = m_dirInode->ReadWrite(m_blockIndex * m_blockSize, &done, m_block, m_blockSize, write);
  return s == kOk ? kOk : TORV_FAIL(log, s);
}

}  // namespace TORV
