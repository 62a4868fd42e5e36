/*
 * Locates and decodes the on-disk LVM2 structures, from the label down to the metadata text. The
 * intended order is FindLvmLabel, DecodeLvmPvHeader on the sector it returns, DecodeLvmMdaHeader
 * on a metadata area's first sector, and ReadLvmMetadataText with that header. One checksum
 * routine guards the label, the area header and the text. Offsets inside these structures count
 * from the PV or area start, and the text reader adds the PV's place on the disk.
 */
#include "LvmLabel.h"

#include <array>
#include <cstring>

#include "LvmLog.h"
#include "unixfs/Endian.h"

namespace fdisk {

namespace {

using TORV::LoadLe32;
using TORV::LoadLe64;

// Each entry is the result of four single-bit steps of the reflected CRC-32 polynomial, so a
// lookup replaces four steps.
constexpr std::array<u32, 16> MakeNibbleTable() {
  std::array<u32, 16> t{};
  for (u32 i = 0; i < 16; ++i) {
    u32 v = i;
    for (int bit = 0; bit < 4; ++bit) v = (v & 1) ? (v >> 1) ^ 0xEDB88320u : v >> 1;
    t[i] = v;
  }
  return t;
}
constexpr std::array<u32, 16> kNibbles = MakeNibbleTable();
// Checks the generated table at compile time against two known entries.
static_assert(kNibbles[1] == 0x1DB71064u && kNibbles[3] == 0x26D930ACu);

constexpr char kLabelMagic[8] = {'L', 'A', 'B', 'E', 'L', 'O', 'N', 'E'};
constexpr char kMdaMagic[16] = {' ', 'L', 'V', 'M', '2', ' ', 'x', '[',
                                '5', 'A', '%', 'r', '0', 'N', '*', '>'};
constexpr u32 kLabelCrcStart = 20;
constexpr u32 kPvHeaderListStart = 40;  // first data-area entry within the PV header
constexpr u32 kDiskLocnSize = 16;

bool IsUuidChar(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '!' ||
         c == '#';
}

// Owns a buffer of the memory manager.
struct Buffer {
  api::IMemoryManager* memory;
  u8* data;
  ~Buffer() {
    if (data) memory->Free(data);
  }
};

}  // namespace

// Takes each byte as two nibbles, low one first. The start value is LVM's own and there is no
// final inversion, so a standard CRC-32 routine gives different results.
u32 LvmLabelCrc(const u8* bytes, u32 length) {
  u32 crc = 0xF597A6CFu;
  for (u32 i = 0; i < length; ++i) {
    crc ^= bytes[i];
    crc = (crc >> 4) ^ kNibbles[crc & 0xF];
    crc = (crc >> 4) ^ kNibbles[crc & 0xF];
  }
  return crc;
}

bool FormatLvmUuid(const char* uuid, char* out, u32 outSize) {
  if (!uuid || !out || outSize < kLvmUuidTextSize) return false;
  // The groups add up to 32 characters; six dashes and the terminator make the 39 bytes required
  // above.
  static constexpr u32 kGroups[] = {6, 4, 4, 4, 4, 4, 6};
  u32 from = 0, to = 0;
  for (u32 g = 0; g < 7; ++g) {
    if (g) out[to++] = '-';
    for (u32 i = 0; i < kGroups[g]; ++i) out[to++] = uuid[from++];
  }
  out[to] = '\0';
  return true;
}

bool ParseLvmUuid(const char* text, u32 length, char out[kLvmUuidLength + 1]) {
  u32 n = 0;
  for (u32 i = 0; i < length; ++i) {
    const char c = text[i];
    if (c == '-') continue;
    // The length test comes before the store, so a 33rd character is refused instead of written
    // past the text. On failure out may be partly filled.
    if (!IsUuidChar(c) || n == kLvmUuidLength) return false;
    out[n++] = c;
  }
  if (n != kLvmUuidLength) return false;
  out[n] = '\0';
  return true;
}

u32 LvmSectorShift(u32 bytesPerSector) {
  // A power of two has a single bit set, so masking it with itself minus one gives 0. The loop
  // below then turns 512 into 9 and 4096 into 12.
  if (bytesPerSector == 0 || bytesPerSector > 0x2000000 || (bytesPerSector & (bytesPerSector - 1)))
    return 9;
  u32 shift = 0;
  while ((1u << shift) < bytesPerSector) ++shift;
  return shift;
}

Status ReadLvmBytes(api::IDeviceRWBlock* disk, u64 offset, void* buffer, u32 bytes,
                    api::IMemoryManager* memory) {
  if (!disk || !memory || (!buffer && bytes)) return LVM_FAIL(kLvmErrInvalid);
  if (bytes == 0) return kLvmOk;
  const u64 sector = u64{1} << LvmSectorShift(disk->GetSectorSize());
  // Both the offset and the length must be whole sectors to read straight into the caller's
  // buffer.
  if (offset % sector == 0 && bytes % sector == 0) {
    const Status status = disk->Read(&offset, buffer, bytes, 0);
    return status == kLvmOk ? kLvmOk : LVM_FAIL(status);
  }
  // Unaligned: go through a bounce buffer of whole sectors, one piece at a time.
  constexpr u64 kChunk = 64 * 1024;
  const u64 bounceSize = sector > kChunk ? sector : kChunk;
  Buffer bounce{memory, static_cast<u8*>(memory->Alloc(static_cast<u32>(bounceSize), 0))};
  if (!bounce.data) return LVM_FAIL(kLvmErrNoMemory);
  u8* dst = static_cast<u8*>(buffer);
  u64 at = offset;
  u32 left = bytes;
  while (left) {
    // With 512-byte sectors, 100 bytes at offset 1000 give base 512, skip 488 and want 588; span
    // rounds up to 1024 and 100 bytes are copied from bounce offset 488.
    const u64 base = at - at % sector;
    const u64 skip = at - base;
    const u64 want = skip + left;
    u64 span = want < bounceSize ? want : bounceSize;
    span = (span + sector - 1) / sector * sector;
    if (span > bounceSize) span -= sector;
    const Status status = disk->Read(&base, bounce.data, static_cast<u32>(span), 0);
    if (status != kLvmOk) return LVM_FAIL(status);
    // A piece that does not finish the request ends on a sector boundary, so skip is 0 from the
    // second piece on.
    u64 take = span - skip;
    if (take > left) take = left;
    std::memcpy(dst, bounce.data + skip, take);
    dst += take;
    at += take;
    left -= static_cast<u32>(take);
  }
  return kLvmOk;
}

bool FindLvmLabel(api::IDeviceRWBlock* disk, u64 offset, api::IMemoryManager* memory, u8* out) {
  if (!disk || !memory) return false;
  const u32 shift = LvmSectorShift(disk->GetSectorSize());
  // Disks with sectors of 1024 bytes or more are refused.
  if (shift >= 10) return false;
  const u32 sector = 1u << shift;
  const u32 span = kLvmLabelScanSectors * sector;
  Buffer buf{memory, static_cast<u8*>(memory->Alloc(span, 0))};
  if (!buf.data) return false;
  const u64 at = offset - offset % sector;
  if (disk->Read(&at, buf.data, span, 0) != kLvmOk) return false;
  // Blocks are 512 bytes even on smaller sectors, so the span can hold fewer than four: 256-byte
  // sectors give 1024 bytes and two blocks.
  for (u32 i = 0; i < kLvmLabelScanSectors && (i + 1) * kLvmSectorSize <= span; ++i) {
    const u8* block = buf.data + i * kLvmSectorSize;
    if (std::memcmp(block, kLabelMagic, sizeof kLabelMagic) != 0) continue;
    // A label stores its own sector number, counted from the scan start, so a copy lying in
    // another of the sectors is not accepted.
    if (LoadLe64(block + 8) != i) continue;
    // The checksum covers bytes 20 to 511, which leaves out the magic, the sector number and the
    // checksum itself.
    if (LoadLe32(block + 16) != LvmLabelCrc(block + kLabelCrcStart, kLvmSectorSize - kLabelCrcStart))
      continue;
    if (out) std::memcpy(out, block, kLvmSectorSize);
    return true;
  }
  return false;
}

Status DecodeLvmPvHeader(const u8* label, LvmPvHeader* out) {
  if (!label || !out) return LVM_FAIL(kLvmErrInvalid);
  *out = LvmPvHeader{};
  // This is the PV header's offset within the label sector. The fixed part and the first two list
  // entries take 72 bytes, so values from 32 to 440 pass.
  const u32 at = LoadLe32(label + 20);
  // UUID, device size and at least the data-area entry with its terminator.
  if (at < 32 || at > kLvmSectorSize || kLvmSectorSize - at < kPvHeaderListStart + 2 * kDiskLocnSize)
    return LVM_FAIL(kLvmErrInvalid);
  const u8* pvh = label + at;
  const u32 room = kLvmSectorSize - at;
  std::memcpy(out->uuid, pvh, kLvmUuidLength);
  out->uuid[kLvmUuidLength] = '\0';
  out->deviceSize = LoadLe64(pvh + 32);
  // Exactly one data area.
  out->dataOffset = LoadLe64(pvh + kPvHeaderListStart);
  out->dataSize = LoadLe64(pvh + kPvHeaderListStart + 8);
  // The entry after the data area must be the terminator; a nonzero offset there would mean a
  // second data area.
  if (out->dataOffset == 0 || LoadLe64(pvh + kPvHeaderListStart + kDiskLocnSize) != 0)
    return LVM_FAIL(kLvmErrInvalid);
  // Metadata areas up to the terminating entry, which must lie in the sector.
  for (u32 pos = kPvHeaderListStart + 2 * kDiskLocnSize;; pos += kDiskLocnSize) {
    if (pos + kDiskLocnSize > room) return LVM_FAIL(kLvmErrInvalid);
    const u64 mdaOffset = LoadLe64(pvh + pos);
    if (mdaOffset == 0) break;
    // Areas beyond the eighth are dropped, but the walk goes on because the terminator must still
    // be found.
    if (out->mdaCount < kLvmMaxMdas) {
      out->mdaOffset[out->mdaCount] = mdaOffset;
      out->mdaSize[out->mdaCount] = LoadLe64(pvh + pos + 8);
      ++out->mdaCount;
    }
  }
  return kLvmOk;
}

bool DecodeLvmMdaHeader(const u8* sector, u64 expectedStart, LvmMdaHeader* out) {
  if (!sector || !out) return false;
  // The checksum covers the 508 bytes after its own field and is tested before other fields are
  // looked at.
  if (LoadLe32(sector) != LvmLabelCrc(sector + 4, kLvmMdaHeaderSize - 4)) return false;
  if (std::memcmp(sector + 4, kMdaMagic, sizeof kMdaMagic) != 0) return false;
  if (LoadLe32(sector + 20) != 1) return false;
  out->start = LoadLe64(sector + 24);
  // The header records its own position in the PV, so one found at a different place is rejected.
  if (out->start != expectedStart) return false;
  out->size = LoadLe64(sector + 32);
  // The text location is passed on without range checks; ReadLvmMetadataText does those against
  // the area and the PV.
  out->textOffset = LoadLe64(sector + 40);
  out->textSize = LoadLe64(sector + 48);
  out->textCrc = LoadLe32(sector + 56);
  return true;
}

Status ReadLvmMetadataText(api::IDeviceRWBlock* disk, u64 pvOffset, u64 pvLength,
                           const LvmMdaHeader& h, api::IMemoryManager* memory, char** text,
                           u32* length) {
  if (!disk || !memory || !text || !length) return LVM_FAIL(kLvmErrInvalid);
  *text = nullptr;
  *length = 0;
  // The area lies in the PV; the text starts after the header and fits in the area.
  if (h.start > pvLength || h.size > pvLength - h.start || h.size <= kLvmMdaHeaderSize ||
      h.textOffset < kLvmMdaHeaderSize || h.textOffset >= h.size || h.textSize == 0 ||
      h.textSize > h.size - kLvmMdaHeaderSize || h.textSize > kLvmMaxMetadataText) {
    LvmPrintf("Bad metadata location: area 0x%llx+0x%llx, text 0x%llx+0x%llx",
              static_cast<unsigned long long>(h.start), static_cast<unsigned long long>(h.size),
              static_cast<unsigned long long>(h.textOffset),
              static_cast<unsigned long long>(h.textSize));
    return LVM_FAIL(kLvmErrInvalid);
  }
  // The limit of 8 MiB checked above makes the narrowing lossless and leaves room for the extra
  // terminator byte.
  const u32 size = static_cast<u32>(h.textSize);
  Buffer buf{memory, static_cast<u8*>(memory->Alloc(size + 1, 0))};
  if (!buf.data) return LVM_FAIL(kLvmErrNoMemory);
  // A text that runs past the area's end continues right after the header.
  const u64 toEnd = h.size - h.textOffset;
  // For an area of 1048576 bytes with a 2000-byte text at 1048064, toEnd and first are 512, and
  // the other 1488 bytes are read from area offset 512.
  const u32 first = static_cast<u32>(h.textSize < toEnd ? h.textSize : toEnd);
  const u64 area = pvOffset + h.start;
  Status status = ReadLvmBytes(disk, area + h.textOffset, buf.data, first, memory);
  if (status == kLvmOk && first < size)
    status = ReadLvmBytes(disk, area + kLvmMdaHeaderSize, buf.data + first, size - first, memory);
  if (status != kLvmOk) return LVM_FAIL(status);
  // The checksum runs over the joined text, so both parts must be in place first; the terminator
  // is not included.
  if (LvmLabelCrc(buf.data, size) != h.textCrc) {
    LvmPrintf("Metadata text checksum mismatch at 0x%llx", static_cast<unsigned long long>(area));
    return LVM_FAIL(kLvmErrInvalid);
  }
  buf.data[size] = 0;
  *text = reinterpret_cast<char*>(buf.data);
  *length = size;
  // Ownership has moved to the caller, and clearing the pointer keeps the destructor from freeing
  // the text.
  buf.data = nullptr;
  return kLvmOk;
}

}  // namespace fdisk
