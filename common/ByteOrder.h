#pragma once
// Little-endian field access on byte buffers. Every access is bounds-checked: a
// read outside the buffer yields 0, a write outside it is dropped, and both
// clear ok(), so a decoder checks once after reading all its fields.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

class ByteReader {
 public:
  explicit ByteReader(std::span<const uint8_t> bytes) : m_bytes(bytes) {}

  size_t size() const { return m_bytes.size(); }
  bool ok() const { return m_ok; }

  uint8_t u8(size_t off) const { return fits(off, 1) ? m_bytes[off] : 0; }
  uint16_t u16(size_t off) const { return static_cast<uint16_t>(load(off, 2)); }
  uint32_t u32(size_t off) const { return static_cast<uint32_t>(load(off, 4)); }
  uint64_t u64(size_t off) const { return load(off, 8); }
  int32_t i32(size_t off) const { return static_cast<int32_t>(u32(off)); }

 private:
  bool fits(size_t off, size_t n) const {
    if (off > m_bytes.size() || n > m_bytes.size() - off) {
      m_ok = false;
      return false;
    }
    return true;
  }
  uint64_t load(size_t off, size_t n) const {
    if (!fits(off, n)) return 0;
    uint64_t v = 0;
    for (size_t i = n; i-- > 0;) v = (v << 8) | m_bytes[off + i];
    return v;
  }

  std::span<const uint8_t> m_bytes;
  mutable bool m_ok = true;
};

class ByteWriter {
 public:
  explicit ByteWriter(std::span<uint8_t> bytes) : m_bytes(bytes) {}

  size_t size() const { return m_bytes.size(); }
  bool ok() const { return m_ok; }

  void u8(size_t off, uint8_t v) { store(off, v, 1); }
  void u16(size_t off, uint16_t v) { store(off, v, 2); }
  void u32(size_t off, uint32_t v) { store(off, v, 4); }
  void u64(size_t off, uint64_t v) { store(off, v, 8); }
  void i32(size_t off, int32_t v) { store(off, static_cast<uint32_t>(v), 4); }

 private:
  void store(size_t off, uint64_t v, size_t n) {
    if (off > m_bytes.size() || n > m_bytes.size() - off) {
      m_ok = false;
      return;
    }
    for (size_t i = 0; i < n; ++i) m_bytes[off + i] = static_cast<uint8_t>(v >> (8 * i));
  }

  std::span<uint8_t> m_bytes;
  bool m_ok = true;
};

// A NUL-terminated UTF-16 text inside a fixed array of `units` code units.
inline std::u16string readFixedUtf16(const ByteReader& in, size_t offset, size_t units) {
  std::u16string text;
  for (size_t i = 0; i < units; ++i) {
    char16_t c = in.u16(offset + 2 * i);
    if (c == 0) break;
    text += c;
  }
  return text;
}

// Writes the text and zero-fills the rest of the array; false (nothing written)
// when the text and its NUL do not fit.
inline bool writeFixedUtf16(ByteWriter& out, size_t offset, size_t units, std::u16string_view text) {
  if (text.size() >= units) return false;
  for (size_t i = 0; i < units; ++i) out.u16(offset + 2 * i, i < text.size() ? text[i] : 0);
  return true;
}
