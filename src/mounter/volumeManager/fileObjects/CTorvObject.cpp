/*
 * Builds the state kept for an open object from its engine record: path, hidden, read-only and
 * inode flags. The path extends the parent's, so the parent must be wrapped first. Flushing passes
 * through to the engine object and, on release, ends its use here.
 */
#include "mounter/volumeManager/fileObjects/CTorvObject.h"

#include "common/CLogger.h"
#include "mounter/volumeManager/CTorvVolume.h"
#include "platform/Unicode.h"
#include "unixfs/Encoding.h"

std::string recordNameUtf8(const TORV::FileInfo& record) {
  const std::uint32_t unit = TORV::EncodingUnitSize(record.nameEncoding);
  if (unit == 0) return {};
  // The stated length is capped at what the name field holds, so an oversized one cannot read
  // beyond it.
  const std::size_t units = std::min<std::size_t>(record.nameLength, TORV::kFileInfoNameBytes / unit);
  if (unit == 1) return std::string(reinterpret_cast<const char*>(record.name), units);
  std::u16string wide(units, u'\0');
  // Two-byte names are stored low byte first: bytes 41 00 become U+0041, 'A'.
  for (std::size_t i = 0; i < units; ++i)
    wide[i] = static_cast<char16_t>(record.name[2 * i] | (record.name[2 * i + 1] << 8));
  return platform::utf16ToUtf8(wide);
}

CTorvObject::CTorvObject(const TORV::FileInfo& record, TORV::CFSObject* engine, CTorvObject* parentObject,
                         CTorvVolume* owner, std::uint32_t objectKind)
    : kind(objectKind), parent(parentObject), engineObject(engine), volume(owner) {
  const std::string parentPath = parentObject ? parentObject->path : std::string("/");
  id = record.id;
  readOnly = (record.attributes & TORV::kAttrReadOnly) ? 1 : 0;
  const std::string name = recordNameUtf8(record);
  hidden = (!name.empty() && name[0] == '.') ? 1 : 0;
  if (hidden) CLogger::instance().report(0, 0x8000000, 0, "File is hidden\n");
  links = record.linkCount;
  // Avoids a double slash: "b" under "/" gives "/b", and under "/a" gives "/a/b".
  if (name == "/") path = name;
  else if (parentPath == "/") path = "/" + name;
  else path = parentPath + "/" + name;
  if ((record.attributes & TORV::kAttrInodeRecord) && (record.mode & TORV::kModeWriteBits) == 0) readOnly = 1;
  special = (record.attributes & (TORV::kAttrSymlink | TORV::kAttrSocket | TORV::kAttrSpecial)) != 0;
  immutable = (record.attributes & TORV::kAttrImmutable) != 0;
  appendOnly = (record.attributes & TORV::kAttrAppendOnly) != 0;
}

void CTorvObject::fillObjectInfo(TORV::FileInfo& record, std::uint32_t& mask) const {
  record = TORV::FileInfo{};
  if (readOnly) record.attributes |= TORV::kAttrReadOnly;
  mask |= 0x1;
}

NtStatus CTorvObject::flush(bool release) {
  if (!volume || !engineObject) return STATUS_INVALID_PARAMETER;
  // The read-only state reached the engine when it was set (setAttr): writing
  // it again here would only give the inode write bits it never asked for.
  const TORV::Status status = engineObject->Flush(release);
  // Forgotten even when the flush failed, so a later flush returns STATUS_INVALID_PARAMETER
  // instead of touching a released object.
  if (release) engineObject = nullptr;
  return torvStatusToNtStatus(status);
}
