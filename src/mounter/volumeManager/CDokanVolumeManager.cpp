/*
 * Carries out the file operations of one Dokan mount by turning them into calls on the volume
 * wrapper. An instance wraps the file info of a callback: createFile finds or makes the one
 * context that all opens of a path share and stores it in the file info, and an instance built
 * later on that file info picks it up for reads, changes and listings. cleanup drops the open's
 * reference and, after the last one, removes a name marked for deletion. The open-object table
 * maps paths to contexts; its lock is taken before a context's lock, never after it.
 */
#include "mounter/volumeManager/CDokanVolumeManager.h"

#include <algorithm>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "common/CLogger.h"
#include "common/CScopeTracer.h"
#include "common/LogLevels.h"
#include "mounter/volumeManager/NameTranslation.h"
#include "mounter/volumeManager/fileObjects/CTorvObject.h"
#include "platform/NameTranslation.h"
#include "platform/Unicode.h"
#include "unixfs/Encoding.h"

// The line number is a fixed argument of the call, not __LINE__, so the logged text stays the same
// when code moves. __VA_OPT__ drops the comma when the format has no arguments.
#define MANAGER_ERROR(line, format, ...)                                                                          \
  CLogger::instance().report(0, 0, LOG_LEVEL_ERROR,                                                             \
                             "#####ERROR( src\\mounter\\volumeManager\\CDokanVolumeManager line %d ): " format \
                             "\n",                                                                              \
                             line __VA_OPT__(, ) __VA_ARGS__)

namespace dokan = platform::dokan;

namespace {

// Scope-trace bits of the operations (those of their callbacks).
constexpr std::uint32_t kTraceCreate = 0x2, kTraceClose = 0x20, kTraceRead = 0x40, kTraceWrite = 0x80,
                        kTraceFlush = 0x100, kTraceInformation = 0x200, kTraceFind = 0x800,
                        kTraceAttributes = 0x1000, kTraceDeleteFile = 0x4000, kTraceDeleteDir = 0x8000,
                        kTraceRename = 0x10000, kTraceSetEof = 0x20000, kTraceFreeSpace = 0x800000,
                        kTraceUnmount = 0x2000000, kTraceManager = 0x20000000;

constexpr std::uint32_t kVolumeFlags = 0x107;           // case-sensitive, case-preserved, Unicode, remote
constexpr std::uint32_t kReadOnlyVolumeFlag = 0x80000;  // FILE_READ_ONLY_VOLUME
constexpr std::uint32_t kReadOnlyClearedBits = 0x92;    // the write bits of a mode
constexpr std::uint32_t kSetGroupBit = 02000;
constexpr std::int32_t kDirectoryModeBits = 0x4049;     // S_IFDIR and the execute bits
constexpr std::int32_t kDirectoryType = 0x4000;         // S_IFDIR
constexpr std::int32_t kRegularFileMode = 0x8000;

const std::u16string kRoot = u"/";
// createFile refuses delete-on-close for this folder, deleteDir refuses to delete it, and rename
// refuses it as either name.
const std::u16string kLostFound = u"/lost+found";

// The dispositions that empty an existing file. createFileHelper refuses them for a folder, and
// attach and openExistingFileDFOHelper set the file's size to 0 for them.
bool truncates(std::uint32_t disposition) {
  return disposition == dokan::FILE_SUPERSEDE || disposition == dokan::FILE_OVERWRITE ||
         disposition == dokan::FILE_OVERWRITE_IF;
}

// Rights that change an object: its data (write, append, EA), its attributes,
// its security, its name (delete), and the generic write and all.
constexpr std::uint32_t kAnyChange = 0x500D0156;
// What an append-only file still lets an open ask: bytes at its end.
constexpr std::uint32_t kAppendOnlyAllowed = CFileContext::kAppendData;
// An append-only folder takes new names (add file, add subfolder, delete a
// child, whose own delete is asked again).
constexpr std::uint32_t kAppendOnlyFolderAllowed = 0x46;

// The inode's own flags refuse an open that asks for a change they forbid,
// as the kernel refuses it with EPERM whatever the caller's rights.
NtStatus refusedByFlags(const CTorvObject* object, std::uint32_t disposition, std::uint32_t access) {
  // A missing object or one without either flag passes.
  if (!object || (!object->immutable && !object->appendOnly)) return STATUS_SUCCESS;
  // Emptying a file is refused under both flags, since append-only protects the bytes already
  // there.
  if (truncates(disposition)) return STATUS_PRIVILEGE_NOT_HELD;
  std::uint32_t allowed = 0;
  if (!object->immutable) allowed = object->isDir() ? kAppendOnlyFolderAllowed : kAppendOnlyAllowed;
  // What remains after masking is a change the flags forbid. For an append-only folder, access
  // 0x42 lies within 0x46 and passes, while 0x10 is left over and is refused; an immutable object
  // allows no bit of kAnyChange.
  return (access & kAnyChange & ~allowed) ? STATUS_PRIVILEGE_NOT_HELD : STATUS_SUCCESS;
}

// A name goes from its folder: neither the object's flags nor its folder's
// may keep it.
NtStatus refusedRemoval(const CTorvObject* object) {
  // An object without a parent is judged by its own flags alone, and a null object passes.
  const CTorvObject* parent = object ? object->parent : nullptr;
  for (const CTorvObject* o : {object, parent})
    if (o && (o->immutable || o->appendOnly)) return STATUS_PRIVILEGE_NOT_HELD;
  return STATUS_SUCCESS;
}

// The form in which the file info carries a context between callbacks; the constructor turns it
// back into a pointer.
std::uintptr_t contextValue(CFileContext* context) { return reinterpret_cast<std::uintptr_t>(context); }

// The output is zeroed first, so fields that are not copied below read as 0 instead of stale
// memory.
void copyFindData(const FindData& in, dokan::WIN32_FIND_DATAW* out) {
  *out = {};
  out->dwFileAttributes = in.dwFileAttributes;
  out->ftCreationTime = {in.ftCreationTime.dwLowDateTime, in.ftCreationTime.dwHighDateTime};
  out->ftLastAccessTime = {in.ftLastAccessTime.dwLowDateTime, in.ftLastAccessTime.dwHighDateTime};
  out->ftLastWriteTime = {in.ftLastWriteTime.dwLowDateTime, in.ftLastWriteTime.dwHighDateTime};
  out->nFileSizeHigh = in.nFileSizeHigh;
  out->nFileSizeLow = in.nFileSizeLow;
  std::copy(std::begin(in.cFileName), std::end(in.cFileName), out->cFileName);
  // The whole name array is copied, terminator or not, so the last character is forced to 0 to
  // keep the name bounded for its reader.
  out->cFileName[dokan::MAX_PATH - 1] = 0;
}

// The name of an engine record as the Linux side of the mount shows it: the
// bytes the volume stores (a name kept in UTF-16 in UTF-8); false when the
// record's name cannot be read.
bool linuxName(const TORV::FileInfo& record, std::string* converted, std::string_view* name) {
  // The name handed back points into the record or into `converted`, so it holds only while both
  // live and until `converted` is filled again.
  const std::uint32_t unit = TORV::EncodingUnitSize(record.nameEncoding);
  // The length is compared with kMaxPath before it is multiplied, which keeps the product small;
  // the product must then fit the record's name field, so that no byte beyond it is read.
  if (unit == 0 || record.nameLength >= kMaxPath || record.nameLength * unit > TORV::kFileInfoNameBytes) return false;
  if (unit == 1) {
    *name = std::string_view(reinterpret_cast<const char*>(record.name), record.nameLength);
    return true;
  }
  *converted = recordNameUtf8(record);
  *name = *converted;
  return true;
}

// Splits a 64-bit time into halves, low half first: 0x0000000100000002 becomes {2, 1}.
dokan::FILETIME toFiletime(std::uint64_t value) {
  return {static_cast<std::uint32_t>(value), static_cast<std::uint32_t>(value >> 32)};
}

}  // namespace

// Without a file info no member is taken over. Without a stored context, as before a successful
// open, only the volume and the table are set, and the operations that need an object answer
// STATUS_ACCESS_DENIED. createFile does not set m_context itself, so the operation after an open
// needs a new instance on the same file info.
CDokanVolumeManager::CDokanVolumeManager(dokan::DOKAN_FILE_INFO* fileInfo) : m_fileInfo(fileInfo) {
  CScopeTracer trace("CDokanVolumeManager::CDokanVolumeManager", kTraceManager, 0);
  if (!fileInfo) return;
  // The context is kept whole in the 64-bit Context field.
  m_context = reinterpret_cast<CFileContext*>(static_cast<std::uintptr_t>(fileInfo->Context));
  if (m_context) m_object = m_context->object;
  auto* mount = fileInfo->DokanOptions
                    ? reinterpret_cast<CDokanContext*>(static_cast<std::uintptr_t>(fileInfo->DokanOptions->GlobalContext))
                    : nullptr;
  if (mount) {
    m_volume = mount->volume.get();
    m_openObjects = mount->openObjects.get();
  }
}

// False when there is no volume, so callers test m_volume before they rely on the answer.
bool CDokanVolumeManager::readOnly() const { return m_volume && m_volume->isReadOnly(); }

// ---- opening ----

NtStatus CDokanVolumeManager::createFile(const std::u16string& name, const CreateArgs& args) {
  CScopeTracer trace("CDokanVolumeManager::createFile", kTraceCreate, 0);
  if (!m_fileInfo || !m_volume || !m_openObjects) return STATUS_ACCESS_DENIED;
  if (args.CreateOptions & dokan::FILE_OPEN_BY_FILE_ID) return STATUS_NOT_IMPLEMENTED;
  const std::u16string path = normalizeDokanPath(name);
  const bool dir = args.CreateOptions & dokan::FILE_DIRECTORY_FILE;
  const bool nondir = args.CreateOptions & dokan::FILE_NON_DIRECTORY_FILE;
  const bool doc = args.CreateOptions & dokan::FILE_DELETE_ON_CLOSE;
  // The two options contradict each other, so no object could satisfy both.
  if (dir && nondir) return STATUS_INVALID_PARAMETER;
  if (path == kRoot) {
    if (nondir) return STATUS_FILE_IS_A_DIRECTORY;
    if (doc) return STATUS_CANNOT_DELETE;
  }
  if (path == kLostFound && doc) return STATUS_CANNOT_DELETE;
  // Refused at the open because the removal happens in cleanup, which has no status to report a
  // failure with.
  if (readOnly() && doc) return STATUS_MEDIA_WRITE_PROTECTED;

  // Held until the method returns, through the helpers as well. Two opens of the same path
  // therefore cannot both miss the table and make two contexts, and the helpers use the table
  // without locking it again.
  std::lock_guard<std::mutex> guard(m_openObjects->lock);
  CFileContext* context = m_openObjects->find(path);
  // The root counts as a wanted directory even when the caller did not set the directory option.
  if (!context) return createFileHelper(path, args, path == kRoot || dir);
  if (dir && context->object->isFile()) return STATUS_NOT_A_DIRECTORY;
  if (context->object->isDir()) {
    if (nondir) return STATUS_FILE_IS_A_DIRECTORY;
    return openExistingDirDFOHelper(context, args, path == kRoot);
  }
  return openExistingFileDFOHelper(context, args);
}

// Opens or creates a path that has no context yet. Until a CFileContext takes the looked-up object
// over, each refusal has to close it here; from then on, releasing the context closes it.
NtStatus CDokanVolumeManager::createFileHelper(const std::u16string& path, const CreateArgs& args,
                                               bool directoryWanted) {
  CScopeTracer trace("CDokanVolumeManager::createFileHelper", kTraceCreate, 0);
  const std::uint32_t disposition = args.CreateDisposition;
  if (directoryWanted && truncates(disposition)) return STATUS_INVALID_PARAMETER;
  CTorvObject* found = nullptr;
  std::u16string lastName;
  // On success `found` is the object itself. With STATUS_OBJECT_NAME_NOT_FOUND it is the folder
  // the name would join, and lastName is the name to create in it.
  NtStatus status = m_volume->lookup(path, &found, &lastName);
  CFileContext* context = nullptr;
  if (status == STATUS_SUCCESS) {
    if (disposition == dokan::FILE_CREATE) {
      m_volume->close(found);
      return STATUS_OBJECT_NAME_COLLISION;
    }
    // An open that names the wrong kind of object is refused here as well as
    // for paths already open.
    const bool nondir = args.CreateOptions & dokan::FILE_NON_DIRECTORY_FILE;
    if ((directoryWanted && found->isFile()) || (nondir && found->isDir())) {
      const NtStatus wrongKind = found->isFile() ? STATUS_NOT_A_DIRECTORY : STATUS_FILE_IS_A_DIRECTORY;
      m_volume->close(found);
      return wrongKind;
    }
    if (const NtStatus refused = refusedByFlags(found, disposition, args.DesiredAccess); refused != STATUS_SUCCESS) {
      m_volume->close(found);
      return refused;
    }
    context = new (std::nothrow) CFileContext(path, args.DesiredAccess, args.ShareAccess, found);
    if (!context) {
      m_volume->close(found);
      return STATUS_INSUFFICIENT_RESOURCES;
    }
    if (!context->checkAccess(disposition, args.DesiredAccess)) {
      context->release();  // closes the object
      return STATUS_ACCESS_DENIED;
    }
  } else if (status == STATUS_OBJECT_NAME_NOT_FOUND) {
    // Only dispositions that may create go on. FILE_OPEN and FILE_OVERWRITE need an existing
    // object and end here.
    if (disposition != dokan::FILE_SUPERSEDE && disposition != dokan::FILE_CREATE &&
        disposition != dokan::FILE_OPEN_IF && disposition != dokan::FILE_OVERWRITE_IF) {
      m_volume->close(found);
      return STATUS_OBJECT_NAME_NOT_FOUND;
    }
    // The folder the name would join.
    if (found && found->immutable) {
      m_volume->close(found);
      return STATUS_PRIVILEGE_NOT_HELD;
    }
    // The mount's own owner and mode are the starting point; values that come with the request
    // replace them below.
    UgmRecord owner = m_volume->ugm();
    if (args.HasCreateMode) owner.mode = static_cast<std::int32_t>(args.CreateMode & 07777);
    if (args.HasCreateOwner) {
      owner.uid = static_cast<std::int32_t>(args.CreateUid);
      owner.gid = static_cast<std::int32_t>(args.CreateGid);
      // A folder with the set-group-ID bit gives what is made in it its
      // group, and a new folder the bit as well.
      std::uint32_t attributes = 0, links = 0;
      FileTimes times;
      UnixOwnership folder;
      // With a folder of mode 02775 and gid 50, a caller of gid 1000 gets a file with gid 50, and
      // a new folder asked for with 0755 gets 02755. If the folder's attributes cannot be read,
      // the caller's gid stays.
      if (found &&
          m_volume->getAttr(found, &attributes, &links, &times, nullptr, nullptr, &folder, nullptr) == STATUS_SUCCESS &&
          (folder.mode & kSetGroupBit)) {
        owner.gid = static_cast<std::int32_t>(folder.gid);
        if (directoryWanted) owner.mode |= static_cast<std::int32_t>(kSetGroupBit);
      }
    }
    if (directoryWanted && args.HasCreateMode) {
      // A mode given by the caller is kept as it is, and only the type is added.
      owner.mode |= kDirectoryType;
    } else if (directoryWanted) {
      // The mount's mode may lack execute bits, without which a folder could not be entered: 0644
      // becomes 0755 plus the directory type.
      owner.mode |= kDirectoryModeBits;
    } else {
      // The read-only attribute counts only when no mode was given; it turns 0644 into 0444.
      if ((args.FileAttributes & dokan::FILE_ATTRIBUTE_READONLY) && !args.HasCreateMode)
        owner.mode &= ~kReadOnlyClearedBits;
      owner.mode |= kRegularFileMode;
    }
    CTorvObject* created = nullptr;
    status = m_volume->create(found, lastName, owner, &created, args.HasCreateOwner);
    if (status != STATUS_SUCCESS) {
      m_volume->close(found);
      return status;
    }
    // checkAccess is not asked for an object this open has just created, so the mode it was given
    // cannot refuse the open that made it.
    context = new (std::nothrow) CFileContext(path, args.DesiredAccess, args.ShareAccess, created);
    if (!context) {
      m_volume->close(created);
      return STATUS_INSUFFICIENT_RESOURCES;
    }
  } else {
    return status;
  }
  return attach(context, args, args.CreateOptions & dokan::FILE_DELETE_ON_CLOSE);
}

// Last step of an open that made a new context: empties the file if asked, then publishes the
// context. The caller holds the table's lock, and the context's first reference becomes this
// open's, so there is no addRef here.
NtStatus CDokanVolumeManager::attach(CFileContext* context, const CreateArgs& args, bool deleteOnClose) {
  if (context->object->isFile() && truncates(args.CreateDisposition)) {
    // An open that was to empty the file fails when the file keeps its bytes.
    NtStatus status;
    {
      // The lock sits in its own scope because the release below ends the context on failure; a
      // guard still alive then would unlock a mutex that is gone.
      std::lock_guard<std::recursive_mutex> guard(context->lock);
      status = m_volume->setFileSize(context->object, 0);
    }
    if (status != STATUS_SUCCESS) {
      context->release();  // closes the object
      return status;
    }
  }
  std::lock_guard<std::recursive_mutex> guard(context->lock);
  // Set before the context enters the table, so that a later open of the path already meets the
  // mark.
  if (deleteOnClose) context->deletePending = 1;
  // The table's key and context->path must stay equal, because cleanup and rename erase the entry
  // by that path.
  m_openObjects->insert(context->path, context);
  m_fileInfo->Context = contextValue(context);
  m_fileInfo->IsDirectory = context->object->isDir() ? 1 : 0;
  return STATUS_SUCCESS;
}

// Joins a further open to the context of a file that is already open. All refusals come before
// addRef, so a refused open leaves the reference count as it was. The caller holds the table's
// lock.
NtStatus CDokanVolumeManager::openExistingFileDFOHelper(CFileContext* context, const CreateArgs& args) {
  CScopeTracer trace("CDokanVolumeManager::openExistingFileDFOHelper", kTraceCreate, 0);
  std::lock_guard<std::recursive_mutex> guard(context->lock);
  // A file waiting for deletion still admits an open that shares deletion.
  if (context->deletePending && !(args.ShareAccess & CFileContext::kShareDelete)) {
    MANAGER_ERROR(259, "Can not open a file marked for deletion");
    return STATUS_ACCESS_DENIED;
  }
  if (args.CreateDisposition == dokan::FILE_CREATE) return STATUS_OBJECT_NAME_COLLISION;
  if (const NtStatus refused = refusedByFlags(context->object, args.CreateDisposition, args.DesiredAccess);
      refused != STATUS_SUCCESS)
    return refused;
  // Access is judged against the object and sharing against the opens already counted in this
  // context; both must pass before anything is changed.
  if (!context->checkAccess(args.CreateDisposition, args.DesiredAccess)) return STATUS_ACCESS_DENIED;
  if (!context->checkShare(args.DesiredAccess, args.ShareAccess)) {
    MANAGER_ERROR(282, "STATUS_SHARING_VIOLATION");
    return STATUS_SHARING_VIOLATION;
  }
  // A refused delete-on-close must leave the file as it was: it is asked
  // before the truncation, and taken back when the truncation fails.
  const auto wasPending = context->deletePending;
  if (args.CreateOptions & dokan::FILE_DELETE_ON_CLOSE) {
    NtStatus status = markDeleteOnClose(context, 300);
    if (status != STATUS_SUCCESS) return status;
  }
  if (truncates(args.CreateDisposition)) {
    // The file is emptied for everyone who has it open, since they share this object.
    const NtStatus status = m_volume->setFileSize(context->object, 0);
    if (status != STATUS_SUCCESS) {
      context->deletePending = wasPending;
      return status;
    }
  }
  // Each successful open owns one reference, which its cleanup gives back.
  context->addRef();
  m_fileInfo->Context = contextValue(context);
  m_fileInfo->IsDirectory = 0;
  return STATUS_SUCCESS;
}

NtStatus CDokanVolumeManager::openExistingDirDFOHelper(CFileContext* context, const CreateArgs& args, bool) {
  CScopeTracer trace("CDokanVolumeManager::openExistingDirDFOHelper", kTraceCreate, 0);
  std::lock_guard<std::recursive_mutex> guard(context->lock);
  // The folder exists and is open, so a disposition that would create, replace or empty it cannot
  // be met.
  if (args.CreateDisposition != dokan::FILE_OPEN && args.CreateDisposition != dokan::FILE_OPEN_IF) {
    return STATUS_OBJECT_NAME_COLLISION;
  }
  if (const NtStatus refused = refusedByFlags(context->object, args.CreateDisposition, args.DesiredAccess);
      refused != STATUS_SUCCESS)
    return refused;
  if (!context->checkAccess(args.CreateDisposition, args.DesiredAccess)) return STATUS_ACCESS_DENIED;
  if (!context->checkShare(args.DesiredAccess, args.ShareAccess)) {
    MANAGER_ERROR(366, "SHARING_VIOLATION");
    return STATUS_SHARING_VIOLATION;
  }
  if (args.CreateOptions & dokan::FILE_DELETE_ON_CLOSE) {
    NtStatus status = markDeleteOnClose(context, 381);
    if (status != STATUS_SUCCESS) return status;
  }
  // Taken last, so that no refusal above leaves a reference without an open to release it.
  context->addRef();
  m_fileInfo->Context = contextValue(context);
  m_fileInfo->IsDirectory = 1;
  return STATUS_SUCCESS;
}

// Marks an open object so that the last cleanup removes its name; the caller holds the context's
// lock. errorLine goes only into the log message.
NtStatus CDokanVolumeManager::markDeleteOnClose(CFileContext* context, int errorLine) {
  if (context->object->readOnly) return STATUS_CANNOT_DELETE;
  if (const NtStatus refused = refusedRemoval(context->object); refused != STATUS_SUCCESS) return refused;
  // This looks at the share rights kept in the context, not at those of the open now asking, which
  // are not passed in.
  if (!(context->shareAccess & CFileContext::kShareDelete)) {
    MANAGER_ERROR(errorLine, "Sharing violation. First open request was without FILE_SHARE_DELETE flag");
    return STATUS_SHARING_VIOLATION;
  }
  context->deletePending = 1;
  return STATUS_SUCCESS;
}

void CDokanVolumeManager::cleanup(const std::u16string&) {
  CScopeTracer trace("CDokanVolumeManager::cleanup", kTraceClose, 0);
  if (m_context && m_volume && m_object && m_openObjects) {
    // The mark and the path are copied because release() may end the context, after which neither
    // could be read.
    const bool deletePending = m_context->deletePending != 0;
    const std::u16string path = m_context->path;
    // Held over release, erase and unlink together, so that an open of the same path cannot find a
    // context that is going away or take hold of a name about to be removed.
    std::lock_guard<std::mutex> guard(m_openObjects->lock);
    if (m_context->release() == 0) {
      // Only the last open gets here. The path is the context's current one, so an object held
      // under another name after deleteNow or rename is removed from that name. The result of
      // unlink is not reported, which is why the delete calls make their checks beforehand.
      m_openObjects->erase(path);
      if (deletePending) m_volume->unlink(path);
    }
  }
  // Clears the stored pointer and the members, so that a later callback on this file info finds no
  // context instead of a released one.
  if (m_fileInfo) m_fileInfo->Context = 0;
  m_context = nullptr;
  m_object = nullptr;
}

// ---- data ----

NtStatus CDokanVolumeManager::read(void* buffer, std::uint32_t length, std::uint32_t* done, std::uint64_t offset) {
  CScopeTracer trace("CDokanVolumeManager::read", kTraceRead, 0);
  if (!m_context || !m_object || !m_volume || !m_object->isFile()) return STATUS_ACCESS_DENIED;
  // The lock covers both the size and the read, so a change of size through the same context
  // cannot fall between them.
  std::lock_guard<std::recursive_mutex> guard(m_context->lock);
  std::uint64_t size = 0;
  NtStatus status = m_volume->getFileSize(m_object, &size);
  if (status != STATUS_SUCCESS) {
    MANAGER_ERROR(626, "Can not get a file size");
    return status;
  }
  if (offset > size) return STATUS_SUCCESS;
  // Cuts the read at the end of the file: with a size of 1000, an offset of 900 and a length of
  // 200, 100 bytes are read. At an offset equal to the size the count is 0.
  const auto count = static_cast<std::uint32_t>(std::min<std::uint64_t>(length, size - offset));
  return m_volume->read(m_object, offset, buffer, count, done);
}

NtStatus CDokanVolumeManager::write(const void* buffer, std::uint32_t length, std::uint32_t* done,
                                    std::uint64_t offset) {
  CScopeTracer trace("CDokanVolumeManager::write", kTraceWrite, 0);
  if (!m_context || !m_object || !m_volume || !m_object->isFile()) return STATUS_ACCESS_DENIED;
  if (readOnly()) return STATUS_MEDIA_WRITE_PROTECTED;
  // An append-only file takes only writes that are marked as going to its end; an immutable one
  // takes none.
  if (m_object->immutable || (m_object->appendOnly && !m_fileInfo->WriteToEndOfFile)) return STATUS_PRIVILEGE_NOT_HELD;
  // All opens of the path share this lock, so two writes to the end cannot read the same size and
  // land on each other.
  std::lock_guard<std::recursive_mutex> guard(m_context->lock);
  std::uint64_t size = 0;
  NtStatus status = m_volume->getFileSize(m_object, &size);
  if (status != STATUS_SUCCESS) return status;
  if (m_fileInfo->WriteToEndOfFile) {
    // Paging writes must not lengthen a file, and a write to the end could do nothing else, so it
    // counts as done with 0 bytes.
    if (m_fileInfo->PagingIo) {
      if (done) *done = 0;
      return STATUS_SUCCESS;
    }
    // The offset the caller passed is ignored for a write to the end.
    offset = size;
  } else if (m_fileInfo->PagingIo) {
    if (offset >= size) return STATUS_SUCCESS;
    // Only the part inside the file is written: with a size of 4096, an offset of 4000 and a
    // length of 512, 96 bytes remain.
    length = static_cast<std::uint32_t>(std::min<std::uint64_t>(length, size - offset));
  }
  // The engine grows the file as bytes reach it (a gap before the write
  // reads as zeros): sizing it first would leave a file longer than what a
  // write that runs out of space put into it.
  return m_volume->write(m_object, offset, buffer, length, done);
}

NtStatus CDokanVolumeManager::flush() {
  CScopeTracer trace("CDokanVolumeManager::flush", kTraceFlush, 0);
  if (!m_context || !m_object || !m_volume) return STATUS_ACCESS_DENIED;
  if (readOnly()) return STATUS_MEDIA_WRITE_PROTECTED;
  std::lock_guard<std::recursive_mutex> guard(m_context->lock);
  return m_volume->flush(m_object);
}

// ---- information and listings ----

NtStatus CDokanVolumeManager::getFileInformation(dokan::BY_HANDLE_FILE_INFORMATION* info, std::uint64_t* allocated,
                                                 UnixOwnership* ownership, std::uint32_t* blockSize,
                                                 bool* nameless, dokan::FILETIME* changeTime) {
  CScopeTracer trace("CDokanVolumeManager::getFileInformation", kTraceInformation, 0);
  if (!m_context || !m_object || !m_volume || !info) return STATUS_ACCESS_DENIED;
  *info = {};
  std::lock_guard<std::recursive_mutex> guard(m_context->lock);
  VolumeInformation volume;
  // Volume data is needed for the block size and serial number, and a failure here ends the call
  // before the object is asked.
  NtStatus status = m_volume->getVolumeInfo(&volume);
  if (status != STATUS_SUCCESS) return status;
  if (blockSize) *blockSize = volume.blockSize;
  std::uint32_t attributes = 0, links = 0;
  FileTimes times;
  std::uint64_t number = 0;
  status = m_volume->getAttr(m_object, &attributes, &links, &times, &number, allocated, ownership, nameless);
  if (status != STATUS_SUCCESS) return status;
  // The object number is split over two 32-bit fields, upper half first here.
  info->nFileIndexHigh = static_cast<std::uint32_t>(number >> 32);
  info->nFileIndexLow = static_cast<std::uint32_t>(number);
  info->dwFileAttributes = attributes;
  info->ftCreationTime = toFiletime(times.creation);
  info->ftLastAccessTime = toFiletime(times.lastAccess);
  // The modification time, as the wrapper's listings give it, so that a
  // listing and a later look at the same file agree.
  info->ftLastWriteTime = toFiletime(times.lastWrite);
  if (changeTime) *changeTime = toFiletime(times.change);
  info->dwVolumeSerialNumber = volume.serialNumber;
  info->nNumberOfLinks = links;
  std::uint64_t size = 0;
  // A folder reports size 0. A file whose size cannot be read does so too, and the call still
  // succeeds with the other fields filled.
  if (m_object->isFile() && m_volume->getFileSize(m_object, &size) == STATUS_SUCCESS) {
    info->nFileSizeHigh = static_cast<std::uint32_t>(size >> 32);
    info->nFileSizeLow = static_cast<std::uint32_t>(size);
  }
  return STATUS_SUCCESS;
}

NtStatus CDokanVolumeManager::findFileWithPattern(const std::u16string& pattern, dokan::PFillFindData fill) {
  CScopeTracer trace("CDokanVolumeManager::findFileWithPattern", kTraceFind, 0);
  return listDir(pattern, fill);
}

NtStatus CDokanVolumeManager::findFileNames(dokan::PFillFindName fill) {
  CScopeTracer trace("CDokanVolumeManager::findFileNames", kTraceFind, 0);
  if (!m_context || !m_object || !m_volume || !m_object->isDir()) return STATUS_ACCESS_DENIED;
  std::lock_guard<std::recursive_mutex> guard(m_context->lock);
  // Kept outside the callback so that the converted name outlives linuxName while fill uses it,
  // and so that the buffer is reused between entries.
  std::string converted;
  return m_volume->listNames(m_object, [&](const TORV::FileInfo& record) {
    std::string_view name;
    // Returning true goes on with the next record, so a name that cannot be read is left out
    // without ending the listing.
    if (!linuxName(record, &converted, &name)) return true;
    const std::uint32_t attributes =
        (record.attributes & TORV::kAttrDirectory) ? dokan::FILE_ATTRIBUTE_DIRECTORY : dokan::FILE_ATTRIBUTE_NORMAL;
    // A non-zero answer from fill stops the listing. A record without an id is passed on with
    // number 0.
    return !fill || fill(name.data(), name.size(), attributes, record.id ? m_volume->objectNumber(record.id) : 0,
                         m_fileInfo) == 0;
  });
}

NtStatus CDokanVolumeManager::listDir(const std::u16string& pattern, dokan::PFillFindData fill) {
  if (!m_context || !m_object || !m_volume || !m_object->isDir()) return STATUS_ACCESS_DENIED;
  std::lock_guard<std::recursive_mutex> guard(m_context->lock);
  // The pattern is brought into the engine's form because it is compared with names before they
  // are turned into their Windows form.
  std::u16string enginePattern = pattern;
  toEngineName(enginePattern);
  // The first readDir creates the enumerator and the later calls continue from it, so it is closed
  // once after the loop, however the loop ended.
  TORV::CEntryNumerator* enumerator = nullptr;
  NtStatus status;
  for (;;) {
    FindData entry;
    status = m_volume->readDir(m_object, &entry, &enumerator);
    if (status != STATUS_SUCCESS) break;
    std::u16string_view name(entry.cFileName);
    if (!wildcardMatch(enginePattern, name)) continue;
    // The two dot entries keep their names, because a translation could change what they mean to
    // the reader of the listing.
    if (name != u"." && name != u"..") toWindowsName(entry.cFileName, name.size());
    dokan::WIN32_FIND_DATAW data;
    copyFindData(entry, &data);
    if (fill) fill(&data, m_fileInfo);
  }
  if (enumerator) m_volume->closeEnumerator(enumerator);
  // The end of the folder arrives as STATUS_OBJECT_NAME_NOT_FOUND, which is the normal way out of
  // the loop; other failures are passed on.
  return status == STATUS_OBJECT_NAME_NOT_FOUND ? STATUS_SUCCESS : status;
}

NtStatus CDokanVolumeManager::getDiskFreeSpace(std::uint64_t* freeBytes, std::uint64_t* totalBytes,
                                               std::uint64_t* availableBytes) {
  CScopeTracer trace("CDokanVolumeManager::getDiskFreeSpace", kTraceFreeSpace, 0);
  if (!m_volume) {
    MANAGER_ERROR(1395, "Volume is nullptr");
    return STATUS_ACCESS_DENIED;
  }
  VolumeInformation info;
  NtStatus status = m_volume->getVolumeInfo(&info);
  if (status != STATUS_SUCCESS) return status;
  // The block size is widened first so that the product is computed in 64 bits: 4096 bytes times
  // 1,048,576 blocks is already 2^32.
  if (freeBytes) *freeBytes = static_cast<std::uint64_t>(info.blockSize) * info.freeBlocks;
  if (totalBytes) *totalBytes = static_cast<std::uint64_t>(info.blockSize) * info.totalBlocks;
  // Reserved blocks count as free but not as available: with 1000 free, 200 reserved and 4096-byte
  // blocks, 3,276,800 bytes are available.
  if (availableBytes)
    *availableBytes = static_cast<std::uint64_t>(info.blockSize) * (info.freeBlocks - info.reservedBlocks);
  return STATUS_SUCCESS;
}

NtStatus CDokanVolumeManager::getVolumeFileCounts(std::uint64_t* total, std::uint64_t* free) {
  CScopeTracer trace("CDokanVolumeManager::getVolumeFileCounts", kTraceFreeSpace, 0);
  if (!m_volume || !total || !free) return STATUS_ACCESS_DENIED;
  VolumeInformation info;
  NtStatus status = m_volume->getVolumeInfo(&info);
  if (status != STATUS_SUCCESS) return status;
  // A total of 0 is taken as a file system that gives no object count; the caller's values are
  // then left untouched.
  if (info.totalObjects == 0) return STATUS_NOT_IMPLEMENTED;
  *total = info.totalObjects;
  *free = info.freeObjects;
  return STATUS_SUCCESS;
}

NtStatus CDokanVolumeManager::getVolumeInformation(VolumeInformation* info) {
  CScopeTracer trace("CDokanVolumeManager::getVolumeInformation", kTraceFreeSpace, 0);
  if (!m_volume || !info) return STATUS_ACCESS_DENIED;
  NtStatus status = m_volume->getVolumeInfo(info);
  if (status != STATUS_SUCCESS) return status;
  // Replaces whatever flags the wrapper filled in. A read-only mount reports 0x80107, any other
  // 0x107.
  info->fileSystemFlags = readOnly() ? (kVolumeFlags | kReadOnlyVolumeFlag) : kVolumeFlags;
  return STATUS_SUCCESS;
}

// ---- changes ----

NtStatus CDokanVolumeManager::setFileAttributes(std::uint32_t attributes) {
  CScopeTracer trace("CDokanVolumeManager::setFileAttributes", kTraceAttributes, 0);
  if (!m_context || !m_object || !m_volume) return STATUS_ACCESS_DENIED;
  // A read-only volume keeps its attributes; saying otherwise would be a lie.
  if (readOnly()) return STATUS_MEDIA_WRITE_PROTECTED;
  // Append-only allows new bytes at the end but no change of attributes, so both flags refuse.
  if (m_object->immutable || m_object->appendOnly) return STATUS_PRIVILEGE_NOT_HELD;
  std::lock_guard<std::recursive_mutex> guard(m_context->lock);
  return m_volume->setAttr(m_object, attributes);
}

NtStatus CDokanVolumeManager::setFileTime(const std::uint64_t* lastAccess, const std::uint64_t* lastWrite) {
  CScopeTracer trace("CDokanVolumeManager::setFileTime", kTraceAttributes, 0);
  if (!m_context || !m_object || !m_volume) return STATUS_ACCESS_DENIED;
  if (readOnly()) return STATUS_MEDIA_WRITE_PROTECTED;
  // The times follow the same rule as the attributes in setFileAttributes.
  if (m_object->immutable || m_object->appendOnly) return STATUS_PRIVILEGE_NOT_HELD;
  std::lock_guard<std::recursive_mutex> guard(m_context->lock);
  return m_volume->setTimes(m_object, lastAccess, lastWrite);
}

NtStatus CDokanVolumeManager::deleteFile() {
  CScopeTracer trace("CDokanVolumeManager::deleteFile", kTraceDeleteFile, 0);
  if (!m_context || !m_object || !m_volume) {
    MANAGER_ERROR(1099, "Bad parameters");
    return STATUS_ACCESS_DENIED;
  }
  if (m_object->isDir()) {
    MANAGER_ERROR(1105, "Try to delete directory as a file");
    return STATUS_ACCESS_DENIED;
  }
  // The delete would fail silently at the last close.
  if (readOnly()) return STATUS_MEDIA_WRITE_PROTECTED;
  if (const NtStatus refused = refusedRemoval(m_object); refused != STATUS_SUCCESS) return refused;
  // With POSIX semantics the name has to go now even if others have the file open. That can change
  // the path a context is stored under, so the table's lock is needed, and it comes before the
  // context's.
  if (m_fileInfo->PosixSemantics && m_openObjects) {
    std::lock_guard<std::mutex> tableGuard(m_openObjects->lock);
    return deleteNow(m_context);
  }
  std::lock_guard<std::recursive_mutex> guard(m_context->lock);
  // Here the name stays until the last open is cleaned up, and cleanup then unlinks it.
  m_context->deletePending = 1;
  return STATUS_SUCCESS;
}

// Needs the table's lock from its caller. deleteDir already holds the context's lock too, which
// works because that mutex is recursive.
NtStatus CDokanVolumeManager::deleteNow(CFileContext* context) {
  std::lock_guard<std::recursive_mutex> guard(context->lock);
  // With no open besides the caller's, marking is enough: the caller's own cleanup unlinks the
  // name. With more opens the name must disappear while the object lives on, so it is moved away.
  if (context->references <= 1) {
    context->deletePending = 1;
    return STATUS_SUCCESS;
  }
  return unlinkOpen(context);
}

NtStatus CDokanVolumeManager::unlinkOpen(CFileContext* context) {
  std::u16string heldAt;
  // hold moves the open object to another name and returns that name in heldAt. If it fails, the
  // table and the context are still as they were.
  const NtStatus status = m_volume->hold(context->path, context->object, &heldAt);
  if (status != STATUS_SUCCESS) return status;
  heldOpen(context, heldAt);
  return STATUS_SUCCESS;
}

// Moves a context to the name its object is now kept under. The old path is then free for a new
// object, and the mark makes the last cleanup remove the held name. The caller holds the locks of
// the table and the context.
void CDokanVolumeManager::heldOpen(CFileContext* context, const std::u16string& heldAt) {
  // The erase uses the old path, so it has to come before the path is changed.
  m_openObjects->erase(context->path);
  context->deletePending = 1;
  context->path = heldAt;
  m_openObjects->insert(heldAt, context);
}

// After a folder was renamed, gives every open object below it its new path, so that lookups and a
// later unlink use names that exist. The caller holds the table's lock.
void CDokanVolumeManager::movePathsBelow(const std::u16string& from, const std::u16string& to) {
  // The entries are collected first, because erasing and inserting during forEach would change the
  // table while it is being walked.
  std::vector<std::pair<std::u16string, CFileContext*>> below;
  m_openObjects->forEach([&](const std::u16string& path, CFileContext* context) {
    // The slash test keeps a neighbour out: from "/a", the path "/a/x" matches but "/ab" does not.
    if (path.size() > from.size() && path.starts_with(from) && path[from.size()] == u'/')
      below.emplace_back(path, context);
  });
  for (auto& [path, context] : below) {
    m_openObjects->erase(path);
    // Only the leading part is exchanged: moving "/a" to "/b" turns "/a/x/y" into "/b/x/y".
    context->path = to + path.substr(from.size());
    m_openObjects->insert(context->path, context);
  }
}

NtStatus CDokanVolumeManager::deleteDir() {
  CScopeTracer trace("CDokanVolumeManager::deleteDir", kTraceDeleteDir, 0);
  if (!m_context || !m_object || !m_volume || !m_object->isDir()) return STATUS_ACCESS_DENIED;
  const bool posix = m_fileInfo->PosixSemantics && m_openObjects;
  // The table's lock comes before a context's.
  std::unique_lock<std::mutex> tableGuard;
  // Taken even though a check below may still refuse, since it could not be taken later without
  // reversing the lock order.
  if (posix) tableGuard = std::unique_lock<std::mutex>(m_openObjects->lock);
  std::lock_guard<std::recursive_mutex> guard(m_context->lock);
  if (m_context->path == kLostFound) return STATUS_CANNOT_DELETE;
  if (readOnly()) return STATUS_MEDIA_WRITE_PROTECTED;
  if (const NtStatus refused = refusedRemoval(m_object); refused != STATUS_SUCCESS) return refused;
  if (!(m_context->shareAccess & CFileContext::kShareDelete)) {
    MANAGER_ERROR(1157, "Sharing violation");
    return STATUS_SHARING_VIOLATION;
  }
  // Checked now, because the unlink in cleanup would fail with nobody to tell.
  if (!m_volume->isDirEmpty(m_object)) return STATUS_DIRECTORY_NOT_EMPTY;
  if (posix) return deleteNow(m_context);
  m_context->deletePending = 1;
  return STATUS_SUCCESS;
}

// Walks the whole table without locking it, as rename already holds its lock. The folder's own
// entry does not count.
bool CDokanVolumeManager::isThereOpennedFileUnderRoot(const std::u16string& dirPath) const {
  CScopeTracer trace("CDokanVolumeManager::isThereOpennedFileUnderRoot", kTraceRename, 0);
  if (!m_openObjects) return false;
  bool found = false;
  m_openObjects->forEach([&](const std::u16string& path, CFileContext*) {
    if (path != dirPath && path.find(dirPath) != std::u16string::npos) found = true;
  });
  return found;
}

NtStatus CDokanVolumeManager::rename(const std::u16string& oldName, const std::u16string& newName, bool replace) {
  CScopeTracer trace("CDokanVolumeManager::rename", kTraceRename, 0);
  if (!m_context || !m_object || !m_volume || !m_openObjects) return STATUS_ACCESS_DENIED;
  const std::u16string oldPath = normalizeDokanPath(oldName);
  const std::u16string newPath = normalizeDokanPath(newName);
  if (newPath == kRoot || oldPath == kRoot) return STATUS_INVALID_PARAMETER;
  if (newPath == kLostFound || oldPath == kLostFound) return STATUS_ACCESS_DENIED;
  // The same name twice changes nothing, so it succeeds even on a read-only volume.
  if (oldName == newName) return STATUS_SUCCESS;
  // Not every driver says so itself.
  if (readOnly()) return STATUS_MEDIA_WRITE_PROTECTED;

  // Linux replaces what the new name holds, even while it is open; Windows refuses.
  const bool posix = m_fileInfo->PosixSemantics != 0;
  // Held to the end, so that the table and the names on the volume change together as far as other
  // opens can see.
  std::lock_guard<std::mutex> tableGuard(m_openObjects->lock);
  CFileContext* openTarget = m_openObjects->find(newPath);
  if (openTarget && !posix) return STATUS_ACCESS_DENIED;
  const size_t slash = newPath.rfind(u'/');
  // "/a/b.txt" gives the folder "/a" and the name "b.txt". For "/b.txt" the slash is at 0 and the
  // cut would leave an empty string, so the root is named instead.
  const std::u16string parentPath = slash == 0 ? kRoot : newPath.substr(0, slash);
  const std::u16string name = platform::bytesToUtf16(platform::fromWindowsName(newPath.substr(slash + 1)));
  // The destination folder must already be open: its object is taken from the table and not looked
  // up on the volume.
  CFileContext* target = m_openObjects->find(parentPath);
  if (!target || !target->object->isDir()) {
    MANAGER_ERROR(1254, "Target dir %s is not opened or is not dir", platform::utf16ToUtf8(parentPath).c_str());
    return STATUS_ACCESS_DENIED;
  }
  if (const NtStatus refused = refusedRemoval(m_object); refused != STATUS_SUCCESS) return refused;
  // An append-only folder may take a new name, so only an immutable destination refuses.
  if (target->object->immutable) return STATUS_PRIVILEGE_NOT_HELD;
  std::lock_guard<std::recursive_mutex> sourceGuard(m_context->lock);
  // Two contexts are locked together only in this method, and under the table's lock, so two
  // renames cannot wait for each other. The mutexes are recursive, so source and target may be the
  // same context.
  std::lock_guard<std::recursive_mutex> targetGuard(target->lock);
  CLogger::instance().report(0, kTraceRename, 0, "Work with %s\n", platform::utf16ToUtf8(m_context->path).c_str());
  // With POSIX semantics open objects below the folder do not block the move; movePathsBelow
  // corrects their paths afterwards.
  if (!posix && m_object->isDir() && isThereOpennedFileUnderRoot(oldPath)) return STATUS_ACCESS_DENIED;

  FindData entry;
  TORV::CEntryNumerator* enumerator = nullptr;
  // Looks for the new name alone in the destination folder, to learn whether something has to be
  // replaced and whether it is a folder.
  NtStatus lookup = m_volume->readDir(target->object, name, &entry, &enumerator);
  if (enumerator) m_volume->closeEnumerator(enumerator);
  // Brings the table in line once the volume has accepted the rename. It must not run after a
  // failure, or the contexts would carry a path that does not exist.
  auto renamed = [&] {
    m_openObjects->erase(m_context->path);
    m_context->path = newPath;
    m_openObjects->insert(newPath, m_context);
    if (m_object->isDir()) movePathsBelow(oldPath, newPath);
  };
  if (lookup == STATUS_SUCCESS) {
    const bool folder = entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY;
    // Without POSIX semantics an existing folder is never replaced, even when replacing was asked
    // for.
    if (!replace || (folder && !posix)) return STATUS_OBJECT_NAME_COLLISION;
    // A file may only replace a file and a folder only a folder.
    if (posix && folder != m_object->isDir()) return folder ? STATUS_FILE_IS_A_DIRECTORY : STATUS_NOT_A_DIRECTORY;
    // One step where the driver has it: the name is never missing, and a
    // refused rename leaves what it held.
    NtStatus over = STATUS_NOT_IMPLEMENTED;
    if (openTarget) {
      std::lock_guard<std::recursive_mutex> openGuard(openTarget->lock);
      if (folder && !m_volume->isDirEmpty(openTarget->object)) return STATUS_DIRECTORY_NOT_EMPTY;
      std::u16string heldAt;
      // An open folder is not offered to renameOver, so `over` keeps STATUS_NOT_IMPLEMENTED and
      // the two-step way below handles it.
      if (!folder) over = m_volume->renameOver(oldPath, m_object, newPath, openTarget->object, &heldAt);
      // The replaced object's context has to leave newPath before renamed() stores the moved one
      // there, since the erase in heldOpen goes by that path.
      if (over == STATUS_SUCCESS) heldOpen(openTarget, heldAt);
    } else {
      over = m_volume->renameOver(oldPath, m_object, newPath, nullptr, nullptr);
    }
    if (over == STATUS_SUCCESS) renamed();
    // Only a driver without the one-step replacement goes on; any other answer, success or
    // refusal, is final.
    if (over != STATUS_NOT_IMPLEMENTED) return over;
    NtStatus unlinked = STATUS_SUCCESS;
    if (openTarget) {
      std::lock_guard<std::recursive_mutex> openGuard(openTarget->lock);
      // Others still have the replaced object open, so it is held under another name instead of
      // being removed, and its last cleanup unlinks it.
      unlinked = unlinkOpen(openTarget);
    } else {
      // The engine refuses a folder that is not empty.
      unlinked = m_volume->unlink(newPath);
    }
    // If the old object cannot be taken away, the source keeps its name.
    if (unlinked != STATUS_SUCCESS) return unlinked;
  } else if (lookup == STATUS_NOT_A_DIRECTORY || lookup == STATUS_FILE_IS_A_DIRECTORY) {
    return STATUS_ACCESS_DENIED;
  }
  // Reached when the name was free, when the two steps above have freed it, or when the lookup
  // failed in another way; the wrapper then decides.
  NtStatus status = m_volume->rename(oldPath, m_object, newPath);
  if (status == STATUS_SUCCESS) renamed();
  return status;
}

NtStatus CDokanVolumeManager::setEOF(std::uint64_t size) {
  CScopeTracer trace("CDokanVolumeManager::setEOF", kTraceSetEof, 0);
  if (!m_context || !m_object || !m_volume) return STATUS_ACCESS_DENIED;
  if (m_object->isDir()) {
    MANAGER_ERROR(1344, "Bad parameters");
    return STATUS_INVALID_PARAMETER;
  }
  // Append-only refuses every new size here, a larger one included.
  if (m_object->immutable || m_object->appendOnly) return STATUS_PRIVILEGE_NOT_HELD;
  std::lock_guard<std::recursive_mutex> guard(m_context->lock);
  std::uint64_t old = 0;
  // The old size tells whether the file grows, and is what a failed growth goes back to.
  NtStatus status = m_volume->getFileSize(m_object, &old);
  if (status != STATUS_SUCCESS) return status;
  status = m_volume->setFileSize(m_object, size);
  if (status != STATUS_SUCCESS) return status;
  if (size > old) {
    // Clears the added range, so that old disk contents do not show through: growing from 1000 to
    // 5000 zeroes 4000 bytes from offset 1000.
    status = static_cast<CTorvFile*>(m_object)->zeroRange(old, size - old);
    if (status != STATUS_SUCCESS) {
      // Without this a failed call would leave the file longer, with a tail that was not fully
      // zeroed.
      m_volume->setFileSize(m_object, old);
      return status;
    }
  }
  return STATUS_SUCCESS;
}

NtStatus CDokanVolumeManager::unmount() {
  CScopeTracer trace("CDokanVolumeManager::unmount", kTraceUnmount, 0);
  if (m_openObjects) {
    // The contexts go before the volume is unmounted, because they hold objects that belong to it.
    // The lock ends with this block and is not held during the unmount.
    std::lock_guard<std::mutex> guard(m_openObjects->lock);
    m_openObjects->destroyAll();
  }
  if (m_volume) m_volume->unmount();
  return STATUS_SUCCESS;
}
