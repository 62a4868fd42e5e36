#pragma once
// Little- and big-endian loads and stores on byte buffers, and the
// bounds-checked readers built on them. The engine, its drivers and the
// partition library decode every on-disk field through these.
#include <cstring>
#include <span>

#include "unixfs/Types.h"

namespace TORV {

inline u16 LoadLe16(const u8* p) { return static_cast<u16>(p[0] | (p[1] << 8)); }
inline u32 LoadLe32(const u8* p) {
  return static_cast<u32>(p[0]) | (static_cast<u32>(p[1]) << 8) | (static_cast<u32>(p[2]) << 16) |
         (static_cast<u32>(p[3]) << 24);
}
inline u64 LoadLe64(const u8* p) {
  return static_cast<u64>(LoadLe32(p)) | (static_cast<u64>(LoadLe32(p + 4)) << 32);
}
inline void StoreLe16(u8* p, u16 v) {
  p[0] = static_cast<u8>(v);
  p[1] = static_cast<u8>(v >> 8);
}
inline void StoreLe32(u8* p, u32 v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<u8>(v >> (8 * i));
}
inline void StoreLe64(u8* p, u64 v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<u8>(v >> (8 * i));
}

inline u16 LoadBe16(const u8* p) { return static_cast<u16>((p[0] << 8) | p[1]); }
inline u32 LoadBe32(const u8* p) {
  return (static_cast<u32>(p[0]) << 24) | (static_cast<u32>(p[1]) << 16) | (static_cast<u32>(p[2]) << 8) | p[3];
}
inline u64 LoadBe64(const u8* p) { return (static_cast<u64>(LoadBe32(p)) << 32) | LoadBe32(p + 4); }
inline void StoreBe16(u8* p, u16 v) {
  p[0] = static_cast<u8>(v >> 8);
  p[1] = static_cast<u8>(v);
}
inline void StoreBe32(u8* p, u32 v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<u8>(v >> (24 - 8 * i));
}
inline void StoreBe64(u8* p, u64 v) {
  StoreBe32(p, static_cast<u32>(v >> 32));
  StoreBe32(p + 4, static_cast<u32>(v));
}

// The loads of one byte order, for the readers below.
struct LittleEndian {
  static u16 Load16(const u8* p) { return LoadLe16(p); }
  static u32 Load32(const u8* p) { return LoadLe32(p); }
  static u64 Load64(const u8* p) { return LoadLe64(p); }
};
struct BigEndian {
  static u16 Load16(const u8* p) { return LoadBe16(p); }
  static u32 Load32(const u8* p) { return LoadBe32(p); }
  static u64 Load64(const u8* p) { return LoadBe64(p); }
};

// Reads fields of one byte order at offsets inside a byte span. A read that
// would leave the span yields 0 (or an empty span, or null) and marks the
// reader failed, so a decoder can read all fields and check ok() once.
template <typename Order>
class FieldReader {
 public:
  explicit FieldReader(std::span<const u8> bytes) : m_bytes(bytes) {}
  bool ok() const { return m_ok; }
  std::size_t size() const { return m_bytes.size(); }
  bool Has(std::size_t offset, std::size_t length) const {
    return offset <= m_bytes.size() && length <= m_bytes.size() - offset;
  }
  u8 U8(std::size_t off) { return Check(off, 1) ? m_bytes[off] : 0; }
  u16 U16(std::size_t off) { return Check(off, 2) ? Order::Load16(m_bytes.data() + off) : 0; }
  u32 U32(std::size_t off) { return Check(off, 4) ? Order::Load32(m_bytes.data() + off) : 0; }
  u64 U64(std::size_t off) { return Check(off, 8) ? Order::Load64(m_bytes.data() + off) : 0; }
  // Sub-span, empty (and failed) when out of range.
  std::span<const u8> Bytes(std::size_t off, std::size_t length) {
    return Check(off, length) ? m_bytes.subspan(off, length) : std::span<const u8>{};
  }
  // The bytes at off, null (and failed) when length of them do not fit.
  const u8* Ptr(std::size_t off, std::size_t length) { return Check(off, length) ? m_bytes.data() + off : nullptr; }

 private:
  bool Check(std::size_t off, std::size_t length) {
    if (Has(off, length)) return true;
    m_ok = false;
    return false;
  }
  std::span<const u8> m_bytes;
  bool m_ok = true;
};

// Little-endian fields (ext, APFS, Btrfs, partition tables).
class ByteReader : public FieldReader<LittleEndian> {
 public:
  using FieldReader::FieldReader;
};

// Big-endian fields (XFS, the ext journal, LDM).
class BeReader : public FieldReader<BigEndian> {
 public:
  using FieldReader::FieldReader;
};

}  // namespace TORV
