/*
 * Serves an opened volume as a Dokan file system. Mounting takes two steps: initFileSystem opens
 * the engine volume on a block device and packs it with its mount point, open-object table and
 * security descriptor into a CDokanContext; torv_thread then takes that context over, publishes
 * its address as GlobalContext and stays inside DokanMain. During that call Dokan enters the
 * Mirror callbacks, which get back to the context through the file information and mostly pass the
 * work to a short-lived CDokanVolumeManager after checking and converting arguments. On a writable
 * mount a second thread writes aged changes back meanwhile, and is joined before the context is
 * destroyed. Replacement managers must be set before initFileSystem runs, because it takes its
 * copy at the start.
 */
#include "mounter/dokanBridge/torv_thread.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "common/CLogger.h"
#include "common/CScopeTracer.h"
#include "common/LogLevels.h"
#include "enginehost/CTORVLogManager.h"
#include "enginehost/CTORVMemoryManager.h"
#include "enginehost/CTORVStringManager.h"
#include "enginehost/CTORVTimeManager.h"
#include "mounter/volumeManager/CDokanVolumeManager.h"
#include "platform/Unicode.h"
#include "unixfs/CFileSystem.h"

// The number in the log text is whatever the caller passes as line, not the position in this
// source. format must be a string literal, since it is glued to the prefix and the newline at
// compile time; __VA_OPT__ drops the comma when there are no further arguments.
#define THREAD_ERROR(line, format, ...)                                                                          \
  CLogger::instance().report(0, 0, LOG_LEVEL_ERROR, "#####ERROR( src\\mounter\\torv_thread line %d ): " format "\n", \
                             line __VA_OPT__(, ) __VA_ARGS__)

namespace dokan = platform::dokan;
using dokan::DOKAN_FILE_INFO;

namespace {

// Ten minutes, handed to Dokan as the mount's Timeout option.
constexpr std::uint32_t kRequestTimeoutMs = 600000;
constexpr std::uint32_t kTraceSecurity = 0x200000;
// A writable mount writes a change back once it has waited this long, checked
// this often: a crash loses at most about three seconds of work.
constexpr auto kWriteBackAge = std::chrono::seconds(2);
// With the age above, a change is picked up at the first tick after it turns two seconds old, so
// about 2.5 seconds after it was made, plus the time the write takes.
constexpr auto kWriteBackTick = std::chrono::milliseconds(500);

// Guards both variables below, so a reader can't see the flag set with the managers half copied.
std::mutex g_managersLock;
bool g_managersSet = false;
TorvManagers g_managers;

// The mount's context, from any callback's file information.
CDokanContext* mountOf(DOKAN_FILE_INFO* info) {
  // Callers must handle the null result; it also comes back when GlobalContext itself is 0. The
  // cast below reverses the one in torv_thread, which stores a plain CDokanContext pointer there,
  // so the two types must stay the same.
  if (!info || !info->DokanOptions) return nullptr;
  return reinterpret_cast<CDokanContext*>(static_cast<std::uintptr_t>(info->DokanOptions->GlobalContext));
}

// Building a std::u16string from a null pointer is undefined behaviour, so a null name becomes an
// empty one here.
std::u16string nameOf(const char16_t* name) { return name ? std::u16string(name) : std::u16string(); }

// A bounded copy with a terminating NUL; size counts characters.
void copyName(const std::u16string& name, char16_t* buffer, std::uint32_t size) {
  // A size of 0 has to leave before the subtraction below: size - 1 would wrap to 4294967295 and
  // lift the bound.
  if (!buffer || size == 0) return;
  // One place is kept for the NUL. With size 8, a 10-character name is cut to 7 characters and the
  // NUL goes to index 7; a 3-character name is copied whole with the NUL at index 3.
  const std::size_t n = std::min<std::size_t>(name.size(), size - 1);
  std::copy_n(name.begin(), n, buffer);
  buffer[n] = 0;
}

// A missing context or volume counts as not read-only, so a caller that gets false can't conclude
// that a volume exists.
bool volumeReadOnly(DOKAN_FILE_INFO* info) {
  CDokanContext* mount = mountOf(info);
  return mount && mount->volume && mount->volume->isReadOnly();
}

// ---- callbacks ----

NtStatus MirrorZwCreateFile(const char16_t* fileName, void* securityContext, std::uint32_t desiredAccess,
                            std::uint32_t fileAttributes, std::uint32_t shareAccess, std::uint32_t createDisposition,
                            std::uint32_t createOptions, DOKAN_FILE_INFO* info) {
  CScopeTracer trace("MirrorZwCreateFile", 0x2, 0);
  const std::u16string name = nameOf(fileName);
  CLogger::instance().report(0, 0x2, 0, "%s\n", platform::utf16ToUtf8(name).c_str());
  // The initialiser follows the member order of CreateArgs, not the parameter order of the
  // callback: the file attributes go last here. Swapping two of these would still compile, as they
  // share one type.
  CreateArgs args{desiredAccess, shareAccess, createDisposition, createOptions, fileAttributes};
  // The security context is optional. Without it the mode and owner members keep their CreateArgs
  // defaults; with it, the Has members tell the volume manager which values were really supplied.
  if (const auto* security = static_cast<const dokan::DOKAN_IO_SECURITY_CONTEXT*>(securityContext)) {
    args.HasCreateMode = true;
    // Keeps the permission, set-id and sticky bits and drops file type bits: 0100644 becomes 0644.
    args.CreateMode = security->CreateMode & 07777;
    args.HasCreateOwner = security->HasOwner;
    args.CreateUid = security->Uid;
    args.CreateGid = security->Gid;
  }
  return CDokanVolumeManager(info).createFile(name, args);
}

// Nothing is released at this stage. The object is let go in MirrorCloseFile, because Dokan may
// still send reads and writes for a file between its Cleanup and its CloseFile.
void MirrorCleanup(const char16_t*, DOKAN_FILE_INFO*) { CScopeTracer trace("MirrorCleanup", 0x10, 0); }

void MirrorCloseFile(const char16_t* fileName, DOKAN_FILE_INFO* info) {
  CScopeTracer trace("MirrorCloseFile", 0x20, 0);
  // Despite the method's name, this is the release step for the close callback, the last one Dokan
  // sends for an open file.
  CDokanVolumeManager(info).cleanup(nameOf(fileName));
}

NtStatus MirrorReadFile(const char16_t*, void* buffer, std::uint32_t length, std::uint32_t* readLength,
                        std::int64_t offset, DOKAN_FILE_INFO* info) {
  CScopeTracer trace("MirrorReadFile", 0x40, 0);
  // Has to come before the cast: -1 would turn into 18446744073709551615 and pass for a huge valid
  // offset.
  if (offset < 0) return STATUS_INVALID_PARAMETER;
  return CDokanVolumeManager(info).read(buffer, length, readLength, static_cast<std::uint64_t>(offset));
}

NtStatus MirrorWriteFile(const char16_t*, const void* buffer, std::uint32_t length, std::uint32_t* written,
                         std::int64_t offset, DOKAN_FILE_INFO* info) {
  CScopeTracer trace("MirrorWriteFile", 0x80, 0);
  // Same rule as for reads: a negative offset must be refused while the value is still signed.
  if (offset < 0) return STATUS_INVALID_PARAMETER;
  return CDokanVolumeManager(info).write(buffer, length, written, static_cast<std::uint64_t>(offset));
}

NtStatus MirrorFlushFileBuffers(const char16_t*, DOKAN_FILE_INFO* info) {
  CScopeTracer trace("MirrorFlushFileBuffers", 0x100, 0);
  return CDokanVolumeManager(info).flush();
}

NtStatus MirrorGetFileInformation(const char16_t*, dokan::BY_HANDLE_FILE_INFORMATION* buffer, DOKAN_FILE_INFO* info) {
  CScopeTracer trace("MirrorGetFileInformation", 0x200, 0);
  return CDokanVolumeManager(info).getFileInformation(buffer);
}

NtStatus MirrorGetFileUnixInformation(const char16_t*, dokan::BY_HANDLE_FILE_INFORMATION* buffer,
                                      dokan::FILE_UNIX_INFORMATION* unixInfo, DOKAN_FILE_INFO* info) {
  CScopeTracer trace("MirrorGetFileUnixInformation", 0x200, 0);
  // The Unix part is optional; without it the request is answered like MirrorGetFileInformation.
  if (!unixInfo) return CDokanVolumeManager(info).getFileInformation(buffer);
  UnixOwnership ownership;
  // Allocated size, block size, the nameless mark and the change time are written straight into
  // the caller's structure, while mode and owner pass through a UnixOwnership and are copied
  // afterwards.
  const NtStatus status =
      CDokanVolumeManager(info).getFileInformation(buffer, &unixInfo->AllocatedBytes, &ownership,
                                                   &unixInfo->BlockSize, &unixInfo->Nameless, &unixInfo->ChangeTime);
  unixInfo->Mode = ownership.mode;
  unixInfo->Uid = ownership.uid;
  unixInfo->Gid = ownership.gid;
  return status;
}

NtStatus MirrorFindFilesWithPattern(const char16_t*, const char16_t* pattern, dokan::PFillFindData fill,
                                    DOKAN_FILE_INFO* info) {
  CScopeTracer trace("MirrorFindFilesWithPattern", 0x800, 0);
  return CDokanVolumeManager(info).findFileWithPattern(nameOf(pattern), fill);
}

NtStatus MirrorFindFiles(const char16_t* pathName, dokan::PFillFindData fill, DOKAN_FILE_INFO* info) {
  CScopeTracer trace("MirrorFindFiles", 0x400, 0);
  // Listing a folder is a pattern search that matches every name, so both callbacks share one path
  // and a call here leaves two trace scopes.
  return MirrorFindFilesWithPattern(pathName, u"*", fill, info);
}

NtStatus MirrorFindFileNames(const char16_t*, dokan::PFillFindName fill, DOKAN_FILE_INFO* info) {
  CScopeTracer trace("MirrorFindFileNames", 0x400, 0);
  return CDokanVolumeManager(info).findFileNames(fill);
}

NtStatus MirrorSetFileAttributes(const char16_t*, std::uint32_t attributes, DOKAN_FILE_INFO* info) {
  CScopeTracer trace("MirrorSetFileAttributes", 0x1000, 0);
  // In the Windows convention an attribute value of 0 means "leave unchanged", so it succeeds
  // without reaching the volume, even on a read-only one.
  if (attributes == 0) return STATUS_SUCCESS;
  return CDokanVolumeManager(info).setFileAttributes(attributes);
}

NtStatus MirrorSetFileTime(const char16_t*, const dokan::FILETIME*, const dokan::FILETIME* lastAccessTime,
                           const dokan::FILETIME* lastWriteTime, DOKAN_FILE_INFO* info) {
  CScopeTracer trace("MirrorSetFileTime", 0x2000, 0);
  // Refused here before any time is converted. If the mount has no context this check lets the
  // call through to the volume manager.
  if (volumeReadOnly(info)) return STATUS_MEDIA_WRITE_PROTECTED;
  // The creation time is not kept apart from the others on these volumes;
  // a time not given stays as it is.
  auto units = [](const dokan::FILETIME* time, std::uint64_t* out) -> const std::uint64_t* {
    // Null is passed on as null rather than as a zero time, which is how the volume manager can
    // tell "not given" from a real value. Otherwise the two halves are joined: high 1 and low 2
    // give 0x100000002.
    if (!time) return nullptr;
    *out = (static_cast<std::uint64_t>(time->dwHighDateTime) << 32) | time->dwLowDateTime;
    return out;
  };
  // Separate storage for each time, because the lambda returns a pointer into it. The pointers are
  // valid only until this callback returns.
  std::uint64_t access = 0, write = 0;
  return CDokanVolumeManager(info).setFileTime(units(lastAccessTime, &access), units(lastWriteTime, &write));
}

NtStatus MirrorDeleteFile(const char16_t*, DOKAN_FILE_INFO* info) {
  CScopeTracer trace("MirrorDeleteFile", 0x4000, 0);
  return CDokanVolumeManager(info).deleteFile();
}

NtStatus MirrorDeleteDirectory(const char16_t*, DOKAN_FILE_INFO* info) {
  CScopeTracer trace("MirrorDeleteDirectory", 0x8000, 0);
  return CDokanVolumeManager(info).deleteDir();
}

NtStatus MirrorMoveFile(const char16_t* fileName, const char16_t* newFileName, bool replaceIfExisting,
                        DOKAN_FILE_INFO* info) {
  CScopeTracer trace("MirrorMoveFile", 0x10000, 0);
  return CDokanVolumeManager(info).rename(nameOf(fileName), nameOf(newFileName), replaceIfExisting);
}

NtStatus MirrorSetEndOfFile(const char16_t*, std::int64_t byteOffset, DOKAN_FILE_INFO* info) {
  CScopeTracer trace("MirrorSetEndOfFile", 0x20000, 0);
  // Checked while still signed; after the cast a negative size would look like an enormous one.
  if (byteOffset < 0) return STATUS_INVALID_PARAMETER;
  return CDokanVolumeManager(info).setEOF(static_cast<std::uint64_t>(byteOffset));
}

// Fills both the lock and the unlock slot. It reports success without recording a range, so no
// lock state exists on this side.
NtStatus MirrorLockUnlockFile(const char16_t*, std::int64_t, std::int64_t, DOKAN_FILE_INFO*) { return STATUS_SUCCESS; }

NtStatus MirrorGetDiskFreeSpace(std::uint64_t* freeBytesAvailable, std::uint64_t* totalNumberOfBytes,
                                std::uint64_t* totalNumberOfFreeBytes, DOKAN_FILE_INFO* info) {
  CScopeTracer trace("MirrorGetDiskFreeSpace", 0x800000, 0);
  // Collected in locals first, so the caller's outputs stay untouched when the query fails. Each
  // output is optional.
  std::uint64_t freeBytes = 0, totalBytes = 0, availableBytes = 0;
  NtStatus status = CDokanVolumeManager(info).getDiskFreeSpace(&freeBytes, &totalBytes, &availableBytes);
  if (status != STATUS_SUCCESS) return status;
  if (freeBytesAvailable) *freeBytesAvailable = availableBytes;
  if (totalNumberOfFreeBytes) *totalNumberOfFreeBytes = freeBytes;
  if (totalNumberOfBytes) *totalNumberOfBytes = totalBytes;
  return STATUS_SUCCESS;
}

NtStatus MirrorGetVolumeFileCounts(dokan::VOLUME_FILE_COUNTS* counts, DOKAN_FILE_INFO* info) {
  CScopeTracer trace("MirrorGetVolumeFileCounts", 0x800000, 0);
  if (!counts) return STATUS_INVALID_PARAMETER;
  return CDokanVolumeManager(info).getVolumeFileCounts(&counts->TotalFiles, &counts->FreeFiles);
}

NtStatus MirrorGetVolumeInformation(char16_t* volumeNameBuffer, std::uint32_t volumeNameSize,
                                    std::uint32_t* volumeSerialNumber, std::uint32_t* maximumComponentLength,
                                    std::uint32_t* fileSystemFlags, char16_t* fileSystemNameBuffer,
                                    std::uint32_t fileSystemNameSize, DOKAN_FILE_INFO* info) {
  CScopeTracer trace("MirrorGetVolumeInformation", 0x1000000, 0);
  VolumeInformation volume;
  NtStatus status = CDokanVolumeManager(info).getVolumeInformation(&volume);
  if (status != STATUS_SUCCESS) return status;
  // A name too long for the caller's buffer is shortened without an error, and a null or
  // zero-sized buffer is skipped.
  copyName(volume.volumeName, volumeNameBuffer, volumeNameSize);
  copyName(volume.fileSystemName, fileSystemNameBuffer, fileSystemNameSize);
  if (volumeSerialNumber) *volumeSerialNumber = volume.serialNumber;
  if (maximumComponentLength) *maximumComponentLength = volume.maximumComponentLength;
  if (fileSystemFlags) *fileSystemFlags = volume.fileSystemFlags;
  return STATUS_SUCCESS;
}

NtStatus MirrorMounted(DOKAN_FILE_INFO* info) {
  CScopeTracer trace("MirrorMounted", 0, LOG_LEVEL_SERVICE);
  if (!info) {
    CLogger::instance().report(0, kTraceSecurity, 0, "STATUS_INVALID_PARAMETER\n");
    return 0xC0070057;
  }
  CDokanContext* mount = mountOf(info);
  if (!mount) {
    THREAD_ERROR(603, "STATUS_INVALID_PARAMETER");
    return 0xC0070057;
  }
  // Tells whoever shares the event that the volume is now reachable. The event is optional, so a
  // mount without a waiter works too.
  if (mount->mountedEvent) mount->mountedEvent->set();
  return STATUS_SUCCESS;
}

NtStatus MirrorUnmounted(DOKAN_FILE_INFO* info) {
  CScopeTracer trace("MirrorUnmounted", 0x2000000, 0);
  // Runs while DokanMain is still active, so the context and volume are still alive here;
  // torv_thread destroys them later.
  CDokanVolumeManager(info).unmount();
  return STATUS_SUCCESS;
}

NtStatus MirrorGetFileSecurity(const char16_t*, std::uint32_t* securityInformation, void* securityDescriptor,
                               std::uint32_t bufferLength, std::uint32_t* lengthNeeded, DOKAN_FILE_INFO* info) {
  CScopeTracer trace("MirrorGetFileSecurity", kTraceSecurity, 0);
  // securityInformation is required but its value isn't consulted: the same complete descriptor is
  // returned whatever parts were requested.
  if (!info || !lengthNeeded || !securityDescriptor || !securityInformation) {
    CLogger::instance().report(0, kTraceSecurity, 0, "STATUS_INVALID_PARAMETER\n");
    return 0xC0070057;
  }
  CDokanContext* mount = mountOf(info);
  if (!mount) {
    THREAD_ERROR(557, "Bad dokan context");
    return STATUS_INVALID_PARAMETER;
  }
  std::memset(securityDescriptor, 0, bufferLength);
  // One descriptor, built at mount time, answers for all files and folders of the mount. It is
  // empty if building it failed, and the request is then refused.
  const auto& descriptor = mount->securityDescriptor;
  if (descriptor.empty()) return STATUS_INVALID_PARAMETER;
  *lengthNeeded = static_cast<std::uint32_t>(descriptor.size());
  // The needed size is already stored at this point, so a caller with a short buffer can retry
  // with the right one: 64 bytes offered for a 72-byte descriptor gives an overflow status and a
  // length of 72.
  if (bufferLength < descriptor.size()) return STATUS_BUFFER_OVERFLOW;
  std::memcpy(securityDescriptor, descriptor.data(), descriptor.size());
  return STATUS_SUCCESS;
}

// Writes the low byte first whatever the host's byte order, as the descriptor format demands:
// 0x8004 is stored as 04 80. The vector must already reach past at + 1, since indexing doesn't
// grow it.
void putLe16(std::vector<std::uint8_t>& out, std::size_t at, std::uint16_t value) {
  out[at] = static_cast<std::uint8_t>(value);
  out[at + 1] = static_cast<std::uint8_t>(value >> 8);
}

// Four-byte counterpart of putLe16; 48 is stored as 30 00 00 00. out must already hold at + 4
// bytes.
void putLe32(std::vector<std::uint8_t>& out, std::size_t at, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) out[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(value >> (8 * i));
}

// S-1-1-0 (Everyone): revision 1, one sub-authority, authority {0,0,0,0,0,1}, sub-authority 0.
void putEveryoneSid(std::vector<std::uint8_t>& out, std::size_t at) {
  const std::uint8_t sid[12] = {1, 1, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0};
  std::copy(std::begin(sid), std::end(sid), out.begin() + static_cast<std::ptrdiff_t>(at));
}

}  // namespace

// Affects mounts started afterwards; a running one keeps the managers it was opened with. The
// structure carries plain pointers, so the managers must outlive the volumes that use them.
void setTorvManagers(const TorvManagers& managers) {
  std::lock_guard<std::mutex> guard(g_managersLock);
  g_managers = managers;
  g_managersSet = true;
}

TorvManagers torvManagers() {
  std::lock_guard<std::mutex> guard(g_managersLock);
  // The process-wide defaults are returned without being stored, so a later setTorvManagers still
  // takes effect.
  if (!g_managersSet) {
    return {&CTORVMemoryManager::instance(), &CTORVStringManager::instance(), &CTORVTimeManager::instance(),
            &CTORVLogManager::instance()};
  }
  return g_managers;
}

bool createDefaultSecurityDescriptor(std::vector<std::uint8_t>* descriptor) {
  if (!descriptor) return false;
  // Self-relative layout: header (20), DACL (8 + one 20-byte allow ACE), owner SID, group SID.
  constexpr std::size_t kHeader = 20, kSid = 12, kAce = 8 + kSid, kAcl = 8 + kAce;
  // Worked out, the DACL starts at 20 and is 28 bytes long, the owner SID is at 48, the group SID
  // at 60, and the whole takes 72 bytes. Each offset builds on the one before, so a longer ACE or
  // SID moves everything behind it.
  constexpr std::size_t kDacl = kHeader, kOwner = kDacl + kAcl, kGroup = kOwner + kSid, kTotal = kGroup + kSid;
  constexpr std::uint16_t kSelfRelative = 0x8000, kDaclPresent = 0x0004;
  std::vector<std::uint8_t> out(kTotal, 0);
  out[0] = 1;  // revision
  putLe16(out, 2, kSelfRelative | kDaclPresent);
  // Offsets count from the start of the descriptor rather than being addresses, which is why
  // MirrorGetFileSecurity can copy the bytes into any buffer as they are.
  putLe32(out, 4, kOwner);
  putLe32(out, 8, kGroup);
  putLe32(out, 12, 0);  // no SACL
  putLe32(out, 16, kDacl);
  out[kDacl] = 2;  // ACL revision
  putLe16(out, kDacl + 2, kAcl);
  putLe16(out, kDacl + 4, 1);  // one ACE
  const std::size_t ace = kDacl + 8;
  out[ace] = 0;  // ACCESS_ALLOWED_ACE_TYPE, no inheritance
  putLe16(out, ace + 2, kAce);
  putLe32(out, ace + 4, 0x1FFFFF);
  // Bytes 36 to 47: the SID ends the ACE and the DACL exactly where the owner SID begins.
  putEveryoneSid(out, ace + 8);
  putEveryoneSid(out, kOwner);
  putEveryoneSid(out, kGroup);
  *descriptor = std::move(out);
  return true;
}

dokan::DOKAN_OPERATIONS torvDokanOperations() {
  // Starts with every slot null, so an operation not assigned below has no handler. Slots set to
  // nullptr explicitly are operations this mount doesn't implement.
  dokan::DOKAN_OPERATIONS ops{};
  ops.ZwCreateFile = &MirrorZwCreateFile;
  ops.Cleanup = &MirrorCleanup;
  ops.CloseFile = &MirrorCloseFile;
  ops.ReadFile = &MirrorReadFile;
  ops.WriteFile = &MirrorWriteFile;
  ops.FlushFileBuffers = &MirrorFlushFileBuffers;
  ops.GetFileInformation = &MirrorGetFileInformation;
  ops.FindFiles = &MirrorFindFiles;
  ops.FindFilesWithPattern = &MirrorFindFilesWithPattern;
  ops.FindFileNames = &MirrorFindFileNames;
  ops.GetFileUnixInformation = &MirrorGetFileUnixInformation;
  ops.GetVolumeFileCounts = &MirrorGetVolumeFileCounts;
  ops.SetFileAttributes = &MirrorSetFileAttributes;
  ops.SetFileTime = &MirrorSetFileTime;
  ops.DeleteFile = &MirrorDeleteFile;
  ops.DeleteDirectory = &MirrorDeleteDirectory;
  ops.MoveFile = &MirrorMoveFile;
  ops.SetEndOfFile = &MirrorSetEndOfFile;
  ops.SetAllocationSize = nullptr;
  ops.LockFile = &MirrorLockUnlockFile;
  ops.UnlockFile = &MirrorLockUnlockFile;
  ops.GetDiskFreeSpace = &MirrorGetDiskFreeSpace;
  ops.GetVolumeInformation = &MirrorGetVolumeInformation;
  ops.Mounted = &MirrorMounted;
  ops.Unmounted = &MirrorUnmounted;
  ops.GetFileSecurity = &MirrorGetFileSecurity;
  ops.SetFileSecurity = nullptr;
  ops.FindStreams = nullptr;
  return ops;
}

MounterError initFileSystem(const std::u16string& mountPoint, std::shared_ptr<CMountedEvent> mountedEvent,
                            const UgmRecord& ugm, api::IDeviceRWBlock* device, std::uint32_t fsType,
                            std::unique_ptr<CDokanContext>* context, std::uint32_t* initFlags,
                            const FileSystemFactory& factory, TORV::Status* engineStatus) {
  // These early exits leave *context and *initFlags as the caller had them.
  if (!device || mountPoint.empty() || !context) return MOUNTER_INVALID_PARAMETERS;
  const TorvManagers managers = torvManagers();
  // The log manager isn't required; it is passed on to the mount even when null.
  if (!managers.memory || !managers.time || !managers.strings) {
    CLogger::instance().report(0, 0, LOG_LEVEL_ERROR, "Can not create torv managers\n");
    return MOUNTER_UNKNOWN_ERROR;
  }
  // Drops any earlier context before the device is mounted, so a failed mount leaves the caller
  // with an empty pointer rather than an old volume.
  context->reset();
  std::uint32_t flags = 0;
  std::unique_ptr<CTorvVolume> volume(CTorvVolume::mount(managers.memory, managers.strings, managers.time,
                                                         managers.log, device, fsType, ugm,
                                                         device->IsReadOnly(), &flags, factory, engineStatus));
  // Handed out before the result is checked, because the flags also explain a failure: the
  // unsupported-features bit chosen below separates a volume the engine can't handle from other
  // errors.
  if (initFlags) *initFlags = flags;
  if (!volume) {
    THREAD_ERROR(843, "Mounting failed");
    return (flags & TORV::kInitOutUnsupportedFeatures) ? MOUNTER_UNSUPPORTED_FEATURES : MOUNTER_UNKNOWN_ERROR;
  }
  auto mount = std::make_unique<CDokanContext>();
  mount->mountPoint = mountPoint;
  mount->openObjects = std::make_unique<COpenObjectTable>();
  mount->volume = std::move(volume);
  mount->mountedEvent = std::move(mountedEvent);
  // A failure here doesn't stop the mount. The empty descriptor just makes MirrorGetFileSecurity
  // refuse its requests.
  if (!createDefaultSecurityDescriptor(&mount->securityDescriptor)) mount->securityDescriptor.clear();
  *context = std::move(mount);
  return MOUNTER_OK;
}

bool updateVolumeInfo(CDokanContext* context, std::uint64_t* totalBytes, std::uint64_t* freeBytes,
                      std::u16string* label) {
  if (!context || !context->volume) return false;
  VolumeInformation info;
  if (context->volume->getVolumeInfo(&info) != STATUS_SUCCESS) return false;
  // Widened before multiplying, so the product is computed in 64 bits: 4096-byte blocks times
  // 2000000 blocks is 8192000000, which 32 bits can't hold.
  if (totalBytes) *totalBytes = static_cast<std::uint64_t>(info.blockSize) * info.totalBlocks;
  if (freeBytes) *freeBytes = static_cast<std::uint64_t>(info.blockSize) * info.freeBlocks;
  if (label) *label = info.volumeName;
  return true;
}

MounterError mapDokanResult(int result) {
  struct Outcome {
    int result;
    // Number printed in the log message for this outcome; it has no effect on the returned code.
    int line;
    const char* text;
    MounterError code;
  };
  static const Outcome kOutcomes[] = {
      {dokan::DOKAN_ERROR, 962, "DOKAN_ERROR", MOUNTER_MOUNT_ERROR},
      {dokan::DOKAN_DRIVE_LETTER_ERROR, 966, "DOKAN_DRIVE_LETTER_ERROR", MOUNTER_BAD_DRIVE_LETTER},
      {dokan::DOKAN_DRIVER_INSTALL_ERROR, 970, "DOKAN_DRIVER_INSTALL_ERROR", MOUNTER_DOKAN_NOT_INSTALLED},
      {dokan::DOKAN_START_ERROR, 974, "DOKAN_START_ERROR", MOUNTER_DOKAN_ERROR},
      {dokan::DOKAN_MOUNT_ERROR, 978, "DOKAN_MOUNT_ERROR", MOUNTER_CANT_ASSIGN_DRIVE_LETTER},
      {dokan::DOKAN_MOUNT_POINT_ERROR, 982, "DOKAN_MOUNT_POINT_ERROR", MOUNTER_BAD_MOUNT_POINT},
  };
  if (result == dokan::DOKAN_SUCCESS) {
    CLogger::instance().report(0, 0, LOG_LEVEL_SERVICE, "Success\n");
    return MOUNTER_OK;
  }
  for (const Outcome& outcome : kOutcomes) {
    if (outcome.result == result) {
      THREAD_ERROR(outcome.line, "%s", outcome.text);
      return outcome.code;
    }
  }
  // Results outside the table are logged in hexadecimal through an unsigned cast, so -100 appears
  // as 0xFFFFFF9C.
  THREAD_ERROR(986, "Unknown error: 0x%X", static_cast<unsigned>(result));
  return MOUNTER_UNKNOWN_ERROR;
}

MounterError torv_thread(std::unique_ptr<CDokanContext> context) {
  if (!context) return MOUNTER_INVALID_PARAMETERS;
  dokan::DOKAN_OPTIONS options;
  options.Version = 800;
  // A volume the engine can write (a writable device and driver, as
  // torv-mount --rw gives) is served writable; every other one read-only.
  const bool writable = context->volume && !context->volume->isReadOnly();
  options.Options = writable ? dokan::DOKAN_OPTION_WRITABLE_MOUNT_FOR_TESTS : 0;
  if (context->otherUsers) options.Options |= dokan::DOKAN_OPTION_OTHER_USERS;
  if (context->storedOwners) options.Options |= dokan::DOKAN_OPTION_STORED_OWNERS;
  // The volume manager takes calls from several threads at once; a read-only
  // mount uses a second one to list folders ahead of a walk.
  options.ThreadCount = writable ? 1 : 2;
  // Dokan gets a bare address here and a pointer into the mount point string below, while
  // ownership stays with this function. The context must therefore neither move nor be destroyed
  // until DokanMain has returned.
  options.GlobalContext = reinterpret_cast<std::uintptr_t>(context.get());
  options.MountPoint = context->mountPoint.c_str();
  options.Timeout = kRequestTimeoutMs;
  const UgmRecord ugm = context->volume ? context->volume->ugm() : UgmRecord{};
  // Unset owners show as nobody; an unset mode as read-only for all.
  options.Uid = ugm.uid >= 0 ? static_cast<std::uint32_t>(ugm.uid) : 65534;
  options.Gid = ugm.gid >= 0 ? static_cast<std::uint32_t>(ugm.gid) : 65534;
  // Negative marks an unset field, so a mode of 0 is a real choice and is kept. Only the low
  // twelve bits pass: 0100755 becomes 0755.
  options.FileMode = ugm.mode >= 0 ? static_cast<std::uint32_t>(ugm.mode) & 07777 : 0444;
  CLogger::instance().report(0, 0, LOG_LEVEL_SERVICE, "The volume will be mounted on %s:\n",
                             platform::utf16ToUtf8(context->mountPoint).c_str());
  dokan::DOKAN_OPERATIONS operations = torvDokanOperations();
  // The idle write-back of a writable mount. It stops before the context (and
  // with it the volume) goes; the unmount's own flush has run by then.
  std::mutex stopLock;
  // The lock, this condition and the flag are captured by reference in the thread below, so it
  // must be joined before this function leaves.
  std::condition_variable stopChanged;
  bool stop = false;
  std::thread writeBack;
  if (options.Options & dokan::DOKAN_OPTION_WRITABLE_MOUNT_FOR_TESTS) {
    // Can't be null: the writable option is set only when the context has a volume.
    CTorvVolume* volume = context->volume.get();
    writeBack = std::thread([&stopLock, &stopChanged, &stop, volume] {
      std::unique_lock<std::mutex> lock(stopLock);
      // A timeout with stop still false runs the body; a true flag ends the loop. The flag is
      // tested before each wait too, so a stop set during a write-back isn't missed although its
      // notification came when nobody was waiting.
      while (!stopChanged.wait_for(lock, kWriteBackTick, [&stop] { return stop; })) {
        // The lock is released for the write, which may be slow, so that setting the stop flag
        // doesn't have to wait for it.
        lock.unlock();
        if (volume->syncOlderThan(kWriteBackAge) != STATUS_SUCCESS)
          THREAD_ERROR(1021, "The idle write-back failed; it is tried again at the next change");
        lock.lock();
      }
    });
  }
  // Blocks while the volume is mounted. A mount that fails returns here as well and goes through
  // the same shutdown below.
  const MounterError code = mapDokanResult(dokan::DokanMain(&options, &operations));
  if (writeBack.joinable()) {
    {
      // Set under the lock so the change can't slip in between the thread's test of the flag and
      // its wait, which would cost a full tick.
      std::lock_guard<std::mutex> guard(stopLock);
      stop = true;
    }
    stopChanged.notify_all();
    // Waits for a write-back in progress to finish. Destroying a std::thread that is still
    // joinable would end the process.
    writeBack.join();
  }
  // Comes after the join because the thread uses the volume through a bare pointer. The volume is
  // gone by the time the caller gets the result.
  context.reset();
  return code;
}
