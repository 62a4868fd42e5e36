#include "ext2fs/extfs/CExtEntryNumerator.h"

#include <new>

#include "ext2fs/lib/ext2fs/Ext2Error.h"

namespace TORV::ExtFS {

namespace {

// A directory with more live entries than this is treated as damaged.
constexpr size_t kMaxEntries = 1u << 22;

struct Collect {
  std::vector<CExtEntryNumerator::Entry>* entries;
  bool tooMany = false;
};

int CollectEntry(ext2_ino_t, int, struct ext2_dir_entry* dirent, int, int, char*, void* data) {
  auto* c = static_cast<Collect*>(data);
  if (c->entries->size() >= kMaxEntries) {
    c->tooMany = true;
    return DIRENT_ABORT;
  }
  const int length = ext2fs_dirent_name_len(dirent);
  c->entries->push_back({dirent->inode, ext2fs_dirent_file_type(dirent), std::string(dirent->name, length)});
  return 0;
}

}  // namespace

CExtEntryNumerator* CExtEntryNumerator::Create(api::IMemoryManager* memory, ext2_filsys volume, ext2_ino_t dir,
                                               u32 flags, Status* status) {
  auto* e = new (memory) CExtEntryNumerator();
  if (!e) {
    *status = kErrNoMemory;
    return nullptr;
  }
  e->m_flags = flags;
  Collect c{&e->m_entries};
  errcode_t rc = ext2fs_dir_iterate2(volume, dir, 0, nullptr, &CollectEntry, &c);
  if (rc == 0 && c.tooMany) rc = EXT2_ET_DIR_CORRUPTED;
  if (rc) {
    *status = Ext2ToStatus(rc);
    e->Release();
    return nullptr;
  }
  *status = kOk;
  return e;
}

}  // namespace TORV::ExtFS
