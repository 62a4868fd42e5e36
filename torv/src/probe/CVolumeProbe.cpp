/*
 * Finds which file system driver accepts a device, keeps that one mounted, and resolves paths on
 * it. Mount tries the drivers of a static type table one after another and, on success, leaves the
 * file system and its current directory in the probe, where OpenPath, ReleasePath and Close work
 * on them. Paths are held by reference counts: an open path owns one reference on its object and
 * on each ancestor up to the root, and ReleasePath gives back exactly those. Mount owns one more
 * on the root, which Close drops last. Init has to come first, since Mount refuses to run without
 * a memory manager.
 */
#include "probe/CVolumeProbe.h"

#include <cstring>

#include "apfs/CApfsFileSystem.h"
#include "btrfs/CBtrFsFileSystem.h"
#include "extfs2/CExtFsFileSystem.h"
#include "unixfs/CUnixDir.h"
#include "unixfs/CUnixFileSystem.h"
#include "unixfs/Encoding.h"
#include "unixfs/Log.h"
#include "xfs/CXfsFileSystem.h"

namespace TORV {

namespace {

// Mount casts what the APFS row creates to CApfsFileSystem, so that row must keep a factory
// producing this class.
CFileSystem* CreateApfs(api::IMemoryManager* memory, api::IStringManager* strings, api::ITime* time, api::ILog* log) {
  return apfs::CApfsFileSystem::Create(memory, strings, time, log);
}

CFileSystem* CreateBtrfs(api::IMemoryManager* memory, api::IStringManager* strings, api::ITime* time, api::ILog* log) {
  return Btrfs::CBtrFsFileSystem::Create(memory, strings, time, log);
}

CFileSystem* CreateXfs(api::IMemoryManager* memory, api::IStringManager* strings, api::ITime* time, api::ILog* log) {
  return Xfs::CXfsFileSystem::Create(memory, strings, time, log);
}

// One line per driver; a type without factory has no driver in this build.
constexpr FsTypeEntry kTypes[] = {
    {kFsTypeExt2, "torv.ext2", &ExtFS2::CExtFsFileSystem::Create},
    {kFsTypeXfs, "torv.xfs", &CreateXfs},
    {kFsTypeBtrfs, "torv.btrfs", &CreateBtrfs},
    {kFsTypeApfs, "torv.apfs", &CreateApfs},
};

// Null for a type that has no row; callers pass a single type bit, since the comparison is for
// equality and a mask of several bits matches nothing.
const FsTypeEntry* FindType(u32 type) {
  for (const FsTypeEntry& e : kTypes)
    if (e.type == type) return &e;
  return nullptr;
}

// Counted in bytes of the UTF-8 path. With the terminating zero the buffer in OpenPath is 512
// bytes, so a component of 511 bytes fits and one of 512 is refused.
constexpr u32 kMaxComponentUnits = 511;

}  // namespace

const FsTypeEntry* FsTypeTable(u32* count) {
  if (count) *count = sizeof kTypes / sizeof kTypes[0];
  return kTypes;
}

const char* FsModuleName(u32 type) {
  const FsTypeEntry* e = FindType(type);
  return e ? e->module : "torv";
}

// The match is exact and case-sensitive. A null or unknown name gives 0, a mask with which Mount
// tries no driver.
u32 FsTypeMaskByName(const char* name) {
  struct Choice {
    const char* name;
    u32 mask;
  };
  static constexpr Choice kChoices[] = {
      {"auto", kAllFsTypes}, {"apfs", kFsTypeApfs}, {"ext", kFsTypeExt2}, {"btrfs", kFsTypeBtrfs}, {"xfs", kFsTypeXfs},
  };
  for (const Choice& c : kChoices)
    if (name && std::strcmp(c.name, name) == 0) return c.mask;
  return 0;
}

// Only overwrites the pointers and releases nothing, so call it before the first Mount or after
// Close, not while a volume is mounted.
void CVolumeProbe::Init(api::IMemoryManager* memory, const api::PlatformRecord* record) {
  m_memory = memory;
  if (record) {
    m_record = *record;
    m_record.time = nullptr;
    m_time = record->time;
    m_strings = record->strings;
  }
  m_fs = nullptr;
  m_current = nullptr;
  m_devices = nullptr;
  m_deviceCount = 0;
}

CUnixDir* CVolumeProbe::Root() const {
  auto* fs = static_cast<CUnixFileSystem*>(m_fs);
  return fs ? fs->Root() : nullptr;
}

// Returns kOk with the root as current directory. Only kErrWrongFileSystem moves on to the next
// driver; another error ends the search at once, with fsType naming the driver that gave it.
Status CVolumeProbe::Mount(api::IDeviceRWBlock* const* device, api::ITime* time, api::ILog* log, u32* fsType,
                           u32* outFlags, u32 typeMask, u32 options) {
  if (!m_memory || !device) return kErrInvalidArgument;
  // A new mount replaces whatever the probe held.
  if (m_fs) Close();
  // A failed mount leaves its device array allocated while m_fs is null, so Close above did not
  // run and the array is freed here.
  if (m_devices) m_memory->Free(m_devices);
  m_devices = static_cast<api::IDeviceRWBlock**>(m_memory->Alloc(sizeof(api::IDeviceRWBlock*), 0));
  m_deviceCount = 0;
  if (!m_devices) return TORV_FAIL(m_record.log, kErrNoMemory);
  m_devices[0] = *device;
  m_deviceCount = 1;
  if (time) m_time = time;
  u32 localFlags = 0;
  if (!outFlags) outFlags = &localFlags;
  // A driver that knows the volume but refuses it says why in its out flags;
  // the first such answer is what the caller gets when no driver mounts it.
  u32 refusedType = 0, refusedFlags = 0;
  // Walks the bits from lowest to highest until the shift pushes the bit out and t becomes 0, so
  // drivers are tried in order of type value, not of table rows.
  for (u32 t = 1; t != 0; t <<= 1) {
    if (!(t & typeMask)) continue;
    const FsTypeEntry* entry = FindType(t);
    if (!entry || !entry->create) continue;
    if (fsType) *fsType = t;
    api::ILog* fsLog = log;
    if (log) {
      // Each driver tried gets its own sub-log; the one of the driver refused before is closed
      // first. If none can be opened, the driver writes to the caller's log.
      if (m_subLog) m_subLog->Close();
      m_subLog = nullptr;
      api::ILog* sub = nullptr;
      if (log->OpenSubLog(entry->module, &sub) == kOk && sub) {
        m_subLog = sub;
        fsLog = sub;
      }
      m_givenLog = log;
      m_record.log = log;
    }
    auto* fs = entry->create(m_memory, m_strings, m_time, fsLog);
    if (!fs) return TORV_FAIL(m_record.log, kErrNoMemory);
    if (t == kFsTypeApfs) {
      // Secret and snapshot must be set before Init, which is where the driver reads the volume.
      static_cast<apfs::CApfsFileSystem*>(fs)->SetSecret(m_apfsSecret);
      static_cast<apfs::CApfsFileSystem*>(fs)->SetSnapshot(m_apfsSnapshot);
    }
    Status s = fs->Init(m_devices, 1, options, outFlags);
    if (s == kOk) {
      // Set before the mount is complete because Root and OpenPath both work through m_fs; it is
      // cleared again below if either fails.
      m_fs = fs;
      CUnixDir* root = Root();
      if (!root) {
        s = kErrNoRoot;
      } else {
        // The mount's own reference. OpenPath adds a second for the current directory, so
        // releasing paths never brings the root to zero while the volume is mounted.
        root->AddRef();
        CFSObject* current = nullptr;
        s = OpenPath("/", &current);
        if (s == kOk) {
          if (m_current) ReleasePath(m_current);
          m_current = current;
          static_cast<CUnixFileSystem*>(m_fs)->SetCurrentDir(static_cast<CDir*>(current));
          return kOk;
        }
        root->DropRef();
      }
      m_fs = nullptr;
    }
    fs->Release();
    if (s != kErrWrongFileSystem) return TORV_FAIL(m_record.log, s);
    if (*outFlags && !refusedType) {
      refusedType = t;
      refusedFlags = *outFlags;
    }
    *outFlags = 0;
  }
  if (fsType) *fsType = refusedType;
  *outFlags = refusedFlags;
  return kErrWrongFileSystem;
}

// Opens an absolute path from the root or a relative one from the current directory. On success
// the caller owns one reference on the result and on each ancestor, to be returned through
// ReleasePath; on failure *out is null and nothing stays held.
Status CVolumeProbe::OpenPath(const char* path, CFSObject** out) {
  if (!out || !path) return TORV_FAIL(m_record.log, kErrInvalidArgument);
  *out = nullptr;
  if (!m_fs) return kErrNotMounted;
  CUnixDir* root = Root();
  if (!root) return TORV_FAIL(m_record.log, kErrNoRoot);
  CFSObject* current;
  if (*path == '/') {
    current = root;
    ++path;
  } else if (!(current = m_current)) {
    return TORV_FAIL(m_record.log, kErrNoCurrentDir);
  }
  // One reference on the start object and each of its ancestors.
  CFSObject* chainEnd = current;
  for (CFSObject* o = current; o; o = o->GetParent()) {
    o->AddRef();
    chainEnd = o;
  }
  // The parent links did not lead to this volume's root, so the references just taken are undone
  // and the walk is not begun.
  if (chainEnd != root) {
    for (CFSObject* o = current; o; o = o->GetParent()) o->DropRef();
    return TORV_FAIL(m_record.log, kErrBrokenParentChain);
  }
  Status status = kOk;
  char component[kMaxComponentUnits + 1];
  while (*path && status == kOk) {
    const char* slash = m_strings ? static_cast<const char*>(m_strings->FindChar(kEncodingUtf8, path, '/'))
                                  : std::strchr(path, '/');
    const std::size_t length = slash ? static_cast<std::size_t>(slash - path) : std::strlen(path);
    const char* next = slash ? slash + 1 : path + length;
    // Empty components and "." change nothing: "//a/./b/" opens a, then b.
    if (length == 0 || (length == 1 && path[0] == '.')) {
      path = next;
      continue;
    }
    if (length == 2 && path[0] == '.' && path[1] == '.') {
      // At the root ".." stays at the root. Elsewhere only the reference of the level being left
      // is dropped, as the parent already has its own from this path.
      if (current != root) {
        CUnixDir* parent = current->GetParent();
        if (!parent) {
          status = kErrBrokenParentChain;
          break;
        }
        if (current->DropRef() == 0) parent->CloseChild(current);
        current = parent;
      }
      path = next;
      continue;
    }
    if (length > kMaxComponentUnits) {
      status = kErrNameTooLong;
      break;
    }
    std::memcpy(component, path, length);
    component[length] = 0;
    CFSObject* child = nullptr;
    status = static_cast<CDir*>(current)->OpenDir(kEncodingUtf8, component, static_cast<u32>(length), &child, nullptr);
    if (status == kOk) {
      // Adds this path's reference for the new level only; its ancestors got theirs in earlier
      // rounds.
      child->AddRef();
      current = child;
    }
    path = next;
  }
  if (status != kOk) {
    // Here current is the last level reached: if c fails in "/a/b/c", this releases b, a and the
    // root.
    ReleasePath(current);
    return TORV_FAIL(m_record.log, status);
  }
  *out = current;
  return kOk;
}

// Drops one reference on the object and each ancestor, closing those that reach zero. With counts
// b 1, a 2, root 3, releasing /a/b closes b, leaves a at 1 and the root at 2.
Status CVolumeProbe::ReleasePath(CFSObject* object) {
  if (!object) return TORV_FAIL(m_record.log, kErrInvalidArgument);
  if (!m_fs) return kErrNotMounted;
  CUnixDir* root = Root();
  if (!root) return TORV_FAIL(m_record.log, kErrNoRoot);
  Status remembered = kOk;
  bool closing = true;
  CFSObject* o = object;
  while (o != root) {
    // Read before the drop, because o may be gone once its parent has closed it.
    CUnixDir* parent = o->GetParent();
    const u32 left = o->RefCount() ? o->DropRef() : 0;
    if (left == 0) {
      if (closing) {
        if (!parent) return TORV_FAIL(m_record.log, kErrBrokenParentChain);
        if (Status s = parent->CloseChild(o); s != kOk) {
          TORV_TRACE(m_record.log, kLogError, "Error: No File System Integrity!");
          remembered = s;
        }
      } else {
        // A lower level is still referenced, and its path should hold this ancestor too, so a zero
        // count here means the counts disagree. The walk still goes on, so the levels above lose
        // their reference as well.
        TORV_TRACE(m_record.log, kLogError, "Error: No File System Integrity!");
        remembered = kErrCorrupt;
      }
    } else {
      closing = false;
    }
    if (!parent) return TORV_FAIL(m_record.log, kErrBrokenParentChain);
    o = parent;
  }
  // Zero would mean that the mount's own reference was used up by a path.
  if (root->DropRef() == 0) {
    TORV_TRACE(m_record.log, kLogError, "Error: Root is zero!");
    return kErrCorrupt;
  }
  return remembered;
}

Status CVolumeProbe::CloseHandle(void*) { return kErrHandleNotOpen; }

// Can be called again or without a mounted volume: the sub-log and the device array are released
// either way.
void CVolumeProbe::Close() {
  if (m_fs) {
    m_fs->Flush(false);
    if (CUnixDir* root = Root()) {
      if (m_current == root) {
        root->DropRef();
      } else if (m_current) {
        // Needs m_fs still set, since ReleasePath returns early without it.
        ReleasePath(m_current);
      }
      // With the current directory released only the mount's reference should remain; a higher
      // count means a path is still open. This is logged, and closing continues.
      if (root->RefCount() != 1)
        TORV_TRACE(m_record.log, kLogError, "Error: Refference counter of Root Directory is %d!",
                   static_cast<int>(root->RefCount()));
      root->DropRef();
    }
    static_cast<CUnixFileSystem*>(m_fs)->SetCurrentDir(nullptr);
    m_fs->Release();
    m_fs = nullptr;
  }
  m_current = nullptr;
  if (m_subLog) m_subLog->Close();
  m_subLog = nullptr;
  if (m_devices && m_memory) m_memory->Free(m_devices);
  m_devices = nullptr;
  m_deviceCount = 0;
}

}  // namespace TORV
