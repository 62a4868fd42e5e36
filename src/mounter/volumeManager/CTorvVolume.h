#pragma once
// One mounted engine file system behind a Windows-facing interface: paths
// ("/"-separated, UTF-16) resolved component by component into wrapper objects
// kept in a cache keyed by engine path, reads and writes, directory listings as
// find data, volume information, and every engine status mapped to NTSTATUS.
// Every operation takes the wrapper's lock, so one mount's engine calls never
// overlap.
//
// Reference protocol: a reference held on an object also holds one on each of
// its ancestors. lookup() and create() hand out one reference; close() drops
// it. After unmount() only the root remains valid.
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "mounter/volumeManager/FindData.h"
#include "mounter/volumeManager/NtStatus.h"
#include "mounter/volumeManager/UgmRecord.h"
#include "mounter/volumeManager/fileObjects/CTorvDir.h"
#include "mounter/volumeManager/fileObjects/CTorvFile.h"
#include "unixfs/CEntryNumerator.h"
#include "unixfs/CFileSystem.h"
#include "unixfs/api/Api.h"

struct VolumeInformation {
  std::u16string volumeName;
  std::u16string fileSystemName;
  std::uint32_t serialNumber = 0;
  std::uint32_t maximumComponentLength = 0;
  std::uint32_t fileSystemFlags = 0;  // set by the Dokan volume manager
  std::uint64_t freeBlocks = 0;
  std::uint64_t totalBlocks = 0;
  std::uint32_t blockSize = 0;
  std::uint32_t state = 0;
  std::uint64_t reservedBlocks = 0;  // of freeBlocks, kept for the superuser
  std::uint64_t totalObjects = 0;    // 0: no fixed number of objects
  std::uint64_t freeObjects = 0;
};

// Makes an engine file system for one mount; null when memory runs out.
using FileSystemFactory = std::function<TORV::CFileSystem*(api::IMemoryManager*, api::IStringManager*,
                                                           api::ITime*, api::ILog*)>;

class CTorvVolume {
 public:
  static constexpr std::uint32_t kFsTypeApfs = TORV::kFsTypeApfs;
  // Init out-flag: the file system can only be read.
  static constexpr std::uint32_t kInitFlagReadOnly = TORV::kInitOutReadOnlySupport;
  static constexpr std::uint32_t kMaxComponentLength = 260;
  // Engine names of this many UTF-8 bytes or more are refused.
  static constexpr std::size_t kMaxEngineNameBytes = 256;

  // Creates the engine file system on the device (the built-in driver of
  // fsType, or the given factory) and opens its root. Null on failure;
  // initFlags (cleared first) gets the engine's Init flags, engineStatus
  // (when given) the engine's answer to Init (kOk when Init passed). The device is
  // handed over in every case: the volume releases it when destroyed, and a
  // failed mount has released it before returning.
  static CTorvVolume* mount(api::IMemoryManager* memory, api::IStringManager* strings, api::ITime* time,
                            api::ILog* log, api::IDeviceRWBlock* device, std::uint32_t fsType,
                            const UgmRecord& ugm, bool readOnly, std::uint32_t* initFlags,
                            const FileSystemFactory& factory = {}, TORV::Status* engineStatus = nullptr);
  // Releases the remaining wrappers, the root wrapper, the file system and the
  // device, in that order.
  ~CTorvVolume();
  CTorvVolume(const CTorvVolume&) = delete;
  CTorvVolume& operator=(const CTorvVolume&) = delete;

  NtStatus doMount(api::IMemoryManager* memory, api::IStringManager* strings, api::ITime* time, api::ILog* log,
                   api::IDeviceRWBlock* device, std::uint32_t fsType, const UgmRecord& ugm, bool readOnly,
                   std::uint32_t* initFlags, const FileSystemFactory& factory = {},
                   TORV::Status* engineStatus = nullptr);
  // Drops every wrapper but the root; a writable mount is flushed and marked clean.
  NtStatus unmount();

  // The object with one reference and 0; or, when only the last name is
  // missing, its parent (one reference) with STATUS_OBJECT_NAME_NOT_FOUND and
  // the missing name in lastName; or a failure with no object. path: "/"
  // and the Windows form of each name (see platform::fromWindowsName).
  // Engine names cross as platform::bytesToUtf16 gives them (lastName here,
  // name in create and readDir), so that any bytes come back as they were.
  NtStatus lookup(std::u16string_view path, CTorvObject** object, std::u16string* lastName = nullptr);
  // With `storeOwner`, the new object is stored as ugm's user and group;
  // otherwise the driver picks its owner.
  NtStatus create(CTorvObject* parent, std::u16string_view name, const UgmRecord& ugm, CTorvObject** object,
                  bool storeOwner = false);
  // done gets the bytes moved; a read stops early at the end of the file.
  NtStatus read(CTorvObject* object, std::uint64_t offset, void* buffer, std::uint32_t count, std::uint32_t* done);
  NtStatus write(CTorvObject* object, std::uint64_t offset, const void* buffer, std::uint32_t count,
                 std::uint32_t* done);
  NtStatus unlink(std::u16string_view path);
  // Takes the name of an open object away now, as Linux does, while its
  // opens keep the object: it moves to a holding name in lost+found
  // (heldAt), which its last close unlinks. Held there, every inode stays
  // reachable on disk, so a process that dies before the last close leaves
  // a whole volume behind, and the next writable mount removes what is held
  // (see doMount). A volume whose lost+found was deleted gets it back.
  NtStatus hold(std::u16string_view path, CTorvObject* object, std::u16string* heldAt);
  NtStatus rename(std::u16string_view oldPath, CTorvObject* object, std::u16string_view newPath);
  // A rename onto a name that another object holds, in one engine step, so
  // that no moment (a kill included) finds neither name. displaced is the
  // open object the name held (or null): it moves to a holding name (heldAt),
  // as hold would move it. STATUS_NOT_IMPLEMENTED when the driver has no such
  // step: the caller then makes room first.
  NtStatus renameOver(std::u16string_view oldPath, CTorvObject* object, std::u16string_view newPath,
                      CTorvObject* displaced, std::u16string* heldAt);
  NtStatus close(CTorvObject* object);
  NtStatus getFileSize(CTorvObject* object, std::uint64_t* size);
  NtStatus setFileSize(CTorvObject* object, std::uint64_t size);
  // Stores the given times (100 ns units since 1601; null: unchanged) and
  // moves the change time to now, through the engine; a time the volume
  // cannot hold fails the call.
  NtStatus setTimes(CTorvObject* object, const std::uint64_t* lastAccess, const std::uint64_t* lastWrite);
  // Keeps only FILE_ATTRIBUTE_READONLY, as the object's read-only flag.
  NtStatus setAttr(CTorvObject* object, std::uint32_t attributes);
  // number (when given) gets objectNumber's of the object, allocated (when
  // given) the bytes the volume has allocated to it, ownership (when given)
  // the owner and mode the volume keeps for it, nameless (when given) whether
  // it is a folder removed while open, which has no links at all.
  NtStatus getAttr(CTorvObject* object, std::uint32_t* attributes, std::uint32_t* links, FileTimes* times,
                   std::uint64_t* number = nullptr, std::uint64_t* allocated = nullptr,
                   UnixOwnership* ownership = nullptr, bool* nameless = nullptr);
  // The number a program sees for the object of an engine id: the volume's
  // own inode number (ext and XFS inode, APFS file id, Btrfs inode of the
  // root's subvolume), the same for each name of a hard-linked file.
  std::uint64_t objectNumber(std::uint64_t engineId) const;
  // The object's own write-back, then the whole volume's: every change the
  // engine holds is written in the driver's order and the device is flushed,
  // so an fsync's answer comes only once the disk holds what it needs.
  NtStatus flush(CTorvObject* object);
  // The same volume-wide write-back, when the oldest change not yet written
  // is at least `age` old (the idle write-back); STATUS_SUCCESS when there was
  // nothing to do, and always on a read-only mount.
  NtStatus syncOlderThan(std::chrono::steady_clock::duration age);
  // Next entry of a directory; *enumerator is null at the first call and is
  // handed back; the end of the directory is STATUS_OBJECT_NAME_NOT_FOUND.
  // Names are engine names (not translated).
  NtStatus readDir(CTorvObject* dir, FindData* findData, TORV::CEntryNumerator** enumerator);
  // Every entry of a directory with its engine name and kind only (no entry's
  // inode is read), in one pass under the lock, until `each` returns false.
  // The record handed to `each` is reused for the next entry.
  NtStatus listNames(CTorvObject* dir, const std::function<bool(const TORV::FileInfo&)>& each);
  // The entry whose engine name equals name exactly.
  NtStatus readDir(CTorvObject* dir, std::u16string_view name, FindData* findData,
                   TORV::CEntryNumerator** enumerator);
  NtStatus closeEnumerator(TORV::CEntryNumerator* enumerator);
  bool isDirEmpty(CTorvObject* dir);
  NtStatus getVolumeInfo(VolumeInformation* info);

  // A record as find data (name untranslated); false when its name does not fit.
  static bool convertFileInfo2FindData(const TORV::FileInfo& record, FindData* findData);
  static std::uint32_t formFileAttributes(const TORV::FileInfo& record);

  bool isReadOnly() const { return m_readOnly != 0; }
  const UgmRecord& ugm() const { return m_ugm; }
  std::uint32_t fsType() const { return m_fsType; }
  CTorvDir* root() const { return m_root; }
  // Wrappers alive, the root included.
  std::size_t cachedObjects();

 private:
  CTorvVolume() = default;

  // Unlinks the holding names an earlier mount left behind, and only those
  // (see mark); under m_lock.
  void removeHeld();
  // Sets (held) or clears the attribute that says hold moved an object; a
  // file with more than one link is not marked. Whether it is marked now.
  bool mark(CTorvObject* object, bool held);
  // The same under m_lock.
  bool markLocked(CTorvObject* object, bool held);
  // The lost+found folder with one reference (made when missing and asked
  // to); under m_lock.
  NtStatus holdingFolder(bool create, CTorvObject** folder);
  // The path in lost+found that holds `object`; later attempts add a suffix.
  static std::string heldName(const CTorvObject* object, int attempt);
  // rename and renameOver under m_lock; with holdFolder the name `heldAt`
  // (a path) there takes `displaced`, what newPath named.
  NtStatus move(std::u16string_view oldPath, CTorvObject* object, std::u16string_view newPath, bool over,
                CTorvObject* displaced, CTorvObject* holdFolder, const std::string& heldAt);
  // The wrapper (and what is cached below it) takes its new parent and path.
  void follow(CTorvObject* object, CTorvObject* newParent, const std::string& newName);
  // path: "/" and the Windows form of each name (see fromWindowsName);
  // lastName gets the engine's bytes of the last one.
  NtStatus parsePath(std::u16string_view path, CTorvObject** object, bool resolveLast, std::string* lastName);
  NtStatus parsePathHlpr(CTorvObject* parent, std::u16string_view component, CTorvObject** object);
  // New wrapper (one reference) in the cache; an object already cached under
  // the same path gains a reference instead and the engine object is released.
  CTorvObject* wrapObject(CTorvObject* parent, TORV::CFSObject* engineObject, const TORV::FileInfo& record);
  void closeFileHlpr(CTorvObject* object);
  void closeDirHlpr(CTorvObject* object);
  // Flushes and releases the engine object when asked, forgets the wrapper.
  void destroyObject(CTorvObject* object, bool releaseEngineObject);
  void dropCachedObjects();
  // The read and write loop: a step that moves nothing ends it with the count so far.
  NtStatus transfer(CTorvObject* object, std::uint64_t offset, void* buffer, std::uint32_t count,
                    std::uint32_t* done, bool writing);
  // The entry named `wanted` byte for byte, or its absence, as the driver's
  // lookup finds it (*status); false when only a listing can tell.
  bool lookupEntry(CTorvObject* dir, const std::string& wanted, FindData* findData, NtStatus* status);
  // Next entry of a listing, or with wanted the next one of that engine name.
  NtStatus findEntry(CTorvObject* dir, const std::string* wanted, std::uint32_t findFlags, FindData* findData,
                     TORV::CEntryNumerator** enumerator);

  // Under m_lock: remembers the first change since the last sync.
  void changed();
  NtStatus syncLocked();

  std::mutex m_lock;
  // When the oldest change not yet synced was made; empty while the disk holds everything.
  std::optional<std::chrono::steady_clock::time_point> m_changedSince;
  std::unordered_map<std::string, CTorvObject*> m_objectCache;
  // The holding names this mount gave open files it unlinked, and the
  // engine id of each file.
  std::unordered_map<std::string, std::uint64_t> m_held;
  std::uint8_t m_readOnly = 0;
  CTorvDir* m_root = nullptr;
  TORV::CFileSystem* m_fileSystem = nullptr;
  UgmRecord m_ugm;
  std::uint32_t m_fsType = 0;
  api::IDeviceRWBlock* m_device = nullptr;
  api::ITime* m_time = nullptr;
};
