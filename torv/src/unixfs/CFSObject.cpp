/*
 * Ties an inode, a name in its stored encoding and a parent together as one file-system object.
 * Information and attribute calls are forwarded to the inode, which may be absent, and those that
 * modify it run inside a CChangeScope on the superblock. AddRef and DropRef only count; reaching
 * zero destroys nothing, and it is Release that deletes the object. StoreName replaces the name
 * and invalidates the printable copy that PrintableName builds on demand.
 */
#include "unixfs/CFSObject.h"

#include "unixfs/CUnixDir.h"
#include "unixfs/CUnixFileSystem.h"
#include "unixfs/CUnixInode.h"
#include "unixfs/CUnixSuperBlock.h"
#include "unixfs/Encoding.h"
#include "unixfs/Log.h"
#include "unixfs/Text.h"

namespace TORV {

namespace {
constexpr u32 kPrintableBytes = 512;  // 511 characters and the terminator
}

// Without a file system m_memory is null, so StoreName must not be called on such an object.
CFSObject::CFSObject(CUnixFileSystem* fs, u8 type)
    : m_memory(fs ? fs->Memory() : nullptr), m_fs(fs), m_type(type) {}

CFSObject::~CFSObject() {
  if (m_inode) m_inode->Release();
  // The parent has to forget this child before the memory goes, or it would keep a dangling
  // pointer.
  if (m_parent) m_parent->UnlinkChild(this);
  if (m_name) m_memory->Free(m_name);
  if (m_printableName) m_memory->Free(m_printableName);
}

void CFSObject::Release() { delete this; }

Status CFSObject::GetObjectInfo(FileInfo* info) {
  if (!info) return TORV_FAIL(m_fs->Log(), kErrInvalidArgument);
  if (!m_inode) return TORV_FAIL(m_fs->Log(), kErrInvalidArgument);
  if (Status s = m_inode->GetInfo(info, true); s != kOk) return TORV_FAIL(m_fs->Log(), s);
  AddNameTo(info);
  return kOk;
}

void CFSObject::AddNameTo(FileInfo* info) const {
  const u32 unit = EncodingUnitSize(m_nameEncoding);
  u32 units = m_nameUnits;
  // An unknown encoding has unit size 0 and yields an empty name, which also avoids a division by
  // zero below. A name that is too long is cut at a whole unit, and nameLength counts units, not
  // bytes.
  if (unit == 0) units = 0;
  else if (units * unit > kFileInfoNameBytes) units = kFileInfoNameBytes / unit;
  info->nameEncoding = static_cast<u8>(m_nameEncoding);
  info->nameLength = static_cast<u16>(units);
  if (units) m_memory->Copy(info->name, m_name, units * unit);
}

Status CFSObject::SetObjectInfo(const FileInfo* info, u32 mask) {
  if (!info || !m_inode) return TORV_FAIL(m_fs->Log(), kErrInvalidArgument);
  CChangeScope change(m_fs->SuperBlock(), CUnixSuperBlock::kEntryCredits);
  // End is called on the failure path too; its return value, not the status passed in, is the
  // result.
  if (Status s = change.Begun(); s != kOk) return change.End(s);
  return change.End(m_inode->SetInfo(info, mask));
}

u64 CFSObject::GetId() { return m_inode ? m_inode->GetId() : 0; }

// All ones means no parent, while 0 means a parent that has no inode.
u64 CFSObject::GetParentId() { return m_parent ? m_parent->GetId() : ~0ULL; }

// The length is in units. The pointer is to the object's own buffer and is valid only until
// StoreName replaces the name; noName still reports encoding and length.
const void* CFSObject::GetName(bool noName, u8* encoding, u32* length) {
  if (encoding) *encoding = static_cast<u8>(m_nameEncoding);
  if (length) *length = m_nameUnits;
  return noName ? nullptr : m_name;
}

Status CFSObject::Flush(bool release) {
  const Status s = m_inode ? m_inode->Flush() : kOk;
  if (release) Release();
  // The status was saved beforehand because Release may have deleted the object; no member may be
  // used after it.
  return s;
}

Status CFSObject::ReservedQuery(u64, u64, u32* out1, u8* out2) {
  if (out1) *out1 = 0;
  if (out2) *out2 = 0;
  return kOk;
}

Status CFSObject::ReservedLookup(u64, u64, u64, u64, u64, u64, u64) { return kErrNotFound; }

Status CFSObject::EnumXattr(void* buffer, u32 size, u32* total) {
  if (!m_inode) return kErrInvalidArgument;
  return m_inode->EnumXattr(buffer, size, total);
}

Status CFSObject::GetXattr(const char* name, u32 nameBytes, void* buffer, u32 size, u32* length) {
  if (!m_inode) return kErrInvalidArgument;
  return m_inode->GetXattr(name, nameBytes, buffer, size, length);
}

Status CFSObject::SetXattr(const char* name, u32 nameBytes, const void* data, u32 size, u32 flags) {
  if (!m_inode) return kErrInvalidArgument;
  CChangeScope change(m_fs->SuperBlock(), CUnixSuperBlock::kEntryCredits);
  if (Status s = change.Begun(); s != kOk) return change.End(s);
  return change.End(m_inode->SetXattr(name, nameBytes, data, size, flags));
}

u32 CFSObject::AddRef() { return ++m_refCount; }

u32 CFSObject::DropRef() {
  // An extra DropRef is logged and leaves the count at 0 rather than letting it wrap to a huge
  // value.
  if (m_refCount == 0) {
    TORV_ERROR(m_fs ? m_fs->Log() : nullptr, kErrInvalidArgument,
               "reference of object %p dropped below zero", static_cast<void*>(this));
    return 0;
  }
  return --m_refCount;
}

Status CFSObject::StoreName(u32 encoding, const void* name, u32 units) {
  const u32 unit = EncodingUnitSize(encoding);
  if (!unit) return kErrBadEncoding;
  if (!name && units) return kErrInvalidArgument;
  if (units > kMaxObjectNameUnits) return kErrNameTooLong;
  // One extra zeroed unit terminates the name: 5 units of 2 bytes take 12 bytes.
  auto* copy = static_cast<u8*>(m_memory->Alloc((units + 1) * unit, api::IMemoryManager::kAllocZeroed));
  if (!copy) return kErrNoMemory;
  if (units) m_memory->Copy(copy, name, units * unit);
  // The old name is freed only once the copy is complete, so a failure keeps it, and the caller
  // may even pass in the current name.
  if (m_name) m_memory->Free(m_name);
  m_name = copy;
  m_nameUnits = units;
  m_nameEncoding = encoding;
  // Only the text is emptied; the buffer stays for the next conversion.
  if (m_printableName) m_printableName[0] = 0;
  return kOk;
}

const char* CFSObject::PrintableName() {
  if (!m_name) return "";
  // Names in one-byte units are returned as stored, without conversion. Others are converted anew
  // on each call into one buffer per object, so an earlier result is overwritten.
  if (EncodingUnitSize(m_nameEncoding) == 1) return reinterpret_cast<const char*>(m_name);
  if (!m_printableName) {
    m_printableName = static_cast<char*>(m_memory->Alloc(kPrintableBytes, api::IMemoryManager::kAllocZeroed));
    if (!m_printableName) return "";
  }
  u32 out = 0;
  // The limit of 511 bytes leaves room for the terminator written at out. A failed conversion
  // gives an empty string.
  if (ConvertText(m_nameEncoding, m_name, m_nameUnits, kEncodingUtf8, m_printableName,
                  kPrintableBytes - 1, &out) != kOk)
    out = 0;
  m_printableName[out] = 0;
  return m_printableName;
}

Status CFSObject::CompareName(u32 encoding, const void* name, u32 units) {
  if (!name || units == 0) return kErrInvalidArgument;
  const u32 unit = EncodingUnitSize(m_nameEncoding);
  if (!unit || !EncodingUnitSize(encoding)) return kErrBadEncoding;
  // The unit size decides, not the encoding: two encodings with equal units are compared byte by
  // byte without conversion.
  if (EncodingUnitSize(encoding) == unit) {
    if (units != m_nameUnits) return kErrNamesDiffer;
    return m_memory->Compare(name, m_name, units * unit) == 0 ? kOk : kErrNamesDiffer;
  }
  // Convert the given name to this object's encoding first.
  const u32 capacity = units * 2 + 2;
  auto* converted = static_cast<u8*>(m_memory->Alloc(capacity * unit, 0));
  if (!converted) return kErrNoMemory;
  u32 out = 0;
  // The file system's string manager does the conversion when there is one; ConvertText is the
  // fallback. A failed conversion returns its own status, not kErrNamesDiffer.
  Status s = m_fs->Strings()
                 ? m_fs->Strings()->Convert(encoding, name, units, m_nameEncoding, converted, capacity, &out)
                 : ConvertText(encoding, name, units, m_nameEncoding, converted, capacity, &out);
  if (s == kOk)
    s = (out == m_nameUnits && m_memory->Compare(converted, m_name, out * unit) == 0) ? kOk : kErrNamesDiffer;
  m_memory->Free(converted);
  return s;
}

}  // namespace TORV
