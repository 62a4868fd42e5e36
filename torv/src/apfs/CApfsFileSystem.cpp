/*
 * Mounts an APFS container and puts one of its volumes, or a snapshot of it, behind the generic
 * file system interface. Init prepares the base class and the superblock, InitAndServe picks a
 * slot and has the superblock serve it, ServeSnapshot settles which view the root lies in, and
 * only then is the root opened. The superblock holds the served volume, so the other methods ask
 * it through ServedVolume() and must cope with null. The two control requests at the end answer
 * through the request buffers that the base class keeps.
 */
#include "apfs/CApfsFileSystem.h"

#include <cstdio>
#include <cstring>

#include "apfs/ApfsInodeList.h"
#include "apfs/ApfsSnapshots.h"
#include "apfs/CApfsDir.h"
#include "apfs/CApfsForkFile.h"
#include "apfs/CApfsInode.h"
#include "apfs/CApfsSuperBlock.h"
#include "apfs/CApfsVolume.h"
#include "unixfs/CUnixFile.h"
#include "unixfs/Encoding.h"
#include "unixfs/Endian.h"
#include "unixfs/Log.h"

namespace TORV::apfs {

CApfsFileSystem::CApfsFileSystem(api::IMemoryManager* memory, api::IStringManager* strings, api::ITime* time,
                                 api::ILog* log)
    : CUnixFileSystem(memory, strings, time, log) {}

CApfsFileSystem* CApfsFileSystem::Create(api::IMemoryManager* memory, api::IStringManager* strings, api::ITime* time,
                                         api::ILog* log) {
  if (!memory) return nullptr;
  return new (memory) CApfsFileSystem(memory, strings, time, log);
}

// The cast holds because Init puts nothing but a CApfsSuperBlock into m_superBlock; the result is
// null until then.
CApfsSuperBlock* CApfsFileSystem::Container() const { return static_cast<CApfsSuperBlock*>(m_superBlock); }

CApfsVolume* CApfsFileSystem::ServedVolume() const {
  CApfsSuperBlock* sb = Container();
  return sb && sb->IsInitialised() ? sb->ServedVolume() : nullptr;
}

// The superblock is created by the first Init and reused by later ones, while the chosen slot is
// reset on each run. Nothing but the first device is handed on to it.
Status CApfsFileSystem::Init(api::IDeviceRWBlock* const* devices, u32 count, u32 options, u32* outFlags) {
  if (!devices || count == 0 || !devices[0]) return TORV_FAIL(m_log, kErrInvalidArgument);
  if (Status s = CUnixFileSystem::Init(devices, count, options, outFlags); s != kOk) return TORV_FAIL(m_log, s);
  if (!m_superBlock && !(m_superBlock = new (m_memory) CApfsSuperBlock(m_memory, m_log)))
    return TORV_FAIL(m_log, kErrNoMemory);
  CApfsSuperBlock* sb = Container();
  // The secret is lent to the superblock for the length of InitAndServe. Both pointers are cleared
  // on success and on failure alike, so a later Init needs a new SetSecret call.
  sb->SetSecret(m_secret);
  m_secret = nullptr;
  m_chosenSlot = -1;
  const Status served = InitAndServe(sb, options, outFlags);
  sb->SetSecret(nullptr);
  return served;
}

Status CApfsFileSystem::InitAndServe(CApfsSuperBlock* sb, u32 options, u32* outFlags) {
  // A device that holds another file system is an ordinary answer, so that status goes back
  // without TORV_FAIL.
  if (Status s = sb->Init(m_devices[0], m_strings, m_time, outFlags); s != kOk)
    return s == kErrWrongFileSystem ? s : TORV_FAIL(m_log, s);
  TORV_TRACE(m_log, kLogParams, "Volume inited as APFS");
  Status served = kOk;
  // The slot in the options wins over the preset one, and the default search runs only when
  // neither is given. Options of 0x01030000 have the flag set and give (0x0103 & 0xFF) = slot 3.
  if (options & kInitOptionVolumeSlot) {
    m_chosenSlot = static_cast<int>((options >> 16) & 0xFFu);
    served = sb->Serve(static_cast<u32>(m_chosenSlot));
  } else if (m_presetSlot >= 0) {
    m_chosenSlot = m_presetSlot;
    served = sb->Serve(static_cast<u32>(m_presetSlot));
  } else {
    // A default volume whose trees fail their checks is listed as damaged
    // from then on, so the next choice passes it over; each round takes one
    // readable volume away, and a choice that is not readable ends the search.
    for (;;) {
      const int chosen = sb->ChooseDefault();
      if (chosen < 0) {
        TORV_ERROR(m_log, kErrKeyNotFound, "container names no volume");
        return kErrKeyNotFound;
      }
      m_chosenSlot = chosen;
      const CApfsVolume* volume = sb->Volume(static_cast<u32>(chosen));
      // Taken before Serve, because Serve may change the entry's state and the loop condition
      // compares before with after. A volume that wants a secret counts as readable when secret
      // bytes are at hand.
      const bool wasReadable = sb->Entry(static_cast<u32>(chosen)).state == VolumeState::kReadable ||
                               (volume && volume->WantsSecret() && sb->Secret() && sb->Secret()->bytes);
      served = sb->Serve(static_cast<u32>(chosen));
      if (served == kOk || !wasReadable || sb->Entry(static_cast<u32>(chosen)).state != VolumeState::kDamaged) break;
    }
  }
  if (Status s = served; s != kOk) {
    // Only refusals of the served volume come back as "not supported". An
    // encrypted volume that cannot be opened as given (no secret, a key only
    // a security chip holds, damaged key records) is refused the same way, so
    // that a caller that cannot unlock reports what it always has; a wrong
    // secret is not a missing feature.
    const bool refusedEncrypted = s == kErrVolumeLocked || s == kErrKeyInSecurityChip || s == kErrKeybagDamaged;
    if ((s == kErrNotSupported || refusedEncrypted) && outFlags) *outFlags |= kInitFlagUnsupportedFeatures;
    return s;
  }
  if (!sb->ServedVolume()) return TORV_FAIL(m_log, kErrNoRoot);
  // RootId() is built from m_rootView, which ServeSnapshot sets, so the view has to be settled
  // before the root is opened.
  if (Status s = ServeSnapshot(sb->ServedVolume()); s != kOk) return s;
  if (Status s = OpenRoot(); s != kOk) return TORV_FAIL(m_log, s);
  return kOk;
}

void CApfsFileSystem::SetSnapshot(const char* selector) {
  // A selector longer than the buffer is cut to 263 characters and still ends with a zero. Null
  // becomes the empty string, which ServeSnapshot reads as the live tree.
  std::snprintf(m_snapshotSelector, sizeof m_snapshotSelector, "%s", selector ? selector : "");
}

// Goes back to the live view first, so that a snapshot served by an earlier Init does not linger
// when none is asked for now or when the lookup fails.
Status CApfsFileSystem::ServeSnapshot(CApfsVolume* volume) {
  m_rootView = kLiveView;
  Container()->SetServedView(nullptr);
  if (!m_snapshotSelector[0]) return kOk;
  volume->ReadSnapshotRecords();
  const int index = ResolveSnapshot(volume->Snapshots(), volume->SnapshotCount(), m_snapshotSelector);
  if (index < 0) {
    TORV_ERROR(m_log, kErrNotFound, "volume '%s' has no snapshot '%s'", volume->Name(), m_snapshotSelector);
    return kErrNotFound;
  }
  CApfsVolume* view = nullptr;
  if (Status s = volume->OpenSnapshot(static_cast<u32>(index), &view); s != kOk) return s;
  m_rootView = view->View();
  Container()->SetServedView(view);
  return kOk;
}

Status CApfsFileSystem::SetVolumeInfo(const void*, u32, u32, const void*, u32) { return kErrReadOnly; }

// Slot and view go into the prefix and the root's inode number is ORed in. Without a served volume
// the prefix is 0.
u64 CApfsFileSystem::RootId() const {
  const CApfsVolume* volume = ServedVolume();
  return (volume ? ViewPrefix(volume->Slot(), m_rootView) : 0) | kRootInode;
}

const u8* CApfsFileSystem::GetVolumeId(u32* length) {
  CApfsSuperBlock* sb = Container();
  const CApfsVolume* volume = ServedVolume();
  // The container's UUID also answers while a superblock exists but no volume is served. Without a
  // superblock the result is null with length 0.
  const u8* uuid = !sb ? nullptr : volume && volume->Slot() != 0 ? volume->Super().uuid : sb->Uuid();
  if (length) *length = uuid ? 16 : 0;
  return uuid;
}

const char* CApfsFileSystem::GetVolumeName(u32* length) {
  CApfsVolume* volume = ServedVolume();
  const char* name = volume ? volume->Name() : nullptr;
  // The length is counted by the string manager; without one it is 0 even though the name is
  // returned.
  if (length) *length = name && m_strings ? m_strings->Length(kEncodingUtf8, name) : 0;
  return name;
}

CUnixDir* CApfsFileSystem::NewDirObject() { return new (m_memory) CApfsDir(this); }

Status CApfsFileSystem::OnOpenResourceFork() {
  CFSObject* object = RequestObject();
  if (object->GetType() != kObjectFile || !object->GetInode()) return TORV_FAIL(m_log, kErrInvalidArgument);
  u32 length = 0;
  // A buffer size of 0 asks GetXattr for the length alone, which serves here as a test that the
  // fork exists. A file without one is an ordinary case and is answered without TORV_FAIL.
  const Status found = object->GetXattr(kXattrResourceFork, sizeof kXattrResourceFork - 1, nullptr, 0, &length);
  if (found == kErrNotFound) return found;
  if (found != kOk) return TORV_FAIL(m_log, found);
  auto* inode = static_cast<CApfsInode*>(object->GetInode());
  auto* fork = new (m_memory) CApfsForkFile(this);
  if (!fork) return TORV_FAIL(m_log, kErrNoMemory);
  u32 nameLength = 0;
  const char* name = inode->Name(&nameLength);
  // The new object holds a reference of its own, dropped when it is released.
  inode->AddRef();
  if (Status s = fork->Init(inode->GetId(), nullptr, inode, kEncodingUtf8, name ? name : "", name ? nameLength : 0);
      s != kOk) {
    fork->Release();
    return TORV_FAIL(m_log, s);
  }
  CFSObject* handed = fork;
  // The reply is the object pointer itself, copied as bytes. No Release follows, so the reference
  // made at creation passes to the requester.
  std::memcpy(m_requestOut, &handed, sizeof handed);
  *m_requestReturned = sizeof handed;
  return kOk;
}

Status CApfsFileSystem::OnListInodes() {
  CApfsVolume* volume = ServedVolume();
  if (!volume) return TORV_FAIL(m_log, kErrNoRoot);
  if (!m_requestIn) {
    // The count is 64 bits wide but the reply has 32, so a larger count is reported as 0xFFFFFFFF.
    const u64 count = volume->FsTree()->RecordCount();
    *m_requestReturned = count > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<u32>(count);
    return kOk;
  }
  if (m_requestInSize < kInodeListHeaderBytes || !m_requestOut || m_requestOutSize < kInodeListMinOutput)
    return TORV_FAIL(m_log, kErrInvalidArgument);
  const u64 first = LoadLe64(m_requestIn);
  const u16 delivered = LoadLe16(m_requestIn + 8);
  const Status s = ListInodes(Container(), volume, first, delivered, m_requestOut, m_requestOutSize, m_requestReturned);
  // A buffer that is too small is handed back as it is, without TORV_FAIL, since the caller can
  // answer it with a larger one.
  return s == kOk || s == kErrBufferTooSmall ? s : TORV_FAIL(m_log, s);
}

}  // namespace TORV::apfs
