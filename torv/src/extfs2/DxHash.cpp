/*
 * Computes the major and minor hash by which a hashed directory orders its names. DxHash splits
 * the version into an algorithm and a character signedness, and picks the starting state from the
 * seed or the built-in default. The legacy algorithm runs over the name in one pass, ignores the
 * seed and leaves the minor hash 0. For the other two, Pack turns each chunk of the name into
 * words and HalfMd4 or Tea mixes them into the state carried to the next chunk.
 */
#include "extfs2/DxHash.h"

#include "unixfs/Endian.h"
#include "unixfs/Status.h"

namespace TORV::ExtFS2 {

namespace {

// The shift must be 1 to 31, since 0 would shift right by the full width.
u32 Rol(u32 x, u32 s) { return (x << s) | (x >> (32 - s)); }

// The two readings differ from 0x80 up: 0xE9 is 233 unsigned and -23 signed, so the wrong choice
// hashes such names differently.
i32 CharValue(u8 c, bool unsignedChars) { return unsignedChars ? static_cast<i32>(c) : static_cast<i32>(static_cast<signed char>(c)); }

u32 Legacy(const u8* name, u32 length, bool unsignedChars) {
  u32 h0 = 0x12A3FE2D, h1 = 0x37ABE8F9;
  for (u32 i = 0; i < length; ++i) {
    u32 h = h1 + (h0 ^ static_cast<u32>(CharValue(name[i], unsignedChars) * 7152373));
    // Folds the top bit back into the low end: 0x80000005 becomes 6.
    if (h & 0x80000000u) h -= 0x7FFFFFFF;
    h1 = h0;
    h0 = h;
  }
  return h0 << 1;
}

// Packs up to 4 * words bytes into words, big-endian within each word,
// padded with a value derived from the length.
void Pack(const u8* p, u32 length, u32* out, u32 words, bool unsignedChars) {
  // The length is all that is left of the name, not just this chunk: with 40 bytes left the pad is
  // 0x28282828.
  u32 pad = length | (length << 8);
  pad |= pad << 16;
  u32 value = pad;
  const u32 take = length > words * 4 ? words * 4 : length;
  u32 filled = 0;
  for (u32 i = 0; i < take; ++i) {
    // A negative character borrows from the bytes above it, so this must stay an addition and not
    // become an OR.
    value = static_cast<u32>(CharValue(p[i], unsignedChars)) + (value << 8);
    if (i % 4 == 3) {
      out[filled++] = value;
      value = pad;
    }
  }
  // A partial word keeps pad bytes above its characters: the one-byte name "a" gives 0x01010161.
  // After a whole number of words, value is simply the pad.
  if (filled < words) out[filled++] = value;
  while (filled < words) out[filled++] = pad;
}

void HalfMd4(u32* buf, const u32* in) {
  u32 a = buf[0], b = buf[1], c = buf[2], d = buf[3];
  auto f = [](u32 x, u32 y, u32 z) { return z ^ (x & (y ^ z)); };
  auto g = [](u32 x, u32 y, u32 z) { return (x & y) + ((x ^ y) & z); };
  auto h = [](u32 x, u32 y, u32 z) { return x ^ y ^ z; };
  constexpr u32 k2 = 0x5A827999, k3 = 0x6ED9EBA1;
  static constexpr u8 order1[8] = {0, 1, 2, 3, 4, 5, 6, 7}, shift1[4] = {3, 7, 11, 19};
  static constexpr u8 order2[8] = {1, 3, 5, 7, 0, 2, 4, 6}, shift2[4] = {3, 5, 9, 13};
  static constexpr u8 order3[8] = {3, 7, 2, 6, 1, 5, 0, 4}, shift3[4] = {3, 9, 11, 15};
  u32* regs[4] = {&a, &d, &c, &b};  // the register each step updates, in turn
  // The roles rotate through regs: step 0 updates a from b, c, d, and step 1 updates d from a, b,
  // c.
  for (u32 i = 0; i < 8; ++i) {
    u32& r = *regs[i % 4];
    u32 x = *regs[(i + 3) % 4], y = *regs[(i + 2) % 4], z = *regs[(i + 1) % 4];
    r = Rol(r + f(x, y, z) + in[order1[i]], shift1[i % 4]);
  }
  for (u32 i = 0; i < 8; ++i) {
    u32& r = *regs[i % 4];
    u32 x = *regs[(i + 3) % 4], y = *regs[(i + 2) % 4], z = *regs[(i + 1) % 4];
    r = Rol(r + g(x, y, z) + in[order2[i]] + k2, shift2[i % 4]);
  }
  for (u32 i = 0; i < 8; ++i) {
    u32& r = *regs[i % 4];
    u32 x = *regs[(i + 3) % 4], y = *regs[(i + 2) % 4], z = *regs[(i + 1) % 4];
    r = Rol(r + h(x, y, z) + in[order3[i]] + k3, shift3[i % 4]);
  }
  buf[0] += a;
  buf[1] += b;
  buf[2] += c;
  buf[3] += d;
}

// Uses four input words and changes just the first two state words, the ones DxHash takes for this
// kind.
void Tea(u32* buf, const u32* in) {
  u32 sum = 0, b0 = buf[0], b1 = buf[1];
  for (u32 n = 0; n < 16; ++n) {
    sum += 0x9E3779B9;
    b0 += ((b1 << 4) + in[0]) ^ (b1 + sum) ^ ((b1 >> 5) + in[1]);
    b1 += ((b0 << 4) + in[2]) ^ (b0 + sum) ^ ((b0 >> 5) + in[3]);
  }
  buf[0] += b0;
  buf[1] += b1;
}

}  // namespace

Status DxHash(u32 version, const u8* name, u32 length, const u8* seed, u32* hash, u32* minorHash) {
  if (version > 5 || (!name && length)) return kErrNotSupported;
  const bool unsignedChars = version >= kDxHashUnsignedDelta;
  const u32 kind = version % kDxHashUnsignedDelta;
  u32 buf[4] = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476};
  if (seed) {
    u32 s[4];
    bool any = false;
    for (u32 i = 0; i < 4; ++i) any |= (s[i] = LoadLe32(seed + 4 * i)) != 0;
    // One nonzero word is enough for the seed to replace the whole default state, its zero words
    // included.
    if (any)
      for (u32 i = 0; i < 4; ++i) buf[i] = s[i];
  }
  u32 major = 0, minor = 0;
  if (kind == kDxHashLegacy) {
    major = Legacy(name, length, unsignedChars);
  } else {
    const u32 chunk = kind == kDxHashHalfMd4 ? 32 : 16;
    u32 in[8];
    u32 left = length;
    const u8* p = name;
    // The body runs at least once, so an empty name still hashes one chunk of padding. A 40-byte
    // name takes chunks of 32 and 8 for half-MD4, or 16, 16 and 8 for TEA.
    do {
      Pack(p, left, in, chunk / 4, unsignedChars);
      if (kind == kDxHashHalfMd4)
        HalfMd4(buf, in);
      else
        Tea(buf, in);
      p += left > chunk ? chunk : left;
      left = left > chunk ? left - chunk : 0;
    } while (left > 0);
    major = kind == kDxHashHalfMd4 ? buf[1] : buf[0];
    minor = kind == kDxHashHalfMd4 ? buf[2] : buf[1];
  }
  // The low bit is kept clear because index entries use it as the collision flag.
  major &= ~1u;
  if (major == 0xFFFFFFFEu) major = 0xFFFFFFFCu;  // the end-of-directory marker is never a name's hash
  if (hash) *hash = major;
  if (minorHash) *minorHash = minor;
  return kOk;
}

}  // namespace TORV::ExtFS2
