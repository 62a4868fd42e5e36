#include "mounter/volumeManager/CTorvVolume.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "common/CLogger.h"
#include "common/CScopeTracer.h"
#include "common/LogLevels.h"
#include "mounter/volumeManager/EngineFileSystems.h"
#include "mounter/volumeManager/NameTranslation.h"
#include "platform/NameTranslation.h"
#include "platform/Unicode.h"
#include "unixfs/Encoding.h"

#define VOLUME_ERROR(line, format, ...)                                                                         \
  CLogger::instance().report(0, 0, LOG_LEVEL_ERROR,                                                           \
                             "#####ERROR( src\\mounter\\volumeManager\\CTorvVolume line %d ): " format "\n", \
                             line __VA_OPT__(, ) __VA_ARGS__)

namespace {

using TORV::u32;

// Scope-trace selectors of the operations.
constexpr u32 kVolumeTraceCreate = 0x1, kVolumeTraceRead = 0x2, kVolumeTraceWrite = 0x4, kVolumeTraceUnlink = 0x8,
              kVolumeTraceRename = 0x10, kVolumeTraceClose = 0x20, kVolumeTraceReadDir = 0x40,
              kVolumeTraceVolumeInfo = 0x80, kVolumeTraceMount = 0x100, kVolumeTraceUnmount = 0x200,
              kVolumeTraceGetSize = 0x800, kVolumeTraceSetSize = 0x1000, kVolumeTraceSetAttr = 0x2000,
              kVolumeTraceGetAttr = 0x4000;
constexpr u32 kVolumeTracePath = 0x80000000;  // a trace bit, not a level bit
constexpr u32 kVolumeTraceSuccess = 0x4000000;

constexpr u32 kEngineEndOfDirectory = 0xA000100E;
// Where objects unlinked while open wait for their last close (see hold).
constexpr std::string_view kHoldingFolder = "/lost+found";
constexpr std::u16string_view kHoldingFolderPath = u"/lost+found";
constexpr std::string_view kHeldPrefix = ".open-unlinked-";
// Set on what hold moves there (its number as text): the clean-up of a later
// mount removes only what carries it. A trusted attribute, so that no
// unprivileged user can put it on a file of theirs.
constexpr std::string_view kHeldMark = "trusted.tessory.held";
constexpr u32 kControlClearDirty = 18;
constexpr std::size_t kVolumeIdBytes = 16;
// The engine's object-information mask bit of the owner, group and permission bits.
constexpr u32 kMaskOwnerAndMode = 0x200;

std::string childPath(const std::string& parentPath, std::string_view name) {
  std::string path = parentPath;
  if (path != "/") path += '/';
  path.append(name);
  return path;
}

bool isDotName(const TORV::FileInfo& record) {
  if (TORV::EncodingUnitSize(record.nameEncoding) == 2) {
    auto unit = [&](int i) { return record.name[2 * i] | (record.name[2 * i + 1] << 8); };
    return (record.nameLength == 1 && unit(0) == '.') || (record.nameLength == 2 && unit(0) == '.' && unit(1) == '.');
  }
  return (record.nameLength == 1 && record.name[0] == '.') ||
         (record.nameLength == 2 && record.name[0] == '.' && record.name[1] == '.');
}

}  // namespace

// ---- mount and unmount ----

CTorvVolume* CTorvVolume::mount(api::IMemoryManager* memory, api::IStringManager* strings, api::ITime* time,
                                api::ILog* log, api::IDeviceRWBlock* device, std::uint32_t fsType,
                                const UgmRecord& ugm, bool readOnly, std::uint32_t* initFlags,
                                const FileSystemFactory& factory, TORV::Status* engineStatus) {
  CScopeTracer trace("CTorvVolume::mount", 0, kVolumeTraceMount);
  if (initFlags) *initFlags = 0;
  if (!memory || !strings || !time || !log || !device) {
    VOLUME_ERROR(335, "Bad params:( 0x%p, 0x%p, 0x%p, 0x%p )", static_cast<void*>(memory),
                 static_cast<void*>(strings), static_cast<void*>(time), static_cast<void*>(log));
    if (device) device->Release();  // the device is the volume's in every case
    return nullptr;
  }
  auto* volume = new (std::nothrow) CTorvVolume();
  if (!volume) {
    VOLUME_ERROR(342, "Can not allocate memory for volume object");
    device->Release();
    return nullptr;
  }
  const NtStatus status = volume->doMount(memory, strings, time, log, device, fsType, ugm, readOnly, initFlags, factory,
                                           engineStatus);
  if (status != STATUS_SUCCESS) {
    VOLUME_ERROR(349, "FAILED, status = 0x%X", status);
    delete volume;
    return nullptr;
  }
  volume->m_fsType = fsType;
  CLogger::instance().report(0, kVolumeTraceSuccess, 0, "SUCCESS\n");
  return volume;
}

NtStatus CTorvVolume::doMount(api::IMemoryManager* memory, api::IStringManager* strings, api::ITime* time,
                              api::ILog* log, api::IDeviceRWBlock* device, std::uint32_t fsType,
                              const UgmRecord& ugm, bool readOnly, std::uint32_t* initFlags,
                              const FileSystemFactory& factory, TORV::Status* engineStatus) {
  CScopeTracer trace("CTorvVolume::doMount", 0, kVolumeTraceMount);
  std::lock_guard<std::mutex> guard(m_lock);
  std::uint32_t flags = 0;
  if (initFlags) *initFlags = 0;
  if (!memory || !strings || !time || !log || !device) {
    VOLUME_ERROR(138, "Bad params:( 0x%p, 0x%p, 0x%p, 0x%p )", static_cast<void*>(memory),
                 static_cast<void*>(strings), static_cast<void*>(time), static_cast<void*>(log));
    return STATUS_INVALID_PARAMETER;
  }
  m_device = device;
  m_time = time;
  // The APFS driver cannot write: its mounts are read-only whatever the device says.
  m_readOnly = (readOnly || fsType == kFsTypeApfs) ? 1 : 0;
  m_ugm = ugm;

  m_fileSystem = factory ? factory(memory, strings, time, log) : createEngineFileSystem(fsType, memory, strings, time, log);
  if (!m_fileSystem) {
    VOLUME_ERROR(185, "Can not create a file system");
    return STATUS_ACCESS_DENIED;
  }
  api::IDeviceRWBlock* devices[] = {device};
  const TORV::Status initStatus = m_fileSystem->Init(devices, 1, 0, &flags);
  if (engineStatus) *engineStatus = initStatus;
  if (TORV::Status s = initStatus; s != TORV::kOk) {
    if (initFlags) *initFlags = flags;
    VOLUME_ERROR(196, "Can not create a file system");
    return torvStatusToNtStatus(s);
  }
  if (initFlags) *initFlags = flags;
  if (flags & kInitFlagReadOnly) {
    CLogger::instance().report(0, 0, LOG_LEVEL_SERVICE, "RO mode activated( Flag EXTFS2_FLAGS_READONLY_SUPPORT is on )\n");
    m_readOnly = 1;
  }
  TORV::CDir* engineRoot = m_fileSystem->GetRoot();
  if (!engineRoot) {
    VOLUME_ERROR(209, "m_pFileSystem->OpenRoot returned 0 but root dir is nullptr");
    return 12;
  }
  if (!engineRoot->IsDir()) {
    VOLUME_ERROR(216, "root FSObject type is not dir");
    return 20;
  }
  if (!m_readOnly) {
    if (TORV::Status s = m_fileSystem->SetVolumeInfo(nullptr, 0, 0, nullptr, 1); s != TORV::kOk)
      return torvStatusToNtStatus(s);
  }
  TORV::FileInfo record{};
  if (TORV::Status s = engineRoot->GetObjectInfo(&record); s != TORV::kOk) {
    VOLUME_ERROR(235, "Can not get info about root dir");
    return torvStatusToNtStatus(s);
  }
  record.nameEncoding = TORV::kEncodingUtf8;
  record.nameLength = 1;
  record.name[0] = '/';
  record.attributes |= TORV::kAttrDirectory;  // the root is wrapped as a directory whatever its record says
  m_root = static_cast<CTorvDir*>(wrapObject(nullptr, engineRoot, record));
  if (!m_root) {
    VOLUME_ERROR(247, "Can not create CTorvObject");
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  if (!m_readOnly) removeHeld();
  return STATUS_SUCCESS;
}

NtStatus CTorvVolume::holdingFolder(bool create, CTorvObject** out) {
  *out = nullptr;
  CTorvObject* found = nullptr;
  NtStatus status = parsePath(kHoldingFolderPath, &found, true, nullptr);
  if (status == STATUS_SUCCESS) {
    if (found->isDir() && found->engineObject) {
      *out = found;
      return STATUS_SUCCESS;
    }
    if (found->isDir())
      closeDirHlpr(found);
    else
      closeFileHlpr(found);
    return STATUS_OBJECT_NAME_COLLISION;
  }
  if (found) closeDirHlpr(found);  // the root, when the name is missing
  if (status != STATUS_OBJECT_NAME_NOT_FOUND || !create) return status;
  // Gone (deleted by hand): made again, as e2fsck would, owner-only.
  constexpr u32 kFolderMode = 040700;
  const std::string name = std::string(kHoldingFolder).substr(1);
  TORV::CFSObject* made = nullptr;
  changed();
  const TORV::Status s = m_root->engineDir()->Create(TORV::kEncodingUtf8, name.data(), static_cast<u32>(name.size()),
                                                     kFolderMode, nullptr, 0, 0, &made);
  if (made) made->Release();
  if (s != TORV::kOk) return torvStatusToNtStatus(s);
  status = parsePath(kHoldingFolderPath, &found, true, nullptr);
  if (status == STATUS_SUCCESS && found->isDir()) {
    *out = found;
    return STATUS_SUCCESS;
  }
  if (found) closeDirHlpr(found);
  return status == STATUS_SUCCESS ? STATUS_OBJECT_NAME_COLLISION : status;
}

namespace {

// The number a held name carries (".open-unlinked-<id>" or "...-<id>-<n>"),
// 0 when the name is not one of ours.
std::uint64_t heldNumber(std::string_view name) {
  if (!name.starts_with(kHeldPrefix)) return 0;
  name.remove_prefix(kHeldPrefix.size());
  const std::string_view digits = name.substr(0, name.find('-'));
  if (digits.empty() || digits.size() > 19 || (digits.size() > 1 && digits[0] == '0')) return 0;
  std::uint64_t number = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return 0;
    number = number * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (digits.size() == name.size()) return number;
  const std::string_view suffix = name.substr(digits.size() + 1);
  if (suffix.empty() || suffix[0] == '0' ||
      !std::all_of(suffix.begin(), suffix.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return 0;
  return number;
}

constexpr u32 kModeTypeMask = 0170000, kModeFile = 0100000, kModeFolder = 0040000;

// Whether an entry of the holding folder is what hold left there: the object
// its name numbers, a file with no other link or an empty folder, carrying
// the mark hold set. Whatever else bears such a name (made by hand, another
// link of a live file, a damaged entry) is not the mount's to remove.
bool isHeldByUs(TORV::CDir* folder, std::string_view name, std::uint64_t number) {
  TORV::CFSObject* object = nullptr;
  TORV::FileInfo record{};
  if (folder->Open(TORV::kEncodingUtf8, name.data(), static_cast<u32>(name.size()), &object, &record) != TORV::kOk ||
      !object)
    return false;
  bool ours = record.id == number;
  const u32 type = record.mode & kModeTypeMask;
  if (ours && type == kModeFile) {
    ours = record.linkCount == 1;
  } else if (ours && type == kModeFolder) {
    bool empty = false;
    TORV::u32 folders = 0, files = 0;
    ours = record.linkCount <= 2 &&
           static_cast<TORV::CDir*>(object)->GetDirInfo(&empty, &folders, &files) == TORV::kOk && empty;
  } else {
    ours = false;
  }
  if (ours) {
    const std::string wanted = std::to_string(number);
    char mark[24] = {};
    u32 length = 0;
    ours = object->GetXattr(kHeldMark.data(), static_cast<u32>(kHeldMark.size()), mark, sizeof mark, &length) ==
               TORV::kOk &&
           std::string_view(mark, length) == wanted;
  }
  object->Release();
  return ours;
}

}  // namespace

void CTorvVolume::removeHeld() {
  CTorvObject* folder = nullptr;
  if (holdingFolder(false, &folder) != STATUS_SUCCESS) return;
  TORV::CDir* engineDir = static_cast<CTorvDir*>(folder)->engineDir();
  std::vector<std::pair<std::string, std::uint64_t>> named;
  TORV::CEntryNumerator* enumerator = nullptr;
  if (engineDir->StartFind(&enumerator, TORV::kEnumNamesOnly) == TORV::kOk) {
    auto record = std::make_unique<TORV::FileInfo>();
    for (;;) {
      *record = TORV::FileInfo{};
      if (engineDir->FindNext(enumerator, record.get()) != TORV::kOk) break;
      std::string name = recordNameUtf8(*record);
      if (const std::uint64_t number = heldNumber(name); number) named.emplace_back(std::move(name), number);
    }
    enumerator->Release();
  }
  for (const auto& [name, number] : named) {
    if (!isHeldByUs(engineDir, name, number)) {
      CLogger::instance().report(0, 0, LOG_LEVEL_SERVICE, "%s%s is not one this service held: left alone\n",
                                 std::string(kHoldingFolder).c_str(), ("/" + name).c_str());
      continue;
    }
    changed();
    const TORV::Status s = engineDir->Unlink(TORV::kEncodingUtf8, name.data(), static_cast<u32>(name.size()));
    if (s != TORV::kOk) VOLUME_ERROR(258, "Can not remove %s left by an earlier mount: 0x%X", name.c_str(), s);
  }
  closeDirHlpr(folder);
}

void CTorvVolume::dropCachedObjects() {
  for (auto it = m_objectCache.begin(); it != m_objectCache.end();) {
    if (it->second == m_root) {
      ++it;
      continue;
    }
    delete it->second;
    it = m_objectCache.erase(it);
  }
}

NtStatus CTorvVolume::unmount() {
  CScopeTracer trace("CTorvVolume::unmount", 0, kVolumeTraceUnmount);
  std::lock_guard<std::mutex> guard(m_lock);
  // The engine objects of the dropped wrappers are closed by the file system's release.
  dropCachedObjects();
  if (!m_fileSystem || m_readOnly) return STATUS_SUCCESS;
  TORV::Status s = m_fileSystem->Flush(true);
  if (s == TORV::kOk) s = m_fileSystem->IoControl(kControlClearDirty, nullptr, 0, nullptr, 0, nullptr);
  if (s == TORV::kOk) m_changedSince.reset();
  return torvStatusToNtStatus(s);
}

void CTorvVolume::changed() {
  if (!m_readOnly && !m_changedSince) m_changedSince = std::chrono::steady_clock::now();
}

NtStatus CTorvVolume::syncLocked() {
  if (!m_fileSystem || m_readOnly) return STATUS_SUCCESS;
  // Cleared first: a failed write-back is tried again at the next change, not
  // in a loop every second.
  m_changedSince.reset();
  return torvStatusToNtStatus(m_fileSystem->Flush(true));
}

NtStatus CTorvVolume::syncOlderThan(std::chrono::steady_clock::duration age) {
  std::lock_guard<std::mutex> guard(m_lock);
  if (!m_changedSince || std::chrono::steady_clock::now() - *m_changedSince < age) return STATUS_SUCCESS;
  CScopeTracer trace("CTorvVolume::syncOlderThan", 0, kVolumeTraceClose);
  return syncLocked();
}

CTorvVolume::~CTorvVolume() {
  dropCachedObjects();
  m_objectCache.clear();
  delete m_root;  // the engine root belongs to the file system
  if (m_fileSystem) m_fileSystem->Release();
  if (m_device) m_device->Release();
}

std::size_t CTorvVolume::cachedObjects() {
  std::lock_guard<std::mutex> guard(m_lock);
  return m_objectCache.size();
}

// ---- objects and paths ----

CTorvObject* CTorvVolume::wrapObject(CTorvObject* parent, TORV::CFSObject* engineObject,
                                     const TORV::FileInfo& record) {
  CTorvObject* object;
  if (record.attributes & TORV::kAttrDirectory)
    object = new (std::nothrow) CTorvDir(record, engineObject, parent, this);
  else
    object = new (std::nothrow) CTorvFile(record, engineObject, parent, this);
  if (!object) {
    VOLUME_ERROR(483, "Can not allocate memory");
    return nullptr;
  }
  auto [it, inserted] = m_objectCache.emplace(object->path, object);
  if (!inserted) {
    // Another spelling of a cached name (a case-insensitive volume): keep one wrapper per path.
    delete object;
    engineObject->Release();
    ++it->second->references;
    return it->second;
  }
  return object;
}

void CTorvVolume::destroyObject(CTorvObject* object, bool releaseEngineObject) {
  if (releaseEngineObject) (void)object->flush(true);
  auto it = m_objectCache.find(object->path);
  if (it != m_objectCache.end() && it->second == object) m_objectCache.erase(it);
  delete object;
}

void CTorvVolume::closeDirHlpr(CTorvObject* object) {
  CScopeTracer trace("CTorvVolume::closeDirHlpr", 0, kVolumeTraceClose);
  while (object) {
    CTorvObject* parent = object->parent;
    if (!parent) {  // the root is never destroyed here
      --object->references;
      return;
    }
    if (--object->references <= 0) destroyObject(object, true);
    object = parent;
  }
}

void CTorvVolume::closeFileHlpr(CTorvObject* object) {
  CScopeTracer trace("CTorvVolume::closeFileHlpr", 0, kVolumeTraceClose);
  CTorvObject* parent = object->parent;
  if (!parent) {
    --object->references;
    return;
  }
  if (--object->references <= 0) destroyObject(object, true);
  closeDirHlpr(parent);
}

namespace {

// A name of a Windows path as the engine has it: what Windows forbids in a
// name comes back from the private-use characters it crossed in, and bytes
// the Linux side escaped come back as they were.
std::string engineName(std::u16string_view windowsName) { return platform::fromWindowsName(windowsName); }

}  // namespace

NtStatus CTorvVolume::parsePathHlpr(CTorvObject* parent, std::u16string_view component, CTorvObject** out) {
  CScopeTracer trace("CTorvVolume::parsePathHlpr", kVolumeTracePath, 0);
  *out = nullptr;
  // The engine's form is measured below; no name takes more units than bytes.
  if (component.empty() || component.size() >= kMaxEngineNameBytes) return STATUS_OBJECT_PATH_INVALID;
  const std::string name = engineName(component);
  // No engine name holds '/' (a Windows ':' becomes one); asking would alias
  // the cache entry of a deeper path.
  if (name.find('/') != std::string::npos) return STATUS_OBJECT_NAME_NOT_FOUND;
  if (name.size() >= kMaxEngineNameBytes) return STATUS_OBJECT_PATH_INVALID;

  const std::string path = childPath(parent->path, name);
  if (auto it = m_objectCache.find(path); it != m_objectCache.end()) {
    ++it->second->references;
    *out = it->second;
    return STATUS_SUCCESS;
  }
  if (!parent->isDir() || !parent->engineObject) return STATUS_OBJECT_PATH_NOT_FOUND;
  TORV::FileInfo record{};
  TORV::CFSObject* engineObject = nullptr;
  const TORV::Status s = static_cast<CTorvDir*>(parent)->engineDir()->Open(
      TORV::kEncodingUtf8, name.data(), static_cast<u32>(name.size()), &engineObject, &record);
  if (s != TORV::kOk) return torvStatusToNtStatus(s);
  if (!engineObject) return STATUS_OBJECT_NAME_NOT_FOUND;
  if (record.nameLength == 0) {  // keep the path well formed whatever the driver reports
    record.nameEncoding = TORV::kEncodingUtf8;
    record.nameLength = static_cast<TORV::u16>(name.size());
    std::memcpy(record.name, name.data(), name.size());
  }
  CTorvObject* object = wrapObject(parent, engineObject, record);
  if (!object) {
    engineObject->Release();
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  *out = object;
  return STATUS_SUCCESS;
}

NtStatus CTorvVolume::parsePath(std::u16string_view path, CTorvObject** out, bool resolveLast, std::string* lastName) {
  CScopeTracer trace("CTorvVolume::parsePath", kVolumeTracePath, 0);
  *out = nullptr;
  if (lastName) lastName->clear();
  if (!m_fileSystem || !m_root || path.empty() || path[0] != u'/') {
    VOLUME_ERROR(679, "Bad params( m_pFileSystem - %p, name - %s )", static_cast<void*>(m_fileSystem),
                 platform::utf16ToUtf8(path).c_str());
    return STATUS_INVALID_PARAMETER;
  }
  ++m_root->references;
  if (path == u"/") {
    *out = m_root;
    return STATUS_SUCCESS;
  }
  CTorvObject* current = m_root;
  std::size_t start = 1;
  for (std::size_t slash; (slash = path.find(u'/', start)) != std::u16string_view::npos; start = slash + 1) {
    CTorvObject* child = nullptr;
    NtStatus status = parsePathHlpr(current, path.substr(start, slash - start), &child);
    if (status != STATUS_SUCCESS) {
      if (status == STATUS_OBJECT_NAME_NOT_FOUND) status = STATUS_OBJECT_PATH_NOT_FOUND;
      closeDirHlpr(current);
      return status;
    }
    if (!child->isDir()) {
      closeFileHlpr(child);
      return STATUS_OBJECT_PATH_NOT_FOUND;
    }
    current = child;
  }
  const std::u16string_view last = path.substr(start);
  // The last name goes on to a create, an unlink or a rename: in the engine's
  // form, as the lookups on the way took theirs.
  if (lastName) *lastName = engineName(last);
  if (!resolveLast) {
    *out = current;
    return STATUS_SUCCESS;
  }
  CTorvObject* object = nullptr;
  const NtStatus status = parsePathHlpr(current, last, &object);
  if (status == STATUS_OBJECT_NAME_NOT_FOUND) {
    *out = current;
    return status;
  }
  if (status != STATUS_SUCCESS) {
    closeDirHlpr(current);
    if (lastName) lastName->clear();
    return status;
  }
  *out = object;
  return STATUS_SUCCESS;
}

NtStatus CTorvVolume::lookup(std::u16string_view path, CTorvObject** object, std::u16string* lastName) {
  CScopeTracer trace("CTorvVolume::lookup", kVolumeTracePath, 0);
  std::lock_guard<std::mutex> guard(m_lock);
  if (lastName) lastName->clear();
  if (!object) return STATUS_INVALID_PARAMETER;
  std::string last;
  const NtStatus status = parsePath(path, object, true, &last);
  if (lastName && !last.empty()) *lastName = platform::bytesToUtf16(last);
  return status;
}

NtStatus CTorvVolume::create(CTorvObject* parent, std::u16string_view name, const UgmRecord& ugm, CTorvObject** out,
                             bool storeOwner) {
  CScopeTracer trace("CTorvVolume::create", 0, kVolumeTraceCreate);
  std::lock_guard<std::mutex> guard(m_lock);
  if (out) *out = nullptr;
  if (!m_fileSystem || !parent || name.empty() || !out) {
    VOLUME_ERROR(827, "Bad params( m_pFileSystem - %p, pParent - %p, name - %s )", static_cast<void*>(m_fileSystem),
                 static_cast<void*>(parent), platform::utf16ToUtf8(name).c_str());
    return STATUS_INVALID_PARAMETER;
  }
  if (m_readOnly) return STATUS_MEDIA_WRITE_PROTECTED;
  if (!parent->isDir() || !parent->engineObject) return STATUS_NOT_A_DIRECTORY;
  changed();
  const std::string utf8 = platform::utf16ToBytes(name);
  if (utf8.size() >= kMaxEngineNameBytes) return STATUS_OBJECT_PATH_INVALID;
  // A Windows ':' names the engine's '/', which no name may hold.
  if (utf8.find('/') != std::string::npos) return STATUS_OBJECT_NAME_INVALID;
  // The engine's creation primitive takes no owner: a writable driver applies
  // its own, and the one asked for is set on the new object right after.
  TORV::CFSObject* engineObject = nullptr;
  TORV::Status s = static_cast<CTorvDir*>(parent)->engineDir()->Create(
      TORV::kEncodingUtf8, utf8.data(), static_cast<u32>(utf8.size()), static_cast<u32>(ugm.mode), nullptr, 0, 0,
      &engineObject);
  TORV::FileInfo record{};
  if (s == TORV::kOk && !engineObject) s = TORV::kErrNotFound;
  if (s == TORV::kOk) s = engineObject->GetObjectInfo(&record);
  if (s == TORV::kOk && storeOwner && (record.owner != static_cast<u32>(ugm.uid) || record.group != static_cast<u32>(ugm.gid))) {
    record.owner = static_cast<u32>(ugm.uid);
    record.group = static_cast<u32>(ugm.gid);
    s = engineObject->SetObjectInfo(&record, kMaskOwnerAndMode);
    if (s == TORV::kOk) s = engineObject->GetObjectInfo(&record);
    // The name stays, owned by the driver's choice: the caller is told the create failed.
    if (s != TORV::kOk) VOLUME_ERROR(884, "Can not give the new object its owner %d:%d", ugm.uid, ugm.gid);
  }
  if (s != TORV::kOk) {
    VOLUME_ERROR(883, "Torv returned 0x%X", s);
    if (engineObject) engineObject->Release();
    return torvStatusToNtStatus(s);
  }
  CTorvObject* object = wrapObject(parent, engineObject, record);
  if (!object) {
    CLogger::instance().report(0, 0, LOG_LEVEL_ERROR, "Can not create a torv object\n");
    engineObject->Release();
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  // The new object's ancestor references are the ones the caller's lookup of
  // the parent took.
  *out = object;
  return STATUS_SUCCESS;
}

// ---- data ----

NtStatus CTorvVolume::read(CTorvObject* object, std::uint64_t offset, void* buffer, std::uint32_t count,
                           std::uint32_t* done) {
  CScopeTracer trace("CTorvVolume::read", 0, kVolumeTraceRead);
  std::lock_guard<std::mutex> guard(m_lock);
  return transfer(object, offset, buffer, count, done, false);
}

NtStatus CTorvVolume::write(CTorvObject* object, std::uint64_t offset, const void* buffer, std::uint32_t count,
                            std::uint32_t* done) {
  CScopeTracer trace("CTorvVolume::write", 0, kVolumeTraceWrite);
  std::lock_guard<std::mutex> guard(m_lock);
  changed();
  // A write only reads the buffer.
  return transfer(object, offset, const_cast<void*>(buffer), count, done, true);
}

NtStatus CTorvVolume::transfer(CTorvObject* object, std::uint64_t offset, void* buffer, std::uint32_t count,
                               std::uint32_t* done, bool writing) {
  if (done) *done = 0;
  if (!object || !buffer || !m_fileSystem || !done) {
    VOLUME_ERROR(writing ? 985 : 902, "Bad params( pObj - 0x%p; pBuffer - 0x%p; m_pFileSystem - 0x%p )",
                 static_cast<void*>(object), buffer, static_cast<void*>(m_fileSystem));
    return STATUS_INVALID_PARAMETER;
  }
  if (count == 0) return STATUS_SUCCESS;
  if (!object->engineObject) {
    VOLUME_ERROR(writing ? 1002 : 919, "Bad params( CTorvFile object )");
    return STATUS_ACCESS_DENIED;
  }
  if (!object->isFile()) return STATUS_FILE_IS_A_DIRECTORY;
  TORV::CFile* file = static_cast<CTorvFile*>(object)->engineFile();
  auto* bytes = static_cast<std::uint8_t*>(buffer);
  while (*done < count) {
    const std::uint64_t position = offset + *done;
    std::uint32_t step = 0;
    const TORV::Status s = writing ? file->Write(&position, &step, bytes + *done, count - *done)
                                   : file->Read(&position, &step, bytes + *done, count - *done);
    if (s != TORV::kOk) {
      // Bytes the engine took are in the file: the caller learns their count
      // now and the failure (a full volume) when it writes the rest.
      if (writing && *done + step > 0) {
        *done += std::min(step, count - *done);
        return STATUS_SUCCESS;
      }
      if (writing)
        CLogger::instance().report(0, 0, kVolumeTraceWrite, "FAILED Error - 0x%X\n", s);
      else
        VOLUME_ERROR(934, "FAILED. Torv error - 0x%x", s);
      return torvStatusToNtStatus(s);
    }
    if (step == 0) break;  // end of file, or the engine took nothing more: the count so far
    *done += std::min(step, count - *done);
  }
  return STATUS_SUCCESS;
}

// ---- namespace changes ----

NtStatus CTorvVolume::unlink(std::u16string_view path) {
  CScopeTracer trace("CTorvVolume::unlink", 0, kVolumeTraceUnlink);
  std::lock_guard<std::mutex> guard(m_lock);
  changed();
  if (!m_fileSystem || path.empty()) {
    VOLUME_ERROR(1083, "Bad params");
    return STATUS_INVALID_PARAMETER;
  }
  CTorvObject* parent = nullptr;
  std::string last;
  const NtStatus status = parsePath(path, &parent, false, &last);
  if (status != STATUS_SUCCESS) return status;
  const TORV::Status s =
      static_cast<CTorvDir*>(parent)->engineDir()->Unlink(TORV::kEncodingUtf8, last.data(), static_cast<u32>(last.size()));
  closeDirHlpr(parent);
  if (s == TORV::kOk) m_held.erase(platform::utf16ToUtf8(path));
  return torvStatusToNtStatus(s);
}

NtStatus CTorvVolume::hold(std::u16string_view path, CTorvObject* object, std::u16string* heldAt) {
  CScopeTracer trace("CTorvVolume::hold", 0, kVolumeTraceUnlink);
  heldAt->clear();
  if (!object || path.empty()) return STATUS_INVALID_PARAMETER;
  {
    std::lock_guard<std::mutex> guard(m_lock);
    if (!m_fileSystem) return STATUS_INVALID_PARAMETER;
    if (m_readOnly) return STATUS_MEDIA_WRITE_PROTECTED;
    CTorvObject* folder = nullptr;
    if (NtStatus status = holdingFolder(true, &folder); status != STATUS_SUCCESS) return status;
    closeDirHlpr(folder);
  }
  // Marked before it moves, so that a crash in between leaves nothing held
  // unmarked. A file that keeps other names is not marked: its held name
  // goes at the last close and it lives on under the others. Unmarked, a
  // held name that outlives a crash stays for e2fsck or its owner to judge.
  const bool marked = mark(object, true);
  // The inode number makes the name unique among the held; a name taken
  // all the same (made by hand, or the one a held object is unlinked from)
  // gets a suffix.
  NtStatus status = STATUS_OBJECT_NAME_COLLISION;
  for (int attempt = 0; attempt < 8 && status == STATUS_OBJECT_NAME_COLLISION; ++attempt) {
    *heldAt = platform::utf8ToUtf16(heldName(object, attempt));
    if (*heldAt != path) status = rename(path, object, *heldAt);
  }
  if (status != STATUS_SUCCESS) {
    heldAt->clear();
    if (marked) mark(object, false);
    return status;
  }
  std::lock_guard<std::mutex> guard(m_lock);
  m_held[platform::utf16ToUtf8(*heldAt)] = object->id;
  return status;
}

bool CTorvVolume::mark(CTorvObject* object, bool held) {
  std::lock_guard<std::mutex> guard(m_lock);
  return markLocked(object, held);
}

bool CTorvVolume::markLocked(CTorvObject* object, bool held) {
  if (!object->engineObject) return false;
  if (!held)
    return object->engineObject->SetXattr(kHeldMark.data(), static_cast<u32>(kHeldMark.size()), nullptr, 0, 0) ==
           TORV::kOk;
  TORV::FileInfo record{};
  if (object->engineObject->GetObjectInfo(&record) != TORV::kOk) return false;
  if ((record.mode & kModeTypeMask) == kModeFile && record.linkCount != 1) return false;
  const std::string number = std::to_string(object->id);
  changed();
  const TORV::Status s = object->engineObject->SetXattr(kHeldMark.data(), static_cast<u32>(kHeldMark.size()),
                                                        number.data(), static_cast<u32>(number.size()), 0);
  if (s != TORV::kOk) VOLUME_ERROR(571, "Can not mark %s as held: 0x%X", object->path.c_str(), s);
  return s == TORV::kOk;
}

NtStatus CTorvVolume::rename(std::u16string_view oldPath, CTorvObject* object, std::u16string_view newPath) {
  CScopeTracer trace("CTorvVolume::rename", 0, kVolumeTraceRename);
  std::lock_guard<std::mutex> guard(m_lock);
  return move(oldPath, object, newPath, false, nullptr, nullptr, {});
}

NtStatus CTorvVolume::renameOver(std::u16string_view oldPath, CTorvObject* object, std::u16string_view newPath,
                                 CTorvObject* displaced, std::u16string* heldAt) {
  CScopeTracer trace("CTorvVolume::renameOver", 0, kVolumeTraceRename);
  if (heldAt) heldAt->clear();
  std::lock_guard<std::mutex> guard(m_lock);
  if (!displaced) return move(oldPath, object, newPath, true, nullptr, nullptr, {});
  if (!heldAt || !m_fileSystem) return STATUS_INVALID_PARAMETER;
  if (m_readOnly) return STATUS_MEDIA_WRITE_PROTECTED;
  CTorvObject* folder = nullptr;
  if (NtStatus status = holdingFolder(true, &folder); status != STATUS_SUCCESS) return status;
  // Marked before it moves, as hold marks what it holds.
  const bool marked = markLocked(displaced, true);
  NtStatus status = STATUS_OBJECT_NAME_COLLISION;
  for (int attempt = 0; attempt < 8 && status == STATUS_OBJECT_NAME_COLLISION; ++attempt) {
    const std::string name = heldName(displaced, attempt);
    status = move(oldPath, object, newPath, true, displaced, folder, name);
    if (status == STATUS_SUCCESS) *heldAt = platform::utf8ToUtf16(name);
  }
  if (status != STATUS_SUCCESS && marked) markLocked(displaced, false);
  closeDirHlpr(folder);
  return status;
}

std::string CTorvVolume::heldName(const CTorvObject* object, int attempt) {
  return std::string(kHoldingFolder) + "/" + std::string(kHeldPrefix) + std::to_string(object->id) +
         (attempt ? "-" + std::to_string(attempt) : "");
}

NtStatus CTorvVolume::move(std::u16string_view oldPath, CTorvObject* object, std::u16string_view newPath, bool over,
                           CTorvObject* displaced, CTorvObject* holdFolder, const std::string& heldAt) {
  changed();
  const std::string oldUtf8 = platform::utf16ToUtf8(oldPath), newUtf8 = platform::utf16ToUtf8(newPath);
  if (!m_fileSystem || !object || oldPath.empty() || newPath.empty()) {
    VOLUME_ERROR(1142, "Bad params( srcFileName - %s, newFileName - %s, m_pFileSystem - 0x%p, pSrcObject - 0x%p )",
                 oldUtf8.c_str(), newUtf8.c_str(), static_cast<void*>(m_fileSystem), static_cast<void*>(object));
    return STATUS_INVALID_PARAMETER;
  }
  CTorvObject *oldParent = nullptr, *newParent = nullptr;
  std::string oldName, newName;
  NtStatus status = parsePath(oldPath, &oldParent, false, &oldName);
  if (status != STATUS_SUCCESS) return status;
  status = parsePath(newPath, &newParent, false, &newName);
  if (status != STATUS_SUCCESS) {
    closeDirHlpr(oldParent);
    return status;
  }
  TORV::Status s = TORV::kOk;
  if (oldName.size() > kMaxEngineNameBytes - 1 || newName.size() >= kMaxEngineNameBytes) {
    status = STATUS_OBJECT_PATH_INVALID;
  } else if (newName.find('/') != std::string::npos) {
    status = STATUS_OBJECT_NAME_INVALID;
  } else if (!object->engineObject) {
    status = STATUS_ACCESS_DENIED;
  } else {
    TORV::CDir* from = static_cast<CTorvDir*>(oldParent)->engineDir();
    TORV::CDir* to = static_cast<CTorvDir*>(newParent)->engineDir();
    if (!over) {
      s = from->Rename(TORV::kEncodingUtf8, oldName.data(), static_cast<u32>(oldName.size()), to, TORV::kEncodingUtf8,
                       newName.data(), static_cast<u32>(newName.size()));
    } else {
      const std::string held = heldAt.substr(heldAt.rfind('/') + 1);
      s = from->RenameOver(TORV::kEncodingUtf8, oldName.data(), static_cast<u32>(oldName.size()), to,
                           TORV::kEncodingUtf8, newName.data(), static_cast<u32>(newName.size()),
                           holdFolder ? static_cast<CTorvDir*>(holdFolder)->engineDir() : nullptr, held.data(),
                           static_cast<u32>(held.size()));
    }
    CLogger::instance().report(0, 0, kVolumeTraceRename, "Torv returned 0x%X\n", s);
    status = torvStatusToNtStatus(s);
  }
  if (status == STATUS_SUCCESS) {
    // A holding name renamed away is a name again; one renamed over is gone.
    m_held.erase(oldUtf8);
    m_held.erase(newUtf8);
    if (displaced && holdFolder) m_held[heldAt] = displaced->id;
    // The displaced object leaves the name first, for the object to take it.
    if (displaced && holdFolder) follow(displaced, holdFolder, heldAt.substr(heldAt.rfind('/') + 1));
    follow(object, newParent, newName);
  }
  closeDirHlpr(oldParent);
  closeDirHlpr(newParent);
  return status;
}

void CTorvVolume::follow(CTorvObject* object, CTorvObject* newParent, const std::string& newName) {
  if (object->parent != newParent) {
    // Every reference held on the object (its own opens and those of its
    // cached children) pins the ancestors: all of them move to the new chain.
    CTorvObject* previous = object->parent;
    const std::int32_t moved = std::max(object->references, 1);
    for (CTorvObject* p = newParent; p; p = p->parent) p->references += moved;
    object->parent = newParent;
    for (std::int32_t i = 0; i < moved; ++i) closeDirHlpr(previous);
  }
  // The object and everything cached below it move to their new paths.
  const std::string from = object->path, to = childPath(newParent->path, newName);
  if (from == to) return;
  // A name taken over: what the cache held there is no longer reachable by it.
  const auto taken = m_objectCache.find(to);
  if (taken != m_objectCache.end() && taken->second != object) return;
  std::vector<CTorvObject*> moved;
  for (auto& [key, cached] : m_objectCache)
    if (key == from || key.starts_with(from + "/")) moved.push_back(cached);
  for (CTorvObject* cached : moved) {
    m_objectCache.erase(cached->path);
    cached->path = to + cached->path.substr(from.size());
    m_objectCache.emplace(cached->path, cached);
  }
}

NtStatus CTorvVolume::close(CTorvObject* object) {
  CScopeTracer trace("CTorvVolume::close", 0, kVolumeTraceClose);
  std::lock_guard<std::mutex> guard(m_lock);
  if (!object || !m_fileSystem) {
    VOLUME_ERROR(1251, "Bad params( pObj - 0x%p, m_pFileSystem - 0x%p )", static_cast<void*>(object),
                 static_cast<void*>(m_fileSystem));
    return STATUS_INVALID_PARAMETER;
  }
  if (!object->engineObject) return STATUS_ACCESS_DENIED;
  // A close writes the object's inode back (and may delete an unlinked one).
  changed();
  if (object->isDir()) {
    CLogger::instance().report(0, 0, kVolumeTraceClose, "Flush dir\n");
    closeDirHlpr(object);
  } else {
    CLogger::instance().report(0, 0, kVolumeTraceClose, "Flush file\n");
    closeFileHlpr(object);
  }
  return STATUS_SUCCESS;
}

// ---- sizes and attributes ----

NtStatus CTorvVolume::getFileSize(CTorvObject* object, std::uint64_t* size) {
  CScopeTracer trace("CTorvVolume::getFileSize", 0, kVolumeTraceGetSize);
  std::lock_guard<std::mutex> guard(m_lock);
  if (size) *size = 0;
  if (!object || !object->engineObject || !size) return STATUS_INVALID_PARAMETER;
  if (!object->isFile()) return STATUS_FILE_IS_A_DIRECTORY;
  std::uint64_t valid = 0, allocated = 0;
  const TORV::Status s = static_cast<CTorvFile*>(object)->engineFile()->GetSize(size, &valid, &allocated);
  if (s != TORV::kOk) *size = 0;
  return torvStatusToNtStatus(s);
}

NtStatus CTorvVolume::setFileSize(CTorvObject* object, std::uint64_t size) {
  CScopeTracer trace("CTorvVolume::setFileSize", 0, kVolumeTraceSetSize);
  std::lock_guard<std::mutex> guard(m_lock);
  if (!object || !object->engineObject) return STATUS_INVALID_PARAMETER;
  if (!object->isFile()) return STATUS_FILE_IS_A_DIRECTORY;
  std::uint64_t allocated = 0;
  changed();
  return torvStatusToNtStatus(static_cast<CTorvFile*>(object)->engineFile()->SetSize(&size, 0, &allocated));
}

NtStatus CTorvVolume::setTimes(CTorvObject* object, const std::uint64_t* lastAccess,
                               const std::uint64_t* lastWrite) {
  CScopeTracer trace("CTorvVolume::setTimes", 0, kVolumeTraceSetAttr);
  // The engine's object-information mask bits of the times.
  constexpr std::uint32_t kMaskModification = 0x4, kMaskAccess = 0x10, kMaskChange = 0x20;
  std::lock_guard<std::mutex> guard(m_lock);
  if (!object || !object->engineObject) return STATUS_INVALID_PARAMETER;
  if (m_readOnly) return STATUS_MEDIA_WRITE_PROTECTED;
  if (!lastAccess && !lastWrite) return STATUS_SUCCESS;
  TORV::FileInfo record{};
  // Setting times is a change of the inode: its change time moves to now.
  const std::uint64_t now = m_time ? m_time->Now() : 0;
  record.changeTime = now;
  std::uint32_t mask = now ? kMaskChange : 0;
  if (lastAccess) {
    record.accessTime = *lastAccess;
    mask |= kMaskAccess;
  }
  if (lastWrite) {
    record.modificationTime = *lastWrite;
    mask |= kMaskModification;
  }
  changed();
  return torvStatusToNtStatus(object->engineObject->SetObjectInfo(&record, mask));
}

NtStatus CTorvVolume::setAttr(CTorvObject* object, std::uint32_t attributes) {
  CScopeTracer trace("CTorvVolume::setAttr", 0, kVolumeTraceSetAttr);
  std::lock_guard<std::mutex> guard(m_lock);
  if (!object || !object->engineObject) return STATUS_INVALID_PARAMETER;
  if (m_readOnly) return STATUS_MEDIA_WRITE_PROTECTED;
  // The driver takes the change now, so that its answer is the caller's: an
  // inode it cannot change must not look changed until the next open.
  const std::uint8_t before = object->readOnly;
  object->readOnly = (attributes & FILE_ATTRIBUTE_READONLY) ? 1 : 0;
  TORV::FileInfo record{};
  std::uint32_t mask = 0;
  object->fillObjectInfo(record, mask);
  changed();
  const TORV::Status s = object->engineObject->SetObjectInfo(&record, mask);
  if (s != TORV::kOk) object->readOnly = before;
  return torvStatusToNtStatus(s);
}

std::uint64_t CTorvVolume::objectNumber(std::uint64_t engineId) const {
  return m_fileSystem ? m_fileSystem->ObjectNumber(engineId) : engineId;
}

NtStatus CTorvVolume::getAttr(CTorvObject* object, std::uint32_t* attributes, std::uint32_t* links, FileTimes* times,
                              std::uint64_t* number, std::uint64_t* allocated, UnixOwnership* ownership,
                              bool* nameless) {
  CScopeTracer trace("CTorvVolume::getAttr", 0, kVolumeTraceGetAttr);
  std::lock_guard<std::mutex> guard(m_lock);
  if (attributes) *attributes = 0;
  if (links) *links = 0;
  if (times) *times = FileTimes{};
  if (nameless) *nameless = false;
  if (!object || !attributes || !links || !times) return STATUS_INVALID_PARAMETER;
  *attributes = object->windowsAttributes();
  *links = object->links;
  TORV::FileInfo record{};
  if (object->engineObject && object->engineObject->GetObjectInfo(&record) == TORV::kOk) {
    // The count now: another name of the file may have gone since it was
    // opened. (An open object keeps a name, held if need be: an engine that
    // says 0 does not count.)
    if (record.linkCount != 0) *links = record.linkCount;
    times->creation = record.creationTime;
    times->lastAccess = record.accessTime;
    times->lastWrite = record.modificationTime;
    times->change = record.changeTime;
    if (number) *number = objectNumber(record.id);
    if (allocated) *allocated = record.allocatedSize;
    // A driver that keeps Unix modes gives the type bits with them.
    if (ownership && (record.mode & TORV::kModeTypeMask) != 0)
      *ownership = UnixOwnership{record.mode & 07777u, record.owner, record.group};
  }
  // A holding name keeps an unlinked open file on the disk; to its programs
  // it is no link. A folder removed while open has no links at all, as
  // through the kernel (its "." no longer counts either).
  for (const auto& [name, id] : m_held) {
    if (id != object->id) continue;
    if (!object->isFile()) {
      *links = 0;
      if (nameless) *nameless = true;
    } else if (*links > 0) {
      --*links;
    }
  }
  return STATUS_SUCCESS;
}

NtStatus CTorvVolume::flush(CTorvObject* object) {
  CScopeTracer trace("CTorvVolume::flush", 0, kVolumeTraceClose);
  std::lock_guard<std::mutex> guard(m_lock);
  if (!object) return STATUS_INVALID_PARAMETER;
  const NtStatus status = object->flush(false);
  if (status != STATUS_SUCCESS) return status;
  return syncLocked();
}

// ---- directories ----

std::uint32_t CTorvVolume::formFileAttributes(const TORV::FileInfo& record) {
  CScopeTracer trace("CTorvVolume::formFileAttributes", 0, kVolumeTraceReadDir);
  if (record.attributes == 0) return FILE_ATTRIBUTE_NORMAL;
  if (record.attributes & TORV::kAttrDirectory) return FILE_ATTRIBUTE_DIRECTORY;
  return record.attributes & TORV::kAttrReadOnly;
}

bool CTorvVolume::convertFileInfo2FindData(const TORV::FileInfo& record, FindData* findData) {
  CScopeTracer trace("CTorvVolume::convertFileInfo2FindData", 0, kVolumeTraceReadDir);
  *findData = FindData{};
  const std::uint32_t unit = TORV::EncodingUnitSize(record.nameEncoding);
  if (unit == 0 || record.nameLength >= kMaxPath || record.nameLength * unit > TORV::kFileInfoNameBytes) return false;
  std::u16string name;
  if (unit == 2) {
    name.resize(record.nameLength);
    for (std::size_t i = 0; i < name.size(); ++i)
      name[i] = static_cast<char16_t>(record.name[2 * i] | (record.name[2 * i + 1] << 8));
  } else {
    name = platform::utf8ToUtf16(std::string_view(reinterpret_cast<const char*>(record.name), record.nameLength));
  }
  if (name.size() >= kMaxPath) return false;
  findData->dwFileAttributes = formFileAttributes(record);
  if (!name.empty() && name[0] == u'.') findData->dwFileAttributes |= FILE_ATTRIBUTE_HIDDEN;
  if (!(record.attributes & TORV::kAttrDirectory)) {
    findData->nFileSizeHigh = static_cast<std::uint32_t>(record.size >> 32);
    findData->nFileSizeLow = static_cast<std::uint32_t>(record.size);
  }
  std::copy(name.begin(), name.end(), findData->cFileName);
  findData->ftCreationTime = FileTime::from(record.creationTime);
  findData->ftLastAccessTime = FileTime::from(record.accessTime);
  findData->ftLastWriteTime = FileTime::from(record.modificationTime);
  return true;
}

NtStatus CTorvVolume::readDir(CTorvObject* dir, FindData* findData, TORV::CEntryNumerator** enumerator) {
  CScopeTracer trace("CTorvVolume::readDir", 0, kVolumeTraceReadDir);
  std::lock_guard<std::mutex> guard(m_lock);
  return findEntry(dir, nullptr, 0, findData, enumerator);
}

NtStatus CTorvVolume::listNames(CTorvObject* dir, const std::function<bool(const TORV::FileInfo&)>& each) {
  CScopeTracer trace("CTorvVolume::listNames", 0, kVolumeTraceReadDir);
  std::lock_guard<std::mutex> guard(m_lock);
  if (!m_fileSystem || !dir) return STATUS_INVALID_PARAMETER;
  if (!dir->isDir() || !dir->engineObject) return STATUS_NOT_A_DIRECTORY;
  TORV::CDir* engineDir = static_cast<CTorvDir*>(dir)->engineDir();
  TORV::CEntryNumerator* enumerator = nullptr;
  if (TORV::Status s = engineDir->StartFind(&enumerator, TORV::kEnumNamesOnly); s != TORV::kOk) {
    VOLUME_ERROR(1438, "TORV::CDir::StartFind failed. Error code is 0x%x", s);
    return torvStatusToNtStatus(s);
  }
  auto record = std::make_unique<TORV::FileInfo>();
  NtStatus status;
  for (;;) {
    *record = TORV::FileInfo{};
    if (TORV::Status s = engineDir->FindNext(enumerator, record.get()); s != TORV::kOk) {
      status = torvStatusToNtStatus(s);
      break;
    }
    if (!each(*record)) {
      status = STATUS_SUCCESS;
      break;
    }
  }
  enumerator->Release();
  return status == STATUS_OBJECT_NAME_NOT_FOUND ? STATUS_SUCCESS : status;
}

NtStatus CTorvVolume::readDir(CTorvObject* dir, std::u16string_view name, FindData* findData,
                              TORV::CEntryNumerator** enumerator) {
  CScopeTracer trace("CTorvVolume::readDir", 0, kVolumeTraceReadDir);
  std::lock_guard<std::mutex> guard(m_lock);
  const std::string wanted = platform::utf16ToBytes(name);
  NtStatus found = STATUS_SUCCESS;
  if (enumerator && !*enumerator && lookupEntry(dir, wanted, findData, &found)) return found;
  return findEntry(dir, &wanted, 0, findData, enumerator);
}

bool CTorvVolume::lookupEntry(CTorvObject* dir, const std::string& wanted, FindData* findData, NtStatus* status) {
  // The driver's own lookup goes through a folder's index (an ext htree, a
  // B-tree) where a listing would load every entry: a rename's check of its
  // target name must not cost time in proportion to the folder.
  if (!m_fileSystem || !dir || !findData || !dir->isDir() || !dir->engineObject || wanted.empty() ||
      wanted.size() >= kMaxEngineNameBytes)
    return false;
  *findData = FindData{};
  TORV::CDir* engineDir = static_cast<CTorvDir*>(dir)->engineDir();
  const auto units = static_cast<u32>(wanted.size());
  TORV::FileInfo record{};
  const TORV::Status s = engineDir->Lookup(TORV::kEncodingUtf8, wanted.data(), units, &record);
  if (s == kEngineEndOfDirectory) {
    *status = STATUS_OBJECT_NAME_NOT_FOUND;
    return true;
  }
  // A folder that folds case or normalises finds another spelling of the
  // name, which is not the entry asked for; a driver whose lookup follows a
  // symbolic link describes its target, not the entry (the numbers differ).
  // Those and any failure are left to the listing, which compares names
  // byte for byte and shows each entry as it is.
  TORV::u64 entry = 0;
  if (s != TORV::kOk || recordNameUtf8(record) != wanted ||
      engineDir->LookupId(TORV::kEncodingUtf8, wanted.data(), units, &entry, false) != TORV::kOk ||
      entry != record.id || !convertFileInfo2FindData(record, findData))
    return false;
  *status = STATUS_SUCCESS;
  return true;
}

NtStatus CTorvVolume::findEntry(CTorvObject* dir, const std::string* wanted, std::uint32_t findFlags, FindData* findData,
                                TORV::CEntryNumerator** enumerator) {
  if (findData) *findData = FindData{};
  if (!m_fileSystem || !dir || !findData || !enumerator) {
    VOLUME_ERROR(wanted ? 1504 : 1469, "Bad params( m_pFileSystem - %p, pDir - %p )", static_cast<void*>(m_fileSystem),
                 static_cast<void*>(dir));
    return STATUS_INVALID_PARAMETER;
  }
  if (!dir->isDir() || !dir->engineObject) return STATUS_NOT_A_DIRECTORY;
  if (wanted && wanted->size() >= kMaxEngineNameBytes) return STATUS_OBJECT_PATH_INVALID;
  TORV::CDir* engineDir = static_cast<CTorvDir*>(dir)->engineDir();
  if (!*enumerator) {
    if (TORV::Status s = engineDir->StartFind(enumerator, findFlags); s != TORV::kOk) {
      *enumerator = nullptr;
      VOLUME_ERROR(1438, "TORV::CDir::StartFind failed. Error code is 0x%x", s);
      return torvStatusToNtStatus(s);
    }
  }
  TORV::FileInfo record;
  for (;;) {
    record = TORV::FileInfo{};
    if (TORV::Status s = engineDir->FindNext(*enumerator, &record); s != TORV::kOk) return torvStatusToNtStatus(s);
    if (!wanted) return convertFileInfo2FindData(record, findData) ? STATUS_SUCCESS : STATUS_INVALID_PARAMETER;
    if (recordNameUtf8(record) == *wanted && convertFileInfo2FindData(record, findData)) return STATUS_SUCCESS;
  }
}

NtStatus CTorvVolume::closeEnumerator(TORV::CEntryNumerator* enumerator) {
  std::lock_guard<std::mutex> guard(m_lock);
  if (enumerator) enumerator->Release();
  return STATUS_SUCCESS;
}

bool CTorvVolume::isDirEmpty(CTorvObject* dir) {
  CScopeTracer trace("CTorvVolume::isDirEmpty", 0, kVolumeTraceUnlink);
  std::lock_guard<std::mutex> guard(m_lock);
  if (!dir || !dir->engineObject || !dir->isDir()) {
    VOLUME_ERROR(1609, "Invalid argument( TORV::CDir object is nullptr )");
    return false;
  }
  TORV::CDir* engineDir = static_cast<CTorvDir*>(dir)->engineDir();
  TORV::CEntryNumerator* enumerator = nullptr;
  // Names only: an entry is an entry whatever its inode holds, and none of
  // the inodes need reading to tell.
  if (TORV::Status s = engineDir->StartFind(&enumerator, TORV::kEnumNamesOnly); s != TORV::kOk) {
    VOLUME_ERROR(1566, "TORV::CDir::StartFind failed. Error code is 0x%x", s);
    return false;
  }
  bool empty = false;
  TORV::FileInfo record;
  for (;;) {
    record = TORV::FileInfo{};
    const TORV::Status s = engineDir->FindNext(enumerator, &record);
    if (s == kEngineEndOfDirectory) {
      empty = true;
      break;
    }
    if (s != TORV::kOk) {
      VOLUME_ERROR(1609, "Invalid argument( TORV::CDir object is nullptr )");
      break;
    }
    if (!isDotName(record)) break;
  }
  enumerator->Release();
  return empty;
}

NtStatus CTorvVolume::getVolumeInfo(VolumeInformation* info) {
  CScopeTracer trace("CTorvVolume::getVolumeInfo", 0, kVolumeTraceVolumeInfo);
  std::lock_guard<std::mutex> guard(m_lock);
  if (!info) return STATUS_INVALID_PARAMETER;
  *info = VolumeInformation{};
  if (!m_fileSystem) {
    VOLUME_ERROR(1627, "File system object is nullptr");
    return STATUS_ACCESS_DENIED;
  }
  std::uint64_t freeBlocks = 0, totalBlocks = 0;
  std::uint32_t blockSize = 0, idLength = 0, state = 0;
  std::uint8_t id[kVolumeIdBytes] = {};
  char16_t name[kMaxPath] = {};
  const TORV::Status s = m_fileSystem->GetVolumeInfo(&freeBlocks, &totalBlocks, &blockSize, id, sizeof id, &idLength,
                                                     TORV::kEncodingUtf16, name, kMaxPath, &state, nullptr);
  name[kMaxPath - 1] = 0;
  info->volumeName.assign(name);
  const char* fsName = m_fileSystem->GetFsName();
  info->fileSystemName = platform::utf8ToUtf16(fsName ? fsName : "");
  info->serialNumber = 0;
  for (std::uint32_t i = 0; i < 4 && i < std::min<std::uint32_t>(idLength, kVolumeIdBytes); ++i)
    info->serialNumber |= static_cast<std::uint32_t>(id[i]) << (8 * i);
  info->maximumComponentLength = kMaxComponentLength;
  info->freeBlocks = freeBlocks;
  info->totalBlocks = totalBlocks;
  info->blockSize = blockSize;
  info->state = state;
  if (s != TORV::kOk) return torvStatusToNtStatus(s);
  TORV::VolumeCounts counts;
  if (m_fileSystem->GetVolumeCounts(&counts) == TORV::kOk) {
    info->reservedBlocks = std::min(counts.reservedBlocks, freeBlocks);
    info->totalObjects = counts.totalObjects;
    info->freeObjects = counts.freeObjects;
  }
  return STATUS_SUCCESS;
}
