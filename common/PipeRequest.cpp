#include "common/PipeRequest.h"

#include <algorithm>

PipeRequest::PipeRequest(uint32_t code, uint32_t length) {
  setCode(code);
  setLength(length);
}

PipeRequest PipeRequest::fromMessage(std::span<const uint8_t> message) {
  PipeRequest r;
  std::copy_n(message.begin(), std::min(message.size(), kPipeRequestSize), r.m_bytes.begin());
  return r;
}

PipeRequest PipeRequest::mount(const GUID& disk, const GUID& volume, bool readOnly, std::u16string_view mountPoint) {
  PipeRequest r(REQUEST_MOUNT, kMountRequestLength);
  r.setDiskGuid(disk);
  r.setVolumeGuid(volume);
  r.setReadOnly(readOnly);
  r.setMountPoint(mountPoint);
  return r;
}

PipeRequest PipeRequest::unmount(const GUID& disk, const GUID& volume) {
  PipeRequest r(REQUEST_UNMOUNT, kUnmountRequestLength);
  r.setDiskGuid(disk);
  r.setVolumeGuid(volume);
  return r;
}

PipeRequest PipeRequest::list() { return PipeRequest(REQUEST_LIST, kListRequestLength); }

PipeRequest PipeRequest::logging(bool on) {
  PipeRequest r(REQUEST_LOGGING, kLoggingRequestLength);
  r.setU32At(8, on ? 1 : 0);
  return r;
}

PipeRequest PipeRequest::reprobe(const GUID& disk, uint32_t partitionNumber, uint32_t diskNumber) {
  PipeRequest r(REQUEST_REPROBE, kReprobeRequestLength);
  r.setDiskGuid(disk);
  r.setU32At(24, partitionNumber);
  r.setU32At(28, diskNumber);
  return r;
}

PipeRequest PipeRequest::ugm(int32_t uid, int32_t gid, int32_t mode) {
  PipeRequest r(REQUEST_UGM, kUgmRequestLength);
  r.setU32At(8, static_cast<uint32_t>(uid));
  r.setU32At(12, static_cast<uint32_t>(gid));
  r.setU32At(16, static_cast<uint32_t>(mode));
  return r;
}

PipeRequest PipeRequest::refresh(uint32_t action) {
  PipeRequest r(REQUEST_REFRESH, kRefreshRequestLength);
  r.setU32At(8, action);
  return r;
}

PipeRequest PipeRequest::mountAll() { return PipeRequest(REQUEST_MOUNT_ALL, kMountAllRequestLength); }

PipeRequest PipeRequest::settings(const GUID& disk, const GUID& volume) {
  PipeRequest r(REQUEST_SETTINGS, kSettingsRequestLength);
  r.setDiskGuid(disk);
  r.setVolumeGuid(volume);
  return r;
}

void PipeRequest::setSettingsFlag(SettingsField field, bool on) {
  m_bytes[kSettingsFieldsOffset] |= field;
  if (on)
    m_bytes[kSettingsValuesOffset] |= field;
  else
    m_bytes[kSettingsValuesOffset] &= static_cast<uint8_t>(~field);
}

bool PipeRequest::setSettingsText(std::u16string_view text) {
  if (!setMountPoint(text)) return false;
  m_bytes[kSettingsFieldsOffset] |= SETTING_TEXT;
  return true;
}

GUID PipeRequest::diskGuid() const { return readGuid(ByteReader(m_bytes), kDiskGuidOffset); }
GUID PipeRequest::volumeGuid() const { return readGuid(ByteReader(m_bytes), kVolumeGuidOffset); }

void PipeRequest::setDiskGuid(const GUID& guid) {
  ByteWriter w(m_bytes);
  writeGuid(w, kDiskGuidOffset, guid);
}

void PipeRequest::setVolumeGuid(const GUID& guid) {
  ByteWriter w(m_bytes);
  writeGuid(w, kVolumeGuidOffset, guid);
}

std::u16string PipeRequest::mountPoint() const {
  // The last unit is always taken as the terminating NUL, whatever was sent.
  return readFixedUtf16(ByteReader(m_bytes), kMountPointOffset, kMountPointUnits - 1);
}

bool PipeRequest::setMountPoint(std::u16string_view mountPoint) {
  ByteWriter w(m_bytes);
  return writeFixedUtf16(w, kMountPointOffset, kMountPointUnits, mountPoint);
}
