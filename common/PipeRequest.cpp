/*
 * Builds and reads the fixed 564-byte record a client sends to the service. The record exists only
 * as its wire bytes: factories for each request code stamp the code and length, then place their
 * fields at offsets, and the accessors read the same bytes back. Several offsets mean different
 * things under different codes, so a field is meaningful only once the code is known. Secrets are
 * converted between UTF-8 and the record's UTF-16 text field without an intermediate string, and
 * the conversion's working values are wiped afterwards.
 */
#include "common/PipeRequest.h"

#include <algorithm>

#include "platform/Crypto.h"
#include "platform/SecretInput.h"

// The bytes start zeroed, so a field that a factory does not set reads as zero or empty text. The
// length is only the number stored at byte 4; the buffer keeps its 564 bytes.
PipeRequest::PipeRequest(uint32_t code, uint32_t length) {
  setCode(code);
  setLength(length);
}

PipeRequest PipeRequest::fromMessage(std::span<const uint8_t> message) {
  PipeRequest r;
  std::copy_n(message.begin(), std::min(message.size(), kPipeRequestSize), r.m_bytes.begin());
  return r;
}

void PipeRequest::assign(std::span<const uint8_t> message) {
  const size_t n = std::min(message.size(), kPipeRequestSize);
  std::copy_n(message.begin(), n, m_bytes.begin());
  // The record may have held an earlier, longer message. After a 44-byte message, bytes 44 to 563
  // are cleared here, otherwise the old text field would show through.
  std::fill(m_bytes.begin() + static_cast<std::ptrdiff_t>(n), m_bytes.end(), uint8_t{0});
}

// The code and length go too. Afterwards code() gives 0, which is also REQUEST_MOUNT, so a wiped
// record cannot be recognised by its code.
void PipeRequest::wipe() { platform::crypto::wipe(m_bytes.data(), m_bytes.size()); }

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
  // These two numbers lie over the first eight bytes of the volume GUID, so volumeGuid() has no
  // meaning for this code.
  r.setU32At(24, partitionNumber);
  r.setU32At(28, diskNumber);
  return r;
}

PipeRequest PipeRequest::ugm(int32_t uid, int32_t gid, int32_t mode) {
  PipeRequest r(REQUEST_UGM, kUgmRequestLength);
  // The casts keep the bit pattern: -1 travels as 0xFFFFFFFF and uid() turns it back into -1.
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

PipeRequest PipeRequest::unlock(const GUID& disk, const GUID& volume, UnlockSecretKind kind) {
  PipeRequest r(REQUEST_UNLOCK, kUnlockRequestLength);
  r.setDiskGuid(disk);
  r.setVolumeGuid(volume);
  // Byte 40 is the read-only flag of a mount record; here it holds the kind, read back by
  // secretKind().
  r.m_bytes[kReadOnlyOffset] = kind;
  return r;
}

// The secret's conversions work unit by unit between the record and secret
// memory: no string object ever holds the text, and the few locals that see a
// character are wiped before returning.
bool PipeRequest::secretUtf8(platform::SecretText& out) const {
  out.clear();
  uint32_t unit = 0, low = 0, code = 0;
  uint8_t encoded[4] = {};
  bool ok = true;
  size_t i = 0;
  auto unitAt = [this](size_t index) {
    const size_t at = kMountPointOffset + 2 * index;
    return static_cast<uint32_t>(m_bytes[at] | (m_bytes[at + 1] << 8));
  };
  // The last unit is always taken as the terminating NUL, as for a mount point.
  while (ok && i < kMountPointUnits - 1 && (unit = unitAt(i)) != 0) {
    ++i;
    code = unit;
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      // A high surrogate in unit 258, the last usable one, has no room for its partner. It gets 0
      // here and is refused as unpaired.
      low = i < kMountPointUnits - 1 ? unitAt(i) : 0;
      if (low < 0xDC00 || low > 0xDFFF) {
        ok = false;
        break;
      }
      ++i;
      // D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600, which is then encoded as F0 9F 98 80.
      code = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
    } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
      ok = false;
      break;
    }
    size_t n = 0;
    if (code < 0x80) {
      encoded[n++] = static_cast<uint8_t>(code);
    } else if (code < 0x800) {
      encoded[n++] = static_cast<uint8_t>(0xC0 | (code >> 6));
      encoded[n++] = static_cast<uint8_t>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
      encoded[n++] = static_cast<uint8_t>(0xE0 | (code >> 12));
      encoded[n++] = static_cast<uint8_t>(0x80 | ((code >> 6) & 0x3F));
      encoded[n++] = static_cast<uint8_t>(0x80 | (code & 0x3F));
    } else {
      encoded[n++] = static_cast<uint8_t>(0xF0 | (code >> 18));
      encoded[n++] = static_cast<uint8_t>(0x80 | ((code >> 12) & 0x3F));
      encoded[n++] = static_cast<uint8_t>(0x80 | ((code >> 6) & 0x3F));
      encoded[n++] = static_cast<uint8_t>(0x80 | (code & 0x3F));
    }
    // A failed push ends both loops, and the part already stored is cleared below.
    for (size_t k = 0; ok && k < n; ++k) ok = out.push(encoded[k]);
  }
  // Failures above leave the loop with break instead of returning, so these wipes run on every
  // path.
  platform::crypto::wipe(encoded, sizeof encoded);
  platform::crypto::wipe(&unit, sizeof unit);
  platform::crypto::wipe(&low, sizeof low);
  platform::crypto::wipe(&code, sizeof code);
  if (!ok) out.clear();
  return ok;
}

// Writes into the field while it decodes. No terminating NUL is stored: the text ends at the zero
// bytes that unlock() leaves in the field.
bool PipeRequest::setSecretUtf8(const uint8_t* bytes, size_t length) {
  size_t units = 0;
  uint32_t code = 0;
  bool ok = true;
  for (size_t i = 0; ok && i < length;) {
    const uint8_t lead = bytes[i];
    // The value 4 marks a byte that cannot start a character: a stray continuation byte (0x80 to
    // 0xBF) or 0xF8 and above.
    size_t extra = lead < 0x80 ? 0 : (lead & 0xE0) == 0xC0 ? 1 : (lead & 0xF0) == 0xE0 ? 2 : (lead & 0xF8) == 0xF0 ? 3 : 4;
    if (extra == 4 || i + extra >= length) {
      ok = false;
      break;
    }
    code = extra == 0 ? lead : extra == 1 ? (lead & 0x1Fu) : extra == 2 ? (lead & 0x0Fu) : (lead & 0x07u);
    for (size_t k = 1; k <= extra; ++k) {
      if ((bytes[i + k] & 0xC0) != 0x80) ok = false;
      code = (code << 6) | (bytes[i + k] & 0x3Fu);
    }
    // Overlong forms, surrogates and values past Unicode are not text; a NUL
    // would end the field early and cut the secret short without a word.
    static constexpr uint32_t kLeast[] = {1, 0x80, 0x800, 0x10000};
    // C0 80 decodes to 0, below the 0x80 that a two-byte form must reach, so it is refused.
    if (!ok || code < kLeast[extra] || (code >= 0xD800 && code <= 0xDFFF) || code > 0x10FFFF) {
      ok = false;
      break;
    }
    i += extra + 1;
    const size_t need = code >= 0x10000 ? 2 : 1;
    // With 258 units stored, one more unit fits, but a surrogate pair would make 260 and is
    // refused.
    if (units + need > kMountPointUnits - 1) {
      ok = false;
      break;
    }
    auto put = [this](size_t index, uint32_t value) {
      m_bytes[kMountPointOffset + 2 * index] = static_cast<uint8_t>(value);
      m_bytes[kMountPointOffset + 2 * index + 1] = static_cast<uint8_t>(value >> 8);
    };
    if (need == 2) {
      // For 0x1F600 the remainder is 0xF600: its upper bits 0x3D give D83D, its low ten bits 0x200
      // give DE00.
      put(units++, 0xD800 + ((code - 0x10000) >> 10));
      put(units++, 0xDC00 + ((code - 0x10000) & 0x3FF));
    } else {
      put(units++, code);
    }
  }
  platform::crypto::wipe(&code, sizeof code);
  // Characters before the bad one are already in the record, so the whole field is cleared, not
  // just the last unit.
  if (!ok) platform::crypto::wipe(m_bytes.data() + kMountPointOffset, 2 * kMountPointUnits);
  return ok;
}

PipeRequest PipeRequest::settings(const GUID& disk, const GUID& volume) {
  PipeRequest r(REQUEST_SETTINGS, kSettingsRequestLength);
  r.setDiskGuid(disk);
  r.setVolumeGuid(volume);
  return r;
}

PipeRequest PipeRequest::snapshots(const GUID& disk, const GUID& volume, uint32_t first) {
  PipeRequest r(REQUEST_SNAPSHOTS, kSnapshotsRequestLength);
  r.setDiskGuid(disk);
  r.setVolumeGuid(volume);
  r.setU32At(kSnapshotsFirstOffset, first);
  return r;
}

// Turning a flag off still marks its field: SETTING_AUTOMOUNT with false gives field bit 2 and
// value 0, which differs from leaving the setting as stored. A later call for the same field
// replaces the value.
void PipeRequest::setSettingsFlag(SettingsField field, bool on) {
  m_bytes[kSettingsFieldsOffset] |= field;
  if (on)
    m_bytes[kSettingsValuesOffset] |= field;
  else
    m_bytes[kSettingsValuesOffset] &= static_cast<uint8_t>(~field);
}

bool PipeRequest::setSettingsText(std::u16string_view text) {
  if (!setMountPoint(text)) return false;
  // Marked only after the text was accepted. An empty text is marked as well, which is how a
  // stored one is set to none.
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
  // The writer gets all 260 units, NUL included, while mountPoint() reads at most 259, so 259
  // units is the longest text that survives the round trip.
  return writeFixedUtf16(w, kMountPointOffset, kMountPointUnits, mountPoint);
}
