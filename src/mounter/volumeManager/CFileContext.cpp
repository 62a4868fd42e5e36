/*
 * Counts the handles on one open path and judges whether a further open may join them. checkAccess
 * weighs an open against the object's read-only and special marks, while checkShare weighs it
 * against the single stored pair of access and sharing. Apart from checkAccess, these methods take
 * the context's lock themselves.
 */
#include "mounter/volumeManager/CFileContext.h"

#include "mounter/volumeManager/CTorvVolume.h"

namespace {

constexpr std::uint32_t kDispositionSupersede = 0, kDispositionOverwrite = 4, kDispositionOverwriteIf = 5;
// FILE_WRITE_DATA, FILE_WRITE_EA, FILE_WRITE_ATTRIBUTES: what an overwrite asks for besides.
constexpr std::uint32_t kOverwriteAccess = 0x112;
// Rights a read-only file refuses (write, append, delete-child and the generic rights among them).
constexpr std::uint32_t kReadOnlyRefused = 0xFEE0FE46;
// Rights that change a file's bytes or size: write and append data, GENERIC_ALL and GENERIC_WRITE.
constexpr std::uint32_t kDataChange = 0x50000006;

constexpr std::uint32_t kRead = CFileContext::kReadData | CFileContext::kExecute;
constexpr std::uint32_t kWrite = CFileContext::kWriteData | CFileContext::kAppendData;
constexpr std::uint32_t kDataOrDelete = kRead | kWrite | CFileContext::kDelete;

// Tests the new open's share mode ns (0 to 3) against what the stored open was granted. A set
// holds one bit per ns value: 0b1010 >> 1 ends in 1 and admits ns 1, while 0b1010 >> 2 ends in 0
// and refuses ns 2.
bool allowedFor(std::uint32_t storedAccess, std::uint32_t ns, std::uint32_t readOnlyShares,
                std::uint32_t writeOnlyShares) {
  bool r = storedAccess & kRead, w = storedAccess & kWrite;
  if (r && w) return ns == 3;
  auto in = [ns](std::uint32_t set) { return (set >> ns) & 1; };
  if (r) return in(readOnlyShares);
  if (w) return in(writeOnlyShares);
  return false;  // the stored open asked for delete only
}

}  // namespace

CFileContext::CFileContext(std::u16string openPath, std::uint32_t access, std::uint32_t share, CTorvObject* obj)
    : object(obj), path(std::move(openPath)), shareAccess(share), desiredAccess(access) {}

std::int32_t CFileContext::addRef() {
  std::lock_guard<std::recursive_mutex> guard(lock);
  return ++references;
}

std::int32_t CFileContext::release() {
  {
    std::lock_guard<std::recursive_mutex> guard(lock);
    if (references > 1) return --references;
    references = 0;
    if (object && object->volume) object->volume->close(object);
    object = nullptr;
  }
  // The guard's scope has ended by now: the mutex is a member and must not be destroyed while
  // locked.
  delete this;
  return 0;
}

bool CFileContext::checkAccess(std::uint32_t disposition, std::uint32_t access) const {
  if (disposition == kDispositionSupersede) access |= kDelete;
  // With access 0x1 an overwrite is judged as 0x113; its 0x2 bit lies in both masks below, so a
  // special or read-only file refuses it.
  if (disposition == kDispositionOverwrite || disposition == kDispositionOverwriteIf) access |= kOverwriteAccess;
  if (object && object->isFile() && object->special && (access & kDataChange)) return false;
  if (!object || !object->isFile() || !object->readOnly) return true;
  return (access & kReadOnlyRefused) == 0;
}

bool CFileContext::checkShare(std::uint32_t access, std::uint32_t share) {
  std::lock_guard<std::recursive_mutex> guard(lock);
  // A stored open without data or delete rights restrains nobody, so the newcomer's pair replaces
  // it.
  if ((desiredAccess & kDataOrDelete) == 0) {
    desiredAccess = access;
    shareAccess = share;
    return true;
  }
  if ((access & kDataOrDelete) == 0) return true;
  if (access & kDelete) {
    if (!(shareAccess & kShareDelete)) return false;
    if (!(access & (kRead | kWrite))) return true;
  }
  // The reverse check: a stored delete right needs a newcomer that shares delete.
  if ((desiredAccess & kDelete) && !(share & kShareDelete)) return false;
  const std::uint32_t ss = shareAccess & 3, ns = share & 3;
  // Allowed sets of ns as bit masks: {1,3} = 0b1010, {2,3} = 0b1100, {0,1,3} = 0b1011, {0,2,3} = 0b1101.
  switch (ss) {
    case 1:
      if (access & kWrite) return false;
      return allowedFor(desiredAccess, ns, 0b1010, 0b1100);
    case 2:
      if (access & kRead) return false;
      return allowedFor(desiredAccess, ns, 0b1010, 0b1100);
    case 3: return allowedFor(desiredAccess, ns, 0b1011, 0b1101);
    default: return false;
  }
}
