#include "extfs2/CExtFsFileSystem.h"

#include "extfs2/CExtFsDir.h"
#include "extfs2/CExtSuperBlock.h"
#include "unixfs/CUnixInode.h"
#include "unixfs/Log.h"

namespace TORV::ExtFS2 {

CExtFsFileSystem::CExtFsFileSystem(api::IMemoryManager* memory, api::IStringManager* strings, api::ITime* time,
                                   api::ILog* log)
    : CUnixFileSystem(memory, strings, time, log) {
  m_umask = 0x12;
  TORV_TRACE(log, kLogOp, "CExtFsFileSystem::CExtFsFileSystem");
}

CFileSystem* CExtFsFileSystem::Create(api::IMemoryManager* memory, api::IStringManager* strings, api::ITime* time,
                                      api::ILog* log) {
  if (!memory) return nullptr;
  return new (memory) CExtFsFileSystem(memory, strings, time, log);
}

CExtSuperBlock* CExtFsFileSystem::Ext() const { return static_cast<CExtSuperBlock*>(m_superBlock); }

Status CExtFsFileSystem::Init(api::IDeviceRWBlock* const* devices, u32 count, u32 options, u32* outFlags) {
  u32 localFlags = 0;
  if (!outFlags) outFlags = &localFlags;
  if (!devices || count == 0 || !devices[0]) return TORV_FAIL(m_log, kErrInvalidArgument);
  TORV_TRACE(m_log, kLogStep, "CExtFsFileSystem::Init rw sect=%d opt 0x%x", static_cast<int>(devices[0]->GetSectorSize()),
             options);
  m_initialised = false;
  if (Status s = CUnixFileSystem::Init(devices, count, options, outFlags); s != kOk) return TORV_FAIL(m_log, s);
  if (!m_superBlock) m_superBlock = new (m_memory) CExtSuperBlock(m_memory, m_log);
  if (!m_superBlock) return TORV_FAIL(m_log, kErrNoMemory);
  if (Status s = Ext()->InitExt(Device(), m_strings, m_time, outFlags, !(options & kOptionNoReplay)); s != kOk) return s;
  m_initialised = true;
  return OpenRoot();
}

const char* CExtFsFileSystem::GetFsName() { return m_initialised ? ExtName(Ext()->Raw()) : "ext???"; }

void CExtFsFileSystem::GetVersion(u8* major, u8* minor) {
  if (!m_initialised) return;
  if (major) *major = static_cast<u8>(Sb32(Ext()->Raw(), sbf::kRevLevel));
  if (minor) *minor = static_cast<u8>(Sb16(Ext()->Raw(), sbf::kMinorRev));
}

const u8* CExtFsFileSystem::GetVolumeId(u32* length) {
  if (length) *length = m_initialised ? 16 : 0;
  return m_initialised ? Ext()->Raw() + sbf::kUuid : nullptr;
}

const char* CExtFsFileSystem::GetVolumeName(u32* length) {
  if (!m_initialised) {
    if (length) *length = 0;
    return nullptr;
  }
  const char* name = reinterpret_cast<const char*>(Ext()->Raw() + sbf::kVolumeName);
  u32 n = 0;
  while (n < 16 && name[n]) ++n;
  if (length) *length = n;
  return name;
}

bool CExtFsFileSystem::IsDirty() { return m_initialised && Sb16(Ext()->Raw(), sbf::kState) != kStateClean; }

void CExtFsFileSystem::SetDirty(bool dirty) {
  if (!m_initialised || IsReadOnly()) return;
  StoreLe16(Ext()->Raw() + sbf::kState, dirty ? 0 : kStateClean);
  Ext()->MarkSuperDirty();
}

u64 CExtFsFileSystem::GetMaxFileSize() {
  if (!m_initialised) return 0;
  CUnixInode* root = nullptr;
  if (Status s = Ext()->GetInode(kRootInode, &root, false); s != kOk) {
    TORV_FAIL(m_log, s);
    return 0;
  }
  const bool extents = root->GetFlags() & kInodeFlagExtents;
  root->Release();
  const u64 bs = Ext()->BlockSize();
  if (extents) return bs << 32;
  const u64 p = bs / 4;
  return bs * (12 + p + p * p + p * p * p);
}

CUnixDir* CExtFsFileSystem::NewDirObject() { return new (m_memory) CExtFsDir(this); }

}  // namespace TORV::ExtFS2
