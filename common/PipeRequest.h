#pragma once
// The request record a client writes to the service's request pipe: at most 564
// bytes, little-endian, the bytes no field uses zero. The record is kept as its
// wire bytes; accessors decode and encode each field at its offset.
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "common/Guid.h"

namespace platform {
class SecretText;
}

constexpr size_t kPipeRequestSize = 564;
constexpr size_t kMountPointUnits = 260;  // UTF-16 code units, NUL included

enum RequestCode : uint32_t {
  REQUEST_MOUNT = 0,
  REQUEST_UNMOUNT = 2,
  REQUEST_LIST = 4,
  REQUEST_LOGGING = 5,
  REQUEST_REPROBE = 7,
  REQUEST_UGM = 9,
  REQUEST_REFRESH = 10,
  REQUEST_MOUNT_ALL = 12,
  // Unlock an encrypted APFS volume and mount it. The mount record's layout:
  // byte 40 says which secret the text field carries (0 password, 1 personal
  // recovery key); the text field at 44 carries the secret itself.
  REQUEST_UNLOCK = 14,
  // Change the service's settings (both GUIDs zero) or one volume's (the
  // disk's and the volume's GUIDs), stored in the machine's registry. Byte 40
  // says which fields the record sets (SettingsField bits; a field whose bit
  // is clear is left as stored), byte 41 their values in the same bits, bytes
  // 42-43 are zero. The text field at 44 (260 UTF-16 units with the NUL) is a
  // volume's mount point ("X:\", an absolute folder, or empty for none) or
  // the service's update-check period (ISO 8601, e.g. "PT24H"; empty for no
  // scheduled check). Answered {16, status}.
  REQUEST_SETTINGS = 16,
  // List one volume's snapshots: the disk's and the volume's GUIDs as a mount
  // names them, and at byte 40 the index of the first snapshot wanted (0, then
  // where the last reply ended). Answered with a SnapshotsReply.
  REQUEST_SNAPSHOTS = 17,
};

// Fields of a settings record (code 16): bits of bytes 40 and 41.
enum SettingsField : uint8_t {
  SETTING_READ_ONLY = 1,     // service "ReadOnly"; volume "Read Only"
  SETTING_AUTOMOUNT = 2,     // service "AutoMount"; volume "No Automount" (set = not mounted on its own)
  SETTING_LOGGING = 4,       // service only: "Logging", applied at once
  SETTING_AUTO_UPDATE = 8,   // service only: "AutoUpdate" and the scheduled check
  SETTING_TEXT = 16,         // volume: "Mount Point"; service: "CheckUpdatePeriod"
};
constexpr uint8_t kServiceSettingFields =
    SETTING_READ_ONLY | SETTING_AUTOMOUNT | SETTING_LOGGING | SETTING_AUTO_UPDATE | SETTING_TEXT;
constexpr uint8_t kVolumeSettingFields = SETTING_READ_ONLY | SETTING_AUTOMOUNT | SETTING_TEXT;

// Lengths the clients send for each code.
constexpr uint32_t kMountRequestLength = 564;
constexpr uint32_t kUnmountRequestLength = 44;
constexpr uint32_t kListRequestLength = 8;
constexpr uint32_t kLoggingRequestLength = 12;
constexpr uint32_t kReprobeRequestLength = 40;
constexpr uint32_t kUgmRequestLength = 20;
constexpr uint32_t kRefreshRequestLength = 12;
constexpr uint32_t kMountAllRequestLength = 8;
constexpr uint32_t kUnlockRequestLength = 564;

// Byte 40 of an unlock request: what its text field carries.
enum UnlockSecretKind : uint8_t {
  UNLOCK_PASSWORD = 0,
  UNLOCK_RECOVERY_KEY = 1,
};
constexpr uint32_t kSettingsRequestLength = 564;
constexpr uint32_t kSnapshotsRequestLength = 44;
// Smallest message the server decodes: the code and the record length.
constexpr size_t kPipeRequestHeaderSize = 8;

class PipeRequest {
 public:
  static constexpr size_t kCodeOffset = 0;
  static constexpr size_t kLengthOffset = 4;
  static constexpr size_t kDiskGuidOffset = 8;
  static constexpr size_t kVolumeGuidOffset = 24;
  static constexpr size_t kReadOnlyOffset = 40;
  static constexpr size_t kMountPointOffset = 44;
  static constexpr size_t kSettingsFieldsOffset = 40;
  static constexpr size_t kSettingsValuesOffset = 41;
  static constexpr size_t kSnapshotsFirstOffset = 40;

  PipeRequest() = default;
  PipeRequest(uint32_t code, uint32_t length);

  // A received message: its bytes, the rest zero. Bytes past 564 are ignored.
  static PipeRequest fromMessage(std::span<const uint8_t> message);

  static PipeRequest mount(const GUID& disk, const GUID& volume, bool readOnly, std::u16string_view mountPoint);
  static PipeRequest unmount(const GUID& disk, const GUID& volume);
  static PipeRequest list();
  static PipeRequest logging(bool on);
  static PipeRequest reprobe(const GUID& disk, uint32_t partitionNumber, uint32_t diskNumber);
  static PipeRequest ugm(int32_t uid, int32_t gid, int32_t mode);
  static PipeRequest refresh(uint32_t action);
  static PipeRequest mountAll();
  // Code 14 with an empty secret; setSecretUtf8 puts the secret in.
  static PipeRequest unlock(const GUID& disk, const GUID& volume, UnlockSecretKind kind);
  // Code 16 with no field set; the set* calls below fill it in. A zero disk
  // and volume GUID address the service's settings.
  static PipeRequest settings(const GUID& disk, const GUID& volume);
  // Code 17 from the snapshot at index `first` on.
  static PipeRequest snapshots(const GUID& disk, const GUID& volume, uint32_t first);

  uint32_t code() const { return u32At(kCodeOffset); }
  uint32_t length() const { return u32At(kLengthOffset); }
  GUID diskGuid() const;
  GUID volumeGuid() const;
  bool readOnly() const { return m_bytes[kReadOnlyOffset] != 0; }
  // Up to the first NUL; 259 units at most (unit 260 counts as the NUL).
  std::u16string mountPoint() const;

  // Code 5: logging on (non-zero) or off.
  bool loggingOn() const { return u32At(8) != 0; }
  // Code 7.
  uint32_t partitionNumber() const { return u32At(24); }
  uint32_t diskNumber() const { return u32At(28); }
  // Code 9: all three -1 = read.
  int32_t uid() const { return static_cast<int32_t>(u32At(8)); }
  int32_t gid() const { return static_cast<int32_t>(u32At(12)); }
  int32_t mode() const { return static_cast<int32_t>(u32At(16)); }
  // Code 10: 0 clear the tree, 1 build it.
  uint32_t refreshAction() const { return u32At(8); }
  // Code 14: which secret the text field carries (any other value is refused).
  uint8_t secretKind() const { return m_bytes[kReadOnlyOffset]; }
  // Code 14: true when the text field is empty (a request for the hint alone).
  bool secretEmpty() const { return m_bytes[kMountPointOffset] == 0 && m_bytes[kMountPointOffset + 1] == 0; }
  // Code 14: the secret as UTF-8, straight into secret memory (no other copy
  // is made). False, and `out` wiped, when the text is not valid UTF-16 or
  // does not fit.
  bool secretUtf8(platform::SecretText& out) const;
  // Code 14: stores the UTF-8 secret as UTF-16 in the text field; false (and
  // the field wiped) when it is not valid UTF-8, holds a NUL or needs more
  // than 259 units.
  bool setSecretUtf8(const uint8_t* bytes, size_t length);
  // Code 16: the fields the record sets, and the value of each flag field.
  uint8_t settingsFields() const { return m_bytes[kSettingsFieldsOffset]; }
  uint8_t settingsValues() const { return m_bytes[kSettingsValuesOffset]; }
  bool settingsFlag(SettingsField field) const { return (m_bytes[kSettingsValuesOffset] & field) != 0; }
  // Code 16: the text field (as mountPoint()).
  std::u16string settingsText() const { return mountPoint(); }
  // Code 17: the index of the first snapshot wanted.
  uint32_t snapshotsFirst() const { return u32At(kSnapshotsFirstOffset); }

  void setCode(uint32_t code) { setU32At(kCodeOffset, code); }
  void setLength(uint32_t length) { setU32At(kLengthOffset, length); }
  void setDiskGuid(const GUID& guid);
  void setVolumeGuid(const GUID& guid);
  void setReadOnly(bool readOnly) { m_bytes[kReadOnlyOffset] = readOnly ? 1 : 0; }
  // False (and nothing stored) when the text needs more than 259 units.
  bool setMountPoint(std::u16string_view mountPoint);
  // Code 16: marks the field as set, with this value.
  void setSettingsFlag(SettingsField field, bool on);
  // Code 16: false (and nothing set) when the text needs more than 259 units.
  bool setSettingsText(std::u16string_view text);

  uint32_t u32At(size_t offset) const { return ByteReader(m_bytes).u32(offset); }
  void setU32At(size_t offset, uint32_t value) { ByteWriter(m_bytes).u32(offset, value); }

  const std::array<uint8_t, kPipeRequestSize>& bytes() const { return m_bytes; }

  // Takes a received message in place: its bytes, the rest zero; bytes past
  // 564 are ignored. Unlike fromMessage no temporary copy is made, so that a
  // record held in secret memory stays the only copy of what it carries.
  void assign(std::span<const uint8_t> message);
  // Zeroes every byte in a way the compiler keeps (a record that carried a secret).
  void wipe();

 private:
  std::array<uint8_t, kPipeRequestSize> m_bytes{};
};

static_assert(PipeRequest::kMountPointOffset + 2 * kMountPointUnits == kPipeRequestSize);
static_assert(PipeRequest::kVolumeGuidOffset + kGuidSize == PipeRequest::kReadOnlyOffset);
