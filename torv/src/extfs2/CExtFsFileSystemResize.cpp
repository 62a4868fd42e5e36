// The ext driver's resize requests: the legacy driver resizes, on the same
// devices, and this driver then reads the volume again.
#include "extcommon/IExtResizeHandOver.h"
#include "extfs2/CExtFsFileSystem.h"
#include "extfs2/CExtSuperBlock.h"
#include "extfs2/ExtFormat.h"
#include "unixfs/CUnixDir.h"
#include "unixfs/CUnixSuperBlock.h"
#include "unixfs/Log.h"

namespace TORV::ExtFS2 {

Status CExtFsFileSystem::ResizableHere() {
  if (!m_initialised) return TORV_FAIL(m_log, kErrInvalidArgument);
  // A volume the legacy driver cannot open it cannot resize either: the
  // queries must not promise what the resize would then refuse.
  if (!ExtResizeHandOver().ServesSuperblock(Ext()->Raw())) {
    TORV_TRACE(m_log, kLogError, "Resize: the legacy driver does not serve this feature set");
    return TORV_FAIL(m_log, kErrResizeNotHere);
  }
  return kOk;
}

Status CExtFsFileSystem::HandOver(u32 code) {
  const bool resize = code == kIoGrow || code == kIoShrink;
  // Objects other than the root would keep inode numbers and blocks the
  // resize moves; objects opened by id hang below no folder, but hold their inode.
  if (resize && ((m_root && (m_root->FirstOpenDir() || m_root->FirstOpenFile())) ||
                 m_superBlock->CachedInodeCount() > m_mountInodes)) {
    TORV_TRACE(m_log, kLogError, "Resize: objects are open below the root");
    return TORV_FAIL(m_log, kErrDirNotEmpty);
  }
  // The legacy driver reads the disk: nothing of ours may still be only in memory.
  if (Status s = Flush(false); s != kOk) return TORV_FAIL(m_log, s);
  // It also expects a volume that needs no replay.
  if (Status s = Ext()->StopJournalling(); s != kOk) return TORV_FAIL(m_log, s);
  TORV_TRACE(m_log, kLogOp, "Redirecting IOCTL %u...", code);
  CFileSystem* legacy = ExtResizeHandOver().CreateResizer(m_memory, m_strings, m_time, m_log);
  if (!legacy) return TORV_FAIL(m_log, kErrNoMemory);
  u32 flags = 0;
  Status result = legacy->Init(m_devices, m_deviceCount, 0, &flags);
  if (result == kOk)
    result = legacy->IoControl(code, m_requestIn, m_requestInSize, m_requestOut, m_requestOutSize, m_requestReturned);
  legacy->Release();
  if (!resize) {
    if (Status s = Ext()->StartJournalling(); s != kOk && result == kOk) result = s;
    return result;
  }
  // Even a failed resize may have changed the disk under our caches: they are
  // dropped unwritten and the volume is read again.
  CloseAll();
  if (m_superBlock) m_superBlock->DestroyAllBlocks();
  u32 outFlags = 0;
  if (Status s = Init(m_devices, m_deviceCount, m_options, &outFlags); s != kOk) {
    TORV_TRACE(m_log, kLogError, "Resize: reading the volume again failed");
    if (result == kOk) result = s;
  } else if (result != kOk && (Sb16(Ext()->Raw(), sbf::kState) & kStateErrors)) {
    // The resize began and stopped half-way: the disk carries the error state
    // until it is checked, and a write now would build on moved blocks and inodes.
    TORV_TRACE(m_log, kLogError, "Resize: the volume was left half-resized and is served read-only until checked");
    m_superBlock->SetReadOnly();
  }
  return result == kOk ? kOk : TORV_FAIL(m_log, result);
}

Status CExtFsFileSystem::OnGrow() {
  if (Status s = ResizableHere(); s != kOk) return s;
  return HandOver(kIoGrow);
}

Status CExtFsFileSystem::OnQueryShrinkLimit() {
  if (Status s = ResizableHere(); s != kOk) return s;
  return HandOver(kIoQueryShrinkLimit);
}

Status CExtFsFileSystem::OnShrink() {
  if (Status s = ResizableHere(); s != kOk) return s;
  return HandOver(kIoShrink);
}

}  // namespace TORV::ExtFS2
