/*
 * Converts between big-endian on-disk records and in-memory fields, driven by a table of rows.
 * Decoding and encoding walk the rows in order with a running position, and their switch cases
 * mirror each other, so a change to one form must be made in both. Each row is checked against the
 * bytes left before the position advances. A failure stops the walk at once: rows already handled
 * keep their results, and the byte count is not reported.
 */
#include "LdmFieldCodec.h"

#include <cstring>

namespace fdisk {

namespace {

// Bytes a fixed-size kind occupies on disk; 0 for the variable kinds.
u32 FixedSize(u32 kind, u32 size) {
  switch (kind) {
    case kLdmByte: return 1;
    case kLdmU16: return 2;
    case kLdmU32: return 4;
    case kLdmU64: case kLdmU64b: case kLdmU64c: return 8;
    case kLdmBytes: case kLdmGuidFixed: return size;
    case kLdmGuidBin: return 16;
    default: return 0;
  }
}

u64 LoadBeN(const u8* p, u32 n) {
  u64 v = 0;
  for (u32 i = 0; i < n; ++i) v = (v << 8) | p[i];
  return v;
}

// Zero needs no bytes, so a variable-length zero is stored as a lone length byte of 0, which
// LoadBeN turns back into 0. The value 2048 needs two.
u32 BytesNeeded(u64 v) {
  u32 n = 0;
  while (v) {
    ++n;
    v >>= 8;
  }
  return n;
}

void StoreBeN(u8* p, u64 v, u32 n) {
  for (u32 i = 0; i < n; ++i) p[i] = static_cast<u8>(v >> (8 * (n - 1 - i)));
}

// GUID on disk (fields 1 to 3 big-endian) <-> memory order.
void GuidFromDisk(const u8* p, LdmGuid* g) {
  // The table only swaps bytes in pairs, so it is its own inverse and serves both directions. Disk
  // bytes 12 34 56 78 become 78 56 34 12 in memory.
  static constexpr int kMap[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
  for (int i = 0; i < 16; ++i) g->bytes[i] = p[kMap[i]];
}
void GuidToDisk(const LdmGuid& g, u8* p) {
  static constexpr int kMap[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
  for (int i = 0; i < 16; ++i) p[kMap[i]] = g.bytes[i];
}

}  // namespace

u32 LdmName16Length(const char16_t* s) {
  u32 n = 0;
  if (s)
    while (s[n]) ++n;
  return n;
}

Status DecodeLdmFields(const LdmFieldRow* rows, u32 count, const u8* data, u32 length,
                       api::IMemoryManager* memory, u32* consumed) {
  u32 pos = 0;
  for (u32 r = 0; r < count; ++r) {
    const LdmFieldRow& row = rows[r];
    // An unknown kind is skipped without consuming input or touching its field; the encoder does
    // the same.
    if (row.kind > kLdmGuidVar) continue;
    // At least one byte is demanded even for variable kinds, so p[0] can be read and left - 1
    // below cannot wrap. A nonzero size on such a row raises that minimum.
    u32 need = row.size ? row.size : 1;
    u32 fixed = FixedSize(row.kind, row.size);
    if (fixed > need) need = fixed;
    u32 left = length - pos;
    if (left < need) return ldm::kInvalid;
    const u8* p = data + pos;
    switch (row.kind) {
      case kLdmByte:
        *static_cast<u8*>(row.field) = p[0];
        break;
      case kLdmU16:
        *static_cast<u16*>(row.field) = TORV::LoadBe16(p);
        break;
      case kLdmU32:
        *static_cast<u32*>(row.field) = TORV::LoadBe32(p);
        break;
      case kLdmU64: case kLdmU64b: case kLdmU64c:
        *static_cast<u64*>(row.field) = TORV::LoadBe64(p);
        break;
      case kLdmVarU32: case kLdmVarU64: {
        u32 n = p[0];
        u32 limit = row.kind == kLdmVarU32 ? 4 : 8;
        // The row's own maximum may be larger than the target, so the 4 or 8 byte limit is checked
        // as well. Bytes 02 08 00 decode to 2048 and advance the position by 3.
        if (n > row.max || n > limit || n > left - 1) return ldm::kInvalid;
        u64 v = LoadBeN(p + 1, n);
        if (row.kind == kLdmVarU32)
          *static_cast<u32*>(row.field) = static_cast<u32>(v);
        else
          *static_cast<u64*>(row.field) = v;
        fixed = 1 + n;
        break;
      }
      case kLdmVarSigned: {
        u32 n = p[0] & 0x7F;
        if (n > row.max || n > 8 || n > left - 1) return ldm::kInvalid;
        // Sign and magnitude are stored apart, not as two's complement: 81 05 gives -5. Negating
        // in unsigned arithmetic avoids signed overflow.
        u64 magnitude = LoadBeN(p + 1, n);
        *static_cast<i64*>(row.field) =
            static_cast<i64>((p[0] & 0x80) ? 0 - magnitude : magnitude);
        fixed = 1 + n;
        break;
      }
      case kLdmBytes:
        if (row.size > row.max) return ldm::kInvalid;
        // Clears the whole field first, so bytes between size and max are zero and not leftovers
        // of an earlier decode.
        std::memset(row.field, 0, row.max);
        std::memcpy(row.field, p, row.size);
        break;
      case kLdmText: {
        u32 n = p[0];
        if (n > row.max || n > left - 1) return ldm::kInvalid;
        // Clears only max bytes. Text of exactly max bytes is therefore ended by the field's extra
        // byte, which the caller must have zeroed.
        std::memset(row.field, 0, row.max);
        std::memcpy(row.field, p + 1, n);
        fixed = 1 + n;
        break;
      }
      case kLdmName16: {
        auto** out = static_cast<char16_t**>(row.field);
        u32 n = p[0], chars, headerBytes, unit;
        // A length byte of 255 is an escape: the real count follows, then two bytes per character.
        // FF 01 04 16 is the single character U+0416 and takes 4 bytes, while 02 43 3A is "C:" in
        // the one-byte form.
        if (n == 255) {
          if (left < 2) return ldm::kInvalid;
          chars = p[1];
          headerBytes = 2;
          unit = 2;
        } else {
          chars = n;
          headerBytes = 1;
          unit = 1;
        }
        if (chars * unit > left - headerBytes) return ldm::kInvalid;
        // The field must hold null or a string from the same memory manager, because the old
        // string is freed here. It is nulled before the allocation, so a failure leaves no
        // dangling pointer. An empty name stays null.
        if (*out && memory) memory->Free(*out);
        *out = nullptr;
        if (chars) {
          if (!memory) return ldm::kInvalid;
          auto* s = static_cast<char16_t*>(memory->Alloc((chars + 1) * 2, 0));
          if (!s) return ldm::kNoMemory;
          const u8* c = p + headerBytes;
          for (u32 i = 0; i < chars; ++i)
            s[i] = unit == 2 ? static_cast<char16_t>(TORV::LoadBe16(c + 2 * i)) : c[i];
          s[chars] = 0;
          *out = s;
        }
        fixed = headerBytes + chars * unit;
        break;
      }
      case kLdmGuidBin:
        GuidFromDisk(p, static_cast<LdmGuid*>(row.field));
        break;
      case kLdmGuidFixed:
        if (!LdmParseGuidText(reinterpret_cast<const char*>(p), row.size,
                              static_cast<LdmGuid*>(row.field)))
          return ldm::kInvalid;
        break;
      case kLdmGuidVar: {
        u32 n = p[0];
        if (n > 64 || n > left - 1) return ldm::kInvalid;
        if (!LdmParseGuidText(reinterpret_cast<const char*>(p + 1), n,
                              static_cast<LdmGuid*>(row.field)))
          return ldm::kInvalid;
        fixed = 1 + n;
        break;
      }
    }
    // The position never exceeds length, as every case has checked its bytes against what was
    // left; the subtraction at the top of the loop relies on this.
    pos += fixed;
  }
  if (consumed) *consumed = pos;
  return ldm::kOk;
}

Status EncodeLdmFields(const LdmFieldRow* rows, u32 count, u8* out, u32 capacity, u32* written) {
  u32 pos = 0;
  for (u32 r = 0; r < count; ++r) {
    const LdmFieldRow& row = rows[r];
    if (row.kind > kLdmGuidVar) continue;
    // Sized for the escaped name form: 2 header bytes and 255 two-byte characters need 512 of the
    // 513 bytes.
    u8 tmp[1 + 2 + 2 * 255];
    u32 n = 0;
    const u8* src = tmp;
    switch (row.kind) {
      case kLdmByte:
        tmp[0] = *static_cast<const u8*>(row.field);
        n = 1;
        break;
      case kLdmU16:
        TORV::StoreBe16(tmp, *static_cast<const u16*>(row.field));
        n = 2;
        break;
      case kLdmU32:
        TORV::StoreBe32(tmp, *static_cast<const u32*>(row.field));
        n = 4;
        break;
      case kLdmU64: case kLdmU64b: case kLdmU64c:
        TORV::StoreBe64(tmp, *static_cast<const u64*>(row.field));
        n = 8;
        break;
      case kLdmVarU32: case kLdmVarU64: {
        u64 v = row.kind == kLdmVarU32 ? *static_cast<const u32*>(row.field)
                                       : *static_cast<const u64*>(row.field);
        u32 len = BytesNeeded(v);
        if (len > row.max) return ldm::kInvalid;
        tmp[0] = static_cast<u8>(len);
        StoreBeN(tmp + 1, v, len);
        n = 1 + len;
        break;
      }
      case kLdmVarSigned: {
        i64 v = *static_cast<const i64*>(row.field);
        // Negation happens after the cast, so the smallest i64 works too: its magnitude is 2^63
        // and takes 8 bytes.
        u64 magnitude = v < 0 ? 0 - static_cast<u64>(v) : static_cast<u64>(v);
        u32 len = BytesNeeded(magnitude);
        if (len > row.max) return ldm::kInvalid;
        tmp[0] = static_cast<u8>(len | (v < 0 ? 0x80 : 0));
        StoreBeN(tmp + 1, magnitude, len);
        n = 1 + len;
        break;
      }
      case kLdmBytes:
        if (row.size > row.max) return ldm::kInvalid;
        // Points straight at the field, since size may be larger than tmp.
        src = static_cast<const u8*>(row.field);
        n = row.size;
        break;
      case kLdmText: {
        const char* text = static_cast<const char*>(row.field);
        u32 len = 0;
        while (len < row.max && text[len]) ++len;
        tmp[0] = static_cast<u8>(len);
        std::memcpy(tmp + 1, text, len);
        n = 1 + len;
        break;
      }
      case kLdmName16: {
        const char16_t* s = *static_cast<char16_t* const*>(row.field);
        u32 chars = LdmName16Length(s);
        // A 255-character name must use the wide form even if each character fits a byte, because
        // a narrow length byte of 255 would be read as the escape. Longer names are refused, as
        // the count has only one byte.
        bool wide = chars == 255;
        for (u32 i = 0; i < chars; ++i) wide = wide || s[i] > 0xFF;
        if (chars > 255) return ldm::kInvalid;
        if (wide) {
          tmp[0] = 255;
          tmp[1] = static_cast<u8>(chars);
          for (u32 i = 0; i < chars; ++i) TORV::StoreBe16(tmp + 2 + 2 * i, static_cast<u16>(s[i]));
          n = 2 + 2 * chars;
        } else {
          tmp[0] = static_cast<u8>(chars);
          for (u32 i = 0; i < chars; ++i) tmp[1 + i] = static_cast<u8>(s[i]);
          n = 1 + chars;
        }
        break;
      }
      case kLdmGuidBin:
        GuidToDisk(*static_cast<const LdmGuid*>(row.field), tmp);
        n = 16;
        break;
      case kLdmGuidFixed: {
        // Text shorter than 36 characters would truncate the GUID; a larger size is padded with
        // NULs, which the decoder accepts.
        if (row.size < 36 || row.size > sizeof(tmp)) return ldm::kInvalid;
        char text[37];
        LdmGuidToText(*static_cast<const LdmGuid*>(row.field), text);
        std::memset(tmp, 0, row.size);
        std::memcpy(tmp, text, 36);
        n = row.size;
        break;
      }
      case kLdmGuidVar: {
        char text[37];
        LdmGuidToText(*static_cast<const LdmGuid*>(row.field), text);
        tmp[0] = 36;
        std::memcpy(tmp + 1, text, 36);
        n = 37;
        break;
      }
    }
    // Compared by subtraction, which cannot wrap because pos never passes capacity.
    if (n > capacity - pos) return ldm::kInvalid;
    std::memcpy(out + pos, src, n);
    pos += n;
  }
  if (written) *written = pos;
  return ldm::kOk;
}

}  // namespace fdisk
